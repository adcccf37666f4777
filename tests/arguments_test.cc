// The words the installer answers instead of installing, and the arguments
// it ignores. --list and --verify show what `mkinstaller list` and
// `mkinstaller verify` show for the same file.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/digest.h"
#include "archive/format.h"
#include "archive/identity.h"
#include "archive/license.h"
#include "archive/requirement.h"
#include "archive/version.h"
#include "tests/support.h"

namespace {

const std::string PROGRAM =
    "\x7f"
    "ELF" +
    pattern(3000, 1);
// The product from the screen's header line, the installer's own version
// from the number that mkinstaller --version shows too.
const std::string VERSION_LINE =
    "QuorBBS-OS/2 v2.35 (installer " + std::string(INSTALLER_VERSION) + ")\n";

// A text that compresses well, for a compressed member.
const std::string README = [] {
  std::string s;
  for (int i = 0; i < 2000; i++) s += "line " + std::to_string(i) + " of the read-me\n";
  return s;
}();

// A package without a digest, written record by record; a delete with a
// control character in its name shows that names are escaped alike. With
// compressed, a compressed member follows the program.
Records package(bool compressed = false) {
  Records r;
  put(&r, REC_DIR, "QUOR");
  put(&r, REC_FILE, "QUOR.EXE", PACKED_TIME, PACKED_DATE, PROGRAM);
  if (compressed) put_compressed(&r, "README.TXT", PACKED_TIME, PACKED_DATE, README);
  put(&r, REC_DELETE, "OLD\x1b[2J.TXT");
  put(&r, REC_EXEC, "touch RAN");
  put(&r, REC_STAMP, "CONFIG.DAT", PACKED_TIME, PACKED_DATE);
  return r;
}

// The same records but the delete, built by mkinstaller with its digest.
void build_with_digest(const std::string& out) {
  Scratch sources;
  write_file(sources.path("quor.exe"), PROGRAM);
  write_file(sources.path("manifest"),
             "dir QUOR\n"
             "file quor.exe QUOR.EXE\n"
             "exec touch RAN\n"
             "stamp CONFIG.DAT 1994-01-27 02:35:00\n");
  RunResult r = run_process({MKINSTALLER, "build", "-o", out, "--stub", stub_path(), "manifest"},
                            sources.dir, {"TZ=UTC0"});
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? buffer : path;
}

TEST(Arguments, EachWordAnswersAndInstallsNothing) {
  for (int variant : {0, 1, 2}) {
    const bool digest = variant == 1, compressed = variant == 2;
    SCOPED_TRACE(digest ? "with a digest" : compressed ? "compressed" : "without a digest");
    Scratch dir;
    std::string installer = dir.path("SETUP");
    if (digest)
      build_with_digest(installer);
    else
      write_installer(installer, package(compressed));
    std::string self = resolved(installer);
    RunResult listed = run_process({MKINSTALLER, "list", self}, dir.dir);
    RunResult verified = run_process({MKINSTALLER, "verify", self}, dir.dir);
    ASSERT_EQ(listed.status, 0) << listed.err;
    ASSERT_EQ(verified.status, 0) << verified.err;
    if (digest) {
      EXPECT_NE(listed.out.find("  digest  "), std::string::npos) << listed.out;
      EXPECT_NE(verified.out.find(": ok, digest matches: 5 records, 1 member, 3004 bytes"),
                std::string::npos)
          << verified.out;
    } else if (compressed) {
      const std::string unpacked = std::to_string(README.size());
      EXPECT_NE(listed.out.find("  QUOR/README.TXT  unpacked " + unpacked + ", "),
                std::string::npos)
          << listed.out;
      EXPECT_NE(verified.out.find(": ok, no digest: 7 records, 2 members (1 compressed), "),
                std::string::npos)
          << verified.out;
      EXPECT_NE(verified.out.find(std::to_string(3004 + README.size()) + " unpacked\n"),
                std::string::npos)
          << verified.out;
    } else {
      EXPECT_NE(listed.out.find("OLD\\x1b[2J.TXT"), std::string::npos) << listed.out;
      EXPECT_NE(verified.out.find(": ok, no digest: 5 records, 1 member, 3004 bytes"),
                std::string::npos)
          << verified.out;
    }

    struct Case {
      std::vector<std::string> args;
      std::string out;  // "Usage:..." compares the start alone
    };
    const Case cases[] = {
        {{"--help"},
         "Usage: ./SETUP [--target DIR] [--keep] [--noexec] [--quiet] [--verbose] [--log FILE] "
         "[--accept] [--trust-signer] "
         "[--allow-downgrade] [--rollback-on-failure] [--keep-previous] [-- ARG...] | --rollback "
         "| --uninstall | --help | --version | --list | --verify | --status\n"},
        {{"--version"}, VERSION_LINE},
        {{"--list"}, listed.out},
        {{"--verify"}, verified.out},
        // The first word counts; the other options and the commands'
        // arguments change nothing.
        {{"--list", "--help"}, listed.out},
        {{"--version", "--", "/S"}, VERSION_LINE},
        {{"--keep", "--verify", "--target", "ELSEWHERE"}, verified.out},
    };
    const std::string before = read_file(installer);
    for (const Case& c : cases) {
      std::string args;
      for (const std::string& a : c.args) args += a + " ";
      SCOPED_TRACE(args);
      std::vector<std::string> argv = {"./SETUP"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      RunResult r = run_process(argv, dir.dir, {"COMSPEC"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      if (c.out.rfind("Usage:", 0) == 0)
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
      else
        EXPECT_EQ(r.out, c.out);
      EXPECT_FALSE(exists(dir.path("QUOR")));
      EXPECT_FALSE(exists(dir.path("RAN")));
      EXPECT_EQ(read_file(installer), before) << "the installer is kept as it was";
    }
  }
}

TEST(Arguments, ListAndVerifyReportTheFaultAsThePackerDoes) {
  // The last record's header cut short: the trailer no longer ends the
  // records.
  auto cut_header = [](std::string bytes) { return bytes.erase(bytes.size() - 4 - 10, 10); };
  // One byte of the member changed: only the digest tells.
  auto changed_member = [](std::string bytes) {
    bytes[bytes.find(PROGRAM) + 1000] ^= 1;
    return bytes;
  };
  // The last byte of the compressed member's frame, its checksum's.
  auto changed_frame = [](std::string bytes) {
    const std::string frame = zstd_frame(README);
    bytes[bytes.find(frame) + frame.size() - 1] ^= 1;
    return bytes;
  };
  const int PLAIN = 0, DIGEST = 1, COMPRESSED = 2;
  struct Case {
    const char* what;
    int package;
    std::string (*damage)(std::string);
    const char* word;
    int status;
    std::string reason;  // in the packer's message; "" when it has none
  };
  const Case cases[] = {
      {"cut header", PLAIN, cut_header, "list", 2, "damaged at offset"},
      {"cut header", PLAIN, cut_header, "verify", 2, "damaged at offset"},
      {"changed member", DIGEST, changed_member, "verify", 2,
       std::string("damaged: ") + DIGEST_MISMATCH},
      // A list reads no member data.
      {"changed member", DIGEST, changed_member, "list", 0, ""},
      // Without a digest, the frame's own checksum tells, at its member.
      {"changed frame", COMPRESSED, changed_frame, "verify", 2,
       "damaged at offset " + std::to_string(read_file(stub_path()).size() + 3 * 26 + 3004) +
           ": member \"README.TXT\": compressed data damaged: their checksum does not match"},
      {"changed frame", COMPRESSED, changed_frame, "list", 0, ""},
      {"bare stub", PLAIN, nullptr, "list", 2,
       "not an installer: nothing follows its executable image"},
      {"bare stub", PLAIN, nullptr, "verify", 2,
       "not an installer: nothing follows its executable image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + c.word);
    Scratch dir;
    std::string installer = dir.path("SETUP");
    if (!c.damage) {
      write_file(installer, read_file(stub_path()));
      ASSERT_EQ(chmod(installer.c_str(), 0755), 0);
    } else if (c.package == DIGEST) {
      build_with_digest(installer);
    } else {
      write_installer(installer, package(c.package == COMPRESSED));
    }
    if (c.damage) write_file(installer, c.damage(read_file(installer)));
    std::string self = resolved(installer);
    RunResult packer = run_process({MKINSTALLER, c.word, self}, dir.dir);
    RunResult r = run_process({"./SETUP", std::string("--") + c.word}, dir.dir);
    EXPECT_EQ(packer.status, c.status) << packer.err;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, packer.out);
    if (!c.reason.empty()) {
      EXPECT_NE(packer.err.find(self + ": " + c.reason), std::string::npos) << packer.err;
      ASSERT_EQ(packer.err.rfind("mkinstaller: ", 0), 0u) << packer.err;
      EXPECT_EQ(r.err, "installer: " + packer.err.substr(13));
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(exists(dir.path("QUOR")));
    EXPECT_TRUE(exists(installer));
  }
}

// An argument before "--" that is none of the words stops the installer
// before anything is done: a mistyped option, or a directory given without
// --target, never installs into the wrong place. After "--" anything goes.
TEST(Arguments, UnknownArgumentsAreRefusedAndThoseAfterTheEndInstall) {
  struct Case {
    std::vector<std::string> args;
    bool installs;
    const char* fault;  // the start of standard error, when refused
  };
  const Case cases[] = {
      {{"--", "-h", "--target=/x", "/opt/x"}, true, nullptr},
      {{"/opt/x"},
       false,
       "installer: unknown argument /opt/x; nothing was done\n"
       "installer: to install into /opt/x: --target /opt/x\n"},
      {{"--keep", "my dir's", "--", "x"},
       false,
       "installer: unknown argument my dir's; nothing was done\n"
       "installer: to install into my dir's: --target 'my dir'\\''s'\n"},
      {{"help", "--version"}, false, "installer: unknown argument help; nothing was done\n"},
      {{"-h"}, false, "installer: unknown option -h; nothing was done\n"},
      {{"--HELP"}, false, "installer: unknown option --HELP; nothing was done\n"},
      {{"--versions"}, false, "installer: unknown option --versions; nothing was done\n"},
      {{"--target=/x"}, false, "installer: unknown option --target=/x; nothing was done\n"},
      {{"-"}, false, "installer: unknown option -; nothing was done\n"},
      {{"--keep", "--noexec", "-x"}, false, "installer: unknown option -x; nothing was done\n"},
      {{"--target"}, false, "installer: --target needs a directory\n"},
      {{"--target", "--keep", "--quiet"},
       false,
       "installer: --target needs a directory, not the option --keep (a directory of that name: "
       "./--keep); nothing was done\n"},
      {{"--target", "-"}, false, "installer: --target needs a directory, not the option -"},
  };
  for (const Case& c : cases) {
    std::string args;
    for (const std::string& a : c.args) args += a + " ";
    SCOPED_TRACE(args);
    Scratch dir;
    std::string installer = dir.path("SETUP");
    Records r;
    put(&r, REC_DIR, "QUOR");
    put(&r, REC_FILE, "QUOR.EXE", PACKED_TIME, PACKED_DATE, PROGRAM);
    put(&r, REC_EXEC, "touch RAN");
    put(&r, REC_STAMP, "CONFIG.DAT", PACKED_TIME, PACKED_DATE);
    write_installer(installer, r);
    const std::string before = read_file(installer);
    std::vector<std::string> argv = {"./SETUP"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult run = run_process(argv, dir.dir, {"COMSPEC", "LC_ALL=C"});
    if (c.installs) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, COMPLETION_ASCII + "\n");
      EXPECT_TRUE(exists(dir.path("QUOR/QUOR.EXE")));
      EXPECT_FALSE(exists(installer));
      continue;
    }
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, std::string(c.fault).size()), c.fault) << run.err;
    EXPECT_NE(run.err.find("\nUsage: ./SETUP [--target DIR]"), std::string::npos) << run.err;
    EXPECT_EQ(names_in(dir.dir), std::set<std::string>{"SETUP"}) << "nothing was done";
    EXPECT_EQ(read_file(installer), before);
  }
}

// What a command is given: the arguments after "--" as "$1" ... (never
// parsed as a command), and the run's facts in its environment.
TEST(Arguments, CommandsGetTheArgumentsAfterTheEndAndTheRunInTheirEnvironment) {
  const std::string command =
      "printf '%s|' \"$#\" \"$@\" >ARGS; printf '%s|' \"$INSTALL_DIR\" \"$INSTALLER\" "
      "\"$INSTALL_MODE\" \"$PRODUCT\" \"$VERSION\" >ENV";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool words, update;
    const char* target;     // null: the current directory
    std::string arguments;  // ARGS: the count, then each argument
    std::string mode_and_words;
  };
  const Case cases[] = {
      {"no arguments, no words", {}, false, false, nullptr, "0|", "new|||"},
      {"arguments with blanks and quotes",
       {"--keep", "--", "a b", "$(touch PWNED)", "'", ""},
       false,
       false,
       nullptr,
       "4|a b|$(touch PWNED)|'||",
       "new|||"},
      {"words, an update, a target",
       {"--target", "sub", "--", "--prefix=/x"},
       true,
       true,
       "sub",
       "1|--prefix=/x|",
       "update|Pager \xE2\x94\x80|1.0|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    Records r;
    if (c.words) {
      put_word(&r, WORD_PRODUCT, "Pager \xC4");  // code page 437: a line
      put_word(&r, WORD_VERSION, "1.0");
    }
    put(&r, REC_DIR, ".");
    put_long(&r, command);
    put(&r, REC_EXEC, "LONGCMD");
    write_installer(dir.path("SETUP"), r);
    std::string where = c.target ? dir.path(c.target) : dir.dir;
    if (c.update) {
      ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
      write_file(where + "/CONFIG.DAT", "config\n");
    }
    std::vector<std::string> argv = {"./SETUP"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult run = run_process(argv, dir.dir, INSTALLER_ENV);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(where + "/ARGS"), c.arguments);
    EXPECT_EQ(read_file(where + "/ENV"),
              resolved(where) + "|" + resolved(dir.dir) + "/SETUP|" + c.mode_and_words);
    EXPECT_FALSE(exists(where + "/PWNED")) << "an argument was run as a command";
  }
}

// The directories --target names are made only once the package is found
// whole: a damaged one is refused with nothing made.
TEST(Arguments, TargetOfADamagedPackageMakesNothing) {
  Scratch dir;
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "QUOR.EXE", PACKED_TIME, PACKED_DATE, PROGRAM);
  write_installer(dir.path("SETUP"), r);
  std::string bytes = read_file(dir.path("SETUP"));
  write_file(dir.path("SETUP"), bytes.erase(bytes.size() - 4 - 10, 10));  // a header cut short
  RunResult run = run_process({"./SETUP", "--target", "deep/a/b/c"}, dir.dir, INSTALLER_ENV);
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("damaged package at offset"), std::string::npos) << run.err;
  EXPECT_EQ(names_in(dir.dir), std::set<std::string>{"SETUP"}) << "a directory was made";
}

