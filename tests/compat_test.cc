// Packages built today, installed by the installer of an earlier release
// (its stub built from its commit in this repository): every extension of
// the format is a record that an older reader walks past, so the older
// installer installs each package as it always did.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> PACKER_ENV = {"TZ=UTC0", "SOURCE_DATE_EPOCH=759638100"};

// A file's contents, mode and time.
std::string file_of(const std::string& path) {
  return read_file(path) + "|" + std::to_string(mode_of(path)) + "|" +
         std::to_string(mtime_of(path));
}

// Every file and directory under dir, by its path relative to dir, with
// "dir" or its contents, mode and time; the installer itself left out.
using Tree = std::map<std::string, std::string>;

Tree tree_of(const std::string& dir) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = fs::relative(e.path(), dir).string();
    if (name == "setup") continue;
    tree[name] = e.is_directory() ? "dir" : file_of(e.path());
  }
  return tree;
}

// The paths whose entries differ between two trees, one a line.
std::string differences(const Tree& a, const Tree& b) {
  std::string out;
  for (const auto& [path, value] : a) {
    auto other = b.find(path);
    if (other == b.end() || other->second != value) out += "  " + path + "\n";
  }
  for (const auto& [path, value] : b)
    if (!a.count(path)) out += "  " + path + " (earlier only)\n";
  return out;
}

// One package: its sources and manifest written into a scratch directory,
// the packer's options, and what the earlier installer must leave: by
// default the tree today's installer leaves; where an extension is one the
// earlier installer cannot know, compare checks what it leaves instead
// (earlier: its tree and how its run ended).
struct CompatCase {
  const char* what;
  std::function<void(const Scratch&)> write;
  std::vector<std::string> options;
  std::function<void(const Tree& today, const Tree& earlier, const RunResult& run)> compare;
  // Today's installer's options (the earlier one refuses those it does
  // not know).
  std::vector<std::string> today_args = {};
  // The earlier installer's stub: by default the one of the release that
  // knew frames of their own alone.
  const char* earlier_stub = EARLIER_STUB;
};

void write_plain(const Scratch& s) {
  fs::create_directories(s.path("files"));
  write_file(s.path("files/CONFIG.DAT"), "config\n");
  write_file(s.path("files/USERS.DAT"), pattern(3000, 2));
  write_file(s.path("files/PROG.EXE"), "#!/bin/sh\necho program\n");
  write_file(s.path("files/README.TXT"), lines_of_text(20000));
  write_file(s.path("package.manifest"),
             "keep\n"
             "dir DATA\n"
             "file files/USERS.DAT\n"
             "dir .\n"
             "file files/CONFIG.DAT\n"
             "endkeep\n"
             "dir .\n"
             "file files/PROG.EXE\n"
             "file files/README.TXT\n"
             "delete OLD.EXE\n"
             "exec touch -t 9401270235 E\n"
             "stamp VERSION.TAG 2026-12-22 12:00:00\n");
}

// Enough members for a shared dictionary, two of them repeated as copies.
void write_compressed(const Scratch& s) {
  fs::create_directories(s.path("files"));
  std::string manifest = "dir .\n";
  for (int i = 0; i < 70; i++) {
    char name[16];
    snprintf(name, sizeof name, "F%03d.TXT", i);
    write_file(s.path(std::string("files/") + name), lines_of_text(9000, (unsigned)i * 7));
    manifest += std::string("file files/") + name + "\n";
  }
  write_file(s.path("files/A.BIN"), pattern(50000, 5));
  write_file(s.path("files/B.BIN"), pattern(50000, 5));
  manifest += "dir SUB\nfile files/A.BIN\nfile files/B.BIN\nfile files/F001.TXT\n";
  write_file(s.path("package.manifest"), manifest);
}

