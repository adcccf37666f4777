// The manifest: a text file with one record per line, read into entries
// that the packer writes in the same order. Every rule that the text alone
// decides is checked here; what needs the source files is checked while
// building.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/meta.h"

// One record the manifest names (a tree line gives several), as the packer
// writes it. The reader's entry of a written archive is archive/entry.h's.
struct ManifestLine {
  uint16_t kind;     // REC_DIR, REC_KEEP_ON, ... as in archive/format.h
  int line;          // where the manifest names it, counted from 1
  std::string name;  // as the manifest gives it: "\" between path components
  // The plain name the header holds when name does not fit its field (the
  // name then travels as a long text in front of it); empty when it fits.
  std::string alias;
  bool long_name;       // name travels as a long text; the header holds alias
  std::string source;   // REC_FILE: the source path as written (or as a tree line found it)
  bool dated;           // REC_STAMP: the manifest gives the date and time
  bool checked;         // REC_EXEC: exec-checked, a command that must succeed
  uint16_t date, time;  // packed, when dated
  int64_t written_utc;  // REC_STAMP, when dated: the date as written, read as UTC
  uint8_t word;         // REC_WORD: which of the product's texts (archive/identity.h)
  // The manifest's "metadata" line: the package carries its sources' modes
  // and exact dates (set on every entry alike).
  bool metadata;
  // A mode the manifest gives (a mode line, a tree's --file-mode or
  // --dir-mode), over the source's.
  bool mode_set;
  uint16_t mode;
  // The metadata marker written in front of the record, once the build has
  // looked at the source; given 0: none.
  FileMeta meta;
  std::string target;  // REC_LINK: what the link holds, as written
  // REC_FILE: one of several names of one source file (a tree under
  // metadata): the group's number (0: none), and whether this is its first
  // name, which the others are hard links of.
  int hard_group;
  bool hard_first;
};

// What the header's own field holds: the alias, or the name that fits.
inline const std::string& stored_name(const ManifestLine& e) {
  return e.long_name ? e.alias : e.name;
}

struct ManifestError {
  int line;
  std::string reason;
};

// False, with error set, at the first line that breaks a rule; warnings,
// when given, gets what is allowed but likely a slip. A tree line
// reads its directory from the disk (relative to the directory of
// manifest_path) and becomes a REC_DIR for each directory, parents first,
// each followed by its files in byte order as REC_FILE entries whose
// source is the tree's SOURCE joined with the file's path below it.
bool parse_manifest(const std::string& text, std::vector<ManifestLine>* entries,
                    ManifestError* error, const std::string& manifest_path = "",
                    std::vector<ManifestError>* warnings = nullptr);
