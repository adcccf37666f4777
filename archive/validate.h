// Checking an installer file before anything is done with it.
#pragma once

#include <cstdint>

#include "archive/archive.h"
#include "archive/elf.h"  // image_length is elf_image_length's answer
#include "archive/fault.h"
#include "archive/format.h"

struct ArchiveInfo {
  uint64_t file_length;
  uint64_t image_length;    // where the executable image ends
  uint64_t archive_offset;  // the trailer's value
  uint32_t records;
  uint32_t members;
  uint64_t member_bytes;       // as stored
  uint32_t compressed;         // members behind a compressed-member marker
  uint64_t unpacked_bytes;     // what all members come to unpacked, copies included
  uint32_t copies;             // members behind a copy marker
  uint32_t compressed_copies;  // those of them that copy a compressed member
  // Compressed members that are pieces of streams, their groups, and the
  // largest window log of these (0 when there is none).
  uint32_t pieces;
  uint32_t groups;
  int stream_window_log;
  uint64_t digest_offset;  // the digest record's offset; 0 when there is none
  // The dictionary: its marker's offset, 0 when there is none; its member
  // record's offset, that member's size as stored and its unpacked length
  // (the size, when stored). Its member is none of members, member_bytes,
  // compressed and unpacked_bytes: it is never installed.
  uint64_t dictionary_offset;
  uint64_t dictionary_member;
  uint32_t dictionary_size;
  uint64_t dictionary_length;
  bool dictionary_compressed;
  // The first record of the signature block, and of the endorsement block
  // in front of it; 0 when there is none.
  uint64_t signature_offset;
  uint64_t endorsement_offset;
};

// Called for every record header the walk accepts, in file order.
typedef void (*RecordVisitor)(void* context, uint64_t offset, const RecordHeader* header);

// Walks the headers once, through a window of the file that holds many of
// them (member data are looked at only where they share it), and accepts
// the file only when the trailer equals the length of the executable image,
// the records stand back to back from there and the last one ends exactly
// at the trailer, every name is terminated inside its field, and no path
// leaves the installation directory. ARCHIVE_OK when the file is well
// formed; else ARCHIVE_DAMAGED, or ARCHIVE_UNREADABLE where it could not be
// read, with fault naming the first fault. The handle's position is not
// moved.
// A digest record must stand last, with zeros beside its digest; its
// offset goes to info->digest_offset. The digest itself is check_digest's
// (archive/digest.h), since it takes reading every byte. A compressed-member
// marker must hold a length below 4 GiB with zeros beside it, and stand
// right in front of a member; whether the member's data unpack to that
// length is check_compressed_members's (archive/unpack.h). A copy marker
// must hold zeros beside the offset of an earlier member's first record
// and stand right in front of a member without data (archive/same.h).
// A dictionary
// marker must have zeros beside its kind, stand right in front of a member
// (or of a compressed-member marker and its member), come once, and its
// member unpack to at most DICTIONARY_LENGTH_MAX bytes; whether zstd takes
// the member for a dictionary is load_dictionary's (archive/unpack.h). A
// checked-command marker must hold zeros after its kind and stand right in
// front of a command record. The signature records must stand in blocks of
// five, the signature block last before the digest record (or the trailer)
// and an endorsement block only right in front of it, with zeros beside
// their payload; whether the signatures match is check_signature's
// (archive/signature.h). No path may name a file the installer keeps for
// itself (archive/paths.h).
//
// Through the handle, whose file length and start it sets; a fault stops
// the handle, and stands in its fault.
int validate_archive(Archive* a, ArchiveInfo* info, RecordVisitor visit = nullptr,
                     void* context = nullptr);
// The first part of it: the trailer and the image. ARCHIVE_OK with the
// handle's file length and start set, for a walk of the records through
// entry_reader_strict (archive/entry.h), which is the rest of it.
int validate_frame_of(Archive* a, ArchiveInfo* info);
// The same with a handle of its own on the open file handle, for a caller
// that reads nothing else through one.
int validate_archive(int handle, ArchiveInfo* info, ArchiveFault* fault,
                     RecordVisitor visit = nullptr, void* context = nullptr);
// Opens the installer file at path, validates it and hands the handle to
// read (which reads what it wants of the accepted archive, out its
// answer). 0 when the file opens, validates and read returns ARCHIVE_OK;
// -1 otherwise.
typedef int (*ValidatedReader)(Archive* a, void* out);
int read_validated_file(const char* path, ValidatedReader read, void* out);
