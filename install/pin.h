// The pinned signer: the public key of the signer an installation trusts,
// kept in the installation directory (PINNED_SIGNER_NAME, archive/paths.h)
// as the one line of a NAME.pub file.
//
// A signed package installed where no signer is pinned pins its signer;
// where one is, it installs only when it is signed by that signer, or by a
// new signer whom the pinned one endorsed (the pin then moves to the new
// one), or when the user runs the installer with --trust-signer (the pin
// moves to the package's signer). An unsigned package installs where no
// signer is pinned, and is refused where one is.
#pragma once

#include <string>

#include "archive/signature.h"

struct Run;

// What the pinned signer says of a package.
constexpr int PIN_ACCEPTS = 0;         // signed by the pinned signer, or no pin and unsigned
constexpr int PIN_MADE = 1;            // no pin: the package's signer is to be pinned
constexpr int PIN_MOVES_ENDORSED = 2;  // the pinned signer endorsed the package's signer
constexpr int PIN_MOVES_TRUSTED = 3;   // another signer, trusted as the user asked
constexpr int PIN_REFUSES = 4;

struct PinJudgement {
  int verdict;
  bool pinned;  // a pin was found and read
  KeyId pinned_id;
  KeyId signer_id;      // when the package is signed
  std::string refusal;  // PIN_REFUSES: why, as one line without the program's name
};

// Reads the pin in dir and judges a package of signer with it, trusting
// any signer when trust is set.
void judge_signer(const PackageSigner* signer, bool trust, const char* dir, PinJudgement* j);

// In the run's start, after the package was found whole: the judgement,
// the run's pin to write noted where there is one. 0, or the exit status
// of a refusal, reported.
int check_pinned_signer(Run* run, const PackageSigner* signer);
// The version a package gives, against the one recorded beside the pin
// (PINNED_VERSION_NAME), as version_compare orders them, where a signer is
// pinned or is to be (pinned): an older one is refused unless the run
// allows a downgrade, and a version that differs from the one recorded is
// noted as the run's to record. A package without a version is not
// compared, and leaves the record as it is. 0, or the exit status of a
// refusal, reported.
struct Identity;
int check_pinned_version(Run* run, bool pinned, const Identity* identity);
// Before the first change: the pin and the version the checks asked for
// written, each synced and renamed into place, and the directory synced.
// 0, or the exit status of a failure, reported.
int write_pinned_signer(Run* run);

// The installer's --verify: the check mkinstaller verify makes, and then
// what the pin in the target directory (null: the current one) says of
// the package (with trust: under --trust-signer). The exit status.
int verify_with_pin(const char* path, const char* target, bool trust);
