// The installer: run in the directory that is to hold the package (or
// given it with --target), it installs the archive appended to its own
// file and deletes itself. Five words ask it something instead, and it
// then installs nothing; an argument it does not know stops it before
// anything is done, and the arguments after "--" go to the package's
// commands.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "archive/identity.h"
#include "archive/inspect.h"
#include "archive/message.h"
#include "archive/target.h"
#include "archive/version.h"
#include "install/output.h"
#include "install/pin.h"
#include "install/recording.h"
#include "install/run.h"
#include "platform/cp437.h"
#include "platform/file.h"
#include "platform/process.h"
#include "screen/screen.h"

namespace {

const char USAGE[] =
    "[--target DIR] [--keep] [--noexec] [--quiet] [--verbose] [--log FILE] [--accept] "
    "[--trust-signer] [--allow-downgrade] [--rollback-on-failure] [--keep-previous] "
    "[-- ARG...] | --rollback | --uninstall | --help | --version | --list | --verify | --status";

// The first lines of the help: where the package installs.
const char HELP_HERE[] =
    "Installs the package that this file carries into the current directory,\n"
    "then deletes itself.\n";
const char HELP_DEFAULT_TARGET[] =
    "Installs the package that this file carries into %s\n"
    "(its own directory, made with its parents when missing), then deletes itself.\n";

const char HELP[] =
    "\n"
    "  --target DIR  install into DIR instead (made, with its parents, when missing;\n"
    "                one whose name begins with \"-\" as ./NAME)\n"
    "  --keep        keep this file when the installation is done\n"
    "  --noexec      run none of the package's commands and requirements; each is\n"
    "                named afterwards\n"
    "  --quiet       no screen and no progress: failures and the last line only\n"
    "                (the commands' own output still goes through; a licence is\n"
    "                still shown and asked about)\n"
    "  --verbose     in plain lines (no full screen), a line for every file too\n"
    "  --log FILE    add to FILE the plain lines of the run and everything the\n"
    "                package's commands write, whatever is shown\n"
    "  --accept      accept the package's licence unseen, for a run nobody watches\n"
    "                (without a terminal on standard input it is refused otherwise)\n"
    "  --trust-signer  install a package signed by another signer than the one\n"
    "                pinned in the directory, and pin its signer instead\n"
    "  --allow-downgrade  install a package older than the version installed\n"
    "                (recorded beside the pinned signer)\n"
    "  --rollback-on-failure  an update that fails or is interrupted puts back\n"
    "                the version before it (a package with an installation record)\n"
    "  --keep-previous  keep what the update replaced until the next update, so\n"
    "                that --rollback can return to it\n"
    "  --rollback    install nothing: undo the last update of the directory (one\n"
    "                that failed, was stopped, or was kept with --keep-previous)\n"
    "  --uninstall   remove what the installation record of the directory lists\n"
    "                (of this package's product) instead of installing: edited\n"
    "                configuration files and the user's own files stay\n"
    "  -- ARG...     the end of the options: every command of the package gets\n"
    "                the arguments after it as its own (\"$1\" ...)\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the name and version of the package and of the installer\n"
    "  --list     show the records of the package, one a line\n"
    "  --verify   check the package as the installer checks it before it installs,\n"
    "             and say whether the signer pinned in the directory accepts it\n"
    "  --status   what the installation record of the directory says is installed\n"
    "             there, and each path that differs from it; exit status 0 when it\n"
    "             is exactly this package, 1 when installing would change something\n"
    "With any of these five, nothing is installed. Any other argument before \"--\"\n"
    "is refused, and nothing is done: a directory to install into is given with\n"
    "--target.\n"
    "\n"
    "Exit status: 0 done; 1 some items failed, and the installer is kept for\n"
    "another run; 2 the package is damaged, or the command line is; 3 memory ran\n"
    "out; 255 the installer cannot read its own file; 128 + N when signal N\n"
    "interrupted the installation.\n";

// An uninstaller's help: it takes the same words, but installs nothing.
const char HELP_UNINSTALLER[] =
    "Removes what the installation record of the directory it stands in lists\n"
    "(after the package's uninstall commands), then deletes itself: edited\n"
    "configuration files and the user's own files stay.\n"
    "\n"
    "  --target DIR  uninstall in DIR instead\n"
    "  --keep        keep this file when the uninstall is done\n"
    "  --noexec      run none of the package's uninstall commands\n"
    "  --quiet       no screen and no progress: failures and the last line only\n"
    "  --verbose     in plain lines (no full screen), a line for every file too\n"
    "  --log FILE    add to FILE the plain lines of the run and the commands' output\n"
    "  --trust-signer  accept another signer than the one pinned in the directory,\n"
    "                for a file that is not the uninstaller the installation wrote\n"
    "  --rollback    remove nothing: undo the last update of the directory\n"
    "  -- ARG...     every command of the package gets the arguments after it\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the name and version of the package and of the installer\n"
    "  --list     show the records of the package, one a line\n"
    "  --verify   check the package as the uninstaller checks it before it runs\n"
    "  --status   what the installation record of the directory says is installed\n"
    "With any of these five, nothing is removed.\n"
    "\n"
    "Exit status: 0 done; 1 some items failed, or the directory holds no\n"
    "installation of this product; 2 the package is damaged, or the command line\n"
    "is, or the pinned signer refuses it; 3 memory ran out; 128 + N when signal N\n"
    "interrupted it.\n";

constexpr int ASK_NOTHING = 0;
constexpr int ASK_HELP = 1;
constexpr int ASK_VERSION = 2;
constexpr int ASK_LIST = 3;
constexpr int ASK_VERIFY = 4;
constexpr int ASK_STATUS = 5;

// The command line read: the first of the five words that answer, and the
// options of an installation.
struct CommandLine {
  int ask = ASK_NOTHING;
  const char* target = nullptr;
  const char* log = nullptr;  // --log FILE
  RunOptions options;
};

int ask_word(const char* arg) {
  if (std::strcmp(arg, "--help") == 0) return ASK_HELP;
  if (std::strcmp(arg, "--version") == 0) return ASK_VERSION;
  if (std::strcmp(arg, "--list") == 0) return ASK_LIST;
  if (std::strcmp(arg, "--verify") == 0) return ASK_VERIFY;
  if (std::strcmp(arg, "--status") == 0) return ASK_STATUS;
  return ASK_NOTHING;
}

const char* program_name(int argc, char** argv) {
  return argc > 0 && argv[0] ? argv[0] : "installer";
}

// The argument as the user would type it to a shell: quoted when it holds
// anything a shell would take apart or expand.
std::string shell_word(const char* arg) {
  bool plain = arg[0] != 0;
  for (const char* p = arg; *p; p++)
    if (!std::isalnum((unsigned char)*p) && !std::strchr("_./,:=+@%-", *p)) plain = false;
  if (plain) return arg;
  std::string quoted = "'";
  for (const char* p = arg; *p; p++)
    quoted += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
  return quoted + "'";
}

// The fault of the word at argv[i], which the installer does not take.
void report_refused(int argc, char** argv, int i) {
  const char* arg = argv[i];
  if (arg[0] != '-') {
    // Never taken for a directory to install into: an installer started
    // as "SETUP /opt/x" would install here and delete itself.
    report_fault("installer", "unknown argument %s; nothing was done", arg);
    std::string word = shell_word(arg);
    report_fault("installer", "to install into %s: --target %s", arg, word.c_str());
  } else if (std::strcmp(arg, "--target") == 0 && i + 1 < argc) {
    // "--target --keep" names no directory "--keep": an option word left
    // out by mistake would install into it and take the next option's
    // effect away. A directory of such a name is given as "./--keep".
    report_fault("installer",
                 "--target needs a directory, not the option %s (a directory of that name: "
                 "./%s); nothing was done",
                 argv[i + 1], argv[i + 1]);
  } else if (std::strcmp(arg, "--target") == 0) {
    report_fault("installer", "--target needs a directory");
  } else if (std::strcmp(arg, "--log") == 0) {
    report_fault("installer", "--log needs a file; nothing was done");
  } else {
    report_fault("installer", "unknown option %s; nothing was done", arg);
  }
  std::fprintf(stderr, "Usage: %s %s\n", program_name(argc, argv), USAGE);
}

// 0, or EXIT_DAMAGED with the fault and the usage on standard error: a
// word it does not know is never taken for a wish to install here. What
// follows "--" is the commands' own.
int read_command_line(int argc, char** argv, CommandLine* c) {
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) {
      c->options.arguments.assign(argv + i + 1, argv + argc);
      break;
    }
    if (int ask = ask_word(arg)) {
      if (!c->ask) c->ask = ask;
    } else if (std::strcmp(arg, "--target") == 0 && i + 1 < argc && argv[i + 1][0] != '-') {
      c->target = argv[++i];
    } else if (std::strcmp(arg, "--log") == 0 && i + 1 < argc) {
      c->log = argv[++i];
    } else if (std::strcmp(arg, "--keep") == 0) {
      c->options.keep = true;
    } else if (std::strcmp(arg, "--noexec") == 0) {
      c->options.noexec = true;
    } else if (std::strcmp(arg, "--accept") == 0) {
      c->options.accept = true;
    } else if (std::strcmp(arg, "--quiet") == 0) {
      c->options.quiet = true;
    } else if (std::strcmp(arg, "--verbose") == 0) {
      c->options.verbose = true;
    } else if (std::strcmp(arg, "--trust-signer") == 0) {
      c->options.trust_signer = true;
    } else if (std::strcmp(arg, "--allow-downgrade") == 0) {
      c->options.allow_downgrade = true;
    } else if (std::strcmp(arg, "--rollback-on-failure") == 0) {
      c->options.rollback_on_failure = true;
    } else if (std::strcmp(arg, "--keep-previous") == 0) {
      c->options.keep_previous = true;
    } else if (std::strcmp(arg, "--rollback") == 0) {
      c->options.rollback = true;
    } else if (std::strcmp(arg, "--uninstall") == 0) {
      c->options.uninstall = true;
    } else {
      report_refused(argc, argv, i);
      return EXIT_DAMAGED;
    }
  }
  return 0;
}

