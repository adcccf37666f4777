// The manifest: a text file with one record per line, read into entries
// that the packer writes in the same order. Every rule that the text alone
// decides is checked here; what needs the source files is checked while
// building.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Entry {
  uint16_t kind;        // REC_DIR, REC_KEEP_ON, ... as in archive/format.h
  int line;             // where the manifest names it, counted from 1
  std::string name;     // as the header stores it: "\" between path components
  std::string source;   // REC_FILE: the source path as written
  bool dated;           // REC_STAMP: the manifest gives the date and time
  uint16_t date, time;  // packed, when dated
};

struct ManifestError {
  int line;
  std::string reason;
};

// False, with error set, at the first line that breaks a rule.
bool parse_manifest(const std::string& text, std::vector<Entry>* entries, ManifestError* error);
