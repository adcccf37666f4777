// What the packer writes to and prints: the output of build never replaces
// an input or a node that is no file, a file with no archive is "not an
// installer", names never reach the terminal raw, and the words it answers.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive/format.h"
#include "archive/paths.h"
#include "archive/version.h"
#include "tests/support.h"
#include "tools/mkinstaller/packer_test_support.h"

namespace {

// Runs the real mkinstaller in a scratch directory and checks its exit status, its messages and
// the nodes it leaves behind. build_to names the stub and the manifest relative to that directory,
// so a test must put files called stub and manifest there before calling it, and messages then
// carry the output name just as given. node_at turns a path into a comparable string, which lets
// whole directories be compared before and after a build. Expected texts are matched literally, so
// a reworded message has to be changed here too.
RunResult build_to(const Scratch& s, const std::string& out, std::vector<std::string> env = {}) {
  return run_mkinstaller({"build", "-o", out, "--stub", "stub", "manifest"}, s.dir, env);
}

// The kind of what stands at path (a link not followed) and a file's data.
std::string node_at(const std::string& path) {
  struct stat st;
  // A failing lstat of whatever cause reads as missing. A symbolic link matches none of the kinds
  // below and reads as other, so a link replaced by a regular file shows up as a change.
  if (lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISREG(st.st_mode)) return "file " + read_file(path);
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISCHR(st.st_mode)) return "char device";
  if (S_ISBLK(st.st_mode)) return "block device";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  return "other";
}

// Returns void because the ASSERT macros leave the function with a plain return.
void make_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Strictly less, so that the terminating zero strcpy adds still fits in sun_path.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  strcpy(address.sun_path, path.c_str());
  // It is bind that creates the node in the file system; the node stays after the descriptor is
  // closed, so nobody needs to listen on it.
  ASSERT_EQ(bind(fd, (sockaddr*)&address, sizeof address), 0);
  close(fd);
}

