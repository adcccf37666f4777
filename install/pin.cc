#include "install/pin.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/identity.h"
#include "archive/inspect.h"
#include "archive/paths.h"
#include "install/record.h"
#include "install/state.h"
#include "install/status.h"
#include "install/uninstall.h"
#include "install/version.h"
#include "platform/file.h"

namespace {

constexpr int PIN_NONE = 0;
constexpr int PIN_FOUND = 1;
constexpr int PIN_UNREADABLE = 2;

// A pin is one short line: anything much longer is no pin.
constexpr size_t PIN_MAX_LENGTH = 512;

// The pin's path in dir ("." for the current directory).
std::string pin_path(const char* dir) {
  if (std::strcmp(dir, ".") == 0) return PINNED_SIGNER_NAME;
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + PINNED_SIGNER_NAME;
}

// The short file at path, a pin or the version recorded beside it, into
// *text: PIN_NONE where nothing stands there (or its directory does not
// exist), PIN_FOUND, or PIN_UNREADABLE with the reason. Only a regular
// file is read: a link could make any file the pin.
int read_kept_file(const char* path, std::string* text, std::string* reason) {
  PathStat st;
  if (path_stat(path, NOFOLLOW, &st) != 0) {
    if (errno == ENOENT) return PIN_NONE;
    *reason = strerror(errno);
    return PIN_UNREADABLE;
  }
  if (st.kind != STAT_FILE) {
    *reason = "not a regular file";
    return PIN_UNREADABLE;
  }
  int handle = file_open_read(path);
  if (handle < 0) {
    *reason = strerror(errno);
    return PIN_UNREADABLE;
  }
  char bytes[PIN_MAX_LENGTH + 1];
  long long n = file_read(handle, bytes, sizeof bytes);
  if (n < 0) *reason = strerror(errno);
  file_close(handle);
  if (n < 0) return PIN_UNREADABLE;
  if ((size_t)n > PIN_MAX_LENGTH) {
    *reason = "longer than a public key line";
    return PIN_UNREADABLE;
  }
  text->assign(bytes, (size_t)n);
  return PIN_FOUND;
}

// The pin in dir: PIN_NONE where nothing stands at its name (or dir does
// not exist), PIN_FOUND with its key, or PIN_UNREADABLE with the reason.
int read_pin(const char* dir, uint8_t* key, std::string* reason) {
  std::string text;
  int found = read_kept_file(pin_path(dir).c_str(), &text, reason);
  if (found != PIN_FOUND) return found;
  if (const char* fault = parse_public_key_line(text, key)) {
    *reason = fault;
    return PIN_UNREADABLE;
  }
  return PIN_FOUND;
}

// The text written to a temporary file beside name (the pin or the
// version recorded beside it), synced, renamed over name, the directory
// synced. 0, or an errno.
int write_kept_file(const Run* run, const char* name, const std::string& text) {
  std::string temporary = std::string(PARTIAL_FILE_PREFIX) + run->process_tag + "-" + name;
  // One left by a killed run of the same process number goes first.
  int handle = create_temporary(DIR_HERE, temporary.c_str(), 0644);
  if (handle < 0) return errno;
  int error = 0;
  if (file_write(handle, text.data(), text.size()) < 0 || file_sync(handle) != 0) error = errno;
  if (file_close(handle) != 0 && !error) error = errno;
  if (!error && path_rename(temporary.c_str(), name) != 0) error = errno;
  if (error) {
    path_delete(temporary.c_str());
    return error;
  }
  return sync_directory(run, ".");
}

// The version recorded beside the pin, one line: PIN_NONE where there is
// none, PIN_FOUND with *version, or PIN_UNREADABLE with the reason.
int read_pinned_version(std::string* version, std::string* reason) {
  int found = read_kept_file(PINNED_VERSION_NAME, version, reason);
  if (found != PIN_FOUND) return found;
  size_t end = version->find('\n');
  if (end == std::string::npos || end + 1 != version->size()) {
    *reason = "not one line";
    return PIN_UNREADABLE;
  }
  version->pop_back();
  return PIN_FOUND;
}

// An unsigned package cannot be accepted by the pin in any way but by the
// pin's going: the refusal says which file that is, by its full path, and
// what its removal gives up.
std::string unsigned_refusal(const char* dir, const std::string& trusted) {
  std::string where;
  if (path_resolve(dir, &where) != 0) where = dir;
  std::string pin = (where == "/" ? "" : where) + "/" + PINNED_SIGNER_NAME;
  return "not signed, but " + trusted + "; to install it, remove " + printable_name(pin.c_str()) +
         ": the directory then takes packages of any signer or none, until a signed one pins "
         "its signer again";
}

// Whether the uninstaller at path is the one the installation in dir
// wrote (is_uninstaller_of).
bool written_by_installation(const char* path, const char* dir, const Identity* identity) {
  int base = dir_open(dir);
  int handle = file_open_read(path);
  PathStat st;
  InstallRecord record;
  bool own = base >= 0 && handle >= 0 && file_stat(handle, &st) == 0 &&
             record_read(base, &record) == 0 &&
             is_uninstaller_of(base, handle, &st, identity, &record);
  if (handle >= 0) file_close(handle);
  if (base >= 0) file_close(base);
  return own;
}

// The directory an uninstaller works in without --target: its own.
std::string directory_of(const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash) return ".";
  return slash == path ? "/" : std::string(path, slash);
}

}  // namespace

