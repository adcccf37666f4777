// The zstd decoder the release stub ships. The stripped stub holds no
// symbols, so its link map (RELEASE_STUB_MAP) tells what it took: which
// objects of which static library, and the names it defines. The stub
// takes the library's decompression objects; of its decoders of the legacy
// formats it takes nothing but the names the stand-ins (install/stand_ins.cc,
// the object STAND_INS) define in their place. Nor does it take anything of
// the test hooks' library (TEST_HOOKS, platform/test_hooks.h).
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

// The names of zstd's legacy decoders and their parts: ZSTDv05_, ZBUFFv06_,
// HUFv07_, FSEv05_, BITv06_ and the like, formats 0.1 to 0.7.
bool legacy_name(const std::string& name) {
  static const std::regex legacy("^[A-Z]+v0[1-7]_.*");
  return std::regex_match(name, legacy);
}

struct LinkMap {
  // "ARCHIVE(MEMBER)" for each object the link took from a static library.
  std::set<std::pair<std::string, std::string>> members;
  std::set<std::string> names;  // every name the output defines
};

// The map ld writes: first, for each object taken from an archive, a line
// "ARCHIVE(MEMBER)" at the start, then the memory map, where a line of two
// fields "0xVALUE NAME" defines a name.
LinkMap read_map(const std::string& text) {
  LinkMap map;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.empty()) continue;
    const std::string& first = fields[0];
    size_t open = first.find('(');
    if (line[0] != ' ' && open != std::string::npos && open >= 2 && first.back() == ')' &&
        first.compare(open - 2, 2, ".a") == 0) {
      map.members.insert({first.substr(0, open), first.substr(open + 1, first.size() - open - 2)});
    } else if (fields.size() == 2 && first.rfind("0x", 0) == 0 &&
               fields[1].find_first_of("=()") == std::string::npos) {
      map.names.insert(fields[1]);
    }
  }
  return map;
}

struct Symbols {
  std::set<std::string> defined, wanted;  // wanted: undefined, and not weak
};

// What nm says of the global names of each object in path, an object file
// or an archive: by member, or under path itself for an object file.
std::vector<std::pair<std::string, Symbols>> symbols_of(const std::string& path) {
  RunResult nm = run_process({NM, "-g", path}, ".");
  EXPECT_EQ(nm.status, 0) << path << ": " << nm.err;
  std::vector<std::pair<std::string, Symbols>> objects = {{path, {}}};
  std::istringstream lines(nm.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line.back() == ':') {
      objects.push_back({line.substr(0, line.size() - 1), {}});
      continue;
    }
    // "VALUE TYPE NAME"; no value for a name the object asks for.
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.size() < 2) continue;
    char type = fields[fields.size() - 2][0];
    const std::string& name = fields.back();
    Symbols& s = objects.back().second;
    if (type == 'U')
      s.wanted.insert(name);
    else if (type != 'w' && type != 'v')  // w, v: weak and undefined, may stay so
      s.defined.insert(name);
  }
  return objects;
}

std::string basename_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::set<std::string> stand_ins() {
  std::set<std::string> names;
  for (const auto& object : symbols_of(STAND_INS))
    names.insert(object.second.defined.begin(), object.second.defined.end());
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += " " + n;
  return text;
}

TEST(StubDecoder, HoldsNoLegacyDecoderButTheStandIns) {
  LinkMap map = read_map(read_file(RELEASE_STUB_MAP));
  ASSERT_TRUE(map.names.count("main")) << RELEASE_STUB_MAP << ": no names read from it";
  std::set<std::string> standing_in = stand_ins();
  ASSERT_FALSE(standing_in.empty()) << STAND_INS << ": no names read from it";

  std::set<std::string> legacy;
  for (const std::string& name : map.names)
    if (legacy_name(name) && !standing_in.count(name)) legacy.insert(name);
  EXPECT_TRUE(legacy.empty()) << "the release stub holds legacy decoder code:" << joined(legacy);
}

