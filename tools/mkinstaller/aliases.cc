#include "tools/mkinstaller/aliases.h"

#include <cstdio>
#include <map>
#include <set>

#include "archive/format.h"
#include "archive/long.h"
#include "archive/paths.h"

namespace {

// What the aliases need to stay the same and unique: the directories'
// plain paths by their long paths, and the names taken in each plain
// directory (upper-case: file systems of 8.3 names do not tell case).
struct AliasState {
  std::map<std::string, std::string> dir_place;
  std::map<std::string, std::string> member_alias;
  std::map<std::string, std::set<std::string>> taken;
};

// A ":" never stands in a plain field, where an installer of the plain
// format takes it for a drive: such a name travels as a long text.
bool holds_no_colon(const std::string& name) { return name.find(':') == std::string::npos; }

bool fits(uint16_t kind, const std::string& name) {
  if (kind_names_path(kind) && !holds_no_colon(name)) return false;
  if (kind == REC_DIR) return name.size() <= DIR_NAME_MAX_LENGTH;
  if (kind == REC_FILE || kind == REC_STAMP) return name.size() <= MEMBER_NAME_MAX_LENGTH;
  return name.size() <= NAME_MAX_LENGTH;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return s;
}

bool is_83_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '~';
}

// The characters of text that an 8.3 name may hold, upper-case.
std::string kept_83(const std::string& text) {
  std::string out;
  for (char c : text)
    if (is_83_char(c)) out += c;
  return upper(out);
}

bool is_83(const std::string& name) {
  size_t dot = name.find('.');
  std::string stem = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (stem.empty() || stem.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string::npos && ext.empty()) return false;
  return kept_83(stem).size() == stem.size() && kept_83(ext).size() == ext.size();
}

uint32_t fnv1a(const std::string& text) {
  uint32_t hash = 2166136261u;
  for (char c : text) hash = (hash ^ (uint8_t)c) * 16777619u;
  return hash;
}

// A name of at most width characters (5 to 12) in the plain directory
// place, from name and a hash of key: up to three letters of the name, "~",
// four hex digits, and up to three letters of its extension where there is
// room. The first one not taken there, trying further hashes in turn.
std::string hashed_name(AliasState* s, const std::string& place, const std::string& name,
                        const std::string& key, size_t width) {
  size_t dot = name.rfind('.');
  bool has_ext = dot != std::string::npos && dot > 0;
  std::string stem = kept_83(has_ext ? name.substr(0, dot) : name);
  std::string ext = has_ext ? kept_83(name.substr(dot + 1)).substr(0, 3) : "";
  std::string ext_part = ext.empty() ? "" : "." + ext;
  if (width < 5 + ext_part.size()) ext_part.clear();
  size_t stem_width = width - ext_part.size();
  if (stem_width > 8) stem_width = 8;
  std::string head = stem.substr(0, stem_width - 5);
  std::set<std::string>& taken = s->taken[place];
  for (unsigned salt = 0;; salt++) {
    char hex[8];
    snprintf(hex, sizeof hex, "%04X",
             (unsigned)(fnv1a(salt ? key + "#" + std::to_string(salt) : key) & 0xFFFF));
    std::string alias = head + "~" + hex + ext_part;
    if (taken.insert(upper(alias)).second) return alias;
  }
}

// The plain path of directory path: itself when it fits, else its alias:
// its parent's plain path and an alias of its last component, or, where
// that would not fit, an alias at the top of the installation directory.
std::string dir_place(AliasState* s, const std::string& path) {
  if (path == "." || path.empty()) return ".";
  if (path.size() <= DIR_NAME_MAX_LENGTH && holds_no_colon(path)) return path;
  auto found = s->dir_place.find(path);
  if (found != s->dir_place.end()) return found->second;
  std::string parent = dir_place(s, archive_parent(path));
  std::string name = archive_base(path);
  size_t prefix = parent == "." ? 0 : parent.size() + 1;
  // A parent whose plain path fills the 15 bytes leaves no room below it.
  size_t room = prefix < DIR_NAME_MAX_LENGTH ? DIR_NAME_MAX_LENGTH - prefix : 0;
  std::string alias;
  if (prefix > 0 && room >= 5) {
    if (is_83(name) && name.size() <= room && s->taken[parent].insert(upper(name)).second)
      alias = name;
    else
      alias = hashed_name(s, parent, name, path, room < 8 ? room : 8);
    alias = parent + "\\" + alias;
  } else if (prefix == 0 && is_83(name) && s->taken["."].insert(upper(name)).second) {
    alias = name;
  } else {
    alias = hashed_name(s, ".", name, path, 8);
  }
  s->dir_place[path] = alias;
  return alias;
}