// Copies of pieces of an earlier group, the later one first (the packer
// writes it again, as a piece of the walk's group, rather than take the
// copies' decoder back): a package for today's installers alone, which
// the earlier one refuses as it refuses every stream.
void write_copies_out_of_order(const Scratch& s) {
  fs::create_directories(s.path("files"));
  write_file(s.path("files/A.TXT"), lines_of_text(40000, 1));
  write_file(s.path("files/B.TXT"), lines_of_text(43000, 3));
  write_file(s.path("files/K.TXT"), lines_of_text(30000, 2));
  write_file(s.path("package.manifest"),
             "dir .\n"
             "file files/A.TXT\n"
             "file files/B.TXT\n"
             "keep\n"
             "file files/K.TXT\n"
             "endkeep\n"
             "dir COPIES\n"
             "file files/B.TXT B.TXT\n"
             "file files/A.TXT A.TXT\n");
}

// A command that must succeed and a deltree: an earlier installer runs the
// command as a plain one and passes the deltree over.
void write_checked_and_deltree(const Scratch& s) {
  write_file(s.path("PROG.EXE"), "#!/bin/sh\n");
  write_file(s.path("package.manifest"),
             "dir .\n"
             "file PROG.EXE\n"
             "exec-checked touch -t 9401270235 C\n"
             "deltree OLD\\CACHE\n");
}

// A signed package, endorsed by an earlier signer: an earlier installer
// walks past the signature records, and pins nothing.
void write_signed(const Scratch& s) {
  write_plain(s);
  for (const char* name : {"old", "new"}) {
    RunResult k = run_packer(MKINSTALLER, {"keygen", "-o", name, "--no-passphrase"}, s.dir, {});
    EXPECT_EQ(k.status, 0) << k.err;
  }
}

void same_but_the_pin(const Tree& today, const Tree& earlier, const RunResult& run) {
  EXPECT_EQ(run.status, 0) << "earlier: " << run.err;
  Tree unpinned = today;
  EXPECT_EQ(unpinned.erase(".installer-pinned-signer"), 1u) << "today's installer pins";
  EXPECT_TRUE(unpinned == earlier) << "the earlier installer leaves another tree:\n"
                                   << differences(unpinned, earlier);
}

// Long names at every kind: a tree of long and nested long directories,
// a long member name, a stamp, a delete of a long name installed before
// it, and long commands, one of them checked.
void write_long_names(const Scratch& s) {
  fs::create_directories(s.path("stage/usr/share/doc/pager/examples"));
  fs::create_directories(s.path("stage/usr/share/man/man1"));
  write_file(s.path("stage/usr/share/doc/pager/README.Debian"), "notes\n");
  write_file(s.path("stage/usr/share/doc/pager/changelog.Debian.gz"), pattern(900, 3));
  write_file(s.path("stage/usr/share/doc/pager/examples/configuration.sample"), "x=1\n");
  write_file(s.path("stage/usr/share/man/man1/pager.1.gz"), pattern(700, 4));
  write_file(s.path("stage/usr/share/man/man1/pagerecho.1.gz"), pattern(300, 5));
  write_file(s.path("obsolete"), "old\n");
  write_file(s.path("package.manifest"),
             "tree stage/usr usr\n"
             "dir .\n"
             "file obsolete an-obsolete-file-with-a-long-name\n"
             "stamp a-stamped-file-with-a-long-name 2026-12-22 12:00:00\n"
             "delete an-obsolete-file-with-a-long-name\n"
             "exec touch -t 9401270235 the-long-command-ran\n"
             "exec-checked touch -t 9401270235 the-checked-command-ran\n");
}

// The same with members that compress, one of them twice: long names in
// front of a compressed member's marker and of a copy's.
void write_long_names_compressible(const Scratch& s) {
  write_long_names(s);
  write_file(s.path("text"), lines_of_text(60000, 9));
  std::string manifest = read_file(s.path("package.manifest"));
  write_file(s.path("package.manifest"),
             manifest +
                 "file text a-member-that-compresses-with-a-long-name.txt\n"
                 "file text the-same-member-again-under-another-long-name.txt\n");
}

