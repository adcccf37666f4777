/*
 * Decides whether an installer file is well formed before its contents are used. The check has two
 * stages: the frame (file length, trailer, end of the executable image), then a strict pass over
 * the records. The frame must come first, because it stores in the handle the file length and
 * start that the record walk works from. A failure in either stage goes through archive_stop, so
 * the handle itself remembers it. The two wrappers at the end differ in who opens the file and who
 * learns the fault.
 */
#include "archive/validate.h"

#include <cerrno>
#include <cstring>

#include "archive/elf.h"
#include "archive/entry.h"
#include "platform/file.h"

// The rules of the records are the entry reader's (archive/entry.cc, in
// strict mode); here are the trailer's and the image's.

static int fault(ArchiveFault* f, uint64_t offset, const char* text) {
  // The text goes through "%s" so that a percent sign in it is never taken for a format directive.
  return archive_fault(f, ARCHIVE_DAMAGED, offset, "%s", text);
}

static int read_fault(ArchiveFault* f, uint64_t offset, int error) {
  return archive_read_fault_as(f, offset, error, "cannot read: ");
}

// The records as entries, read in strict mode, each record seen by visit
// once it is accepted (those of an entry that failed too, up to the fault).
static int walk_entries(Archive* a, ArchiveInfo* info, RecordVisitor visit, void* context) {
  EntryReader reader;
  StrictWalk strict;
  entry_reader_strict(&reader, a, &strict, info);
  Entry e;
  for (;;) {
    int rc = entry_read(&reader, &e);
    // This runs before rc is looked at, so the records accepted ahead of a fault still reach
    // visit. It also means entry_read must leave e.records meaningful whatever it returns,
    // ARCHIVE_END included.
    if (visit)
      for (unsigned i = 0; i < e.records; i++)
        visit(context, e.record[i].offset, &e.record[i].header);
    if (rc != ARCHIVE_OK) return rc == ARCHIVE_END ? ARCHIVE_OK : rc;
  }
}

// The trailer and the image in front of the records.
static int validate_frame(Archive* a, ArchiveInfo* info) {
  ArchiveFault* f = &a->fault;
  long long length = file_length(a->handle);
  if (length < 0) return read_fault(f, 0, errno);
  info->file_length = (uint64_t)length;
  // Guards the unsigned subtraction below, which would wrap to a huge offset for a shorter file. A
  // file of exactly TRAILER_SIZE bytes passes and gets trailer_at 0.
  if (info->file_length < TRAILER_SIZE)
    return fault(f, 0, "file too short to hold an archive trailer");
  uint64_t trailer_at = info->file_length - TRAILER_SIZE;
  uint8_t trailer[TRAILER_SIZE];
  if (int rc = archive_read(a, trailer_at, trailer, TRAILER_SIZE, "cannot read: ")) return rc;
  if (elf_image_length(a->handle, &info->image_length) < 0)
    return fault(f, 0, "no executable image at the start of the file");
  info->archive_offset = get_u32(trailer);
  // Equality passes: the trailer then stands right behind the image and the archive holds no
  // records.
  if (info->image_length > trailer_at)
    return fault(f, trailer_at, "no archive behind the executable image");
  // The comparison with image_length below would refuse these values too; testing them first gives
  // the more telling message. With the trailer at 1000 and the image ending at 800, a value of
  // 5000 is reported here and one of 900 below.
  if (info->archive_offset > trailer_at)
    return archive_fault(f, ARCHIVE_DAMAGED, trailer_at,
                         "archive trailer points beyond the end of the file (to %llu)",
                         (unsigned long long)info->archive_offset);
  if (info->archive_offset != info->image_length)
    return archive_fault(f, ARCHIVE_DAMAGED, trailer_at,
                         "archive trailer holds %llu, but the executable image ends at %llu",
                         (unsigned long long)info->archive_offset,
                         (unsigned long long)info->image_length);
  return ARCHIVE_OK;
}

int validate_frame_of(Archive* a, ArchiveInfo* info) {
  // Zero is how the offsets in info say "none", so fields that no later step fills already read
  // correctly.
  memset(info, 0, sizeof *info);
  memset(&a->fault, 0, sizeof a->fault);
  if (int rc = archive_stopped(a)) return rc;
  int rc = validate_frame(a, info);
  if (rc != ARCHIVE_OK) return archive_stop(a, rc);
  // Set only once the frame is accepted; a refused file leaves both fields of the handle alone.
  a->file_length = info->file_length;
  a->start = info->archive_offset;
  return ARCHIVE_OK;
}

int validate_archive(Archive* a, ArchiveInfo* info, RecordVisitor visit, void* context) {
  if (int rc = validate_frame_of(a, info)) return rc;
  int rc = walk_entries(a, info, visit, context);
  return rc == ARCHIVE_OK ? rc : archive_stop(a, rc);
}

int validate_archive(int handle, ArchiveInfo* info, ArchiveFault* f, RecordVisitor visit,
                     void* context) {
  Archive a;
  archive_open(&a, handle);
  int rc = validate_archive(&a, info, visit, context);
  *f = a.fault;
  // The fault lives in the local handle, so it is copied out before the handle goes. The file
  // handle stays open for the caller.
  archive_close(&a);
  return rc;
}

int read_validated_file(const char* path, ValidatedReader read, void* out) {
  int handle = file_open_read(path);
  if (handle < 0) return -1;
  Archive a;
  ArchiveInfo info;
  int rc = archive_open(&a, handle);
  // Each step runs only if the one before it succeeded, so read never sees an archive that failed
  // validation. The fault stays in the local handle and is dropped: the caller learns only -1.
  if (rc == ARCHIVE_OK) rc = validate_archive(&a, &info);
  if (rc == ARCHIVE_OK) rc = read(&a, out);
  archive_close(&a);
  file_close(handle);
  return rc == ARCHIVE_OK ? 0 : -1;
}