// The alias of a member name in directory dir: short enough that the
// directory's plain path, "\" and it fit a delete's field.
std::string member_alias(AliasState* s, const std::string& dir, const std::string& name) {
  std::string key = archive_joined(dir, name);
  auto found = s->member_alias.find(key);
  if (found != s->member_alias.end()) return found->second;
  std::string place = dir_place(s, dir);
  size_t prefix = place == "." ? 0 : place.size() + 1;
  size_t width = NAME_MAX_LENGTH - prefix;
  if (width > MEMBER_NAME_MAX_LENGTH) width = MEMBER_NAME_MAX_LENGTH;
  std::string alias = hashed_name(s, place, name, key, width);
  s->member_alias[key] = alias;
  return alias;
}

// A delete's alias: a directory of the package by its plain path; else
// the plain path of its directory and its name, or its name's alias
// where the name is long or the two together do not fit.
std::string delete_alias(AliasState* s, const std::string& path, bool is_dir) {
  if (is_dir) return dir_place(s, path);
  std::string dir = archive_parent(path), name = archive_base(path);
  std::string place = dir_place(s, dir);
  std::string plain = archive_joined(place, name);
  if (fits(REC_FILE, name) && fits(REC_DELETE, plain)) return plain;
  return archive_joined(place, member_alias(s, dir, name));
}

}  // namespace

bool assign_aliases(std::vector<ManifestLine>* entries, int* line, std::string* reason) {
  AliasState s;
  std::set<std::string> dirs;
  // The names that stand as they are come first: an alias never takes
  // the place of one.
  std::string target = ".";
  for (const ManifestLine& e : *entries) {
    if (e.kind == REC_DIR) {
      dirs.insert(e.name);
      if (fits(REC_DIR, e.name) && e.name != ".")
        s.taken[archive_parent(e.name)].insert(upper(archive_base(e.name)));
    }
  }
  for (const ManifestLine& e : *entries)
    if (e.kind == REC_DIR) dir_place(&s, e.name);
  for (const ManifestLine& e : *entries) {
    if (e.kind == REC_DIR) target = e.name;
    if ((e.kind == REC_FILE || e.kind == REC_STAMP) && fits(e.kind, e.name))
      s.taken[dir_place(&s, target)].insert(upper(e.name));
  }
  target.assign(1, '.');  // not = ".": GCC 12 warns of a false overlap there
  for (ManifestLine& e : *entries) {
    if (e.kind == REC_DIR) target = e.name;
    // The default target, the requirements, the links, the licence and the
    // record's words
    // travel in pieces of their own kinds (archive/target.h,
    // archive/requirement.h, archive/links.h, archive/license.h), which no
    // older reader acts on: no long text, no alias.
    if (e.kind == REC_TARGET || e.kind == REC_REQUIRE || e.kind == REC_LINK ||
        e.kind == REC_LICENSE || e.kind == REC_RECORD_WORD || e.kind == REC_UNINSTALL_WORD ||
        e.kind == REC_ROLLBACK_COMMAND || e.kind == REC_ROLLBACK_WORD || fits(e.kind, e.name))
      continue;
    e.long_name = true;
    switch (e.kind) {
      case REC_DIR:
        e.alias = dir_place(&s, e.name);
        break;
      case REC_FILE:
      case REC_STAMP:
        e.alias = member_alias(&s, target, e.name);
        break;
      case REC_DELETE:
        e.alias = delete_alias(&s, e.name, dirs.count(e.name) > 0);
        break;
      case REC_DELTREE:
        e.alias = dir_place(&s, e.name);
        break;
      case REC_EXEC:
        e.alias = COMMAND_ALIAS;
        break;
      default:  // a word: read by no older reader, so no alias
        e.alias.clear();
        break;
    }
    if (!fits(e.kind, e.alias) || long_text_fault(e.kind, e.name.c_str())) {
      *line = e.line;
      const char* why = long_text_fault(e.kind, e.name.c_str());
      *reason = why ? why : "no alias fits the record";
      return false;
    }
  }
  return true;
}