TEST(StubDecoder, LibraryObjectsAskForNothingButTheStandInsAndTheCLibrary) {
  LinkMap map = read_map(read_file(RELEASE_STUB_MAP));
  // Where the link found the zstd library, the C library and the
  // compiler's runtime beneath it, and the objects it took of zstd's.
  std::string zstd;
  std::set<std::string> runtime, taken;
  bool c_library = false;
  for (const auto& [archive, member] : map.members) {
    std::string name = basename_of(archive);
    if (name == "libzstd.a") {
      zstd = archive;
      taken.insert(member);
    } else if (name == "libc.a" || name == "libgcc.a") {
      runtime.insert(archive);
      c_library = c_library || name == "libc.a";
    }
  }
  ASSERT_FALSE(zstd.empty()) << RELEASE_STUB_MAP << ": the stub took nothing of libzstd.a";
  ASSERT_TRUE(c_library) << RELEASE_STUB_MAP << ": the stub took nothing of libc.a";

  // What the stand-ins, the C library and the decompression objects taken
  // define; a legacy decoder taken defines nothing here, the other test
  // names it.
  std::set<std::string> defined = stand_ins();
  for (const std::string& archive : runtime)
    for (const auto& object : symbols_of(archive))
      defined.insert(object.second.defined.begin(), object.second.defined.end());
  std::vector<std::pair<std::string, Symbols>> decoder;
  for (const auto& object : symbols_of(zstd)) {
    if (!taken.count(basename_of(object.first))) continue;
    bool legacy = false;
    for (const std::string& name : object.second.defined) legacy = legacy || legacy_name(name);
    if (legacy) continue;
    decoder.push_back(object);
    defined.insert(object.second.defined.begin(), object.second.defined.end());
  }
  ASSERT_FALSE(decoder.empty()) << zstd << ": none of the objects the map names";

  std::set<std::string> missing;
  for (const auto& [object, symbols] : decoder)
    for (const std::string& name : symbols.wanted)
      if (!defined.count(name) && name != "_GLOBAL_OFFSET_TABLE_")  // the linker's own
        missing.insert(object + ":" + name);
  EXPECT_TRUE(missing.empty()) << "zstd's decompression objects ask for names that neither the "
                                  "stand-ins nor the C library define:"
                               << joined(missing);
}

// The names that the lines "0xVALUE NAME" of the map's memory map define,
// each cut before its first "(": the map writes C++ names demangled, with
// their parameters.
std::set<std::string> names_cut_at_parameters(const std::string& text) {
  std::set<std::string> names;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t value = line.find_first_not_of(' ');
    if (value == std::string::npos || line.compare(value, 2, "0x") != 0) continue;
    size_t gap = line.find(' ', value);
    size_t name = gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
    if (name == std::string::npos || line.compare(name, 2, "0x") == 0) continue;
    std::string defined = line.substr(name, line.find('(', name) - name);
    if (defined.find_first_of("= ") == std::string::npos) names.insert(defined);
  }
  return names;
}

TEST(StubSeams, TakesNothingOfTheTestHooks) {
  std::string text = read_file(RELEASE_STUB_MAP);
  LinkMap map = read_map(text);
  for (const auto& [archive, member] : map.members)
    EXPECT_NE(basename_of(archive), basename_of(TEST_HOOKS))
        << "the release stub took " << member << " of the test hooks' library";

  // Every name the library defines (setters, the guard, the table the hook
  // points look for), without its parameters as the map writes it.
  RunResult nm = run_process({NM, "-g", "-C", "--defined-only", TEST_HOOKS}, ".");
  ASSERT_EQ(nm.status, 0) << nm.err;
  std::set<std::string> hooks;
  std::istringstream lines(nm.out);
  for (std::string line; std::getline(lines, line);) {
    // "VALUE TYPE NAME", the name with spaces in its parameters.
    size_t type = line.find(' ');
    if (type == std::string::npos || line.size() < type + 3) continue;
    std::string name = line.substr(type + 3);
    hooks.insert(name.substr(0, name.find('(')));
  }
  ASSERT_TRUE(hooks.count("test_hooks") && hooks.count("file_set_read_fault"))
      << TEST_HOOKS << ": not the names looked for:" << joined(hooks);

  std::set<std::string> defined = names_cut_at_parameters(text);
  ASSERT_TRUE(defined.count("main")) << RELEASE_STUB_MAP << ": no names read from it";
  std::set<std::string> carried;
  for (const std::string& name : hooks)
    if (defined.count(name)) carried.insert(name);
  EXPECT_TRUE(carried.empty()) << "the release stub defines test hooks:" << joined(carried);
}

}  // namespace