// The packer's statuses for the same look, in the installer's terms.
int inspect_status(int inspected) {
  if (inspected == INSPECT_CANNOT_OPEN) return EXIT_NO_INSTALLER;
  if (inspected == INSPECT_DAMAGED) return EXIT_DAMAGED;
  if (inspected == INSPECT_NO_MEMORY) return EXIT_NO_MEMORY;
  return EXIT_DONE;
}

// The installer's own path must outlive the change into the target
// directory, which the run makes once the package is found whole.
void make_absolute(std::string* self) {
  if ((*self)[0] == '/') return;
  std::string absolute;
  if (path_resolve(self->c_str(), &absolute) == 0) *self = absolute;
}

// The help, naming the package's default target where it has one.
void show_help(const char* self, const char* program) {
  std::string target;
  std::printf("Usage: %s %s\n", program, USAGE);
  Identity identity;
  if (self && identity_of_file(self, &identity) == 0 && identity.uninstall_only) {
    std::fputs(HELP_UNINSTALLER, stdout);
    return;
  }
  if (self && target_of_file(self, &target) == 0 && !target.empty())
    std::printf(HELP_DEFAULT_TARGET, printable_name(target.c_str()).c_str());
  else
    std::fputs(HELP_HERE, stdout);
  std::fputs(HELP, stdout);
}

