// Packages with long names and the product's own texts, built by the
// packer and installed by the installer as processes: the long names on
// the disk, in list and extract; the aliases as a reader of the plain
// format sees them; the texts the packer refuses.
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "archive/reader.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> PACKER_ENV = {"TZ=UTC0", "SOURCE_DATE_EPOCH=759638100"};

const std::string DOC = "usr/share/doc/a-pager-with-a-long-name";

void write_package(const Scratch& s) {
  fs::create_directories(s.path("stage/usr/share/doc/a-pager-with-a-long-name/examples-of-use"));
  fs::create_directories(s.path("stage/usr/share/man/man1"));
  write_file(s.path("stage/" + DOC + "/README.Debian"), "notes\n");
  write_file(s.path("stage/" + DOC + "/changelog.Debian.gz"), pattern(900, 3));
  write_file(s.path("stage/" + DOC + "/examples-of-use/configuration.sample"), "x=1\n");
  write_file(s.path("stage/usr/share/man/man1/pager.1.gz"), pattern(700, 4));
  write_file(s.path("obsolete"), "old\n");
  write_file(s.path("manifest"),
             "tree stage/usr usr\n"
             "dir " +
                 DOC +
                 "/a-directory-named-on-a-dir-line\n"
                 "file obsolete a-member-with-a-name-of-more-than-twelve\n"
                 "stamp a-stamped-file-with-a-long-name 2026-12-22 12:00:00\n"
                 "dir .\n"
                 "file obsolete an-obsolete-file-with-a-long-name\n"
                 "delete an-obsolete-file-with-a-long-name\n"
                 "deltree " +
                 DOC +
                 "/examples-of-use\n"
                 "exec touch -t 9401270235 the-long-command-ran\n"
                 "exec-checked chmod 600 " +
                 DOC +
                 "/README.Debian\n"
                 // Below a directory whose alias fills the 15 bytes.
                 "dir LANG\ndir LANG/EN\ndir LANG/EN/a-directory-with-a-long-name\n"
                 "dir LANG/EN/a-directory-with-a-long-name/and-one-below-it\n"
                 "file obsolete a-member-below-two-long-directories\n"
                 "deltree LANG/EN/a-directory-with-a-long-name/an-old-cache\n");
}

bool is_83(const std::string& name) {
  size_t dot = name.find('.');
  std::string stem = name.substr(0, dot),
              ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  return !stem.empty() && stem.size() <= 8 && ext.size() <= 3 && ext.find('.') == std::string::npos;
}

TEST(LongNamePackage, InstallsListsAndExtractsWithTheLongNames) {
  Scratch src;
  write_package(src);
  std::string bytes = build_in(MKINSTALLER, src, "setup", {}, PACKER_ENV);
  ASSERT_FALSE(bytes.empty());

  Scratch dir;
  write_file(dir.path("setup"), bytes);
  chmod(dir.path("setup").c_str(), 0755);
  // --verbose: line mode names every member too.
  RunResult run = run_process({dir.path("setup"), "--verbose"}, dir.dir, {"TZ=UTC0", "COMSPEC"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir.path(DOC + "/README.Debian")), "notes\n");
  EXPECT_EQ(mode_of(dir.path(DOC + "/README.Debian")) & 0777, 0600u);
  EXPECT_TRUE(exists(dir.path(DOC + "/changelog.Debian.gz")));
  EXPECT_FALSE(exists(dir.path(DOC + "/examples-of-use")));
  EXPECT_TRUE(exists(dir.path(DOC + "/a-directory-named-on-a-dir-line/"
                                    "a-member-with-a-name-of-more-than-twelve")));
  EXPECT_TRUE(exists(dir.path(DOC + "/a-directory-named-on-a-dir-line/"
                                    "a-stamped-file-with-a-long-name")));
  EXPECT_FALSE(exists(dir.path("an-obsolete-file-with-a-long-name")));
  EXPECT_TRUE(exists(dir.path("the-long-command-ran")));
  EXPECT_TRUE(
      exists(dir.path("LANG/EN/a-directory-with-a-long-name/and-one-below-it/"
                      "a-member-below-two-long-directories")));
  // The status line names the long name, with "/" in line mode.
  EXPECT_NE(run.err.find("Unpacking: changelog.Debian.gz\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Creating directory: " + DOC + "\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Executing: chmod 600 " + DOC + "/README.Debian\n"), std::string::npos);

  RunResult list = run_packer(MKINSTALLER, {"list", "setup"}, src.dir, PACKER_ENV);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("  " + DOC + "/README.Debian  alias REA~"), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("  chmod 600 " + DOC + "/README.Debian  alias exit 0\n"),
            std::string::npos);

  RunResult extract = run_packer(MKINSTALLER, {"extract", "setup", "out"}, src.dir, PACKER_ENV);
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(read_file(src.path("out/" + DOC + "/README.Debian")), "notes\n");
  EXPECT_EQ(read_file(src.path("out/" + DOC + "/examples-of-use/configuration.sample")), "x=1\n");

  // The plain-format reader walks the same file to the trailer: every
  // name it meets fits its field, each member and stamp behind a long
  // name is an 8.3 alias, and a long command is "exit 0".
  std::vector<FoundRecord> found = records_of(src.path("setup"));
  int fd = file_open_read(src.path("setup").c_str());
  locate_archive(fd);
  RecordHeader h;
  size_t n = 0;
  bool behind_long = false;
  std::set<std::string> commands;
  while (read_record(fd, &h)) {
    ASSERT_LT(n, found.size());
    EXPECT_EQ(record_kind(&h), found[n].kind());
    char name[NAME_BUFFER_SIZE];
    EXPECT_TRUE(record_name(&h, name));
    uint16_t kind = record_kind(&h);
    if (behind_long && (kind == REC_FILE || kind == REC_STAMP)) {
      EXPECT_TRUE(is_83(name)) << name;
    }
    if (behind_long && kind == REC_DIR) {
      EXPECT_LE(strlen(name), 15u);
    }
    if (kind == REC_EXEC) commands.insert(name);
    if (kind == REC_FILE) skip_member(fd, &h);
    if (kind == 0x4E4C)
      behind_long = true;
    else if (kind != 0x4B43 && kind != 0x535A && kind != 0x4D53)
      behind_long = false;
    n++;
  }
  EXPECT_EQ(n, found.size());
  EXPECT_EQ(file_position(fd), (long long)bytes.size());
  file_close(fd);
  EXPECT_EQ(commands, (std::set<std::string>{"exit 0"}));
}

