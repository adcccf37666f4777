// The packer's list and verify commands: the installer file's records one
// a line, and the check that the installer makes before it installs
// anything (archive/inspect.h, which the installer shares).
#pragma once

#include "archive/inspect.h"

// Each returns the exit status; a damaged file is reported on standard
// error with the offset of its first fault.
int list_installer(const char* path);
int verify_installer(const char* path);
// verify, and then 0 only when the package is signed by the public key in
// key_path; 2 with the reason when it is unsigned or has another signer.
int verify_installer_signed_by(const char* path, const char* key_path);

// Opens path and validates it as the installer does, visit seeing each
// record. 0 with the handle *archive open on it (inspect_close closes
// both); or the exit status, with the file that could not be opened,
// holds no archive ("not an installer") or is damaged reported on standard
// error, and nothing open.
int open_installer(const char* path, ArchiveInfo* info, RecordVisitor visit, Archive* archive);
// The digest of a file open_installer accepted, when it ends with one, and
// its compressed members unpacked: 0, or the exit status with the mismatch
// or the damaged member reported on standard error.
int check_whole_installer(const char* path, Archive* archive, ArchiveInfo* info);
