// mkinstaller: builds installer files from a manifest, and lists, checks
// and extracts the records of one.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/unpack.h"
#include "archive/version.h"
#include "platform/process.h"
#include "tools/mkinstaller/build.h"
#include "tools/mkinstaller/compress.h"
#include "tools/mkinstaller/extract.h"
#include "tools/mkinstaller/inspect.h"
#include "tools/mkinstaller/report.h"

namespace {

const char MAIN_HELP[] =
    "Usage: mkinstaller COMMAND [ARGUMENT...]\n"
    "Builds self-installing package files and looks into them.\n"
    "\n"
    "Commands:\n"
    "  build -o OUT [--stub FILE] [--no-digest] [--compress[=LEVEL[,WIN]]] MANIFEST\n"
    "                 pack what MANIFEST names behind the installer stub\n"
    "  list FILE      show the records of an installer file, one a line\n"
    "  verify FILE    check an installer file as the installer does\n"
    "  extract INSTALLER DIR\n"
    "                 lay out the directories and members of INSTALLER under DIR;\n"
    "                 nothing is deleted or run\n"
    "  --help         this text\n"
    "  --version      the version of mkinstaller and of the installer it packs\n"
    "\n"
    "Manifest lines, one record each (a line that starts with '#' is a comment):\n"
    "  dir NAME                create directory NAME; the members after it go there\n"
    "  file SOURCE [NAME]      install the file SOURCE as NAME there\n"
    "  tree SOURCE [NAME]      the directory SOURCE as NAME: a dir line for it and\n"
    "                          for each directory below, each followed by its files\n"
    "  stamp NAME [DATE TIME]  make sure NAME exists there, dated YYYY-MM-DD HH:MM:SS\n"
    "  delete PATH             delete PATH from the installation directory\n"
    "  exec COMMAND...         run COMMAND through the command interpreter\n"
    "  keep ... endkeep        the lines between are for a new installation only\n"
    "\n"
    "'mkinstaller COMMAND --help' tells more about each. The manifest format is\n"
    "described in docs/manifest.md, the installer file's in docs/format.md.\n"
    "\n"
    "Exit status: 0 done; 1 a file could not be opened, read, written or renamed;\n"
    "2 a usage error, a fault in the manifest, its sources or the stub, a file that\n"
    "is not an installer or a damaged one; 128 + N when signal N interrupted a build\n"
    "or an extraction.\n";

const char BUILD_HELP[] =
    "Usage: mkinstaller build -o OUT [--stub FILE] [--no-digest]\n"
    "           [--compress[=LEVEL[,WINDOW]]] MANIFEST\n"
    "Writes an installer file to OUT: the installer stub's executable image, one\n"
    "record for each line of MANIFEST, a digest record, and the archive trailer.\n"
    "The digest (XXH3-128 of every byte in front of it) lets the installer and\n"
    "'verify' find a damaged byte before anything is installed. OUT is written under\n"
    "a temporary name beside it, checked, and then renamed, mode 0755; on a failure\n"
    "or an interrupt nothing is left behind and an existing OUT stays as it was.\n"
    "\n"
    "  -o OUT       the installer file to write\n"
    "  --stub FILE  the bare installer to put in front (default: installer-stub\n"
    "               in the directory of this mkinstaller)\n"
    "  --no-digest  leave out the digest record: a plain archive\n"
    "  --compress[=LEVEL[,WINDOW]]\n"
    "               compress the members with zstd at LEVEL (1 to 22, default 19)\n"
    "               as pieces of one stream a group, so that each member refers to\n"
    "               those before it, within a window of WINDOW bytes (1K to 8M, a\n"
    "               power of two; default 8M); a member that a quick frame of its\n"
    "               own does not shrink by an eighth stays stored. A group ends at\n"
    "               each keep section's boundary and after 32 MiB. The installer\n"
    "               unpacks the members as it reads them, holding the window and\n"
    "               little more. WINDOW \"frames\": one frame for each member that\n"
    "               it saves an eighth of (a window of 1 MiB, a dictionary shared by\n"
    "               many small members), which earlier installers of this format\n"
    "               also unpack; they refuse streams as damaged. Installers that\n"
    "               know no compression would write the compressed bytes. The bytes\n"
    "               are the same on every machine and whatever the threads.\n"
    "\n"
    "Member sources are taken relative to the manifest's directory. Member dates\n"
    "are the sources' last-write times as local time; SOURCE_DATE_EPOCH, when set,\n"
    "replaces them and the date of every stamp without one of its own (taken as\n"
    "UTC), so that the same inputs give the same bytes.\n";

const char LIST_HELP[] =
    "Usage: mkinstaller list FILE\n"
    "Shows each record of the installer file FILE on one line:\n"
    "  OFFSET  KIND  SIZE  DATE TIME  NAME\n"
    "with the record's offset in the file, its kind (as the manifest names it, or\n"
    "\"kind N\" for a kind the installer does not know), and for members the size\n"
    "of the data and the last-write date and time. A compressed member's line ends\n"
    "with its unpacked length and its size as a percentage of that; the marker\n"
    "in front of it (\"zstd\") shows the unpacked length. A damaged file is listed\n"
    "up to the fault, which is then reported with its offset (exit status 2). The\n"
    "digest record shows its digest in hexadecimal; 'list' does not check it.\n";

const char VERIFY_HELP[] =
    "Usage: mkinstaller verify FILE\n"
    "Checks the installer file FILE as the installer checks itself before it installs\n"
    "anything: the trailer points just behind the executable image, the records stand\n"
    "back to back up to the trailer, every name ends inside its field and no path\n"
    "leaves the installation directory. When the file ends with a digest record,\n"
    "reads every byte in front of it and compares the digest. Unpacks every\n"
    "compressed member and checks its length and its checksum. Prints one line, \"ok,\n"
    "digest matches\" or \"ok, no digest\", with the count of records, members and\n"
    "member bytes (and of compressed members and the bytes all members unpack to);\n"
    "or reports the first fault with its offset, or \"damaged: the digest does not\n"
    "match\" (exit status 2).\n";

const char EXTRACT_HELP[] =
    "Usage: mkinstaller extract INSTALLER DIR\n"
    "Lays out under DIR what INSTALLER holds, as a new installation into DIR would:\n"
    "every directory and member, members with their dates (compressed ones\n"
    "unpacked), and the empty file of each stamp, whatever the keep sections say.\n"
    "Deletes and commands are counted, not carried out. DIR is created when it\n"
    "does not exist.\n"
    "\n"
    "INSTALLER is checked first as the installer checks itself: one that is damaged\n"
    "or names a path outside the directory is refused before anything is created.\n"
    "A member replaces whatever stands at its path (a file, a symbolic link, a FIFO)\n"
    "by a rename; nothing is written through a link or into a device. Prints one\n"
    "line that sums up what was laid out; a directory or member that could not be\n"
    "laid out is reported and ends it with exit status 1.\n";

bool is_help(const char* arg) { return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0; }

int usage_error(const char* command, const std::string& text) {
  report("%s%s%s (see 'mkinstaller%s%s --help')", command, *command ? ": " : "", text.c_str(),
         *command ? " " : "", command);
  return EXIT_BAD_INPUT;
}

// A stream's window: "frames" (a frame of its own for each member), or a
// power of two from 1K to 8M ("512K", "8M"). False when it is neither.
bool parse_window(const std::string& text, BuildRequest* build) {
  if (text == "frames") {
    build->frames = true;
    return true;
  }
  if (text.size() < 2 || text.size() > 5) return false;
  char unit = text.back();
  std::string digits = text.substr(0, text.size() - 1);
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  if (unit != 'K' && unit != 'M') return false;
  uint64_t bytes = std::stoull(digits) << (unit == 'K' ? 10 : 20);
  for (int log = STREAM_WINDOW_LOG_MIN; log <= STREAM_WINDOW_LOG_MAX; log++)
    if (bytes == (uint64_t)1 << log) {
      build->window_log = log;
      return true;
    }
  return false;
}

// "--compress", "--compress=LEVEL" or "--compress=LEVEL,WINDOW". 0, or the
// exit status after a usage error.
int parse_level(const std::string& arg, BuildRequest* build) {
  build->compress_level = COMPRESS_LEVEL_DEFAULT;
  if (arg.size() == strlen("--compress")) return 0;
  std::string level = arg.substr(strlen("--compress="));
  size_t comma = level.find(',');
  if (comma != std::string::npos) {
    std::string window = level.substr(comma + 1);
    level.resize(comma);
    if (!parse_window(window, build))
      return usage_error("build", "--compress=LEVEL,WINDOW takes a window of 1K to 8M, a power "
                                  "of two, or \"frames\", not \"" + window + "\"");
  }
  int value = 0;
  bool digits = !level.empty() && level.size() <= 2;
  for (char c : level) digits = digits && c >= '0' && c <= '9';
  if (digits) value = std::stoi(level);
  if (!digits || value < COMPRESS_LEVEL_MIN || value > compress_level_max())
    return usage_error("build", "--compress=LEVEL takes a level from " +
                                    std::to_string(COMPRESS_LEVEL_MIN) + " to " +
                                    std::to_string(compress_level_max()) + ", not \"" + level +
                                    "\"");
  build->compress_level = value;
  return 0;
}

// Shown instead of running the command: exit status 0.
constexpr int HELP_SHOWN = -1;

// Splits the arguments after the command into options and operands; "--"
// ends the options. Returns 0, HELP_SHOWN, or the exit status after a
// usage error.
int parse_arguments(int argc, char** argv, const char* command, const char* help,
                    BuildRequest* build, std::vector<std::string>* operands) {
  for (int i = 2; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (is_help(argv[i])) {
      fputs(help, stdout);
      return HELP_SHOWN;
    }
  }
  bool options = true;
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && build && (arg == "-o" || arg == "--stub")) {
      if (i + 1 >= argc) return usage_error(command, arg + " needs a file name");
      std::string* target = arg == "-o" ? &build->out : &build->stub;
      if (!target->empty()) return usage_error(command, arg + " given twice");
      *target = argv[++i];
      if (target->empty()) return usage_error(command, arg + " needs a file name");
    } else if (options && build && arg == "--no-digest") {
      build->digest = false;
    } else if (options && build && (arg == "--compress" || arg.rfind("--compress=", 0) == 0)) {
      if (int status = parse_level(arg, build)) return status;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return usage_error(command, "unknown option \"" + arg + "\"");
    } else {
      operands->push_back(arg);
    }
  }
  return 0;
}

