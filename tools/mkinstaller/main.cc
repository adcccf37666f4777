// mkinstaller: builds installer files from a manifest, and lists, checks
// and extracts the records of one.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "archive/unpack.h"
#include "archive/version.h"
#include "platform/process.h"
#include "tools/mkinstaller/build.h"
#include "tools/mkinstaller/compress.h"
#include "tools/mkinstaller/extract.h"
#include "tools/mkinstaller/inspect.h"
#include "tools/mkinstaller/keys.h"
#include "tools/mkinstaller/report.h"

namespace {

// Printed whole by fputs, so a percent sign in the text needs no doubling. The levels, limits and
// exit statuses here and in the per-command texts below are plain literals: a change to a constant
// or to what a command accepts does not reach them and has to be made here too.
const char MAIN_HELP[] =
    "Usage: mkinstaller COMMAND [ARGUMENT...]\n"
    "Builds self-installing package files and looks into them.\n"
    "\n"
    "Commands:\n"
    "  build -o OUT [--stub FILE] [--no-digest] [--compress[=LEVEL[,WIN]]]\n"
    "        [--sign KEY [--endorsed-by KEY]] [--passphrase-env VAR]\n"
    "        [--endorser-passphrase-env VAR] MANIFEST\n"
    "                 pack what MANIFEST names behind the installer stub\n"
    "  list FILE      show the records of an installer file, one a line\n"
    "  verify [--key NAME.pub] FILE\n"
    "                 check an installer file as the installer does\n"
    "  keygen -o NAME [--passphrase-env VAR | --no-passphrase]\n"
    "                 make a signing key: NAME.key (secret) and NAME.pub\n"
    "  extract INSTALLER DIR\n"
    "                 lay out the directories and members of INSTALLER under DIR;\n"
    "                 nothing is deleted or run\n"
    "  --help         this text\n"
    "  --version      the version of mkinstaller\n"
    "\n"
    "Manifest lines, one record each (a line that starts with '#' is a comment):\n"
    "  dir NAME                create directory NAME; the members after it go there\n"
    "  file SOURCE [NAME]      install the file SOURCE as NAME there\n"
    "  tree SOURCE [NAME]      the directory SOURCE as NAME: a dir line for it and\n"
    "                          for each directory below, each followed by its files\n"
    "  exclude PATTERN         the tree lines after it leave out what the glob\n"
    "                          PATTERN matches: without / any name, with / a path\n"
    "  stamp NAME [DATE TIME]  make sure NAME exists there, dated YYYY-MM-DD HH:MM:SS\n"
    "  delete PATH             delete PATH (a file or an empty directory) from the\n"
    "                          installation directory\n"
    "  deltree PATH            delete the directory PATH and everything under it\n"
    "  exec COMMAND...         run COMMAND through the command interpreter\n"
    "  exec-checked COMMAND... the same, and a command that fails is a failure\n"
    "  keep ... endkeep        the lines between are for a new installation only\n"
    "  target DIR              install into DIR (absolute) when run without --target\n"
    "  product NAME, version TEXT, tagline TEXT, notice TEXT, start COMMAND\n"
    "                          the product's own texts on the installer's screen;\n"
    "                          without 'product NAME' build warns: the screen then\n"
    "                          names no product, or shows the installer's own\n"
    "  metadata                every file, tree and stamp carries its mode and exact\n"
    "                          date (tree: --file-mode=MODE, --dir-mode=MODE)\n"
    "  mode MODE PATH          give what is installed at PATH the mode MODE (0644)\n"
    "A name or path with blanks is quoted: file \"with space.txt\" (\\\" and \\\\ inside).\n"
    "\n"
    "'mkinstaller COMMAND --help' tells more about each. The manifest format is\n"
    "described in docs/manifest.md, the installer file's in docs/format.md.\n"
    "\n"
    "Exit status: 0 done; 1 a file could not be opened, read, written or renamed;\n"
    "2 a usage error, a fault in the manifest, its sources or the stub, a file that\n"
    "is not an installer or a damaged one; 3 memory ran out; 128 + N when signal N\n"
    "interrupted a build or an extraction.\n";

// parse_arguments prints this when "--help" or "-h" stands among build's words. The range 1 to 22,
// the default 19 and the window limits restate what parse_level and parse_window check against
// COMPRESS_LEVEL_DEFAULT, compress_level_max() and the STREAM_WINDOW_LOG bounds, so the two must
// be changed together.
const char BUILD_HELP[] =
    "Usage: mkinstaller build -o OUT [--stub FILE] [--no-digest]\n"
    "       [--compress[=LEVEL[,WINDOW]]] [--sign KEY [--endorsed-by KEY]]\n"
    "       [--passphrase-env VAR | --no-passphrase] [--endorser-passphrase-env VAR]\n"
    "       MANIFEST\n"
    "Writes an installer file to OUT: the installer stub's executable image, one\n"
    "record for each line of MANIFEST, a digest record, and the archive trailer.\n"
    "The digest (XXH3-128 of every byte in front of it) lets the installer and\n"
    "'verify' find a damaged byte before anything is installed. OUT is written under\n"
    "a temporary name beside it, checked, and then renamed, mode 0755; on a failure\n"
    "or an interrupt nothing is left behind and an existing OUT stays as it was.\n"
    "\n"
    "  -o OUT       the installer file to write\n"
    "  --stub FILE  the bare installer to put in front (default: installer-stub\n"
    "               in the directory of this mkinstaller, else, as cmake --install\n"
    "               puts them, ../lib/installer/installer-stub from there)\n"
    "  --no-digest  leave out the digest record: a plain archive\n"
    "  --compress[=LEVEL[,WINDOW]]\n"
    "               compress the members with zstd at LEVEL (1 to 22, default 19)\n"
    "               as pieces of one stream a group, so that each member refers to\n"
    "               those before it, within a window of WINDOW bytes (1K to 128M,\n"
    "               a power of two; default 8M); a member that a quick frame of its\n"
    "               own does not shrink by an eighth stays stored. A group ends at\n"
    "               each keep section's boundary and after 32 MiB or four windows.\n"
    "               The installer unpacks the members as it reads them, holding\n"
    "               the window and little more; for a window above 8M it first\n"
    "               checks that it has the memory, and earlier installers refuse\n"
    "               the package as damaged. WINDOW \"long\": the smallest window\n"
    "               from 8M to 128M that holds every member that may be\n"
    "               compressed. WINDOW \"frames\": one frame for each member that\n"
    "               it saves an eighth of (a window of 1 MiB, a dictionary shared by\n"
    "               many small members), which earlier installers of this format\n"
    "               also unpack; they refuse streams as damaged. Installers that\n"
    "               know no compression would write the compressed bytes. The bytes\n"
    "               are the same on every machine and whatever the threads.\n"
    "  --sign KEY   sign the package with the secret key KEY (mkinstaller keygen):\n"
    "               Ed25519 over a BLAKE2b hash of every byte in front of the\n"
    "               signature records. An installation remembers its first\n"
    "               signer and takes updates from that signer only.\n"
    "  --endorsed-by KEY\n"
    "               an earlier signer's secret key signs the new signer's key as\n"
    "               well: installations that trust the earlier signer take this\n"
    "               package and trust the new signer from then on\n"
    "  --passphrase-env VAR\n"
    "               read the keys' passphrase from the environment variable VAR\n"
    "               instead of the terminal (for both keys, unless the next one\n"
    "               is given: then for the key of --sign only)\n"
    "  --endorser-passphrase-env VAR\n"
    "               read the passphrase of the key of --endorsed-by from VAR\n"
    "  --no-passphrase\n"
    "               never ask for one: a key protected by a passphrase is refused\n"
    "\n"
    "Name the product with a line \"product NAME\" in MANIFEST, and give its version,\n"
    "tagline, notice and start command with \"version\", \"tagline\", \"notice\" and\n"
    "\"start\" lines. Without \"product\" the installer names no product, and with\n"
    "none of these lines it shows its own fixed texts; the build then ends with a\n"
    "warning that says so, and its exit status is as without it.\n"
    "\n"
    "Member sources are taken relative to the manifest's directory. Member dates\n"
    "are the sources' last-write times as local time; SOURCE_DATE_EPOCH, when set,\n"
    "replaces them and the date of every stamp without one of its own (taken as\n"
    "UTC), so that the same inputs give the same bytes.\n";

// Reaches parse_arguments through run_inspect, which takes the text as a parameter along with the
// function that does the work.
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
    "digest record shows its digest in hexadecimal; 'list' does not check it. The\n"
    "signature records (\"sign\", and \"endorse\" in front of them) show their bytes\n"
    "in hexadecimal, the last of each block its key id.\n";

const char VERIFY_HELP[] =
    "Usage: mkinstaller verify [--key NAME.pub] FILE\n"
    "Checks the installer file FILE as the installer checks itself before it installs\n"
    "anything: the trailer points just behind the executable image, the records stand\n"
    "back to back up to the trailer, every name ends inside its field and no path\n"
    "leaves the installation directory. When the file ends with a digest record,\n"
    "reads every byte in front of it and compares the digest. Unpacks every\n"
    "compressed member and checks its length and its checksum. Prints one line, \"ok,\n"
    "digest matches\" or \"ok, no digest\", with the count of records, members and\n"
    "member bytes (and of compressed members and the bytes all members unpack to);\n"
    "or reports the first fault with its offset, or \"damaged: the digest does not\n"
    "match\" (exit status 2). A signed file's signature is checked against the key\n"
    "it names, and the line names that key's id (\"signed by KEYID\").\n"
    "\n"
    "  --key NAME.pub  exit status 0 only when FILE is signed by that key; 2, with\n"
    "                  the reason, when it is unsigned or signed by another key\n";

// Unlike build, keygen has no operand: the name of both files comes through -o, which run_keygen
// insists on.
const char KEYGEN_HELP[] =
    "Usage: mkinstaller keygen -o NAME [--passphrase-env VAR | --no-passphrase]\n"
    "Makes an Ed25519 key pair for signing packages: NAME.key, the secret key\n"
    "(mode 0600), and NAME.pub, the public key on one line with its short key id.\n"
    "Neither file may exist yet. The secret key is protected by a passphrase,\n"
    "asked for twice on the terminal (Argon2id and XSalsa20-Poly1305, from\n"
    "libsodium); 'build --sign' asks for it again.\n"
    "\n"
    "  -o NAME               the name of the two files, without .key or .pub\n"
    "  --passphrase-env VAR  the passphrase from the environment variable VAR\n"
    "  --no-passphrase       a secret key without protection: whoever reads the\n"
    "                        file can sign as you\n";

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

// Matches the whole word, so "--helpful" is not a request for help. Used both for the word in the
// command's place and for the words after a command.
bool is_help(const char* arg) { return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0; }

// Reports one line and returns the status, so that a caller can write "return usage_error(...)".
// The command must be a string, never null; an empty one means that no command is known yet. The
// status has to be positive: parse_passphrase hands it on negated, and parse_arguments tells it
// from 0 and from HELP_SHOWN.
int usage_error(const char* command, const std::string& text) {
  // With command "build" and text "no MANIFEST given" this gives "build: no MANIFEST given (see
  // 'mkinstaller build --help')". With an empty command the prefix and the inner blank drop out:
  // "no command given (see 'mkinstaller --help')".
  report("%s%s%s (see 'mkinstaller%s%s --help')", command, *command ? ": " : "", text.c_str(),
         *command ? " " : "", command);
  return EXIT_BAD_INPUT;
}

// True for one or two decimal digits: "5", "19" and "00" pass, while "", "-1", "7z" and "100" do
// not. It tests the form and leaves the range to parse_level. parse_arguments also uses it to spot
// a level written as a word of its own after "--compress".
bool is_level(const std::string& text) {
  // Two digits at most keep std::stoi in parse_level from running out of range; its exceptions are
  // not std::bad_alloc, so main would not catch them.
  if (text.empty() || text.size() > 2) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A stream's window: "frames" (a frame of its own for each member),
// "long" (as large as the package can use, up to 128M), or a power of two
// from 1K to 128M ("512K", "8M"). False when it is none of these.
bool parse_window(const std::string& text, BuildRequest* build) {
  // The two words are tested before the length check below, which "frames" with its six letters
  // would fail. Each sets a flag and leaves window_log as it was.
  if (text == "frames") {
    build->frames = true;
    return true;
  }
  if (text == "long") {
    build->long_window = true;
    return true;
  }
  // One to four digits and a unit: "8M" is the shortest form, "1024K" the longest. At least one
  // digit is left for std::stoull, and four digits shifted by 20 bits stay far inside 64 bits.
  if (text.size() < 2 || text.size() > 5) return false;
  char unit = text.back();
  std::string digits = text.substr(0, text.size() - 1);
  // std::stoull by itself would accept a sign or leading blanks and stop quietly at the first
  // other character, so "+8M" or "1x2K" has to be turned away here.
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  if (unit != 'K' && unit != 'M') return false;
  // K shifts by 10 and M by 20: "512K" becomes 512 << 10 = 524288, which is 1 << 19, and "8M"
  // becomes 8 << 20 = 8388608, which is 1 << 23.
  uint64_t bytes = std::stoull(digits) << (unit == 'K' ? 10 : 20);
  // One comparison for each allowed exponent checks the power of two and the range together.
  // "512K" ends with window_log 19, and "1024K" and "1M" both with 20; "3M" and "0K" equal none of
  // the powers and fall through to false.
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
  // Set before the text is looked at, since "--compress" alone ends on the next line with this
  // default. A level that is given replaces it at the end, once it has passed the range check.
  build->compress_level = COMPRESS_LEVEL_DEFAULT;
  if (arg.size() == strlen("--compress")) return 0;
  // The caller passes either the bare option or one that begins with "--compress=", so a longer
  // word has the equals sign at this place. For "--compress=19,8M" this leaves "19,8M".
  std::string level = arg.substr(strlen("--compress="));
  // The first comma splits the text, so "19,8M,1" gives the window "8M,1", which parse_window
  // refuses. Without a comma the build's window settings stay untouched.
  size_t comma = level.find(',');
  if (comma != std::string::npos) {
    // Copied out before resize cuts the comma and all behind it from level. The window is checked
    // before the level, so when both are wrong the message is about the window.
    std::string window = level.substr(comma + 1);
    level.resize(comma);
    if (!parse_window(window, build))
      return usage_error("build",
                         "--compress=LEVEL,WINDOW takes a window of 1K to 128M, a power "
                         "of two, \"long\" or \"frames\", not \"" +
                             window + "\"");
  }
  int value = 0;
  // Guards the conversion below. An empty level, as in "--compress=" or "--compress=,8M", is no
  // number and ends in the usage error; a window cannot be given without a level.
  bool digits = is_level(level);
  if (digits) value = std::stoi(level);
  // The upper limit comes from compress_level_max() here and in the message, so the range that is
  // shown is the one that is applied.
  if (!digits || value < COMPRESS_LEVEL_MIN || value > compress_level_max())
    return usage_error(
        "build", "--compress=LEVEL takes a level from " + std::to_string(COMPRESS_LEVEL_MIN) +
                     " to " + std::to_string(compress_level_max()) + ", not \"" + level + "\"");
  build->compress_level = value;
  return 0;
}

// Shown instead of running the command: exit status 0.
constexpr int HELP_SHOWN = -1;

// The options of keygen and verify, and the passphrase options build
// shares with keygen.
struct KeyOptions {
  // The three flags say which options parse_arguments accepts for a command. An option whose flag
  // is off is not matched by its branch and ends as "unknown option", so each run_ function sets
  // its flags before it parses.
  bool passphrase_allowed = false;  // build and keygen
  bool out_allowed = false;         // keygen: -o NAME
  bool key_allowed = false;         // verify: --key NAME.pub
  // Empty means that the option was not given; take_file refuses an empty value, so the two cannot
  // be confused. The same holds for key.
  std::string out;
  std::string key;
  PassphraseSource passphrase;
};

// The words of one command's line, argv[1] the command, and the command's
// name for the messages about them.
struct CommandLine {
  // argc and argv are main's own, with the program's name at 0, so the words to parse begin at
  // index 2. The struct only points at them and at the command's name, and owns nothing.
  int argc;
  char** argv;
  const char* command;
};

// "--passphrase-env VAR" or "--no-passphrase" at argv[*i]. 1 when it was
// one of them, 0 when not, or the exit status after a usage error (as a
// negative number).
int parse_passphrase(const CommandLine& line, int* i, PassphraseSource* p) {
  std::string arg = line.argv[*i];
  if (arg == "--no-passphrase") {
    // The two options exclude each other in either order: here a variable has been named already,
    // and below a "--no-passphrase" came first. The minus sign keeps the status apart from the 1
    // that means the option was taken.
    if (!p->env.empty()) return -usage_error(line.command, "--no-passphrase and --passphrase-env");
    p->none = true;
    return 1;
  }
  if (arg != "--passphrase-env") return 0;
  // An empty name is refused as well as a missing one, because an empty env stands for "no
  // variable given" in the test above.
  if (*i + 1 >= line.argc || !*line.argv[*i + 1])
    return -usage_error(line.command, "--passphrase-env needs the name of a variable");
  if (p->none) return -usage_error(line.command, "--no-passphrase and --passphrase-env");
  // Steps onto the value before reading it, so that the caller's own i++ then goes on to the word
  // behind it. On the return of 0 above, *i has not moved.
  p->env = line.argv[++*i];
  return 1;
}

// A file name option's value: 0, or the exit status after a usage error.
int take_file(const CommandLine& line, int* i, std::string* target) {
  // Copied before *i moves on, so the messages below still name the option and not its value.
  std::string arg = line.argv[*i];
  if (*i + 1 >= line.argc) return usage_error(line.command, arg + " needs a file name");
  // A target that is not empty was filled by an earlier use of the same option. This works because
  // the check below lets no empty value through.
  if (!target->empty()) return usage_error(line.command, arg + " given twice");
  *target = line.argv[++*i];
  // Catches a value that is present but empty, such as an unset shell variable in quotes after -o.
  if (target->empty()) return usage_error(line.command, arg + " needs a file name");
  return 0;
}

// Splits the arguments after the command into options and operands; "--"
// ends the options. Returns 0, HELP_SHOWN, or the exit status after a
// usage error.
int parse_arguments(const CommandLine& line, const char* help, BuildRequest* build,
                    std::vector<std::string>* operands, KeyOptions* keys = nullptr) {
  const int argc = line.argc;
  char** const argv = line.argv;
  const char* const command = line.command;
  // A pass of its own ahead of the parsing, so that a help request wins over any fault in the
  // other words: "build --bogus --help" shows the help. It stops at "--", behind which "--help" is
  // an operand.
  for (int i = 2; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (is_help(argv[i])) {
      // Help that was asked for is the command's regular output, so it goes to standard output.
      fputs(help, stdout);
      return HELP_SHOWN;
    }
  }
  bool options = true;
  // Options and operands may be mixed: a word that is no option is collected and the loop goes on.
  // The branches that take a value move i past it themselves.
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    if (options && arg == "--") {
      // From here on each branch that tests options is passed over and every word is an operand, a
      // second "--" included. This is how a file whose name begins with "-" is given.
      options = false;
    } else if (options && build && (arg == "-o" || arg == "--stub")) {
      // Only run_build passes a BuildRequest, so "-o" means the installer file here; for keygen
      // build is null and the word falls through to the branch that fills keys->out.
      if (int status = take_file(line, &i, arg == "-o" ? &build->out : &build->stub)) return status;
    } else if (options && build && (arg == "--sign" || arg == "--endorsed-by")) {
      // Each key may be given once, in either order. That --endorsed-by needs --sign can be judged
      // only after the last word, so run_build checks it.
      std::string* target = arg == "--sign" ? &build->sign_key : &build->endorse_key;
      if (int status = take_file(line, &i, target)) return status;
    } else if (options && build && arg == "--endorser-passphrase-env") {
      // The same rules as take_file has for file names, written out here because the messages
      // speak of a variable.
      if (i + 1 >= argc || !*argv[i + 1])
        return usage_error(command, arg + " needs the name of a variable");
      if (!build->endorser_passphrase.env.empty())
        return usage_error(command, arg + " given twice");
      build->endorser_passphrase.env = argv[++i];
    } else if (options && build && arg == "--no-digest") {
      build->digest = false;
    } else if (options && build && (arg == "--compress" || arg.rfind("--compress=", 0) == 0)) {
      // The "--compress=" test that leads here matches at position 0 only, so a word such as
      // "--compressed" is not taken for it and ends as an unknown option.
      if (int status = parse_level(arg, build)) return status;
      // "--compress 5" would take 5 for the manifest.
      if (arg == "--compress" && i + 1 < argc && is_level(argv[i + 1]))
        return usage_error(command, std::string("the level is given as --compress=") + argv[i + 1] +
                                        ", not --compress " + argv[i + 1]);
    } else if (options && keys && keys->out_allowed && arg == "-o") {
      if (int status = take_file(line, &i, &keys->out)) return status;
    } else if (options && keys && keys->key_allowed && arg == "--key") {
      if (int status = take_file(line, &i, &keys->key)) return status;
    } else if (options && keys && keys->passphrase_allowed &&
               (arg == "--no-passphrase" || arg == "--passphrase-env")) {
      // The result has three meanings: negative is a usage error whose sign is turned back on the
      // next line, 1 is an option taken. The 0 for "not mine" cannot come up, since the condition
      // above admits just the two options it knows.
      int taken = parse_passphrase(line, &i, &keys->passphrase);
      if (taken < 0) return -taken;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      // Must come after every known option. A lone "-" is one character long and so passes on as
      // an operand.
      return usage_error(command, "unknown option \"" + arg + "\"");
    } else {
      operands->push_back(arg);
    }
  }
  return 0;
}

// Parses first and then checks what depends on several words together, so that the order of the
// options does not matter. build_installer is reached only with an output file, one manifest and a
// consistent pair of key options.
int run_build(int argc, char** argv) {
  BuildRequest request;
  request.argv0 = argv[0];
  std::vector<std::string> operands;
  KeyOptions keys;
  keys.passphrase_allowed = true;
  if (int status = parse_arguments({argc, argv, "build"}, BUILD_HELP, &request, &operands, &keys))
    return status == HELP_SHOWN ? 0 : status;
  if (request.out.empty()) return usage_error("build", "no output file given with -o OUT");
  // An endorsement signs the key of the new signer, so without --sign there is nothing to endorse.
  if (request.sign_key.empty() && !request.endorse_key.empty())
    return usage_error("build", "--endorsed-by endorses the key of --sign; give --sign KEY");
  // The variable would otherwise be ignored without a word, and a forgotten --endorsed-by would go
  // unnoticed.
  if (request.endorse_key.empty() && !request.endorser_passphrase.env.empty())
    return usage_error("build",
                       "--endorser-passphrase-env is for the key of --endorsed-by; give "
                       "--endorsed-by KEY");
  // parse_arguments stores the shared passphrase options in keys, not in the request. Without this
  // copy --passphrase-env and --no-passphrase would be accepted and have no effect on the build.
  request.passphrase = keys.passphrase;
  if (operands.size() != 1)
    return usage_error("build", operands.empty() ? "no MANIFEST given" : "one MANIFEST only");
  // Operands keep the order of the command line, and the count was checked just above, so index 0
  // exists.
  request.manifest = operands[0];
  return build_installer(request);
}

// With neither a BuildRequest nor KeyOptions, help and "--" are the only special words left;
// another word that begins with "-" is an unknown option. A directory named "-out" is given as
// "extract FILE -- -out".
int run_extract(int argc, char** argv) {
  std::vector<std::string> operands;
  // HELP_SHOWN is -1 and so enters this branch like an error does; it is turned into 0 here,
  // because the process must not exit with it. The other run_ functions do the same.
  if (int status = parse_arguments({argc, argv, "extract"}, EXTRACT_HELP, nullptr, &operands))
    return status == HELP_SHOWN ? 0 : status;
  if (operands.size() != 2)
    return usage_error("extract", operands.size() < 2 ? "give INSTALLER and DIR" : "one DIR only");
  return extract_installer(operands[0].c_str(), operands[1].c_str());
}

// Takes everything through options, so a stray word is refused instead of being taken for the name
// of the key.
int run_keygen(int argc, char** argv) {
  std::vector<std::string> operands;
  KeyOptions keys;
  keys.passphrase_allowed = keys.out_allowed = true;
  if (int status = parse_arguments({argc, argv, "keygen"}, KEYGEN_HELP, nullptr, &operands, &keys))
    return status == HELP_SHOWN ? 0 : status;
  if (keys.out.empty()) return usage_error("keygen", "no key name given with -o NAME");
  if (!operands.empty()) return usage_error("keygen", "no operand besides -o NAME");
  // An interrupt while the passphrase is asked for ends the read, and the
  // terminal gets its echo back before the program ends.
  interrupts_install();
  // Called only after all checks of the command line have passed, so a usage error leaves before
  // the interrupt handling is installed.
  return make_key_pair(keys.out, keys.passphrase);
}

// Works with or without --key: the option does not change how the line is parsed, only which of
// the two verifying functions is called.
int run_verify(int argc, char** argv) {
  std::vector<std::string> operands;
  KeyOptions keys;
  keys.key_allowed = true;
  if (int status = parse_arguments({argc, argv, "verify"}, VERIFY_HELP, nullptr, &operands, &keys))
    return status == HELP_SHOWN ? 0 : status;
  if (operands.size() != 1)
    return usage_error("verify", operands.empty() ? "no FILE given" : "one FILE only");
  // An empty key means that --key was not given, since take_file refuses an empty name. The
  // pointers handed on here point into operands and keys, which live until the call returns.
  if (keys.key.empty()) return verify_installer(operands[0].c_str());
  return verify_installer_signed_by(operands[0].c_str(), keys.key.c_str());
}

// The common frame for a command with one FILE and no options of its own: the name goes into the
// messages, help is what "--help" prints, and inspect does the work and gives the exit status.
// list uses it with list_installer.
int run_inspect(int argc, char** argv, const char* command, const char* help,
                int (*inspect)(const char*)) {
  std::vector<std::string> operands;
  if (int status = parse_arguments({argc, argv, command}, help, nullptr, &operands))
    return status == HELP_SHOWN ? 0 : status;
  if (operands.size() != 1)
    return usage_error(command, operands.empty() ? "no FILE given" : "one FILE only");
  return inspect(operands[0].c_str());
}

}  // namespace

