// Building an installer file: the stub's executable image, the records a
// manifest names, and the trailer.
#pragma once

#include <string>

#include "tools/mkinstaller/keys.h"

struct BuildRequest {
  std::string out;
  std::string stub;  // empty: "installer-stub" beside the running mkinstaller
  std::string manifest;
  bool digest = true;      // end the archive with a digest record
  int compress_level = 0;  // zstd level for the members worth compressing; 0: all stored
  unsigned workers = 0;    // compression threads; 0: one for each processor
  // Compressed members as pieces of streams with a window of 2^window_log
  // bytes (0: the packer's choice), or, with frames, a frame of its own
  // for each, as earlier installers read them.
  int window_log = 0;
  bool frames = false;
  // --compress=LEVEL,long: a window as large as the members that may go
  // into the streams, from 8 MiB up to 128 MiB.
  bool long_window = false;
  const char* argv0;  // to find the running mkinstaller
  // --sign KEY: the secret key that signs the package; --endorsed-by KEY:
  // an earlier signer's, which endorses the signer's key. Empty: none.
  std::string sign_key;
  std::string endorse_key;
  // The signing key's passphrase, and the endorsing key's too unless
  // endorser_passphrase names a variable of its own
  // (--endorser-passphrase-env), so that a key hand-over between two
  // protected keys can be built unattended.
  PassphraseSource passphrase;
  PassphraseSource endorser_passphrase;
};

// Writes the whole file under a temporary name beside out, checks it and
// renames it to out; on any failure or interrupt the temporary file is
// removed and out is left as it was. Returns the exit status; every
// failure has been reported on standard error.
int build_installer(const BuildRequest& request);
