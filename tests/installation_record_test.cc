// The installation record, through the real programs: a package with the
// manifest word record installed, run again, damaged and repaired, and
// asked for its status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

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
