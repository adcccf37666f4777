// The signer's keys: made by `mkinstaller keygen`, read by `build --sign`
// and `verify --key`.
//
// NAME.pub holds the public key on one line (public_key_line in
// archive/signature.h). NAME.key, mode 0600, holds the secret key on one
// line of text, in one of two forms:
//   installer-secret-key ed25519 KEYID plain SEED
//   installer-secret-key ed25519 KEYID argon2id13 OPSLIMIT MEMLIMIT SALT NONCE BOX
// SEED is the 32-byte Ed25519 seed in hexadecimal. A protected key holds
// it as BOX instead: libsodium's crypto_secretbox_easy of the seed under
// NONCE, with the key that crypto_pwhash (Argon2id, OPSLIMIT, MEMLIMIT,
// SALT) derives from the passphrase. KEYID is the public key's id, so that
// a wrong passphrase or a damaged file is told from the right key.
#pragma once

#include <cstdint>
#include <string>

#include "archive/signature.h"

// Where a secret key's passphrase comes from: the terminal (the default),
// the environment variable env names, or nowhere (none: the key is, or is
// to be, unprotected).
struct PassphraseSource {
  std::string env;
  bool none = false;
};

// A secret key read and opened, for signing.
struct SigningKey {
  std::string path;
  uint8_t public_key[SIGNER_KEY_SIZE];
  uint8_t secret[64];  // libsodium's Ed25519 secret key: the seed and the public key
};

// `keygen -o NAME`: a new key pair into NAME.key and NAME.pub, neither of
// which may exist yet, and one line naming them and the key id on
// standard output. The exit status, every failure reported.
int make_key_pair(const std::string& name, const PassphraseSource& passphrase);

// The secret key at path, its passphrase asked for where it has one. 0, or
// the exit status, reported.
int read_secret_key(const std::string& path, const PassphraseSource& passphrase, SigningKey* key);
// The secret's bytes overwritten.
void forget_secret_key(SigningKey* key);
// The public key at path (a NAME.pub file). 0, or the exit status,
// reported.
int read_public_key(const std::string& path, uint8_t* key);
