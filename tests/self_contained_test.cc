// The installer as it ships: the release build of the stub, linked
// statically, needs nothing from the system it runs on. Run in an empty
// root (no /proc, no /dev, no libraries) it still finds its own file,
// installs and deletes itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "tests/support.h"

namespace {

constexpr uint16_t TIME = 0x1460;
constexpr uint16_t DATE = 0x1C3B;

// What a command prints on standard output.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

struct Stub {
  const char* path;
  off_t size_max;
};

#ifdef MUSL_STUB
// The musl stub's bound. Built with zstd's decoder and libsodium's Ed25519
// compiled from Debian's sources (scripts/fetch-stub-sources, which its
// link map shows by their objects' names): at most 600 KB, the same
// installer on a C library of some 60 KB, without the parts of the two
// libraries it never calls. Built from the libraries' own objects, as
// where the sources could not be fetched: at most 700 KB (its record took
// it past 600 KB, its rollback past 640 KB).
static off_t musl_stub_size_max() {
  std::string map = command_output(std::string("cat '") + MUSL_STUB + ".map'");
  bool from_sources = map.find("ed25519_ref10.c.o") != std::string::npos &&
                      map.find("zstd_decompress.c.o") != std::string::npos;
  return from_sources ? 600 * 1024 : 700 * 1000;
}
#endif

// The stubs that travel in installers. The release stub: at most 1.5 MiB,
// which holds glibc's static parts (some 820 KB), the zstd decoder and the
// signature check beside the installer itself, with room for what the
// installer learns next (file metadata, links, its own record). The bound
// catches a library pulled in by mistake, not a few functions more. The
// stub built against musl, where the build has it (tests/CMakeLists.txt):
// the bound above (-1 here: it is read from the stub's map when checked).
const Stub STUBS[] = {
    {RELEASE_STUB, 1536 * 1024},
#ifdef MUSL_STUB
    {MUSL_STUB, -1},
#endif
};

static off_t size_max_of(const Stub& stub) {
#ifdef MUSL_STUB
  if (stub.size_max < 0) return musl_stub_size_max();
#endif
  return stub.size_max;
}

TEST(SelfContained, ReleaseStubNeedsNoLibraryAndStaysWithinItsSize) {
  for (const Stub& stub : STUBS) {
    SCOPED_TRACE(stub.path);
    std::string dynamic = command_output(std::string("readelf -d '") + stub.path + "' 2>&1");
    EXPECT_EQ(dynamic.find("NEEDED"), std::string::npos) << dynamic;
    std::string program_headers = command_output(std::string("readelf -l '") + stub.path + "'");
    ASSERT_NE(program_headers.find("LOAD"), std::string::npos) << program_headers;
    EXPECT_EQ(program_headers.find("INTERP"), std::string::npos) << "no program interpreter";
    struct stat st;
    ASSERT_EQ(stat(stub.path, &st), 0);
    EXPECT_LE(st.st_size, size_max_of(stub));
  }
}

#ifdef MUSL_STUB
// musl gives each thread the stack that the program's stack header asks
// for, and 128 KiB when it asks for none; the stub's threads were written
// for glibc's 8 MiB.
TEST(SelfContained, MuslStubGivesItsThreadsTheStackOfGlibc) {
  std::string headers = command_output(std::string("readelf -lW '") + MUSL_STUB + "'");
  size_t line = headers.find("GNU_STACK");
  ASSERT_NE(line, std::string::npos) << headers;
  std::string stack = headers.substr(line, headers.find('\n', line) - line);
  EXPECT_NE(stack.find(" 0x800000 "), std::string::npos) << stack;
}
#endif

struct Chrooted {
  bool ran;  // false: the system refused the chroot
  RunResult result;
};

// Runs program in root as its root directory and current directory, with
// argv0 as argv[0], no environment and no terminal.
Chrooted run_chrooted(const std::string& root, const char* program, const char* argv0) {
  Scratch io;
  std::string out_path = io.path("out"), err_path = io.path("err");
  // Opened outside the new root, which holds nothing to open.
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int in = open("/dev/null", O_RDONLY);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chroot(root.c_str()) != 0) _exit(200);
    if (chdir("/") != 0) _exit(201);
    umask(022);
    char* argv[] = {const_cast<char*>(argv0), nullptr};
    char* envp[] = {nullptr};
    execve(program, argv, envp);
    _exit(202);
  }
  close(in);
  close(out);
  close(err);
  int status = 0;
  waitpid(pid, &status, 0);
  Chrooted c;
  c.ran = !(WIFEXITED(status) && WEXITSTATUS(status) == 200);
  c.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  c.result.out = read_file(out_path);
  c.result.err = read_file(err_path);
  return c;
}

TEST(SelfContained, InstallsInAnEmptyRootAndDeletesItself) {
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  struct Case {
    const char* program;  // the path the installer is started by
    const char* argv0;
  };
  // Without /proc the installer finds its own file from the path it was
  // started by, whatever argv[0] says.
  const Case cases[] = {
      {"./SETUP", "./SETUP"},
      {"/SETUP", "SETUP"},
      {"./SETUP", "quor-installer"},
  };
  for (const Stub& stub : STUBS)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(stub.path) + ": " + c.program + " as " + c.argv0);
      Scratch root;
      Records r;
      put(&r, REC_DIR, "QUOR");
      put(&r, REC_FILE, "QUOR.EXE", TIME, DATE,
          "\x7f"
          "ELF" +
              pattern(40000, 1));
      put(&r, REC_FILE, "README.TXT", TIME, DATE, "read me\n");
      put(&r, REC_STAMP, "CONFIG.DAT", TIME, DATE);
      write_installer(root.path("SETUP"), r, stub.path);

      Chrooted run = run_chrooted(root.dir, c.program, c.argv0);
      if (!run.ran) GTEST_SKIP() << "the system refuses chroot here";
      EXPECT_EQ(run.result.status, 0) << run.result.err;
      EXPECT_EQ(run.result.out, "Installation complete. Type QUOR <-+ to start.\n");
      EXPECT_EQ(read_file(root.path("QUOR/QUOR.EXE")),
                "\x7f"
                "ELF" +
                    pattern(40000, 1));
      EXPECT_EQ(mode_of(root.path("QUOR/QUOR.EXE")), 0755u);
      EXPECT_EQ(read_file(root.path("QUOR/README.TXT")), "read me\n");
      EXPECT_TRUE(exists(root.path("QUOR/CONFIG.DAT")));
      EXPECT_FALSE(exists(root.path("SETUP")));
      // No terminal: plain lines, from where it installs up to the end of
      // the package.
      EXPECT_EQ(run.result.err.rfind(
                    "installing into / (new installation)\nCreating directory: QUOR\n", 0),
                0u)
          << run.result.err;
      EXPECT_NE(run.result.err.find("progress: 100%\n"), std::string::npos) << run.result.err;
    }
}

}  // namespace
