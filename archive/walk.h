// The walk position: where a walk over the entries of an archive stands,
// and what follows from it for the entry in hand. The installation run,
// its room check, `mkinstaller extract` and the listing each step one, so
// that what an entry means is decided here and nowhere else: whether the
// keep rule passes over it, which directory is the target, where it lands
// and how its packed date reads. Nothing here touches a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

struct WalkPosition {
  // An update installation: the keep sections are passed over. Decided
  // before the walk and never changed during it; false for a walker that
  // lays out every record (extract, the listing).
  bool updating = false;
  bool replacing = true;  // false inside a keep section
  // The last directory record carried out is the target directory, in the
  // archive's form; an empty name is the installation directory itself,
  // kept as ".", so the target is never empty once set.
  bool target_set = false;
  std::string target;
};

// The keep rule: in a keep section of an update installation, directories,
// members and stamps are passed over; deletes and commands never are.
bool walk_passes_over(const WalkPosition* w, uint16_t kind);

// Steps the walk onto the entry of that kind and name (its long text where
// it has one). True when the entry is carried out; false when the keep rule
// passes over it, which leaves the position as it was. A keep marker opens
// or closes a keep section (they do not nest); a directory record carried
// out becomes the target directory before anything is done with it.
bool walk_enter(WalkPosition* w, uint16_t kind, const char* name);

// The host path ("/" between components, relative to the installation
// directory) of an entry of that kind and name, for a position the entry
// has been stepped onto: a directory record's own path ("." for an empty
// name), a delete's path as it stands (never under the target directory),
// and otherwise (members, stamps) the target directory, "/" and the name,
// or the name alone before any directory record. Under the installation
// directory itself as target this is "./NAME", as the run names the path
// in what it reports.
std::string walk_path(const WalkPosition* w, uint16_t kind, const char* name);
// The same, with the installation directory left out where it is the
// target ("NAME"): the path as a listing or an extraction shows it.
std::string walk_listed_path(const WalkPosition* w, uint16_t kind, const char* name);

// The archive has no mode field: a program or a script is known by its
// first bytes ("\x7f" "ELF", or "#!"), and must be runnable once installed.
// count may be less than PROGRAM_MAGIC_SIZE for a short member.
constexpr size_t PROGRAM_MAGIC_SIZE = 4;
bool looks_executable(const uint8_t* data, size_t count);

// A packed date and time as seconds since the epoch, read as local time
// (the archive carries no zone). False when the fields are no valid date
// and time, or no time that exists here.
bool packed_date_seconds(uint16_t date, uint16_t time, time_t* seconds);
