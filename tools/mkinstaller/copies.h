// Members stored once, with --compress: a member whose content an earlier
// one holds is written as a copy marker in front of a member without data
// (archive/same.h). The earlier members are found by the length and a
// hash of their content, and held byte for byte against what the file
// written so far holds of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "archive/unpack.h"
#include "tools/mkinstaller/members.h"
#include "tools/mkinstaller/output.h"

// The length of a member's content and a hash of it: where to look for the
// members it may be a copy of.
typedef std::pair<uint64_t, uint64_t> ContentKey;
// The key of content held in memory, the same as a member of it gets.
ContentKey content_key(const void* data, size_t size);

struct Copies {
  // The members written so far with data of their own, by their key, each
  // as the offset of its first record.
  std::map<ContentKey, std::vector<uint32_t>> written;
  int readback = -1;             // the file written so far, to compare a copy with
  Archive archive{};             // readback, as the decoder reads it
  Unpacker* unpacker = nullptr;  // for the frames compared
  bool unpacker_has_dictionary = false;
  std::vector<uint8_t> chunk, other;  // the source and the member compared, a step at a time
  uint32_t copies = 0;                // copies written
};

// What write_copy did with a member: written as a copy, or not, and then
// key says where to file the member once it is written (note_written).
struct CopyOutcome {
  bool copied = false;
  ContentKey key{0, 0};
};

// The member as a copy of an earlier one that holds the same bytes, where
// there is one; else its source stands at its first byte again. dictionary
// is where the dictionary was written, nullptr while it is not: the frames
// behind it are unpacked with it. 0, or the exit status once reported.
// stream_group is the first marker of the group the next piece would go on
// with (0: none): an earlier member that is a piece of it is never copied,
// since the member put into the stream again is found there for a few
// bytes, where a copy would unpack the group up to it twice; nor is a piece
// in front of the last piece copied (unpack_copy_goes_back).
int write_copy(Copies* c, Output* o, const DictionaryPlace* dictionary, uint64_t stream_group,
               const Member* m, CopyOutcome* outcome);
// A member written with data of its own, its first record at start, for
// the members after it to copy.
void note_written(Copies* c, const ContentKey& key, uint64_t start);
void copies_free(Copies* c);