// What an earlier installer leaves of it: every member and stamp under
// an alias (no component longer than an 8.3 name, no directory path
// longer than 15), the same contents, the deleted member gone, and no
// long command run.
void compare_long_names(const Tree& today, const Tree& earlier, const RunResult& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(today.count("usr/share/doc/pager/examples/configuration.sample"));
  EXPECT_TRUE(today.count("the-long-command-ran"));
  EXPECT_TRUE(today.count("the-checked-command-ran"));
  EXPECT_FALSE(today.count("an-obsolete-file-with-a-long-name"));
  std::multiset<std::string> contents[2];
  const Tree* trees[2] = {&today, &earlier};
  for (int i = 0; i < 2; i++)
    for (const auto& [path, value] : *trees[i]) {
      if (value == "dir" || path.find("-ran") != std::string::npos) continue;
      contents[i].insert(value.substr(0, value.find('|')));
    }
  EXPECT_EQ(contents[0], contents[1]);
  for (const auto& [path, value] : earlier) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path.find("-ran"), std::string::npos) << "a long command ran";
    size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (value == "dir") {
      EXPECT_LE(path.size(), 15u);
    } else {
      EXPECT_LE(last.size(), 12u);
    }
  }
}

// Names with ":", which no plain field holds: the earlier installer
// installs every member under its alias, none of them with a ":" (its
// rule takes one for a drive), the same contents as today's names.
void write_colon_names(const Scratch& s) {
  fs::create_directories(s.path("stage/x:y"));
  write_file(s.path("stage/Algorithm::Diff.3pm.gz"), pattern(700, 4));
  write_file(s.path("stage/a:b"), "short\n");
  write_file(s.path("stage/x:y/in:dir"), "below\n");
  write_file(s.path("package.manifest"), "tree stage man3\n");
}

void compare_colon_names(const Tree& today, const Tree& earlier, const RunResult& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(today.count("man3/Algorithm::Diff.3pm.gz"));
  EXPECT_TRUE(today.count("man3/x:y/in:dir"));
  std::multiset<std::string> contents[2];
  const Tree* trees[2] = {&today, &earlier};
  for (int i = 0; i < 2; i++)
    for (const auto& [path, value] : *trees[i])
      if (value != "dir") contents[i].insert(value.substr(0, value.find('|')));
  EXPECT_EQ(contents[0], contents[1]);
  for (const auto& [path, value] : earlier) EXPECT_EQ(path.find(':'), std::string::npos) << path;
}

// The product's own texts, one of them long: the earlier installer shows
// its own and installs the package as it always did.
void write_identity(const Scratch& s) {
  write_file(s.path("PROG.EXE"), "#!/bin/sh\n");
  write_file(s.path("package.manifest"),
             "product Pager\n"
             "version 1.0\n"
             "tagline a pager with its documentation\n"
             "notice Installs the pager and its manual pages.\n"
             "start pager\n"
             "dir .\n"
             "file PROG.EXE\n");
}

// Modes and exact dates under the metadata line, with a long name and a
// compressed member behind their markers: an earlier installer passes the
// metadata markers over.
void write_metadata(const Scratch& s) {
  fs::create_directories(s.path("stage/private"));
  write_file(s.path("stage/private/key.pem"), "secret\n");
  write_file(s.path("stage/run.sh"), "#!/bin/sh\necho run\n");
  write_file(s.path("stage/a-data-file-with-a-long-name.txt"), lines_of_text(30000, 4));
  chmod(s.path("stage/private/key.pem").c_str(), 0600);
  chmod(s.path("stage/private").c_str(), 0700);
  chmod(s.path("stage/run.sh").c_str(), 04750);
  write_file(s.path("package.manifest"), "metadata\ntree stage .\nmode 0640 run.sh\n");
}

// What it always installed: the same files with the same contents and
// dates (SOURCE_DATE_EPOCH), with the modes an installer without the
// marker gives (a script's execute bits, 0644 for data, 0755 for a
// directory), where today's installer gives the package's.
void compare_metadata(const Tree& today, const Tree& earlier, const RunResult& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  struct Want {
    const char* today;
    const char* earlier;  // the alias of a long name
    unsigned today_mode, earlier_mode;
  };
  const Want WANTS[] = {
      {"private/key.pem", "private/key.pem", 0600, 0644},
      {"run.sh", "run.sh", 0640, 0755},
      {"a-data-file-with-a-long-name.txt", "A-D~77A8.TXT", 0644, 0644},
  };
  ASSERT_EQ(today.size(), earlier.size()) << differences(today, earlier);
  EXPECT_EQ(today.at("private"), earlier.at("private"));
  for (const Want& w : WANTS) {
    SCOPED_TRACE(w.today);
    ASSERT_TRUE(today.count(w.today) && earlier.count(w.earlier)) << differences(today, earlier);
    // Contents and date alike; the mode as each installer gives it.
    std::string t = today.at(w.today), e = earlier.at(w.earlier);
    size_t tm = t.find('|'), em = e.find('|');
    EXPECT_EQ(t.substr(0, tm), e.substr(0, em));
    EXPECT_EQ(t.substr(t.rfind('|')), e.substr(e.rfind('|')));
    EXPECT_EQ(t.substr(tm + 1, t.rfind('|') - tm - 1), std::to_string(w.today_mode));
    EXPECT_EQ(e.substr(em + 1, e.rfind('|') - em - 1), std::to_string(w.earlier_mode));
  }
}

