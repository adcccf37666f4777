// The file a build writes: created under a temporary name beside the
// output and renamed to it only whole, or sent whole to a FIFO or a
// character device; removed on a failure or an interrupt. The records and
// members go in through the writer, which keeps the digest of every byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "archive/digest.h"
#include "archive/format.h"
#include "archive/unpack.h"
#include "archive/writer.h"
#include "platform/file.h"
#include "tools/mkinstaller/keys.h"
#include "tools/mkinstaller/members.h"

struct Output {
  const char* path;  // the output as the user named it; messages name it alone
  // A regular file (or nothing yet) at path is written under a temporary
  // name and renamed; a FIFO or a character device is written through:
  // sent the finished file, the node itself left as it is.
  bool write_through = false;
  int stream = -1;  // the FIFO or device written through
  std::string temporary;
  int out = -1;
  ArchiveWriter writer{};
  bool digest = false;         // the archive ends with a digest record
  DigestStream digest_stream;  // of everything written, as it is written
  // What the members written so far came to.
  uint64_t member_bytes = 0;  // data as stored
  uint32_t markers = 0;       // compressed members
  uint64_t member_start = 0;  // the first record of the member written last
  uint32_t long_pieces = 0;   // records of long texts
  uint32_t meta_markers = 0;  // metadata markers
  uint32_t extra_pieces = 0;  // a requirement's or the licence's pieces after its first
  uint32_t hard_markers = 0;  // hard-link markers
  uint32_t link_pieces = 0;   // records of links beyond the first of each
  // Records of members in parts beyond one for each: the name's pieces,
  // the parts' markers and records, the delete of the scratch name.
  uint64_t part_records = 0;
  // Where the hard-link marker of each group's first name stands, by group.
  std::map<int, uint64_t> hard_firsts;
  // The signature records written: 0, one block, or an endorsement and a
  // signature.
  unsigned signature_blocks = 0;
};

// The exit status of a build that a signal stopped, reported with what
// became of the output.
int output_interrupted(const Output* o, int sig);
// A write failed (errno kept): the exit status, reported.
int output_write_failed(const Output* o);

// Each of the following returns 0, or the exit status once reported.

// What stands at the output, node (nullptr: nothing yet, or a dangling
// link), decides how it is written; then the temporary file is created.
int output_create(Output* o, const PathStat* node);
// The stub's executable image of image_length bytes, read from its start;
// with digest, the digest of every byte from the first one on is kept.
int output_begin(Output* o, int stub, uint64_t image_length, bool digest);
int output_record(Output* o, const RecordHeader* h);
int output_data(Output* o, const void* data, size_t count);
// The records in front of the entry's own markers: its metadata marker,
// when it has one, then the pieces of its long text, when it has one.
int output_long_text(Output* o, const ManifestLine& e);
// A requirement command's pieces (archive/requirement.h).
int output_requirement(Output* o, const std::string& command);
// The hard-link marker of a member that is one of several names of one
// file, behind its metadata marker and in front of its long text (written
// by output_long_text); nothing for any other member.
int output_hard_marker(Output* o, const ManifestLine& e);
// A link's pieces.
int output_link(Output* o, const ManifestLine& e);
// The licence's pieces (archive/license.h).
int output_license(Output* o, const std::string& text);
// The default target's pieces (archive/target.h).
int output_target(Output* o, const std::string& path);
// Every record of an entry that is no member, in the order the installer
// takes them: its markers and pieces, then its own record.
int output_entry(Output* o, const ManifestLine& e);
// The member's record and its source's data as they are, from the
// source's current position; a source that has changed size since the
// build began fails it.
int output_stored(Output* o, const Member* m);
// A member in parts of its source's part_size (archive/big.h), in target
// directory dir (its plain path): its metadata marker, the pieces of its
// name, each part behind its marker under the scratch name, and the delete
// of the scratch name.
int output_big(Output* o, const Member* m, const std::string& dir);
// The member as frame, its content compressed, behind its marker; a
// source that has changed size since the build began fails it.
int output_compressed(Output* o, const Member* m, const std::string& frame);
// With signer: the endorsement block of endorser (when given) over the
// signer's key, then the signature block: the signer's signature over the
// package hash of every byte written so far (archive/signature.h), read
// back from the file.
int output_signature(Output* o, const SigningKey* signer, const SigningKey* endorser);
// The member as a piece of a stream behind its marker.
int output_piece(Output* o, const Member* m, const std::string& piece, const StreamPiece& p);
// The digest record when there is one, the trailer, and the file closed.
int output_end(Output* o);
// The finished and checked file to the output: renamed to it, or sent to
// the stream.
int output_finish(Output* o);
// Whatever is still open is closed, and the temporary file, unless it got
// the output's name, removed.
void output_close(Output* o);
