// Building an installer file: the stub's executable image, the records a
// manifest names, and the trailer.
#pragma once

#include <string>

struct BuildRequest {
  std::string out;
  std::string stub;  // empty: "installer-stub" beside the running mkinstaller
  std::string manifest;
  bool digest = true;  // end the archive with a digest record
  const char* argv0;  // to find the running mkinstaller
};

// Writes the whole file under a temporary name beside out, checks it and
// renames it to out; on any failure or interrupt the temporary file is
// removed and out is left as it was. Returns the exit status; every
// failure has been reported on standard error.
int build_installer(const BuildRequest& request);