// A package that names its default target, in the case's own scratch
// directory: today's installer installs there, the earlier one passes the
// target's records over and installs into its current directory, as it
// always did.
std::string default_target_dir;

void write_target(const Scratch& s) {
  write_plain(s);
  default_target_dir = fs::canonical(s.dir).string() + "/default target/of the package";
  write_file(s.path("package.manifest"),
             "target \"" + default_target_dir + "\"\n" + read_file(s.path("package.manifest")));
}

void installed_where_run(const Tree& today, const Tree& earlier, const RunResult& run) {
  EXPECT_EQ(run.status, 0) << "earlier: " << run.err;
  EXPECT_TRUE(today.empty()) << "today's installer installs into the default target";
  Tree at_target = tree_of(default_target_dir);
  EXPECT_TRUE(at_target == earlier) << "the earlier installer leaves another tree:\n"
                                    << differences(at_target, earlier);
}

// Requirements, one of them longer than a record's field: the earlier
// installer walks past their pieces and runs none of them.
void write_requirements(const Scratch& s) {
  write_file(s.path("PROG.EXE"), "#!/bin/sh\n");
  write_file(s.path("package.manifest"),
             "product Pager\n"
             "require true\n"
             "require test -n \"$INSTALL_DIR\" && test \"$INSTALL_MODE\" = new\n"
             "dir .\n"
             "file PROG.EXE\n"
             "exec touch -t 9401270235 E\n");
}

// The plain package with an installation record: the earlier installer
// walks past the record's word and leaves the same tree, without the
// record that today's installer keeps beside it.
void write_recorded(const Scratch& s) {
  write_plain(s);
  write_file(s.path("package.manifest"),
             "product Quor\nversion 1.0\nrecord\n" + read_file(s.path("package.manifest")));
}

// The same with the rollback's words and a command for a rollback, one
// longer than a record's field: an earlier installer walks past their
// records, runs no command of them, and installs as it always did.
void write_rollback(const Scratch& s) {
  write_recorded(s);
  write_file(s.path("package.manifest"),
             "rollback\nkeep-previous\nexec-rollback touch ROLLED-BACK-BY-THE-FIRST-COMMAND\n"
             "exec-rollback touch R\n" +
                 read_file(s.path("package.manifest")));
}

void same_but_the_record(const Tree& today, const Tree& earlier, const RunResult& run) {
  EXPECT_EQ(run.status, 0) << "earlier: " << run.err;
  Tree expected = today;
  EXPECT_EQ(expected.erase(".installer-installation-record"), 1u);
  EXPECT_TRUE(expected == earlier) << "the earlier installer leaves another tree:\n"
                                   << differences(expected, earlier);
}

// The words of an uninstall: an uninstaller and a command longer than a
// record's field, and a requirement at the front with them. The earlier
// installer walks past them, runs nothing and leaves no uninstaller, as it
// leaves no record.
void write_uninstall_words(const Scratch& s) {
  write_recorded(s);
  write_file(s.path("package.manifest"),
             "uninstaller UNINSTALL\nrequire true\n"
             "exec-uninstall echo \"stopping the service of $PRODUCT\" > STOPPED\n" +
                 read_file(s.path("package.manifest")));
}