TEST(Output, AnInputOrANodeThatIsNoFileIsNeverReplaced) {
  Scratch s;
  write_file(s.path("a.txt"), "alpha");
  write_file(s.path("manifest"), "dir .\nfile a.txt\n");
  std::filesystem::copy_file(stub_path(), s.path("stub"));
  // A second hard link shares the inode but not the name, so the alias case passes only if the
  // source is recognised by more than its path.
  ASSERT_EQ(link(s.path("a.txt").c_str(), s.path("alias").c_str()), 0);
  ASSERT_EQ(symlink("manifest", s.path("manifest-link").c_str()), 0);
  std::filesystem::create_directory(s.path("dir"));
  make_socket(s.path("sock"));
  struct Case {
    std::string out;
    int status;
    std::string message;
  };
  // Status 2 goes with an output that is one of the build's own inputs, however it is spelled or
  // linked; status 1 with a node that cannot be written. The messages say manifest:2 because the
  // file line is the second line of the manifest.
  std::vector<Case> cases = {
      {"manifest", 2, "manifest: is the manifest; give another output file"},
      {"./manifest", 2, "./manifest: is the manifest; give another output file"},
      {"manifest-link", 2, "manifest-link: is the manifest; give another output file"},
      {"stub", 2, "stub: is the installer stub; give another output file"},
      {"a.txt", 2, "a.txt: is the source of a.txt on manifest:2; give another output file"},
      {"alias", 2, "alias: is the source of a.txt on manifest:2; give another output file"},
      {"dir", 1, "dir: cannot write: Is a directory"},
      {"sock", 1,
       "sock: cannot write: neither a file, a FIFO nor a character device (a socket or a block "
       "device is never replaced)"},
  };
  // A device node of our own where the system lets us make one (root), so
  // that a fault could not replace the real /dev/null.
  if (mknod(s.path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
    cases.push_back({"null", 0, ""});
  else
    cases.push_back({"/dev/null", 0, ""});
  // Where the node cannot be made, as without root, the case is left out and the rest still run.
  if (mknod(s.path("block").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0)
    cases.push_back({"block", 1,
                     "block: cannot write: neither a file, a FIFO nor a character device (a "
                     "socket or a block device is never replaced)"});

  // Taken after the optional device nodes are made, so they are covered too. All cases share this
  // directory and are compared once after the loop: a changed node, a lost one or a leftover one
  // makes the maps differ.
  std::map<std::string, std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(s.dir))
    before[e.path().filename()] = node_at(e.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    RunResult r = build_to(s, c.out);
    EXPECT_EQ(r.status, c.status);
    // An empty message marks a build that succeeds; it still prints the product warning, since the
    // manifest has no product line.
    EXPECT_EQ(r.err, c.message.empty() ? no_product_warning("manifest")
                                       : "mkinstaller: " + c.message + "\n");
  }
  std::map<std::string, std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(s.dir))
    after[e.path().filename()] = node_at(e.path());
  EXPECT_EQ(after, before);  // every node as it was, and no temporary file left
  EXPECT_EQ(node_at("/dev/null"), "char device");
}

TEST(Output, AFifoTakesTheInstallerAsAStream) {
  Scratch s;
  write_file(s.path("a.txt"), pattern(200000));
  write_file(s.path("manifest"), "dir .\nfile a.txt\n");
  std::filesystem::copy_file(stub_path(), s.path("stub"));
  std::string fifo = s.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // The reader needs a thread of its own: opening a FIFO for writing blocks until someone reads,
  // and the 200000 bytes of the member exceed the usual pipe buffer, so the build could not finish
  // before the reading starts.
  std::thread reader([&] {
    int fd = open(fifo.c_str(), O_RDONLY);
    char buffer[65536];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0) received.append(buffer, n);
    if (fd >= 0) close(fd);
  });
  // Both builds get the same epoch, which overrides the unset one in run_mkinstaller; otherwise a
  // date taken from the clock could make the two outputs differ.
  const char* epoch = "SOURCE_DATE_EPOCH=759638100";
  RunResult r = build_to(s, "fifo", {epoch});
  // Should the build not have opened the FIFO, the reader is let go.
  int release = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  // With O_NONBLOCK the open fails at once when the reader has already gone. When it succeeds,
  // this close gives the waiting reader its end of file.
  if (release >= 0) close(release);
  // Joined before the first ASSERT that follows, since leaving the test with a joinable thread
  // would terminate the process; received may be read only from here on.
  reader.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, no_product_warning("manifest"));
  ASSERT_EQ(build_to(s, "regular", {epoch}).status, 0);
  EXPECT_TRUE(received == read_file(s.path("regular")));
  EXPECT_EQ(node_at(fifo), "fifo");
}

TEST(Output, AFileWithoutAnArchiveIsNotAnInstaller) {
  Scratch s;
  // The manifest packs itself under the name M, so no other source is needed.
  write_file(s.path("manifest"), "dir .\nfile manifest M\n");
  ASSERT_EQ(
      run_mkinstaller({"build", "-o", "good", "--stub", stub_path(), "manifest"}, s.dir).status, 0);
  std::string good = read_file(s.path("good"));
  std::string stub = read_file(stub_path());
  write_file(s.path("text"), "dir .\n");
  write_file(s.path("empty"), "");
  write_file(s.path("stub"), stub);
  // Both broken files are reported four bytes before their end: cut is good.size() - 2 long and
  // fails at good.size() - 6, stub+junk has ten bytes behind the stub and fails at the sixth.
  write_file(s.path("cut"), good.substr(0, good.size() - 2));
  write_file(s.path("stub+junk"), stub + "0123456789");
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"text", "text: not an installer: no executable image at its start"},
      {"empty", "empty: not an installer: no executable image at its start"},
      {"stub", "stub: not an installer: nothing follows its executable image"},
      {MKINSTALLER, std::string(MKINSTALLER) + ": not an installer: nothing follows its "
                                               "executable image"},
      // Something behind an image is an archive, and a broken one damaged.
      {"cut", "cut: damaged at offset " + std::to_string(good.size() - 6)},
      {"stub+junk", "stub+junk: damaged at offset " + std::to_string(stub.size() + 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    for (const char* command : {"list", "verify"}) {
      RunResult r = run_mkinstaller({command, c.file}, s.dir);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      // rfind with position 0 tests for a prefix, so the message may go on after the offset.
      EXPECT_EQ(r.err.rfind("mkinstaller: " + c.message, 0), 0u) << r.err;
      EXPECT_EQ(lines_of(r.err).size(), 1u);
    }
  }
}