// Picks the command by its exact name and hands it the whole argc and argv, from which the run_
// function parses the words behind the command. What that function returns becomes the exit
// status. "--help" and "--version" are recognized here only in the command's place, as the first
// word.
static int mkinstaller_main(int argc, char** argv) {
  // Before any file is opened: a file that got descriptor 1 or 2 would
  // receive the messages meant for the user.
  standard_handles_open();
  // Tested before argv[1] is read. The empty command name makes the message point to the general
  // "mkinstaller --help".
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
  if (strcmp(command, "verify") == 0) return run_verify(argc, argv);
  if (strcmp(command, "keygen") == 0) return run_keygen(argc, argv);
  // Reached when no name matched, an option in the command's place included: "mkinstaller -o x
  // build" reports "-o" as an unknown command.
  return usage_error("", std::string("unknown command \"") + command + "\"");
}

// Memory that runs out where no command catches it (build does) ends the
// program with one line.
int main(int argc, char** argv) {
  // The whole program runs inside this block, so strings and vectors of the command are destroyed
  // on the way out before the message is made. Only std::bad_alloc is caught; the number
  // conversions above therefore check their text first, so that they do not throw.
  try {
    return mkinstaller_main(argc, argv);
  } catch (const std::bad_alloc&) {
    report("out of memory");
    // A status of its own, which lets a script tell a lack of memory from bad input or a file that
    // could not be written.
    return EXIT_NO_MEMORY;
  }
}