// Requirements run after every check and before the first change, as
// commands do (the arguments after "--", the environment): one that fails
// stops the run with nothing changed; --noexec passes them over and says so.
TEST(Requirements, AFailingOneStopsTheRunWithNothingChanged) {
  const std::string long_one = "test \"$INSTALL_MODE\" = new && exit \"${2:-0}\"";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a line standard error holds
  };
  const Case cases[] = {
      {{},
       1,
       "installer: requirement \"test \"$1\" = go\" failed (status 1); nothing was installed"},
      {{"--", "go", "7"},
       1,
       "installer: requirement \"" + long_one + "\" failed (status 7); nothing was installed"},
      {{"--", "go"}, 0, ""},
      {{"--noexec"}, 0, "installer: requirement \"test \"$1\" = go\" not run (--noexec)\n"},
  };
  for (const Case& c : cases) {
    std::string args;
    for (const std::string& a : c.args) args += a + " ";
    SCOPED_TRACE(args);
    Scratch sources, dir;
    write_file(sources.path("quor.exe"), PROGRAM);
    write_file(sources.path("manifest"),
               "product Quor\n"
               "dir QUOR\n"
               "file quor.exe QUOR.EXE\n"
               "require test \"$1\" = go\n"
               "require " +
                   long_one + "\n");
    RunResult b = run_process(
        {MKINSTALLER, "build", "-o", dir.path("SETUP"), "--stub", stub_path(), "manifest"},
        sources.dir);
    ASSERT_EQ(b.status, 0) << b.err;
    std::vector<std::string> argv = {"./SETUP"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult run = run_process(argv, dir.dir, INSTALLER_ENV);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (c.status != 0) {
      EXPECT_EQ(names_in(dir.dir), std::set<std::string>{"SETUP"}) << "something was changed";
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_EQ(read_file(dir.path("QUOR/QUOR.EXE")), PROGRAM);
    }
  }
}

