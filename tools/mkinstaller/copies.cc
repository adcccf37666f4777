#include "tools/mkinstaller/copies.h"

#include <cerrno>
#include <cstring>

#include "archive/format.h"
#include "archive/same.h"
#include "platform/file.h"
#include "platform/process.h"
#include "tools/mkinstaller/report.h"

namespace {

// Content is compared in steps of this size.
constexpr size_t COMPARE_STEP = 1u << 20;

// Reads count bytes of the source into c->chunk: 0, or -1 (errno kept, 0
// when it ends first).
int read_source(Copies* c, const Member* m, size_t count) {
  long long n = file_read(m->in, c->chunk.data(), count);
  if (n < 0) return -1;
  if ((size_t)n != count) {
    errno = 0;
    return -1;
  }
  return 0;
}

// 0, 1 when a signal came, -1 when the source cannot be read.
int hash_source(Copies* c, const Member* m, uint64_t* hash) {
  PieceHash state;
  piece_hash_begin(&state);
  for (uint64_t left = m->source->size; left > 0;) {
    if (interrupt_signal()) return 1;
    size_t want = left < COMPARE_STEP ? (size_t)left : COMPARE_STEP;
    if (read_source(c, m, want) < 0) return -1;
    piece_hash_add(&state, c->chunk.data(), want);
    left -= want;
  }
  *hash = piece_hash_end(&state);
  return file_seek_set(m->in, 0) < 0 ? -1 : 0;
}

// The source held against the decoder's pieces of an earlier member.
struct Comparison {
  Copies* c;
  const Member* m;
  bool differ;
  int read_error;  // -1 when the source could not be read
};

void compare_piece(void* context, const uint8_t* data, size_t count) {
  Comparison* x = static_cast<Comparison*>(context);
  if (x->differ || x->read_error) return;
  if (read_source(x->c, x->m, count) < 0)
    x->read_error = -1;
  else if (memcmp(x->c->chunk.data(), data, count) != 0)
    x->differ = true;
}

// Whether the source, from its first byte, holds the content of the member
// whose first record stands at start in the file written so far: its data
// as they are, or its frame unpacked. The file itself is read, never the
// earlier member's source, so a copy takes exactly what the installer will
// write. 1 the same, 0 not, -1 when the source cannot be read (errno kept),
// -2 when the file written cannot.
int same_content(Copies* c, const Member* m, uint32_t start, uint64_t written,
                 uint64_t stream_group) {
  CopiedMember earlier;
  const ArchiveFault& fault = c->archive.fault;
  // The records written so far, as if the trailer followed them; what
  // the window read earlier may have grown since.
  c->archive.file_length = written + TRAILER_SIZE;
  c->archive.window.length = 0;
  if (read_copied_member(&c->archive, start, &earlier) != ARCHIVE_OK) {
    errno = fault.error;
    return -2;
  }
  // No copy of a piece of the group the next piece goes on with (the
  // member put into the stream again is found there for a few bytes), nor
  // one that would take the copies' decoder back in the file: the member is
  // written again, so that the installer unpacks each group at most once
  // for its copies.
  if (earlier.unpacked_length >= 0 && marker_is_piece(&earlier.marker) &&
      (marker_piece(&earlier.marker).group_at == stream_group ||
       unpack_copy_goes_back(c->unpacker, start)))
    return 0;
  uint32_t size = record_size(&earlier.file);
  uint64_t length = m->source->size;
  if (earlier.unpacked_length >= 0) {
    Comparison x = {c, m, false, 0};
    // A piece of a stream is unpacked as the installer's copies are, in
    // the file written so far: the decoder goes on through its group from
    // the last piece it compared.
    CopiedPiece piece = {marker_piece(&earlier.marker).group_at, start, earlier.data_at,
                         (uint64_t)earlier.unpacked_length};
    int rc = marker_is_piece(&earlier.marker)
                 ? unpack_copied_piece(c->unpacker, &c->archive, piece, compare_piece, &x, nullptr)
                 : unpack_member(c->unpacker, &c->archive,
                                 {earlier.data_at, size, (uint64_t)earlier.unpacked_length},
                                 compare_piece, &x);
    if (x.read_error) return -1;
    if (rc == ARCHIVE_UNREADABLE) {
      errno = fault.error;
      return -2;
    }
    return rc == ARCHIVE_OK && !x.differ && (uint64_t)earlier.unpacked_length == length;
  }
  if (size != length) return 0;
  for (uint64_t done = 0; done < size;) {
    size_t want = size - done < COMPARE_STEP ? (size_t)(size - done) : COMPARE_STEP;
    if (read_source(c, m, want) < 0) return -1;
    long long n = file_read_at(c->readback, c->other.data(), want, earlier.data_at + done);
    if (n != (long long)want) return -2;
    if (memcmp(c->chunk.data(), c->other.data(), want) != 0) return 0;
    done += want;
  }
  return 1;
}

// The file written so far, open for reading, and the decoder for its
// frames, with the dictionary once it is written. 0, or the exit status
// once reported.
int start_reading_back(Copies* c, const Output* o, const DictionaryPlace* dictionary) {
  if (c->readback < 0) {
    c->readback = file_open_read(o->temporary.c_str());
    if (c->readback >= 0 && archive_open(&c->archive, c->readback) != ARCHIVE_OK) {
      file_close(c->readback);
      c->readback = -1;
      errno = ENOMEM;
    }
  }
  if (!c->unpacker) c->unpacker = unpacker_create();
  if (c->readback < 0 || !c->unpacker) {
    report("%s: cannot read back: %s", o->temporary.c_str(),
           strerror(c->readback < 0 ? errno : ENOMEM));
    return EXIT_SYSTEM_ERROR;
  }
  // The frames written since the dictionary are unpacked with it.
  if (dictionary && !c->unpacker_has_dictionary) {
    if (load_dictionary(c->unpacker, &c->archive, *dictionary) != ARCHIVE_OK) {
      report("%s: cannot read back the dictionary: %s", o->temporary.c_str(),
             c->archive.fault.text);
      return EXIT_SYSTEM_ERROR;
    }
    use_dictionary(c->unpacker);
    c->unpacker_has_dictionary = true;
  }
  return 0;
}

}  // namespace

