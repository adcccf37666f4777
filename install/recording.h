// The run's side of the installation record (install/record.h): what the
// walk installs is noted path by path, and the record is written in the
// run's last settle, before the incomplete-run marker goes, so that a
// completed installation always has its record. A run of the package the
// record names, where every program file is as recorded, changes nothing;
// where some are missing or changed, it puts back only those (a repair).
// --status compares the directory with the record without changing it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/digest.h"
#include "archive/walk.h"
#include "install/record.h"

struct Run;
struct Entry;
struct RecordHeader;
struct Identity;
struct PackageSigner;

// What validation's walk over the records gathers for the digest check:
// whether the package keeps a record, and the data of every stored member
// large enough for the run to copy it in the kernel, which no byte of the
// run's own passes through. Their digests are then taken beside the
// package's, while its bytes are in memory (archive/digest.h), instead of
// being read again as each member is copied.
struct StoredMembers {
  uint16_t before = 0;  // the kind of the record in front of this one
  bool recorded = false;
  std::vector<DigestPart> parts;
};
// A RecordVisitor (archive/validate.h) with a StoredMembers as context.
void note_stored_member(void* context, uint64_t offset, const RecordHeader* h);
// The digest check's digest of the member e's contents, where it took one
// (the member stored whole at that place, and of that length), or null.
const uint8_t* stored_member_digest(const Run* run, const Entry* e);

// Before the walk, once the package is found whole and the directory is
// locked: the record's head for this package, the record found in the
// directory, and for the same package again what is left to do.
void begin_recording(Run* run, const Identity* identity, const PackageSigner* signer);
// "INSTALL_MODE": new, update or repair.
const char* install_mode(const Run* run);

// The walk stepped onto an entry: where it lands, whatever the keep rule
// does with it.
void recording_step(Run* run, uint16_t kind, const char* name);
// In a repair, a program member at this path that is as recorded: it is
// passed over, and its line stays.
bool repair_passes_over(Run* run, uint16_t kind, const char* name);
// A member file written whole at path (the run's form, "./NAME" under the
// installation directory): its handle, length and the digest of what was
// written. And a keep-section file the run left as it found it.
void record_file(Run* run, const std::string& path, int handle, uint64_t length,
                 const uint8_t* digest);
void record_kept_file(Run* run, const std::string& path);
// A symbolic link the run made at path, holding target.
void record_link(Run* run, const std::string& path, const char* target);
// A further name of a file the run wrote at first (a hard link of it): the
// line of first under this path.
void record_further_name(Run* run, const std::string& path, const std::string& first);
// A keep-section member or directory an update passes over, which
// walk_path cannot place: its line from where it lands.
void record_passed_over(Run* run, uint16_t kind, const char* name);
void record_directory(Run* run, const std::string& path);

// The line the record found at the start has for path (as the record
// names it), or null.
const RecordedPath* previous_line(const Run* run, const std::string& path);
// The path as the record names it (without the run's "./").
std::string recorded_path(const std::string& path);
// In an update of a record package, a keep-section entry that the keep
// rule would pass over (a directory, a member or a link) is carried out all
// the same: the record says what the user did with it. Steps the walk onto it
// and returns true; false where the keep rule holds.
bool record_enter_keep(Run* run, uint16_t kind, const char* name);
// The same for a walk of its own over the package (the room check's).
bool record_enters_keep(const Run* run, WalkPosition* walk, uint16_t kind, const char* name);
// The record's line for a keep-section member at path (the run's form)
// where the update follows the record: a file line with its digest, the
// package's default as last installed. Null where the keep rule holds (no
// record, a repair, a path the record does not know).
const RecordedPath* recorded_default(const Run* run, const std::string& path);
// A keep-section file the update left as the user has it (or deleted):
// its line holds the package's default now (size and digest), so that it
// stays an edited file against the next version.
void record_kept_default(Run* run, const std::string& path, unsigned mode, uint64_t size,
                         const uint8_t* digest);
void record_stamp(Run* run, const std::string& path);

// Before the run's last settle: the record as it will be written where
// nothing fails from here on and no directory takes another mode, written
// to its temporary, whose data the settle then syncs beside the files'
// (install/durable.h): the record then costs no sync of its own.
void prepare_record(Run* run);
// The prepared temporary closed and removed: a run that writes no record
// after all (its update rolled back).
void drop_prepared_record(Run* run);
// In the run's last settle, after every file is in place: the record
// written (complete when nothing failed), through the prepared temporary
// where it came out the same, else anew. A record that cannot be written
// is a failure of the run.
void write_record(Run* run);
// The same package again with nothing to put back: says so. The exit
// status.
int report_nothing_to_do(Run* run);

// The installer's --status: what is installed in the target directory
// (null: the current one) against this package. The exit status: 0 the
// installation is exactly this package's, 1 installing it would change
// something, 2 the package is damaged.
int installation_status(const char* self, const char* target);