int run_build(int argc, char** argv) {
  BuildRequest request;
  request.argv0 = argv[0];
  std::vector<std::string> operands;
  if (int status = parse_arguments(argc, argv, "build", BUILD_HELP, &request, &operands))
    return status == HELP_SHOWN ? 0 : status;
  if (request.out.empty()) return usage_error("build", "no output file given with -o OUT");
  if (operands.size() != 1)
    return usage_error("build", operands.empty() ? "no MANIFEST given" : "one MANIFEST only");
  request.manifest = operands[0];
  return build_installer(request);
}

int run_extract(int argc, char** argv) {
  std::vector<std::string> operands;
  if (int status = parse_arguments(argc, argv, "extract", EXTRACT_HELP, nullptr, &operands))
    return status == HELP_SHOWN ? 0 : status;
  if (operands.size() != 2)
    return usage_error("extract", operands.size() < 2 ? "give INSTALLER and DIR" : "one DIR only");
  return extract_installer(operands[0].c_str(), operands[1].c_str());
}

int run_inspect(int argc, char** argv, const char* command, const char* help,
                int (*inspect)(const char*)) {
  std::vector<std::string> operands;
  if (int status = parse_arguments(argc, argv, command, help, nullptr, &operands))
    return status == HELP_SHOWN ? 0 : status;
  if (operands.size() != 1)
    return usage_error(command, operands.empty() ? "no FILE given" : "one FILE only");
  return inspect(operands[0].c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: a file that got descriptor 1 or 2 would
  // receive the messages meant for the user.
  standard_handles_open();
  if (argc < 2) return usage_error("", "no command given");
  const char* command = argv[1];
  if (is_help(command)) {
    fputs(MAIN_HELP, stdout);
    return 0;
  }
  if (strcmp(command, "--version") == 0) {
    printf("mkinstaller %s\n", INSTALLER_VERSION);
    return 0;
  }
  if (strcmp(command, "extract") == 0) return run_extract(argc, argv);
  if (strcmp(command, "build") == 0) return run_build(argc, argv);
  if (strcmp(command, "list") == 0)
    return run_inspect(argc, argv, "list", LIST_HELP, list_installer);
  if (strcmp(command, "verify") == 0)
    return run_inspect(argc, argv, "verify", VERIFY_HELP, verify_installer);
  return usage_error("", std::string("unknown command \"") + command + "\"");
}