// "NAME vVERSION" of the package's product when it names one, else of
// the described system; translated from code page 437 for the terminal.
std::string version_name(const char* self) {
  Identity identity;
  if (identity_of_file(self, &identity) != 0 || !identity.given[WORD_PRODUCT])
    return product_and_version();
  std::string name = identity_name(&identity);
  std::string shown;
  cp437_translate(name.data(), (int)name.size(), locale_is_utf8(), &shown);
  return shown;
}

}  // namespace

// --log FILE opened before the run changes its directory, its first line
// naming the date, the product and where it installs. 0, or the exit
// status: a log asked for and not to be had stops the run before anything
// is done.
static int open_log(const CommandLine& line, const char* self, const char* target) {
  if (!line.log) return 0;
  std::string where;
  if (path_resolve(target ? target : ".", &where) != 0) where = target ? target : ".";
  if (run_log_open(line.log, version_name(self), where) == 0) return 0;
  report_fault("installer", "--log %s: %s; nothing was done", line.log, std::strerror(errno));
  return EXIT_INCOMPLETE;
}

static int installer_main(int argc, char** argv) {
  // First of all: a file opened while 0, 1 or 2 is closed would take its
  // place, and the progress lines would be written into it.
  standard_handles_open();
  CommandLine line;
  if (int status = read_command_line(argc, argv, &line)) return status;
  // The file to read is the running program as the system names it,
  // whatever the user typed to start it.
  std::string self;
  if (own_executable_path(argc > 0 ? argv[0] : nullptr, &self) != 0) {
    if (argc == 0 || argv[0] == nullptr) {
      if (line.ask == ASK_HELP) {
        show_help(nullptr, program_name(argc, argv));
        return EXIT_DONE;
      }
      report_fault("installer", "cannot find its own file: %s", std::strerror(errno));
      return EXIT_NO_INSTALLER;
    }
    self = argv[0];
  }
  if (line.ask == ASK_HELP) {
    show_help(self.c_str(), program_name(argc, argv));
    return EXIT_DONE;
  }
  // Without --target, the package's own directory where it names one. A
  // run reads it itself from its own check of the package, which is then
  // validated once; the check of --verify, and the log's first line, which
  // names it before the run, read it here.
  std::string default_target;
  if (!line.target && (line.ask == ASK_VERIFY || (line.ask == ASK_NOTHING && line.log)))
    target_of_file(self.c_str(), &default_target);
  const char* target = line.target              ? line.target
                       : default_target.empty() ? nullptr
                                                : default_target.c_str();
  if (line.ask == ASK_VERSION) {
    std::printf("%s (installer %s)\n", version_name(self.c_str()).c_str(), INSTALLER_VERSION);
    return EXIT_DONE;
  }
  if (line.ask == ASK_LIST) return inspect_status(inspect_list(self.c_str(), "installer"));
  if (line.ask == ASK_STATUS) return installation_status(self.c_str(), line.target);
  if (line.ask == ASK_VERIFY)
    return verify_with_pin(self.c_str(), target, line.options.trust_signer);
  if (target) make_absolute(&self);
  line.options.target = target;
  line.options.package_target = !line.target && target;
  line.options.default_target = !line.target;
  interrupts_install();
  init_console();
  if (line.options.quiet) screen_set_quiet(true);
  screen_set_verbose(line.options.verbose);
  if (int status = open_log(line, self.c_str(), target)) return status;
  int status = run_installation(self.c_str(), &line.options);
  run_log_close();
  return status;
}

// Memory that runs out outside the run (the listing, the check) ends the
// program with one line too; the run catches its own (run.cc).
int main(int argc, char** argv) {
  try {
    return installer_main(argc, argv);
  } catch (const std::bad_alloc&) {
    report_fault("installer", "out of memory");
    return EXIT_NO_MEMORY;
  }
}