TEST(Output, ControlCharactersInNamesAreShownEscaped) {
  struct Case {
    const char* name;
    const char* shown;
  };
  // Bytes from 0x20 to 0x7e, the backslash included, stay as they are; others become \x and two
  // hex digits, so a tab gives \x09. The split literals keep the 2 of 2J out of the hex escape in
  // front of it, which would otherwise take it in as a further digit.
  const Case cases[] = {
      {"PLAIN.TXT", "PLAIN.TXT"},
      {"DATA\\MSGS", "DATA\\MSGS"},
      {"\x1b]2;owned\x07", "\\x1b]2;owned\\x07"},
      {"\x1b[2J", "\\x1b[2J"},
      {"a\tb\nc\x7f", "a\\x09b\\x0ac\\x7f"},
      // Names are code page bytes, not UTF-8: every byte from 0x7f is shown
      // escaped, the C1 controls among them, raw or as UTF-8.
      {"\x9b"
       "2J",
       "\\x9b2J"},
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},
      {"\xe9t\xe9", "\\xe9t\\xe9"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable_name(c.name), c.shown) << c.shown;

  // In list, in validation's fault texts, and in a path given by the user.
  Scratch s;
  Records records;
  put(&records, REC_DIR, "\x1b]2;owned\x07");
  put(&records, REC_FILE, "\x1b[2J", 0x1460, 0x1C3B, "x");
  put(&records, REC_EXEC, "echo \x1b[31m");
  write_installer(s.path("names"), records);
  // The same records go on into the second installer, which so differs from the first by one path
  // that climbs out through its parent directory.
  put(&records, REC_DELETE, "..\\\x1b[2J");
  write_installer(s.path("bad\x1b[2J"), records);
  RunResult list = run_mkinstaller({"list", "names"}, s.dir);
  EXPECT_EQ(list.status, 0);
  RunResult bad = run_mkinstaller({"list", "bad\x1b[2J"}, s.dir);
  EXPECT_EQ(bad.status, 2);
  std::filesystem::copy_file(s.path("names"), s.path("ok\x1b[2J"));
  RunResult verify = run_mkinstaller({"verify", "ok\x1b[2J"}, s.dir);
  EXPECT_EQ(verify.status, 0);
  std::string printed = list.out + bad.out + bad.err + verify.out;
  // The cast matters where char is signed: a byte from 0x80 would compare as negative and be taken
  // for a control character.
  for (char c : printed) EXPECT_TRUE(c == '\n' || (unsigned char)c >= 0x20) << (int)c;
  EXPECT_NE(list.out.find("  \\x1b]2;owned\\x07\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  \\x1b]2;owned\\x07/\\x1b[2J\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  echo \\x1b[31m\n"), std::string::npos) << list.out;
  EXPECT_NE(bad.err.find("mkinstaller: bad\\x1b[2J: damaged at offset "), std::string::npos)
      << bad.err;
  // Two backslashes are expected in the output: the path's own separator, then the one that begins
  // the escape \x1b.
  EXPECT_NE(bad.err.find("path \"..\\\\x1b[2J\" leaves the installation directory"),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(verify.out.rfind("ok\\x1b[2J: ok, no digest: 3 records", 0), 0u) << verify.out;
}

TEST(Output, AConfigurationOutsideKeepSectionsIsWarnedAbout) {
  Scratch s;
  write_file(s.path("CONFIG.DAT"), "settings");
  std::filesystem::create_directory(s.path("conf"));
  write_file(s.path("conf/CONFIG.DAT"), "settings");
  std::filesystem::copy_file(stub_path(), s.path("stub"));
  const std::string warning =
      ": warning: CONFIG.DAT outside keep sections: an update installation would overwrite the "
      "user's configuration with it\n";
  struct Case {
    const char* manifest;
    std::string err;
  };
  // The warning goes by the name in the installer, not by the source: CONFIG.DAT stored as
  // OTHER.DAT outside keep is silent, while a tree that brings the file in is warned about at the
  // tree's line.
  const Case cases[] = {
      {"dir .\nfile CONFIG.DAT\n", "mkinstaller: manifest:2" + warning},
      {"dir .\ntree conf .\n", "mkinstaller: manifest:2" + warning},
      {"keep\ndir .\nfile CONFIG.DAT\nendkeep\ndir .\nfile CONFIG.DAT OTHER.DAT\n", ""},
      {"keep\ntree conf .\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    write_file(s.path("manifest"), c.manifest);
    RunResult r = build_to(s, "out");
    EXPECT_EQ(r.status, 0);  // the build goes on
    EXPECT_EQ(r.err, c.err + no_product_warning("manifest"));
    EXPECT_EQ(run_mkinstaller({"verify", "out"}, s.dir).status, 0);
  }
}

// Started with standard output and error closed, the installer file and a
// member's temporary file would get descriptors 1 and 2, and a message
// about the member would be written into it.
TEST(Output, MessagesNeverLandInAFileWhenStandardHandlesAreClosed) {
  Scratch s;
  Records records;
  put(&records, REC_DIR, ".");
  put(&records, REC_FILE, "M.TXT", 0, 0, "member data");  // no valid date: one message
  write_installer(s.path("setup"), records);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    // Standard input stays open so that 1 and 2 are the lowest free descriptors, the ones the next
    // opened files receive.
    dup2(in, 0);
    close(1);
    close(2);
    // 126 and 127 differ from the expected status 1, so a child that never started the program
    // cannot pass; _exit skips the exit handlers inherited from the test process.
    if (chdir(s.dir.c_str()) != 0) _exit(126);
    execl(MKINSTALLER, MKINSTALLER, "extract", "setup", "out", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // the date that could not be set
  EXPECT_EQ(read_file(s.path("out/M.TXT")), "member data");
}

TEST(Output, VersionAndHelpNameEveryCommandAndManifestWord) {
  Scratch s;
  RunResult version = run_mkinstaller({"--version"}, s.dir);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("mkinstaller ") + INSTALLER_VERSION + "\n");
  RunResult help = run_mkinstaller({"--help"}, s.dir);
  EXPECT_EQ(help.status, 0);
  // The newline put before each word demands that it begin a line of the help. The list is kept by
  // hand, so a new command needs an entry here to be covered.
  for (const char* word :
       {"  build -o OUT [--stub FILE] [--no-digest] [--compress[=LEVEL[,WIN]]]", "  list FILE",
        "  verify [--key NAME.pub] FILE", "  keygen -o NAME", "  extract INSTALLER DIR", "  --help",
        "  --version", "  dir NAME", "  file SOURCE [NAME]", "  tree SOURCE [NAME]",
        "  stamp NAME [DATE TIME]", "  delete PATH", "  exec COMMAND", "  keep ... endkeep",
        "  deltree PATH", "  exec-checked COMMAND", "  exclude PATTERN", "  target DIR",
        "  product NAME"})
    EXPECT_NE(help.out.find(std::string("\n") + word), std::string::npos) << word;
  for (const std::string& line : lines_of(help.out)) EXPECT_LE(line.size(), 80u) << line;
}

}  // namespace