// Requirement pieces stand at the front, in whole runs: anything else is a
// damaged package, refused before anything is done.
TEST(Requirements, PiecesOutOfPlaceAreDamage) {
  auto piece = [](Records* r, const std::string& command, size_t i) {
    RecordHeader h;
    require_piece_encode(&h, command, i);
    put_header(r, h);
  };
  const std::string command = "a-command-of-more-than-21-bytes";
  struct Case {
    const char* what;
    std::function<void(Records*)> write;
    const char* reason;
  };
  const Case cases[] = {
      {"behind a directory record",
       [&](Records* r) {
         put(r, REC_DIR, ".");
         piece(r, "true", 0);
       },
       "requirement behind a record that acts"},
      {"cut off by another record",
       [&](Records* r) {
         piece(r, command, 0);
         put(r, REC_DIR, ".");
       },
       "requirement cut off by another record"},
      {"a piece that does not go on",
       [&](Records* r) {
         piece(r, command, 0);
         piece(r, command, 0);
       },
       "requirement: a piece does not go on where the one before it ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    Records r;
    c.write(&r);
    put(&r, REC_DIR, ".");
    put(&r, REC_EXEC, "touch RAN");
    write_installer(dir.path("SETUP"), r);
    RunResult run = run_process({"./SETUP"}, dir.dir, INSTALLER_ENV);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(std::string("damaged package at offset ")), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(names_in(dir.dir), std::set<std::string>{"SETUP"});
  }
}

// A package with a licence, its installer built into dir as SETUP: the
// licence's text is licence, the manifest's lines after it extra. The
// record word stands in front of the licence, with the product's words.
RunResult build_licensed(const Scratch& sources, const Scratch& dir, const std::string& licence,
                         const std::string& extra = "") {
  write_file(sources.path("quor.exe"), PROGRAM);
  write_file(sources.path("LICENSE"), licence);
  write_file(sources.path("manifest"),
             "product Quor\n"
             "version 1.0\n"
             "record\n"
             "dir QUOR\n"
             "file quor.exe QUOR.EXE\n"
             "require touch REQUIRED\n"
             "license LICENSE\n" +
                 extra);
  return run_process(
      {MKINSTALLER, "build", "-o", dir.path("SETUP"), "--stub", stub_path(), "manifest"},
      sources.dir);
}

// Without a terminal on standard input the licence cannot be asked
// about: only --accept lets the run go on, and a refusal changes nothing
// and runs no requirement. (On a terminal: tests/license_tmux_test.cc.)
TEST(License, WithoutATerminalOnlyAcceptGoesOn) {
  const std::string refused =
      "installer: the package's licence must be accepted: run on a terminal, or with --accept "
      "to accept it\n";
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {{{}, 1}, {{"--quiet"}, 1}, {{"--accept"}, 0}, {{"--quiet", "--accept"}, 0}};
  for (const Case& c : cases) {
    std::string args;
    for (const std::string& a : c.args) args += a + " ";
    SCOPED_TRACE(args);
    Scratch sources, dir;
    RunResult b = build_licensed(sources, dir, "The licence's own words.\n");
    ASSERT_EQ(b.status, 0) << b.err;
    std::vector<std::string> argv = {"./SETUP"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult run = run_process(argv, dir.dir, INSTALLER_ENV);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out.find("own words"), std::string::npos) << "the licence was shown";
    if (c.status != 0) {
      EXPECT_EQ(run.err, refused);
      EXPECT_EQ(names_in(dir.dir), std::set<std::string>{"SETUP"}) << "something was changed";
    } else {
      EXPECT_EQ(read_file(dir.path("QUOR/QUOR.EXE")), PROGRAM);
      EXPECT_TRUE(exists(dir.path("REQUIRED")));
    }
  }
}

// The packer takes a licence the installer can put on a terminal as it
// is, up to its bound, and refuses any other with the reason and where.
TEST(License, ThePackerRefusesATextItCannotShow) {
  struct Case {
    const char* what;
    std::string text;
    const char* reason;  // null: built, and installed with --accept
    std::string extra = "";
  };
  const Case cases[] = {
      {"256 KiB exactly", std::string(LICENSE_TEXT_MAX - 1, 'a') + "\n", nullptr},
      {"one byte over", std::string(LICENSE_TEXT_MAX + 1, 'a'),
       "license \"LICENSE\": over 256 KiB (it may hold at most 262144 bytes)"},
      {"an escape", "one\ntwo \x1b[2J\n",
       "a control character other than a line feed or a tab "
       "at byte 5 of line 2"},
      {"a CR LF line end", "one\r\n", "a control character"},
      {"a C1 control in UTF-8", "one \xc2\x85\n", "a control character"},
      {"Latin-1", "caf\xe9\n", "not UTF-8 text at byte 4 of line 1"},
      {"a character cut off at the end", "caf\xc3", "not UTF-8 text"},
      {"empty", "", "the text is empty"},
      {"a second license line", "text\n", "a second license line; the first is on line 7",
       "license LICENSE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch sources, dir;
    RunResult b = build_licensed(sources, dir, c.text, c.extra);
    if (c.reason) {
      EXPECT_EQ(b.status, 2) << b.err;
      EXPECT_NE(b.err.find(c.reason), std::string::npos) << b.err;
      EXPECT_FALSE(exists(dir.path("SETUP")));
      continue;
    }
    ASSERT_EQ(b.status, 0) << b.err;
    RunResult run = run_process({"./SETUP", "--accept"}, dir.dir, INSTALLER_ENV);
    EXPECT_EQ(run.status, 0) << run.err;
  }
}

// Licence pieces stand at the front, in one whole run of text a terminal
// can show: anything else is a damaged package, refused before anything
// is done.
TEST(License, PiecesOutOfPlaceOrUnshowableAreDamage) {
  auto pieces = [](Records* r, const std::string& text) {
    for (size_t i = 0; i < license_piece_count(text.size()); i++) {
      RecordHeader h;
      license_piece_encode(&h, text, i);
      put_header(r, h);
    }
  };
  const std::string text = "a licence of more than 21 bytes\n";
  struct Case {
    const char* what;
    std::function<void(Records*)> write;
    const char* reason;
  };
  const Case cases[] = {
      {"behind a directory record",
       [&](Records* r) {
         put(r, REC_DIR, ".");
         pieces(r, text);
       },
       "licence behind a record that acts"},
      {"a second run", [&](Records* r) { pieces(r, text), pieces(r, text); }, "a second licence"},
      {"a piece left out",
       [&](Records* r) {
         RecordHeader h;
         license_piece_encode(&h, text, 0);
         put_header(r, h);
         put(r, REC_DIR, ".");
       },
       "licence cut off by another record"},
      {"an escape in a piece", [&](Records* r) { pieces(r, "\x1b[2J"); },
       "licence: a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    Records r;
    c.write(&r);
    put(&r, REC_DIR, ".");
    put(&r, REC_EXEC, "touch RAN");
    write_installer(dir.path("SETUP"), r);
    RunResult run = run_process({"./SETUP", "--accept"}, dir.dir, INSTALLER_ENV);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("damaged package at offset "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(names_in(dir.dir), std::set<std::string>{"SETUP"});
  }
}

}  // namespace
