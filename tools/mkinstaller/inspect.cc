/*
 * Runs the shared inspection under the packer's program name and turns its results into exit
 * statuses. Opening, checking, listing and verifying are one such call each. The signer check
 * takes three steps in order: it reads the public key, verifies the package, and only then
 * compares the package's signer with that key.
 */
#include "tools/mkinstaller/inspect.h"

#include <cstring>

#include "archive/format.h"
#include "tools/mkinstaller/keys.h"
#include "tools/mkinstaller/report.h"

namespace {

constexpr char PROGRAM[] = "mkinstaller";

// A result not named here becomes 0, so a new INSPECT_ failure needs a line of its own or it
// passes as success.
int exit_status(int inspected) {
  if (inspected == INSPECT_CANNOT_OPEN) return EXIT_SYSTEM_ERROR;
  if (inspected == INSPECT_DAMAGED) return EXIT_BAD_INPUT;
  if (inspected == INSPECT_NO_MEMORY) return EXIT_NO_MEMORY;
  return 0;
}

}  // namespace

int open_installer(const char* path, ArchiveInfo* info, RecordVisitor visit, Archive* archive) {
  return exit_status(inspect_open(path, PROGRAM, archive, info, visit));
}

int check_whole_installer(const char* path, Archive* archive, ArchiveInfo* info) {
  return exit_status(inspect_whole(path, PROGRAM, archive, info));
}

int list_installer(const char* path) { return exit_status(inspect_list(path, PROGRAM)); }

int verify_installer(const char* path) { return exit_status(inspect_verify(path, PROGRAM)); }

int verify_installer_signed_by(const char* path, const char* key_path) {
  uint8_t key[SIGNER_KEY_SIZE];
  // The key first: a file that holds none is a usage fault, whatever the
  // package is.
  if (int status = read_public_key(key_path, key)) return status;
  PackageSigner signer;
  if (int status = exit_status(inspect_verify_signer(path, PROGRAM, &signer))) return status;
  std::string shown = printable_name(path);
  KeyId wanted = key_id(key);
  if (!signer.is_signed) {
    report("%s: not signed, so not by %s (%s)", shown.c_str(), wanted.text, key_path);
    return EXIT_BAD_INPUT;
  }
  // The whole keys are compared; the shorter ids serve only the message.
  if (memcmp(signer.key, key, SIGNER_KEY_SIZE) != 0) {
    report("%s: signed by %s, not by %s (%s)", shown.c_str(), key_id(signer.key).text, wanted.text,
           key_path);
    return EXIT_BAD_INPUT;
  }
  return 0;
}