void judge_signer(const PackageSigner* signer, bool trust, const char* dir, PinJudgement* j) {
  *j = PinJudgement{};
  uint8_t pinned[SIGNER_KEY_SIZE];
  std::string unreadable;
  int pin = read_pin(dir, pinned, &unreadable);
  j->pinned = pin == PIN_FOUND;
  if (j->pinned) j->pinned_id = key_id(pinned);
  if (signer->is_signed) j->signer_id = key_id(signer->key);
  std::string trusted = std::string("this directory trusts only ") +
                        (j->pinned ? j->pinned_id.text : "") + " (" + PINNED_SIGNER_NAME + ")";
  if (pin == PIN_NONE) {
    j->verdict = signer->is_signed ? PIN_MADE : PIN_ACCEPTS;
  } else if (pin == PIN_UNREADABLE && !(trust && signer->is_signed)) {
    j->verdict = PIN_REFUSES;
    j->refusal = std::string(PINNED_SIGNER_NAME) +
                 ": cannot read the pinned signer: " + unreadable +
                 (signer->is_signed ? "; --trust-signer replaces it" : "");
  } else if (!signer->is_signed) {
    j->verdict = PIN_REFUSES;
    j->refusal = unsigned_refusal(dir, trusted);
  } else if (pin == PIN_FOUND && memcmp(pinned, signer->key, SIGNER_KEY_SIZE) == 0) {
    j->verdict = PIN_ACCEPTS;
  } else if (pin == PIN_FOUND && signer->endorsed &&
             memcmp(pinned, signer->endorser, SIGNER_KEY_SIZE) == 0) {
    j->verdict = PIN_MOVES_ENDORSED;
  } else if (trust) {
    j->verdict = PIN_MOVES_TRUSTED;
  } else {
    j->verdict = PIN_REFUSES;
    std::string endorsed =
        signer->endorsed ? std::string(" (endorsed by ") + key_id(signer->endorser).text + ")" : "";
    j->refusal = std::string("signed by ") + j->signer_id.text + endorsed + ", but " + trusted +
                 "; --trust-signer accepts " + j->signer_id.text;
  }
}

int check_pinned_signer(Run* run, const PackageSigner* signer) {
  PinJudgement j;
  judge_signer(signer, run->options.trust_signer, ".", &j);
  if (j.verdict == PIN_REFUSES) {
    report_line("%s: %s; %s is kept", run->self, j.refusal.c_str(), run->self);
    return EXIT_DAMAGED;
  }
  if (j.verdict == PIN_ACCEPTS) return 0;
  run->pin_line = public_key_line(signer->key);
  const char* from = j.pinned ? j.pinned_id.text : "an unreadable pin";
  char notice[200];
  if (j.verdict == PIN_MADE)
    snprintf(notice, sizeof notice, "the signer %s is pinned in %s: updates here must come from it",
             j.signer_id.text, PINNED_SIGNER_NAME);
  else if (j.verdict == PIN_MOVES_ENDORSED)
    snprintf(notice, sizeof notice, "the pinned signer moves from %s to %s, whom %s endorsed", from,
             j.signer_id.text, from);
  else
    snprintf(notice, sizeof notice, "--trust-signer: the pinned signer moves from %s to %s", from,
             j.signer_id.text);
  run->notices.push_back(notice);
  return 0;
}

