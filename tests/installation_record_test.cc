// The installation record, through the real programs: a package with the
// manifest word record installed, run again, damaged and repaired, and
// asked for its status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "archive/format.h"
#include "archive/identity.h"
#include "tests/support.h"

namespace {

const char* const RECORD = ".installer-installation-record";

// A package of version version with the words given, its program PROG.EXE
// holding program, into dir as SETUP.
void build_version(const Scratch& src, const std::string& version, const std::string& program) {
  write_file(src.path("CONFIG.DAT"), "colour=blue\n");
  write_file(src.path("PROG.EXE"), program);
  write_file(src.path("HELP.TXT"), "help " + version + "\n");
  write_file(src.path("manifest"),
             "product Quor\nversion " + version +
                 "\nrecord\nkeep\ndir .\nfile CONFIG.DAT\nendkeep\ndir .\nfile PROG.EXE\n"
                 "dir DOC\nfile HELP.TXT\nstamp LOG.TXT\n");
  build_in(MKINSTALLER, src, "SETUP", {}, {});
}

// The installer copied into dir and run there with args.
RunResult run_in(const Scratch& src, const Scratch& dir, const std::vector<std::string>& args) {
  write_file(dir.path("SETUP"), read_file(src.path("SETUP")));
  chmod(dir.path("SETUP").c_str(), 0755);
  std::vector<std::string> argv = {"./SETUP", "--quiet"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, dir.dir, INSTALLER_ENV);
}

std::string link_of(const std::string& path) {
  char target[4096];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n < 0 ? "" : std::string(target, (size_t)n);
}

void relink(const std::string& path, const char* target) {
  unlink(path.c_str());
  ASSERT_EQ(symlink(target, path.c_str()), 0);
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(InstallationRecord, NoOpRepairAndStatus) {
  Scratch src, dir;
  build_version(src, "1.0", "program one\n");
  RunResult r = run_in(src, dir, {});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string record = read_file(dir.path(RECORD));
  for (const char* line :
       {"product Quor\n", "version 1.0\n", "state complete\n", "f k 0644 12 ", " - CONFIG.DAT\n",
        " - PROG.EXE\n", "d p 0", " - DOC\n", " - DOC/HELP.TXT\n", "s p 0"})
    EXPECT_NE(record.find(line), std::string::npos) << line << " in\n" << record;
  r = run_in(src, dir, {"--keep", "--status"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(": Quor 1.0 (package "), std::string::npos) << r.out;

  // The same package again: nothing is written, and the run says so.
  const ino_t program = inode_of(dir.path("PROG.EXE"));
  r = run_in(src, dir, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Quor 1.0 is already installed in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; nothing to do\n"), std::string::npos) << r.out;
  EXPECT_EQ(inode_of(dir.path("PROG.EXE")), program);
  EXPECT_FALSE(exists(dir.path("SETUP"))) << "it goes as after any completed run";

  // Damage: one line per path, exit 1; the user's edit of a keep-section
  // file is shown but changes nothing.
  write_file(dir.path("PROG.EXE"), "program ONE\n");
  unlink(dir.path("DOC/HELP.TXT").c_str());
  const unsigned doc_mode = mode_of(dir.path("DOC"));
  chmod(dir.path("DOC").c_str(), 0700);
  write_file(dir.path("CONFIG.DAT"), "colour=red\n");
  r = run_in(src, dir, {"--keep", "--status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nPROG.EXE: contents\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nDOC/HELP.TXT: missing\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nDOC: mode\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nCONFIG.DAT: contents (a keep-section file"), std::string::npos) << r.out;

  // Run again: a repair of the changed and missing files, said; the
  // user's configuration stays.
  r = run_in(src, dir, {"--keep"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Repaired: PROG.EXE (contents)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Repaired: DOC/HELP.TXT (missing)"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.path("PROG.EXE")), "program one\n");
  EXPECT_EQ(read_file(dir.path("DOC/HELP.TXT")), "help 1.0\n");
  EXPECT_EQ(read_file(dir.path("CONFIG.DAT")), "colour=red\n");
  EXPECT_EQ(mode_of(dir.path("DOC")), doc_mode);
  r = run_in(src, dir, {"--keep", "--status"});
  EXPECT_EQ(r.status, 0) << r.out;
}

// Another version: status says it would change something; its run is an
// update that records the new package, and commands see the versions.
TEST(InstallationRecord, AnotherVersionIsAnUpdate) {
  Scratch src, dir;
  build_version(src, "1.0", "program one\n");
  ASSERT_EQ(run_in(src, dir, {}).status, 0);
  build_version(src, "2.0", "program two\n");
  RunResult r = run_in(src, dir, {"--keep", "--status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("this package is Quor 2.0 (package "), std::string::npos) << r.out;
  r = run_in(src, dir, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(dir.path(RECORD)).find("version 2.0\n"), std::string::npos);
  r = run_in(src, dir, {"--keep", "--status"});
  EXPECT_EQ(r.status, 0) << r.out;

  // Nothing recorded in an empty directory: installing would change it.
  Scratch empty;
  r = run_in(src, empty, {"--keep", "--status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("nothing is recorded as installed in "), std::string::npos) << r.out;
}

TEST(InstallationRecord, CommandsSeeTheModeAndThePreviousVersion) {
  Scratch src, dir;
  for (const char* version : {"1.0", "2.0"}) {
    write_file(src.path("PROG.EXE"), std::string("p") + version);
    write_file(src.path("manifest"),
               std::string("product Quor\nversion ") + version +
                   "\nrecord\ndir .\nfile PROG.EXE\n"
                   "exec echo \"$INSTALL_MODE $PREVIOUS_VERSION\" >> MODES\n");
    build_in(MKINSTALLER, src, "SETUP", {}, {});
    ASSERT_EQ(run_in(src, dir, {}).status, 0);
  }
  // The same package with its program gone: a repair.
  unlink(dir.path("PROG.EXE").c_str());
  ASSERT_EQ(run_in(src, dir, {}).status, 0);
  EXPECT_EQ(read_file(dir.path("MODES")), "new \nupdate 1.0\nrepair 2.0\n");
}

namespace {

// One keep-section file through an update: its default in version 1 (null:
// not in it) and 2, what the user did in between, and what the update
// leaves and says.
struct KeepCase {
  const char* name;
  const char* v1;
  const char* v2;
  const char* user;    // its contents written by the user, "" deletes it, null: untouched
  const char* left;    // what stands at the path afterwards, null: nothing
  const char* beside;  // PATH.new afterwards, null: none
  const char* says;    // the line on standard error, null: none about it
};

// CONFIG.DAT makes the second run an update, where the keep rule alone
// would pass over every keep-section entry.
const KeepCase KEEP_CASES[] = {
    {"CONFIG.DAT", "c\n", "c\n", nullptr, "c\n", nullptr, nullptr},
    {"NEW.CFG", nullptr, "new\n", nullptr, "new\n", nullptr, nullptr},
    {"SAME.CFG", "one\n", "two\n", nullptr, "two\n", nullptr, "Updated: SAME.CFG\n"},
    {"EDIT.CFG", "one\n", "one\n", "mine\n", "mine\n", nullptr, nullptr},
    {"BOTH.CFG", "one\n", "two\n", "mine\n", "mine\n", "two\n",
     "Kept: BOTH.CFG (yours); the new default is BOTH.CFG.new\n"},
    {"GONE.CFG", "one\n", "two\n", "", nullptr, "two\n",
     "Left deleted: GONE.CFG; the new default is GONE.CFG.new\n"},
    {"LOST.CFG", "one\n", "one\n", "", nullptr, nullptr,
     "Left deleted: LOST.CFG (deleted since installed)\n"},
    {"EQUAL.CFG", "one\n", "two\n", "two\n", "two\n", nullptr, nullptr},
};

// Version 1 or 2 of a record package (record: with the word) holding the
// keep-section files of the table and program files: PROG.EXE in both,
// OLD.EXE, MINE.EXE, OLD/A.TXT and LEFT/B.TXT in version 1 only. A record
// package leaves the uninstaller uninstaller, whose command notes its
// environment in src's UNINSTALLED.
void build_keep_version(const Scratch& src, int version, bool record,
                        const std::string& uninstaller = "UNINSTALL") {
  std::string keep, program = "dir .\nfile PROG.EXE\n";
  for (const KeepCase& k : KEEP_CASES) {
    const char* text = version == 1 ? k.v1 : k.v2;
    if (!text) continue;
    write_file(src.path(k.name), text);
    keep += std::string("file ") + k.name + "\n";
  }
  write_file(src.path("PROG.EXE"), "prog " + std::to_string(version) + "\n");
  if (version == 1) {
    for (const char* f : {"OLD.EXE", "MINE.EXE", "A.TXT", "B.TXT"})
      write_file(src.path(f), std::string(f) + "\n");
    program += "file OLD.EXE\nfile MINE.EXE\ndir OLD\nfile A.TXT\ndir LEFT\nfile B.TXT\n";
  }
  const std::string words =
      "record\nuninstaller " + uninstaller +
      "\nexec-uninstall echo \"$INSTALL_MODE $PREVIOUS_VERSION $VERSION $PRODUCT\" >> " +
      src.path("UNINSTALLED") + "\n";
  write_file(src.path("manifest"), "product Quor\nversion " + std::to_string(version) + "\n" +
                                       (record ? words : "") + "keep\ndir .\n" + keep +
                                       "endkeep\n" + program);
  build_in(MKINSTALLER, src, "SETUP", {}, {});
}

}  // namespace

// Every row of the update table at once, and the program files version 2
// no longer has: removed unless the user changed them, their directories
// where that left them empty.
TEST(InstallationRecord, UpdatesFollowTheRecord) {
  Scratch one, two, dir;
  build_keep_version(one, 1, true);
  build_keep_version(two, 2, true);
  ASSERT_EQ(run_in(one, dir, {}).status, 0);
  for (const KeepCase& k : KEEP_CASES) {
    if (!k.user) continue;
    if (*k.user)
      write_file(dir.path(k.name), k.user);
    else
      unlink(dir.path(k.name).c_str());
  }
  write_file(dir.path("MINE.EXE"), "changed\n");
  write_file(dir.path("LEFT/U.TXT"), "the user's\n");
  RunResult r = run_in(two, dir, {});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const KeepCase& k : KEEP_CASES) {
    SCOPED_TRACE(k.name);
    if (k.left)
      EXPECT_EQ(read_file(dir.path(k.name)), k.left);
    else
      EXPECT_FALSE(exists(dir.path(k.name)));
    const std::string beside = dir.path(k.name) + ".new";
    if (k.beside) {
      EXPECT_EQ(read_file(beside), k.beside);
    } else {
      EXPECT_FALSE(exists(beside));
    }
    if (k.says) {
      EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find(std::string(" ") + k.name + " ") == std::string::npos &&
                  r.err.find(std::string(" ") + k.name + "\n") == std::string::npos &&
                  r.err.find(std::string(" ") + k.name + ";") == std::string::npos,
              k.says == nullptr)
        << r.err;
  }
  EXPECT_FALSE(exists(dir.path("OLD.EXE")));
  EXPECT_FALSE(exists(dir.path("OLD")));
  EXPECT_FALSE(exists(dir.path("LEFT/B.TXT")));
  EXPECT_EQ(read_file(dir.path("LEFT/U.TXT")), "the user's\n");
  EXPECT_EQ(read_file(dir.path("MINE.EXE")), "changed\n");
  EXPECT_NE(r.err.find("Kept: MINE.EXE (changed since installed)\n"), std::string::npos) << r.err;
  const std::string record = read_file(dir.path(RECORD));
  for (const char* gone : {" OLD.EXE\n", " MINE.EXE\n", " OLD\n", " LEFT/B.TXT\n", ".new\n"})
    EXPECT_EQ(record.find(gone), std::string::npos) << gone << " in\n" << record;

  // The record holds the package's default for an edited file: against a
  // later package with the same defaults it is still the user's edit, and
  // the update says nothing of it; a deleted file stays deleted, said.
  Scratch three;
  // Its uninstaller has another name: version 2's goes as a program file
  // it no longer has.
  build_keep_version(three, 2, true, "UNINSTALL3");
  write_file(three.path("PROG.EXE"), "prog 3\n");
  build_in(MKINSTALLER, three, "SETUP", {}, {});
  r = run_in(three, dir, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "installer: Left deleted: GONE.CFG (deleted since installed)\n"
            "installer: Left deleted: LOST.CFG (deleted since installed)\n");
  EXPECT_EQ(read_file(dir.path("BOTH.CFG")), "mine\n");
  EXPECT_FALSE(exists(dir.path("UNINSTALL")));

  // The uninstaller, run from elsewhere, knows its directory: its status
  // is the installation's (the edited files are the user's), and drift in
  // a program file is named and makes it 1.
  const std::string uninstaller = dir.path("UNINSTALL3");
  r = run_process({uninstaller, "--status"}, three.dir, INSTALLER_ENV);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(": Quor 2 (package "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nEDIT.CFG: contents (a keep-section file"), std::string::npos) << r.out;
  chmod(dir.path("PROG.EXE").c_str(), 0600);
  r = run_process({uninstaller, "--status"}, three.dir, INSTALLER_ENV);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nPROG.EXE: mode\n"), std::string::npos) << r.out;

  // The uninstall: the edited files, the new defaults beside them, the
  // program file the user changed and the user's own file with its
  // directory stay; everything else goes, the uninstaller too.
  r = run_process({uninstaller, "--quiet"}, three.dir, INSTALLER_ENV);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Uninstallation complete.\n");
  EXPECT_EQ(r.err,
            "installer: Kept: EDIT.CFG (changed since installed)\n"
            "installer: Kept: BOTH.CFG (changed since installed)\n");
  EXPECT_EQ(names_in(dir.dir), (std::set<std::string>{"BOTH.CFG", "BOTH.CFG.new", "EDIT.CFG",
                                                      "GONE.CFG.new", "LEFT", "MINE.EXE"}));
  EXPECT_EQ(names_in(dir.path("LEFT")), std::set<std::string>{"U.TXT"});
  EXPECT_EQ(read_file(dir.path("EDIT.CFG")), "mine\n");
  EXPECT_EQ(read_file(three.path("UNINSTALLED")), "uninstall 2 2 Quor\n");
}

// The uninstaller, started from elsewhere without --target, goes back in
// its own directory, as it uninstalls there: it went back in the current
// one, where there was nothing to roll back.
TEST(InstallationRecord, TheUninstallerRollsBackWhereItStands) {
  Scratch one, two, dir;
  build_keep_version(one, 1, true);
  build_keep_version(two, 2, true);
  ASSERT_EQ(run_in(one, dir, {}).status, 0);
  ASSERT_EQ(run_in(two, dir, {"--keep-previous"}).status, 0);
  RunResult r =
      run_process({dir.path("UNINSTALL"), "--rollback", "--quiet"}, two.dir, INSTALLER_ENV);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, dir.dir + ": rolled back from Quor 2 to Quor 1\n");
  EXPECT_EQ(read_file(dir.path("PROG.EXE")), "prog 1\n");
}

// The uninstaller's help says what it does: it removes, where the
// installer's says it installs.
TEST(InstallationRecord, TheUninstallersHelpSaysItRemoves) {
  Scratch one, dir;
  build_keep_version(one, 1, true);
  ASSERT_EQ(run_in(one, dir, {}).status, 0);
  RunResult r = run_process({dir.path("UNINSTALL"), "--help"}, one.dir, INSTALLER_ENV);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string first = r.out.substr(r.out.find('\n') + 1, 8);
  EXPECT_EQ(first, "Removes ") << r.out;
  EXPECT_EQ(r.out.find("Installs"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("install into"), std::string::npos) << r.out;
}

// Without a record (an installation by a package without the word) the
// keep rule holds: keep-section files stay as they are, new ones are not
// written; the record begins with this run.
TEST(InstallationRecord, WithoutARecordTheKeepRuleHolds) {
  Scratch one, two, dir;
  build_keep_version(one, 1, false);
  build_keep_version(two, 2, true);
  ASSERT_EQ(run_in(one, dir, {}).status, 0);
  RunResult r = run_in(two, dir, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.path("SAME.CFG")), "one\n");
  EXPECT_FALSE(exists(dir.path("NEW.CFG")));
  EXPECT_FALSE(exists(dir.path("BOTH.CFG.new")));
  EXPECT_TRUE(exists(dir.path("OLD.EXE")));
  EXPECT_TRUE(exists(dir.path(RECORD)));
}

// A keep-section file new in version 2 that is already there holding
// version 2's default (a run of version 2 killed after writing it and
// before its record): the update records it as that default, so that
// version 3's changed default replaces it as it would have had the run not
// been killed.
TEST(InstallationRecord, AFoundDefaultIsRecordedAsTheDefault) {
  Scratch one, two, three, dir;
  build_keep_version(one, 1, true);
  build_keep_version(two, 2, true);
  ASSERT_EQ(run_in(one, dir, {}).status, 0);
  write_file(dir.path("NEW.CFG"), "new\n");
  ASSERT_EQ(run_in(two, dir, {}).status, 0);
  build_keep_version(three, 2, true);
  write_file(three.path("NEW.CFG"), "newer\n");
  build_in(MKINSTALLER, three, "SETUP", {}, {});
  RunResult r = run_in(three, dir, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Updated: NEW.CFG\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.path("NEW.CFG")), "newer\n");
}

// The links a package makes are recorded with their targets: --status
// names a changed or missing one, the same package again puts it back,
// and the next version removes those it no longer names unless the user
// changed them.
TEST(InstallationRecord, LinksAreRecorded) {
  Scratch src, dir;
  mkdir(src.path("DOC").c_str(), 0755);
  write_file(src.path("DOC/HELP.TXT"), "help\n");
  ASSERT_EQ(link(src.path("DOC/HELP.TXT").c_str(), src.path("DOC/SAME.TXT").c_str()), 0);
  const std::string head = "product Quor\nrecord\nmetadata\ntree DOC DOC\ndir DOC\n";
  write_file(src.path("manifest"), head + "link HELP.TXT LATEST\nlink HELP.TXT MINE\n");
  build_in(MKINSTALLER, src, "SETUP", {}, {});
  ASSERT_EQ(run_in(src, dir, {}).status, 0);
  const std::string record = read_file(dir.path(RECORD));
  for (const char* line :
       {"\nl p 0777 8 - HELP.TXT DOC/LATEST\n", "\nl p 0777 8 - HELP.TXT DOC/MINE\n"})
    EXPECT_NE(record.find(line), std::string::npos) << line << " in\n" << record;
  // A further name of a file (a hard link) has the file's line.
  auto line_of = [&](const std::string& path) {
    const size_t end = record.find(" - " + path + "\n");
    if (end == std::string::npos) return std::string("none");
    const size_t start = record.rfind('\n', end) + 1;
    return record.substr(start, end - start);
  };
  EXPECT_NE(line_of("DOC/HELP.TXT"), "none") << record;
  EXPECT_EQ(line_of("DOC/HELP.TXT"), line_of("DOC/SAME.TXT")) << record;

  relink(dir.path("DOC/LATEST"), "OTHER.TXT");
  unlink(dir.path("DOC/MINE").c_str());
  RunResult r = run_in(src, dir, {"--keep", "--status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nDOC/LATEST: link\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nDOC/MINE: missing\n"), std::string::npos) << r.out;
  r = run_in(src, dir, {"--keep"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Repaired: DOC/LATEST (link)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Repaired: DOC/MINE (missing)\n"), std::string::npos) << r.err;
  EXPECT_EQ(link_of(dir.path("DOC/LATEST")), "HELP.TXT");
  EXPECT_EQ(link_of(dir.path("DOC/MINE")), "HELP.TXT");
  EXPECT_EQ(run_in(src, dir, {"--keep", "--status"}).status, 0);

  // Version 2 names neither link: the one as made goes, the one the user
  // pointed elsewhere stays, named.
  relink(dir.path("DOC/MINE"), "MY.TXT");
  write_file(src.path("manifest"), head + "version 2\n");
  build_in(MKINSTALLER, src, "SETUP", {}, {});
  r = run_in(src, dir, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(link_of(dir.path("DOC/LATEST")), "");
  EXPECT_EQ(link_of(dir.path("DOC/MINE")), "MY.TXT");
  EXPECT_NE(r.err.find("Kept: DOC/MINE (changed since installed)\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.path(RECORD)).find(" DOC/LATEST\n"), std::string::npos);
}

// A link that version 1 made to a directory outside, and that version 2
// no longer names, is still the package's: a member of version 2 beneath
// it is not written through it, whoever owns the link.
TEST(InstallationRecord, ALinkAnEarlierVersionMadeLeadsNothingOut) {
  Scratch src, dir, outside;
  write_file(src.path("X.TXT"), "x\n");
  write_file(src.path("manifest"), "product Quor\nrecord\ndir .\nlink " + outside.dir + " OUT\n");
  build_in(MKINSTALLER, src, "SETUP", {}, {});
  ASSERT_EQ(run_in(src, dir, {}).status, 0);
  write_file(src.path("manifest"), "product Quor\nversion 2\nrecord\ndir OUT\nfile X.TXT\n");
  build_in(MKINSTALLER, src, "SETUP", {}, {});
  RunResult r = run_in(src, dir, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(outside.path("X.TXT")));
  EXPECT_NE(r.err.find("the link OUT that the package made leads out of the directory"),
            std::string::npos)
      << r.err;
}

namespace {

// Every entry under dir with its contents (a long file's size and hash):
// what a refused run must leave.
std::map<std::string, std::string> contents_of(const std::string& dir) {
  std::map<std::string, std::string> t;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string what = e.is_directory() ? "dir" : read_file(e.path());
    if (what.size() > 200)
      what =
          std::to_string(what.size()) + " bytes " + std::to_string(std::hash<std::string>()(what));
    t[e.path().string()] = what;
  }
  return t;
}

}  // namespace

// --uninstall of an installer: refused in one line, with nothing changed,
// where nothing is recorded, where the record is damaged, and where the
// installation is of another product; done by an installer of the
// product, of any version, which stays.
TEST(InstallationRecord, UninstallRefusalsAndAnInstallerOfTheProduct) {
  Scratch quor, other, dir, empty, damaged;
  build_version(quor, "1.0", "program one\n");
  ASSERT_EQ(run_in(quor, dir, {}).status, 0);
  ASSERT_EQ(run_in(quor, damaged, {}).status, 0);
  write_file(damaged.path(RECORD), "installer-record 1\nproduct Quor\n");
  write_file(other.path("A.TXT"), "a\n");
  write_file(other.path("manifest"), "product Other\nrecord\ndir .\nfile A.TXT\n");
  build_in(MKINSTALLER, other, "SETUP", {}, {});
  struct Refusal {
    const Scratch* package;
    const Scratch* dir;
    const char* line;
  } refusals[] = {
      {&quor, &empty, "installer: nothing is recorded as installed in "},
      {&quor, &damaged, ": the installation record cannot be read: "},
      {&other, &dir, " holds Quor 1.0, not this package's product Other; nothing was removed\n"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.line);
    write_file(c.dir->path("SETUP"), read_file(c.package->path("SETUP")));
    chmod(c.dir->path("SETUP").c_str(), 0755);
    const auto before = contents_of(c.dir->dir);
    RunResult r = run_process({"./SETUP", "--uninstall"}, c.dir->dir, INSTALLER_ENV);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(contents_of(c.dir->dir), before);
  }

  // Version 2's installer removes version 1, the user's file stays, and so
  // does the installer.
  Scratch two;
  build_version(two, "2.0", "program two\n");
  write_file(dir.path("NOTES.TXT"), "mine\n");
  RunResult r = run_in(two, dir, {"--uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_in(dir.dir), (std::set<std::string>{"NOTES.TXT", "SETUP"}));
}

// The record's words out of shape are a damaged package, refused before
// anything is done: a text's run of pieces broken, the uninstaller's name
// no plain name, an uninstaller's digest of another length.
TEST(InstallationRecord, RecordWordsOutOfShapeAreDamage) {
  auto piece = [](Records* r, uint8_t word, const std::string& text, size_t n, int after = -1) {
    RecordHeader h;
    record_word_piece_encode(&h, word, text, n);
    if (after >= 0) h.bytes[WORD_OFFSET + 1] = (uint8_t)after;
    put_header(r, h);
  };
  const std::string command = "echo a command of more than 21 bytes";
  struct Case {
    const char* what;
    std::function<void(Records*)> write;
    const char* reason;
  };
  const Case cases[] = {
      {"a command cut off", [&](Records* r) { piece(r, RECORD_WORD_EXEC_UNINSTALL, command, 0); },
       "record word: a text cut off by another record"},
      {"a piece twice",
       [&](Records* r) {
         piece(r, RECORD_WORD_EXEC_UNINSTALL, command, 0);
         piece(r, RECORD_WORD_EXEC_UNINSTALL, command, 0);
       },
       "record word: a piece does not go on where the one before it ends"},
      {"a short piece before the last",
       [&](Records* r) {
         piece(r, RECORD_WORD_EXEC_UNINSTALL, "short", 0, 1);
         piece(r, RECORD_WORD_EXEC_UNINSTALL, "end", 0);
       },
       "record word: a piece holds fewer bytes than a piece holds"},
      {"an uninstaller in two pieces",
       [&](Records* r) { piece(r, RECORD_WORD_UNINSTALLER, "UNINSTALL", 0, 1); },
       "record word: its reserved byte is not zero"},
      {"an uninstaller in a subdirectory",
       [&](Records* r) { piece(r, RECORD_WORD_UNINSTALLER, "BIN/UNINST", 0); },
       "record word: the uninstaller's name is not a plain file name"},
      {"a word of another number", [&](Records* r) { piece(r, 5, "", 0); },
       "record word: no word of that number"},
      {"the record word among an uninstall's words",
       [&](Records* r) {
         RecordHeader h;
         record_word_encode(&h, RECORD_WORD_RECORD, "");
         h.bytes[0] = REC_UNINSTALL_WORD & 0xff;
         h.bytes[1] = REC_UNINSTALL_WORD >> 8;
         put_header(r, h);
       },
       "record word: no word of that number"},
      {"a command whose pieces change their kind",
       [&](Records* r) {
         RecordHeader h;
         record_word_piece_encode(&h, RECORD_WORD_EXEC_UNINSTALL, command, 0);
         put_header(r, h);
         record_word_piece_encode(&h, RECORD_WORD_EXEC_UNINSTALL, command, 1);
         h.bytes[0] = REC_RECORD_WORD & 0xff;
         h.bytes[1] = REC_RECORD_WORD >> 8;
         put_header(r, h);
       },
       "record word: a text cut off by another record"},
      {"an uninstall's word behind a record that acts",
       [&](Records* r) {
         put(r, REC_DIR, ".");
         piece(r, RECORD_WORD_UNINSTALLER, "UNINSTALL", 0);
       },
       "record word: an uninstall's word behind a record that acts"},
      {"a digest of 31 digits",
       [&](Records* r) {
         const std::string digits(31, 'a');
         piece(r, RECORD_WORD_UNINSTALL_ONLY, digits, 0);
         piece(r, RECORD_WORD_UNINSTALL_ONLY, digits, 1);
       },
       "record word: the digest of an uninstaller's package is not 32 digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    Records r;
    c.write(&r);
    put(&r, REC_DIR, ".");
    put(&r, REC_EXEC, "touch RAN");
    write_installer(dir.path("SETUP"), r);
    RunResult run = run_process({"./SETUP", "--uninstall"}, dir.dir, INSTALLER_ENV);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("damaged package at offset "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(names_in(dir.dir), std::set<std::string>{"SETUP"});
  }
}

// Packages were built for a while with the words of an uninstall among
// the product's words, as words of the record's own kind: today's
// installer still installs such a package, leaves its uninstaller (its
// words now of their own kind, behind the product's), and that
// uninstaller runs the package's command and removes the installation.
TEST(InstallationRecord, UninstallWordsOfTheRecordsKindStillServe) {
  Scratch dir;
  Records r;
  put_word(&r, WORD_PRODUCT, "Quor");
  put_word(&r, WORD_VERSION, "1.0");
  const std::string command = "echo \"$INSTALL_MODE of $PRODUCT\" > ../STOPPED";
  auto old_kind = [&](uint8_t word, const std::string& text, size_t piece) {
    RecordHeader h;
    record_word_piece_encode(&h, word, text, piece);
    h.bytes[0] = REC_RECORD_WORD & 0xff;
    h.bytes[1] = REC_RECORD_WORD >> 8;
    put_header(&r, h);
  };
  old_kind(RECORD_WORD_RECORD, "", 0);
  old_kind(RECORD_WORD_UNINSTALLER, "UNINSTALL", 0);
  for (size_t piece = 0; piece < record_word_piece_count(command.size()); piece++)
    old_kind(RECORD_WORD_EXEC_UNINSTALL, command, piece);
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "PROG.EXE", 0, 0x5021, "program\n");
  mkdir(dir.path("app").c_str(), 0755);
  write_installer(dir.path("SETUP"), r);
  RunResult run = run_process({"./SETUP", "--quiet", "--target", "app"}, dir.dir, INSTALLER_ENV);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string uninstaller = read_file(dir.path("app/UNINSTALL"));
  const std::string uw = {(char)(REC_UNINSTALL_WORD & 0xff), (char)(REC_UNINSTALL_WORD >> 8),
                          (char)RECORD_WORD_EXEC_UNINSTALL};
  const std::string rw = {(char)(REC_RECORD_WORD & 0xff), (char)(REC_RECORD_WORD >> 8)};
  EXPECT_NE(uninstaller.find(uw), std::string::npos);
  EXPECT_EQ(uninstaller.find(rw + (char)RECORD_WORD_EXEC_UNINSTALL), std::string::npos);
  run = run_process({dir.path("app/UNINSTALL"), "--quiet"}, dir.dir, INSTALLER_ENV);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir.path("STOPPED")), "uninstall of Quor\n");
  EXPECT_EQ(names_in(dir.path("app")), std::set<std::string>{});
}

// An uninstall stopped half-way leaves the marker and the record, or, at
// its end, the record alone: the run again, by the uninstaller or where it
// is gone by the installer's --uninstall, ends where an uninstall that
// was never stopped ends. (bench/kill-loop uninstall kills one at every
// point.)
TEST(InstallationRecord, AnUninstallStoppedHalfWayIsCompletedByTheRunAgain) {
  Scratch src;
  write_file(src.path("CONFIG.DAT"), "colour=blue\n");
  write_file(src.path("PROG.EXE"), "program\n");
  write_file(src.path("HELP.TXT"), "help\n");
  write_file(src.path("manifest"),
             "product Quor\nversion 1\nrecord\nuninstaller UNINSTALL\nkeep\ndir .\n"
             "file CONFIG.DAT\nendkeep\ndir .\nfile PROG.EXE\ndir DOC\nfile HELP.TXT\n");
  build_in(MKINSTALLER, src, "SETUP", {}, {});
  auto installed = [&](const Scratch& dir) {
    ASSERT_EQ(run_process({src.path("SETUP"), "--quiet", "--keep"}, dir.dir, INSTALLER_ENV).status,
              0);
    write_file(dir.path("CONFIG.DAT"), "colour=red\n");
    write_file(dir.path("DOC/MINE.TXT"), "mine\n");
  };
  Scratch whole;
  installed(whole);
  ASSERT_EQ(run_process({whole.path("UNINSTALL"), "--quiet"}, whole.dir, INSTALLER_ENV).status, 0);
  const auto expected = contents_of(whole.dir);

  struct Stop {
    const char* what;
    std::vector<const char*> gone;  // what the stopped run removed
    bool marker;
  } stops[] = {
      {"the marker made", {}, true},
      {"half the files removed", {"PROG.EXE", "DOC/HELP.TXT"}, true},
      {"the uninstaller removed", {"PROG.EXE", "DOC/HELP.TXT", "UNINSTALL"}, true},
      {"the marker removed", {"PROG.EXE", "DOC/HELP.TXT", "UNINSTALL"}, false},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.what);
    Scratch dir;
    installed(dir);
    for (const char* path : stop.gone) unlink(dir.path(path).c_str());
    if (stop.marker) write_file(dir.path(".installer-incomplete-run"), "");
    RunResult r =
        exists(dir.path("UNINSTALL"))
            ? run_process({dir.path("UNINSTALL"), "--quiet"}, dir.dir, INSTALLER_ENV)
            : run_process({src.path("SETUP"), "--quiet", "--uninstall"}, dir.dir, INSTALLER_ENV);
    EXPECT_EQ(r.status, 0) << r.err;
    auto left = contents_of(dir.dir);
    std::map<std::string, std::string> same;
    for (const auto& [path, what] : left) same[path.substr(dir.dir.size())] = what;
    std::map<std::string, std::string> want;
    for (const auto& [path, what] : expected) want[path.substr(whole.dir.size())] = what;
    EXPECT_EQ(same, want);
  }
}

// An uninstall removes a link as made and keeps one the user pointed
// elsewhere, named; a directory the record lists, swapped for another
// user's link that leads out, leads nothing out: what it points to stays.
TEST(InstallationRecord, AnUninstallFollowsNoLinkOut) {
  Scratch src, dir, outside;
  mkdir(src.path("DOC").c_str(), 0755);
  mkdir(src.path("DATA").c_str(), 0755);
  write_file(src.path("DOC/HELP.TXT"), "help\n");
  write_file(src.path("DATA/A.DAT"), "a\n");
  write_file(src.path("manifest"),
             "product Quor\nrecord\nmetadata\ntree DOC DOC\ntree DATA DATA\ndir DOC\n"
             "link HELP.TXT LATEST\nlink HELP.TXT MINE\n");
  build_in(MKINSTALLER, src, "SETUP", {}, {});
  ASSERT_EQ(run_in(src, dir, {}).status, 0);
  relink(dir.path("DOC/MINE"), "MY.TXT");
  write_file(outside.path("A.DAT"), "a\n");
  std::filesystem::remove_all(dir.path("DATA"));
  ASSERT_EQ(symlink(outside.dir.c_str(), dir.path("DATA").c_str()), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(dir.path("DATA").c_str(), 65534, 65534), 0);
  }
  RunResult r = run_in(src, dir, {"--uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "installer: Kept: DOC/MINE (changed since installed)\n");
  EXPECT_EQ(names_in(dir.path("DOC")), std::set<std::string>{"MINE"});
  EXPECT_EQ(link_of(dir.path("DOC/MINE")), "MY.TXT");
  EXPECT_EQ(link_of(dir.path("DATA")), outside.dir);
  EXPECT_EQ(read_file(outside.path("A.DAT")), "a\n");
  EXPECT_FALSE(exists(dir.path(RECORD)));
}

// Members large enough to be copied in the kernel take their digests from
// the package's digest check: the record holds what was written, so the
// status finds nothing changed, and version 2 replaces a keep-section file
// left as version 1 wrote it.
TEST(InstallationRecord, LargeMembersAreRecordedAsWritten) {
  Scratch src, dir;
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    write_file(src.path("PROG.EXE"), pattern(300 << 10, 1));
    write_file(src.path("DATA.CFG"), pattern(200 << 10, version));
    write_file(src.path("manifest"), "product Quor\nversion " + std::to_string(version) +
                                         "\nrecord\nkeep\ndir .\nfile DATA.CFG\nendkeep\n"
                                         "dir .\nfile PROG.EXE\n");
    build_in(MKINSTALLER, src, "SETUP", {}, {});
    RunResult r = run_in(src, dir, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, version == 1 ? "" : "installer: Updated: DATA.CFG\n");
    EXPECT_EQ(read_file(dir.path("DATA.CFG")), pattern(200 << 10, version));
    r = run_in(src, dir, {"--keep", "--status"});
    EXPECT_EQ(r.status, 0) << r.out;
  }
}