// The aliases of one directory of many long names that begin alike: every
// one a valid 8.3 name, none equal to another (case aside), and the same in
// a second build made at another time.
TEST(LongNamePackage, AliasesAreUniqueInTheirDirectoryAndTheSameInEveryBuild) {
  std::map<std::string, std::string> aliases[2];
  for (int build = 0; build < 2; build++) {
    Scratch s;
    fs::create_directories(s.path("stage/configuration-files"));
    for (int i = 0; i < 300; i++) {
      char name[64];
      snprintf(name, sizeof name, "stage/configuration-files/Configuration-File-%03d.sample", i);
      write_file(s.path(name), std::to_string(i));
    }
    write_file(s.path("manifest"), "tree stage/configuration-files cfg\n");
    std::vector<std::string> env = {"TZ=UTC0",
                                    "SOURCE_DATE_EPOCH=" + std::to_string(759638100 + build * 999)};
    build_in(MKINSTALLER, s, "setup", {}, env);
    std::string long_text;
    std::set<std::string> seen;
    for (const FoundRecord& f : records_of(s.path("setup"))) {
      if (f.kind() == 0x4E4C) {
        long_text += f.name();
        continue;
      }
      if (f.kind() == REC_FILE) {
        ASSERT_FALSE(long_text.empty());
        std::string alias = f.name();
        EXPECT_TRUE(is_83(alias)) << alias;
        std::string upper = alias;
        for (char& c : upper) c = (char)toupper((unsigned char)c);
        EXPECT_TRUE(seen.insert(upper).second) << "two members are " << alias;
        aliases[build][long_text] = alias;
      }
      long_text.clear();
    }
    EXPECT_EQ(aliases[build].size(), 300u);
  }
  EXPECT_EQ(aliases[0], aliases[1]);
}