// An earlier installer that keeps the record too: both keep one (each of
// its own run), and the trees are the same besides.
void same_with_the_record(const Tree& today, const Tree& earlier, const RunResult& run) {
  EXPECT_EQ(run.status, 0) << "earlier: " << run.err;
  Tree expected = today, got = earlier;
  EXPECT_EQ(expected.erase(".installer-installation-record"), 1u);
  EXPECT_EQ(got.erase(".installer-installation-record"), 1u);
  EXPECT_TRUE(expected == got) << "the earlier installer leaves another tree:\n"
                               << differences(expected, got);
}

// Today's tree without the uninstaller, which an earlier installer does
// not write (and no uninstall command ran).
Tree without_the_uninstaller(const Tree& today) {
  Tree expected = today;
  EXPECT_EQ(expected.erase("UNINSTALL"), 1u);
  EXPECT_EQ(expected.count("STOPPED"), 0u);
  return expected;
}

void same_but_record_and_uninstaller(const Tree& today, const Tree& earlier, const RunResult& run) {
  same_but_the_record(without_the_uninstaller(today), earlier, run);
}

// An earlier installer that knew the record word alone keeps a record of
// its own, and walks past the words of an uninstall.
void same_with_the_record_but_uninstaller(const Tree& today, const Tree& earlier,
                                          const RunResult& run) {
  same_with_the_record(without_the_uninstaller(today), earlier, run);
}

// A licence of many pieces, in front of which a requirement stands:
// today's installer installs with --accept (without it and without a
// terminal it refuses), the earlier one walks past the pieces and asks
// nothing.
void write_license(const Scratch& s) {
  write_requirements(s);
  std::string text;
  for (int i = 0; i < 200; i++)
    text += "Clause " + std::to_string(i) + ": \u00e9t\u00e9\tand so on.\n";
  write_file(s.path("LICENSE"), text);
  write_file(s.path("package.manifest"),
             read_file(s.path("package.manifest")) + "license LICENSE\n");
}

// The installer file the packer builds of the case's manifest behind stub.
std::string build_behind(const Scratch& s, const char* stub, const char* out,
                         const std::vector<std::string>& options) {
  std::vector<std::string> args = {"build", "-o", out, "--stub", stub};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("package.manifest");
  RunResult r = run_packer(MKINSTALLER, args, s.dir, PACKER_ENV);
  EXPECT_EQ(r.status, 0) << r.err;
  return read_file(s.path(out));
}

