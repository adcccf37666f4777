// The installer: run in the directory that is to hold the package, it
// installs the archive appended to its own file and deletes itself. Four
// words ask it something instead, and it then installs nothing; any other
// argument is ignored.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/inspect.h"
#include "archive/message.h"
#include "archive/version.h"
#include "install/pin.h"
#include "install/run.h"
#include "platform/process.h"
#include "screen/screen.h"

namespace {

const char HELP[] =
    "Installs the package that this file carries into the current directory,\n"
    "then deletes itself.\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the name and version of the package and of the installer\n"
    "  --list     show the records of the package, one a line\n"
    "  --verify   check the package as the installer checks it before it installs,\n"
    "             and say whether the signer pinned here accepts it\n"
    "  --trust-signer\n"
    "             accept the package's signer where another one is pinned here,\n"
    "             and pin it instead\n"
    "With --help, --version, --list or --verify, nothing is installed. Other\n"
    "arguments are ignored.\n"
    "\n"
    "Exit status: 0 done; 1 some items failed, and the installer is kept for\n"
    "another run; 2 the package is damaged; 255 the installer cannot read its own\n"
    "file; 128 + N when signal N interrupted the installation.\n";

constexpr int ASK_NOTHING = 0;
constexpr int ASK_HELP = 1;
constexpr int ASK_VERSION = 2;
constexpr int ASK_LIST = 3;
constexpr int ASK_VERIFY = 4;

// The first argument that is one of the words.
int asked(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--help") == 0) return ASK_HELP;
    if (std::strcmp(argv[i], "--version") == 0) return ASK_VERSION;
    if (std::strcmp(argv[i], "--list") == 0) return ASK_LIST;
    if (std::strcmp(argv[i], "--verify") == 0) return ASK_VERIFY;
  }
  return ASK_NOTHING;
}

// The packer's statuses for the same look, in the installer's terms.
int inspect_status(int inspected) {
  if (inspected == INSPECT_CANNOT_OPEN) return EXIT_NO_INSTALLER;
  if (inspected == INSPECT_DAMAGED) return EXIT_DAMAGED;
  return EXIT_DONE;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: a file opened while 0, 1 or 2 is closed would take its
  // place, and the progress lines would be written into it.
  standard_handles_open();
  int ask = asked(argc, argv);
  bool trust_signer = false;
  for (int i = 1; i < argc; i++)
    if (std::strcmp(argv[i], "--trust-signer") == 0) trust_signer = true;
  if (ask == ASK_HELP) {
    std::printf("Usage: %s [--help | --version | --list | --verify]\n%s",
                argc > 0 ? argv[0] : "installer", HELP);
    return EXIT_DONE;
  }
  if (ask == ASK_VERSION) {
    std::printf("%s v%s (installer %s)\n", PRODUCT_NAME, VERSION_TEXT, INSTALLER_VERSION);
    return EXIT_DONE;
  }
  // The file to read is the running program as the system names it,
  // whatever the user typed to start it.
  std::string self;
  if (own_executable_path(argc > 0 ? argv[0] : nullptr, &self) != 0) {
    if (argc == 0 || argv[0] == nullptr) {
      report_fault("installer", "cannot find its own file: %s", std::strerror(errno));
      return EXIT_NO_INSTALLER;
    }
    self = argv[0];
  }
  if (ask == ASK_LIST) return inspect_status(inspect_list(self.c_str(), "installer"));
  if (ask == ASK_VERIFY) return verify_with_pin(self.c_str(), trust_signer);
  char* args[] = {self.data(), nullptr};
  interrupts_install();
  init_console();
  return run_installation(1, args, trust_signer);
}