ContentKey content_key(const void* data, size_t size) { return {size, piece_hash(data, size)}; }

// Only a member longer than a marker is worth it: a shorter one costs less
// written again than its copy marker.
int write_copy(Copies* c, Output* o, const DictionaryPlace* dictionary, uint64_t stream_group,
               const Member* m, CopyOutcome* outcome) {
  const ManifestLine& e = *m->entry;
  ContentKey* key = &outcome->key;
  outcome->copied = false;
  key->first = 0;
  if (m->source->size <= RECORD_HEADER_SIZE) return 0;
  if (c->chunk.empty()) {
    c->chunk.resize(COMPARE_STEP);
    c->other.resize(COMPARE_STEP);
  }
  int rc = hash_source(c, m, &key->second);
  if (rc > 0) return output_interrupted(o, interrupt_signal());
  if (rc < 0) return read_failed(m);
  key->first = m->source->size;
  auto candidates = c->written.find(*key);
  if (candidates == c->written.end()) return 0;
  if (int status = start_reading_back(c, o, dictionary)) return status;
  for (uint32_t start : candidates->second) {
    if (int sig = interrupt_signal()) return output_interrupted(o, sig);
    int same = same_content(c, m, start, o->writer.position, stream_group);
    if (same == -1) return read_failed(m);
    if (same == -2) {
      report("%s: cannot read back at offset %u: %s", o->temporary.c_str(), start,
             strerror(errno ? errno : EIO));
      return EXIT_SYSTEM_ERROR;
    }
    if (file_seek_set(m->in, 0) < 0) return read_failed(m);
    if (!same) continue;
    RecordHeader marker, h;
    copy_marker_encode(&marker, start);
    record_encode(&h, REC_FILE, stored_name(e).c_str(), e.time, e.date, 0);
    if (int status = output_long_text(o, e)) return status;
    if (int status = output_record(o, &marker)) return status;
    if (int status = output_record(o, &h)) return status;
    // Grown since: the member would not be the file as it now stands.
    if (int status = check_unchanged(m)) return status;
    c->copies++;
    outcome->copied = true;
    return 0;
  }
  return 0;
}

void note_written(Copies* c, const ContentKey& key, uint64_t start) {
  if (key.first > 0 && start <= UINT32_MAX) c->written[key].push_back((uint32_t)start);
}

void copies_free(Copies* c) {
  archive_close(&c->archive);
  if (c->readback >= 0) file_close(c->readback);
  c->readback = -1;
  unpacker_free(c->unpacker);
  c->unpacker = nullptr;
}