// Members as pieces of streams: an earlier installer, which knows only a
// frame for each member, cannot unpack a piece. It refuses the package as
// damaged before anything is done (the marker's bytes after the length are
// not zero for it), rather than write pieces as the members' contents.
void refused_as_damaged(const Tree&, const Tree& earlier, const RunResult& run) {
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("damaged package at offset"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("compressed-member marker: the bytes after the length are not zero"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(earlier.empty()) << "the earlier installer created:\n"
                               << differences(earlier, Tree{});
}

// A stream with a window of more than 8 MiB, before the installer over
// the one that knew streams: it refuses the package as damaged before
// anything is done, as it refuses a marker of any form it cannot unpack,
// rather than run out of memory half way or write a member wrong.
void refused_for_its_window(const Tree&, const Tree& earlier, const RunResult& run) {
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("damaged package at offset"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("compressed-member marker: a stream's window of more than 8 MiB"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(earlier.empty()) << "the earlier installer created:\n"
                               << differences(earlier, Tree{});
}

// Links: a tree under metadata with a symbolic link and a second name of
// a file, and a link line. An earlier installer leaves the links out and
// installs the second name as a copy of the first.
void write_links(const Scratch& s) {
  fs::create_directories(s.path("src"));
  write_file(s.path("src/FIRST.DAT"), pattern(5000, 3));
  link(s.path("src/FIRST.DAT").c_str(), s.path("src/SECOND.DAT").c_str());
  symlink("FIRST.DAT", s.path("src/LINK.DAT").c_str());
  write_file(s.path("package.manifest"), "metadata\ntree src APP\ndir .\nlink APP/FIRST.DAT TOP\n");
}

void links_left_out(const Tree& today, const Tree& earlier, const RunResult& run) {
  EXPECT_EQ(run.status, 0) << "earlier: " << run.err;
  Tree expected = today;
  expected.erase("APP/LINK.DAT");
  expected.erase("TOP");
  EXPECT_TRUE(expected == earlier) << "the earlier installer leaves another tree:\n"
                                   << differences(expected, earlier);
  EXPECT_EQ(earlier.count("APP/SECOND.DAT"), 1u);
}

const CompatCase CASES[] = {
    {"plain records", write_plain, {}, nullptr},
    {"compressed members as frames, copies and a dictionary",
     write_compressed,
     {"--compress=19,frames"},
     nullptr},
    {"a checked command and a deltree", write_checked_and_deltree, {}, nullptr},
    {"long names, long commands", write_long_names, {}, compare_long_names},
    {"long names, compressed",
     write_long_names_compressible,
     {"--compress=19,frames"},
     compare_long_names},
    {"names with colons", write_colon_names, {}, compare_colon_names},
    {"the product's own texts", write_identity, {}, nullptr},
    {"requirements", write_requirements, {}, nullptr},
    {"a licence", write_license, {}, nullptr, {"--accept"}},
    {"a default target", write_target, {}, installed_where_run},
    {"signature and endorsement records",
     write_signed,
     {"--sign", "new.key", "--endorsed-by", "old.key"},
     same_but_the_pin},
    {"members as pieces of streams", write_compressed, {"--compress"}, refused_as_damaged},
    {"pieces copied out of order", write_copies_out_of_order, {"--compress"}, refused_as_damaged},
    {"modes and exact dates", write_metadata, {"--compress=19,frames"}, compare_metadata},
    {"symbolic links and hard links", write_links, {}, links_left_out},
    {"symbolic links and hard links, compressed",
     write_links,
     {"--compress=19,frames"},
     links_left_out},
    {"an installation record", write_recorded, {}, same_but_the_record},
    {"the rollback's words and commands", write_rollback, {}, same_but_the_record},
    {"the rollback's words and commands, before an installer that knew no rollback",
     write_rollback,
     {},
     same_with_the_record,
     {},
     EARLIER_STREAM_STUB},
    {"a stream with a window of 128 MiB",
     write_compressed,
     {"--compress=19,128M"},
     refused_as_damaged},
    {"a stream with a window of 128 MiB, before an installer of 8 MiB streams",
     write_compressed,
     {"--compress=19,128M"},
     refused_for_its_window,
     {},
     EARLIER_STREAM_STUB},
    {"an uninstaller and an uninstall command",
     write_uninstall_words,
     {},
     same_but_record_and_uninstaller},
    {"an uninstaller and an uninstall command, before an installer that knows only record",
     write_uninstall_words,
     {},
     same_with_the_record_but_uninstaller,
     {},
     EARLIER_STREAM_STUB},
};

TEST(Compat, TodaysPackagesInstallWithAnEarlierInstallerAsTheyAlwaysDid) {
  if (read_file(EARLIER_STUB).empty())
    GTEST_SKIP() << "this clone does not hold " << EARLIER_STUB_COMMIT;
  for (const CompatCase& c : CASES) {
    SCOPED_TRACE(c.what);
    Scratch src;
    c.write(src);
    std::string today = build_behind(src, stub_path(), "today", c.options);
    // The same package behind the earlier stub: the records are the same
    // bytes, only the image in front of them differs.
    std::string earlier = build_behind(src, c.earlier_stub, "earlier", c.options);
    ASSERT_FALSE(today.empty());
    ASSERT_FALSE(earlier.empty());

    Tree trees[2];
    RunResult runs[2];
    const std::string* files[2] = {&today, &earlier};
    for (int i = 0; i < 2; i++) {
      Scratch dir;
      runs[i] = install_bytes(dir, *files[i], i == 0 ? c.today_args : std::vector<std::string>{});
      trees[i] = tree_of(dir.dir);
    }
    EXPECT_EQ(runs[0].status, 0) << "today: " << runs[0].err;
    // Installed here, or at the package's default target.
    EXPECT_FALSE(trees[0].empty() && !exists(default_target_dir));
    if (c.compare) {
      c.compare(trees[0], trees[1], runs[1]);
      continue;
    }
    EXPECT_EQ(runs[1].status, 0) << "earlier: " << runs[1].err;
    EXPECT_TRUE(trees[0] == trees[1]) << "the earlier installer leaves another tree:\n"
                                      << differences(trees[0], trees[1]);
  }
}

}  // namespace