int write_pinned_signer(Run* run) {
  if (!run->pin_line.empty()) {
    if (int error = write_kept_file(run, PINNED_SIGNER_NAME, run->pin_line)) {
      report_line("%s: cannot pin the signer: %s; %s is kept for another run", PINNED_SIGNER_NAME,
                  strerror(error), run->self);
      return EXIT_INCOMPLETE;
    }
  }
  if (!run->version_line.empty()) {
    if (int error = write_kept_file(run, PINNED_VERSION_NAME, run->version_line)) {
      report_line("%s: cannot record the version: %s; %s is kept for another run",
                  PINNED_VERSION_NAME, strerror(error), run->self);
      return EXIT_INCOMPLETE;
    }
  }
  return 0;
}

int check_pinned_version(Run* run, bool pinned, const Identity* identity) {
  const std::string& version = identity->text[WORD_VERSION];
  // Only a pinned signer vouches for a version: an unsigned package could
  // claim any. A package without a version says nothing to compare.
  if (!pinned || !identity->given[WORD_VERSION] || version.empty()) return 0;
  std::string installed, reason;
  int found = read_pinned_version(&installed, &reason);
  bool allowed = run->options.allow_downgrade;
  if (found == PIN_UNREADABLE && !allowed) {
    report_line(
        "%s: %s: cannot read the installed version: %s; --allow-downgrade installs it; "
        "%s is kept",
        run->self, PINNED_VERSION_NAME, reason.c_str(), run->self);
    return EXIT_DAMAGED;
  }
  bool older = found == PIN_FOUND && version_compare(version, installed) < 0;
  if (older && !allowed) {
    report_line(
        "%s: version %s is older than version %s, installed here (%s); "
        "--allow-downgrade installs it; %s is kept",
        run->self, version.c_str(), installed.c_str(), PINNED_VERSION_NAME, run->self);
    return EXIT_DAMAGED;
  }
  if (older)
    run->notices.push_back("--allow-downgrade: version " + installed +
                           ", installed here, goes back to " + version);
  if (found != PIN_FOUND || installed != version) run->version_line = version + "\n";
  return 0;
}

int verify_with_pin(const char* path, const char* target, bool trust) {
  PackageSigner signer;
  int inspected = inspect_verify_signer(path, "installer", &signer);
  if (inspected == INSPECT_CANNOT_OPEN) return EXIT_NO_INSTALLER;
  if (inspected == INSPECT_NO_MEMORY) return EXIT_NO_MEMORY;
  if (inspected != INSPECT_OK) return EXIT_DAMAGED;
  std::string shown = printable_name(path);
  const char* file = shown.c_str();
  // An uninstaller's package is made by the installation and carries no
  // signature: the installation's own removes it without asking the pin,
  // and so does not this check, which would refuse what the run does. Any
  // other is judged as any package, in the directory it works in.
  Identity identity;
  std::string dir = target ? target : ".";
  if (identity_of_file(path, &identity) == 0 && identity.uninstall_only) {
    if (!target) dir = directory_of(path);
    if (written_by_installation(path, dir.c_str(), &identity)) {
      printf("%s: an uninstaller: its run does not ask the pinned signer\n", file);
      return EXIT_DONE;
    }
  }
  PinJudgement j;
  judge_signer(&signer, trust, dir.c_str(), &j);
  switch (j.verdict) {
    case PIN_REFUSES:
      report_line("%s: refused here: %s", path, j.refusal.c_str());
      return EXIT_DAMAGED;
    case PIN_MADE:
      printf("%s: no signer is pinned in this directory; installing here pins %s\n", file,
             j.signer_id.text);
      break;
    case PIN_MOVES_ENDORSED:
      printf(
          "%s: accepted here: the pinned signer %s endorsed %s; installing here moves the "
          "pin to %s\n",
          file, j.pinned_id.text, j.signer_id.text, j.signer_id.text);
      break;
    case PIN_MOVES_TRUSTED:
      printf("%s: accepted here under --trust-signer; installing here moves the pin to %s\n", file,
             j.signer_id.text);
      break;
    default:
      if (j.pinned)
        printf("%s: accepted here: signed by the pinned signer %s\n", file, j.pinned_id.text);
      break;
  }
  return EXIT_DONE;
}