// Names that fit the plain fields are stored as they always were: no
// long text, even at the very limits.
TEST(LongNamePackage, NamesThatFitAreStoredPlain) {
  Scratch s;
  write_file(s.path("a.txt"), "a");
  write_file(s.path("manifest"),
             "dir ABCDEFGHIJKLMNO\n"
             "file a.txt ABCDEFGH.TXT\n"
             "stamp ABCDEFGH.STA\n"
             "delete ABCDEFGHIJKLMNO\\A.TXT\n"
             "exec echo 456789ABCDEFGHIJ\n");
  build_in(MKINSTALLER, s, "setup", {}, PACKER_ENV);
  std::vector<FoundRecord> found = records_of(s.path("setup"));
  for (const FoundRecord& f : found) EXPECT_NE(f.kind(), 0x4E4C) << f.name();
  ASSERT_GE(found.size(), 5u);
  EXPECT_EQ(found[0].name(), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(found[4].name(), "echo 456789ABCDEFGHIJ");
}

// The product's texts: kept in code page 437 and named by --version; a
// text that does not fit or that code page 437 cannot show is refused.
TEST(LongNamePackage, TheProductsTextsAreCheckedAndNamedByVersion) {
  Scratch s;
  write_file(s.path("a.txt"), "a");
  write_file(s.path("manifest"),
             "dir .\nfile a.txt\n"
             "product Pager f\xC3\xBCr alle\n"
             "version 5.90\n"
             "tagline the pager with its documentation\n");
  build_in(MKINSTALLER, s, "setup", {}, PACKER_ENV);
  std::vector<FoundRecord> found = records_of(s.path("setup"));
  ASSERT_GE(found.size(), 3u);
  EXPECT_EQ(found[0].kind(), 0x4457) << "the words stand first";
  EXPECT_EQ(found[0].name(), "Pager f\x81r alle");
  RunResult version = run_process({s.path("setup"), "--version"}, s.dir, {"LANG=C.UTF-8"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.substr(0, version.out.find(" (installer")), "Pager f\xC3\xBCr alle v5.90");

  struct Refused {
    std::string manifest;
    int line;
    const char* reason;
  };
  const Refused refused[] = {
      {"product Snow \xE2\x98\x83\n", 1, "U+2603, a character that code page 437 cannot show"},
      {"notice " + std::string(73, 'n') + "\n", 1, "has 73 characters; at most 72 fit"},
      {"start " + std::string(38, 's') + "\n", 1, "has 38 characters; at most 37 fit"},
      {"product " + std::string(40, 'p') + "\nversion 1\ntagline " + std::string(25, 't') + "\n", 3,
       "a first row of 71 characters"},
      {"product A\nproduct B\n", 2, "a second product line; the first is on line 1"},
      {"version\n", 1, "expected \"version TEXT\""},
      // Overlong forms of "A" and of U+00E9, which code page 437 holds.
      {"product \xC1\x81\n", 1, "product text is not UTF-8"},
      {"tagline caf\xE0\x83\xA9\n", 1, "tagline text is not UTF-8"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.manifest);
    write_file(s.path("manifest"), r.manifest);
    RunResult b = run_packer(MKINSTALLER, {"build", "-o", "bad", "--stub", stub_path(), "manifest"},
                             s.dir, PACKER_ENV);
    EXPECT_EQ(b.status, 2);
    EXPECT_NE(b.err.find("manifest:" + std::to_string(r.line) + ": "), std::string::npos) << b.err;
    EXPECT_NE(b.err.find(r.reason), std::string::npos) << b.err;
  }
}

}  // namespace

namespace {

// Names as a Linux tree has them: ":" (the man pages of Perl modules), a
// short name with ":" that no plain field may hold, spaces and UTF-8. The
// installer makes each as it is; the plain fields hold aliases without
// ":"; list and the installer's lines show UTF-8 as UTF-8 where the
// locale is UTF-8, escaped elsewhere.
TEST(LongNamePackage, NamesWithColonsSpacesAndUTF8InstallAsTheyAre) {
  Scratch src;
  const std::vector<std::string> names = {"Algorithm::Diff.3pm.gz", "a:b", "with spaces.txt",
                                          "caf\xc3\xa9.txt", "x:y/gone:soon"};
  fs::create_directories(src.path("stage/x:y"));
  for (size_t i = 0; i < names.size(); i++)
    write_file(src.path("stage/" + names[i]), "member " + std::to_string(i) + "\n");
  write_file(src.path("manifest"), "tree stage man3\ndir .\ndelete man3/x:y/gone:soon\n");
  std::string bytes = build_in(MKINSTALLER, src, "setup", {}, PACKER_ENV);
  ASSERT_FALSE(bytes.empty());
  // The digest record's field holds the digest's bytes, which may hold a
  // ':' like any other byte: only names count.
  for (const FoundRecord& f : records_of(src.path("setup")))
    if (f.kind() != 0x4E4C && f.kind() != REC_DIGEST) {
      EXPECT_EQ(f.name().find(':'), std::string::npos) << f.name();
    }

  Scratch dir;
  write_file(dir.path("setup"), bytes);
  chmod(dir.path("setup").c_str(), 0755);
  std::vector<std::string> env = INSTALLER_ENV;
  env.push_back("LC_ALL=C.UTF-8");
  RunResult run = run_process({dir.path("setup"), "--verbose"}, dir.dir, env);
  ASSERT_EQ(run.status, 0) << run.err;
  for (size_t i = 0; i + 1 < names.size(); i++)
    EXPECT_EQ(read_file(dir.path("man3/" + names[i])), "member " + std::to_string(i) + "\n")
        << names[i];
  EXPECT_FALSE(exists(dir.path("man3/x:y/gone:soon")));
  EXPECT_TRUE(exists(dir.path("man3/x:y")));
  EXPECT_NE(run.err.find("Unpacking: caf\xc3\xa9.txt\n"), std::string::npos) << run.err;

  RunResult utf8 = run_packer(MKINSTALLER, {"list", "setup"}, src.dir, {"LC_ALL=C.UTF-8"});
  EXPECT_NE(utf8.out.find("man3/caf\xc3\xa9.txt\n"), std::string::npos) << utf8.out;
  EXPECT_NE(utf8.out.find("man3/Algorithm::Diff.3pm.gz  alias"), std::string::npos);
  RunResult plain = run_packer(MKINSTALLER, {"list", "setup"}, src.dir, {"LC_ALL=C"});
  EXPECT_NE(plain.out.find("man3/caf\\xc3\\xa9.txt\n"), std::string::npos) << plain.out;

  RunResult extract = run_packer(MKINSTALLER, {"extract", "setup", "out"}, src.dir, PACKER_ENV);
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(read_file(src.path("out/man3/Algorithm::Diff.3pm.gz")), "member 0\n");
}

}  // namespace
