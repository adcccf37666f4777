#include "tools/mkinstaller/output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "archive/big.h"
#include "archive/identity.h"
#include "archive/license.h"
#include "archive/links.h"
#include "archive/long.h"
#include "archive/paths.h"
#include "archive/requirement.h"
#include "archive/rollback_words.h"
#include "archive/signature.h"
#include "archive/target.h"
#include "archive/unpack.h"
#include "platform/process.h"
#include "tools/mkinstaller/report.h"

namespace {

// Member data are copied in steps of this size, with a look at the
// interrupt flag between them; the copy itself never holds them in memory.
constexpr uint64_t COPY_STEP = 16u << 20;
constexpr unsigned INSTALLER_MODE = 0755;

// A FIFO or a character device at the output takes the installer as a
// stream (-o /dev/null checks a manifest, a FIFO feeds another program);
// the node itself is never replaced. Anything else but a regular file is
// refused.
int open_output(Output* o, const PathStat* node) {
  if (!node || node->kind == STAT_FILE) return 0;
  if (node->kind == STAT_DIR) {
    report("%s: cannot write: %s", o->path, strerror(EISDIR));
    return EXIT_SYSTEM_ERROR;
  }
  if (node->kind != STAT_FIFO && node->kind != STAT_CHAR_DEVICE) {
    report(
        "%s: cannot write: neither a file, a FIFO nor a character device (a socket or a block "
        "device is never replaced)",
        o->path);
    return EXIT_SYSTEM_ERROR;
  }
  o->stream = file_open_write_through(o->path);
  if (o->stream < 0) {
    if (errno == EINTR && interrupt_signal()) return output_interrupted(o, interrupt_signal());
    report("%s: cannot open: %s", o->path, strerror(errno));
    return EXIT_SYSTEM_ERROR;
  }
  o->write_through = true;
  return 0;
}

// count bytes of the source from its current position.
int copy_part(Output* o, const Member* m, uint64_t count) {
  uint64_t left = count;
  while (left > 0) {
    if (int sig = interrupt_signal()) return output_interrupted(o, sig);
    uint64_t step = left < COPY_STEP ? left : COPY_STEP;
    if (writer_copy(&o->writer, m->in, step) < 0) {
      int error = errno;
      if (int status = check_unchanged(m)) return status;
      manifest_report(m->manifest, m->entry->line, "%s: cannot copy into %s: %s",
                      m->entry->source.c_str(), o->path, strerror(error));
      return EXIT_SYSTEM_ERROR;
    }
    left -= step;
  }
  return 0;
}

int copy_source(Output* o, const Member* m) {
  if (int status = copy_part(o, m, m->source->size)) return status;
  // Grown since: the member would not be the file as it now stands.
  return check_unchanged(m);
}

// The name of a member in parts, in pieces laid out as a long text's.
int output_big_name(Output* o, const std::string& name) {
  for (size_t i = 0; i < long_piece_count(name.size()); i++) {
    RecordHeader h;
    long_piece_encode(&h, name, i);
    put_u16(h.bytes + KIND_OFFSET, REC_BIG_NAME);
    if (int status = output_record(o, &h)) return status;
    o->part_records++;
  }
  return 0;
}

// A stream is sent the checked file, which then goes.
int send_to_stream(Output* o) {
  int in = file_open_read(o->temporary.c_str());
  errno = 0;
  long long n = in < 0 ? -1 : file_copy(in, o->stream, o->writer.position);
  int saved = errno;
  if (in >= 0) file_close(in);
  errno = saved;
  if (n != (long long)o->writer.position) {
    if (errno == 0) errno = EIO;
    if (int sig = interrupt_signal()) return output_interrupted(o, sig);
    return output_write_failed(o);
  }
  return 0;
}

}  // namespace

int output_interrupted(const Output* o, int sig) {
  report("interrupted by %s; %s %s", signal_name(sig), o->path,
         o->write_through ? "got an incomplete installer" : "not written");
  return 128 + sig;
}

int output_write_failed(const Output* o) {
  report("%s: cannot write: %s", o->path, strerror(errno));
  return EXIT_SYSTEM_ERROR;
}

int output_create(Output* o, const PathStat* node) {
  if (int status = open_output(o, node)) return status;
  // Beside the output, so that the rename is atomic. A stream gets the
  // finished file copied in, so its temporary lies in TMPDIR: the digest
  // and the check read the file back, which a stream cannot be. Messages
  // name the output, never this name: the user did not write it.
  const char* tmpdir = getenv("TMPDIR");
  if (o->write_through)
    o->temporary = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/mkinstaller." +
                   std::to_string(process_id()) + ".tmp";
  else
    o->temporary = std::string(o->path) + "." + std::to_string(process_id()) + ".tmp";
  o->out = create_temporary(DIR_HERE, o->temporary.c_str(), INSTALLER_MODE);
  if (o->out < 0) {
    report("%s: cannot create a file beside it: %s", o->path, strerror(errno));
    o->temporary.clear();
    return EXIT_SYSTEM_ERROR;
  }
  // The mode was cut by the umask at creation; an installer must run.
  if (file_set_mode(o->out, INSTALLER_MODE) < 0) return output_write_failed(o);
  return 0;
}

int output_begin(Output* o, int stub, uint64_t image_length, bool digest) {
  o->digest = digest;
  errno = 0;
  if (file_seek_set(stub, 0) < 0 || writer_begin_image(&o->writer, o->out, stub, image_length,
                                                       digest ? &o->digest_stream : nullptr) < 0) {
    if (errno == 0) errno = EIO;
    return output_write_failed(o);
  }
  return 0;
}

int output_record(Output* o, const RecordHeader* h) {
  return writer_header(&o->writer, h) < 0 ? output_write_failed(o) : 0;
}

int output_data(Output* o, const void* data, size_t count) {
  return writer_data(&o->writer, data, count) < 0 ? output_write_failed(o) : 0;
}

int output_long_text(Output* o, const ManifestLine& e) {
  // The metadata marker first, ahead of the long text: an installer that
  // knows long names but not this marker takes the first record behind
  // the pieces that is none of its markers for the record they name.
  if (e.meta.given) {
    RecordHeader h;
    meta_marker_encode(&h, &e.meta);
    if (int status = output_record(o, &h)) return status;
    o->meta_markers++;
  }
  // A hard-link marker next, ahead of the long text too.
  if (int status = output_hard_marker(o, e)) return status;
  if (!e.long_name) return 0;
  for (size_t i = 0; i < long_piece_count(e.name.size()); i++) {
    RecordHeader h;
    long_piece_encode(&h, e.name, i);
    if (int status = output_record(o, &h)) return status;
    o->long_pieces++;
  }
  return 0;
}

int output_requirement(Output* o, const std::string& command) {
  size_t pieces = require_piece_count(command.size());
  for (size_t i = 0; i < pieces; i++) {
    RecordHeader h;
    require_piece_encode(&h, command, i);
    if (int status = output_record(o, &h)) return status;
  }
  o->extra_pieces += (uint32_t)pieces - 1;
  return 0;
}

int output_hard_marker(Output* o, const ManifestLine& e) {
  if (!e.hard_group) return 0;
  uint64_t first = 0;
  if (e.hard_first)
    o->hard_firsts[e.hard_group] = o->writer.position;
  else
    first = o->hard_firsts[e.hard_group];
  RecordHeader h;
  hard_marker_encode(&h, (uint32_t)first);
  if (int status = output_record(o, &h)) return status;
  o->hard_markers++;
  return 0;
}

int output_link(Output* o, const ManifestLine& e) {
  // The link's date in a metadata marker first, in front of its pieces.
  if (e.meta.given) {
    RecordHeader h;
    meta_marker_encode(&h, &e.meta);
    if (int status = output_record(o, &h)) return status;
    o->meta_markers++;
  }
  std::string text = link_text(e.name, e.target);
  size_t pieces = long_piece_count(text.size());
  for (size_t i = 0; i < pieces; i++) {
    RecordHeader h;
    link_piece_encode(&h, text, i);
    if (int status = output_record(o, &h)) return status;
  }
  o->link_pieces += (uint32_t)(pieces - 1);
  return 0;
}

int output_license(Output* o, const std::string& text) {
  size_t pieces = license_piece_count(text.size());
  for (size_t i = 0; i < pieces; i++) {
    RecordHeader h;
    license_piece_encode(&h, text, i);
    if (int status = output_record(o, &h)) return status;
  }
  o->extra_pieces += (uint32_t)pieces - 1;
  return 0;
}

// An exec-rollback command: its run of pieces.
static int output_rollback_command(Output* o, const std::string& command) {
  size_t pieces = rollback_command_piece_count(command.size());
  for (size_t i = 0; i < pieces; i++) {
    RecordHeader h;
    rollback_command_piece_encode(&h, command, i);
    if (int status = output_record(o, &h)) return status;
  }
  o->extra_pieces += (uint32_t)pieces - 1;
  return 0;
}

int output_target(Output* o, const std::string& path) {
  for (size_t piece = 0; piece < target_piece_count(path.size()); piece++) {
    RecordHeader h;
    target_piece_encode(&h, path, piece);
    if (int status = output_record(o, &h)) return status;
  }
  return 0;
}

// A record word, its text in as many pieces as it takes.
static int output_record_word(Output* o, const ManifestLine& e) {
  const size_t pieces = record_word_piece_count(e.name.size());
  for (size_t piece = 0; piece < pieces; piece++) {
    RecordHeader h;
    record_word_piece_encode(&h, e.word, e.name, piece);
    if (int status = output_record(o, &h)) return status;
  }
  o->extra_pieces += pieces - 1;
  return 0;
}

int output_entry(Output* o, const ManifestLine& e) {
  if (e.kind == REC_LINK) return output_link(o, e);
  if (e.kind == REC_TARGET) return output_target(o, e.name);
  if (int status = output_long_text(o, e)) return status;
  RecordHeader h;
  if (e.checked) {
    // A command that must succeed: its marker in front of it.
    record_encode(&h, REC_CHECKED, "");
    if (int status = output_record(o, &h)) return status;
  }
  if (e.kind == REC_REQUIRE) return output_requirement(o, e.name);
  if (e.kind == REC_LICENSE) return output_license(o, e.name);
  if (e.kind == REC_ROLLBACK_COMMAND) return output_rollback_command(o, e.name);
  if (e.kind == REC_ROLLBACK_WORD) {
    rollback_word_encode(&h, e.word);
    return output_record(o, &h);
  }
  if (e.kind == REC_WORD)
    word_record_encode(&h, e.word, e.name.c_str());
  else if (e.kind == REC_RECORD_WORD || e.kind == REC_UNINSTALL_WORD)
    return output_record_word(o, e);
  else
    record_encode(&h, e.kind, stored_name(e).c_str(), e.time, e.date);
  return output_record(o, &h);
}

int output_stored(Output* o, const Member* m) {
  const ManifestLine& e = *m->entry;
  RecordHeader h;
  record_encode(&h, REC_FILE, stored_name(e).c_str(), e.time, e.date, (uint32_t)m->source->size);
  if (int status = output_long_text(o, e)) return status;
  o->member_start = o->writer.position;
  if (int status = output_record(o, &h)) return status;
  if (int status = copy_source(o, m)) return status;
  o->member_bytes += m->source->size;
  return 0;
}

int output_big(Output* o, const Member* m, const std::string& dir) {
  const ManifestLine& e = *m->entry;
  const uint64_t length = m->source->size;
  const uint32_t part_size = m->source->part_size;
  o->member_start = o->writer.position;
  // The metadata marker first, as in front of any member; the name's
  // pieces hold the whole name, which needs no alias.
  if (e.meta.given) {
    RecordHeader h;
    meta_marker_encode(&h, &e.meta);
    if (int status = output_record(o, &h)) return status;
    o->meta_markers++;
  }
  if (int status = output_big_name(o, e.name)) return status;
  const uint64_t parts = big_part_count(length, part_size);
  for (uint64_t part = 0; part < parts; part++) {
    RecordHeader h;
    BigPart p = {length, part_size, (uint32_t)part};
    big_marker_encode(&h, &p);
    if (int status = output_record(o, &h)) return status;
    const uint32_t size = big_part_length(length, part_size, part);
    record_encode(&h, REC_FILE, BIG_SCRATCH_NAME, e.time, e.date, size);
    if (int status = output_record(o, &h)) return status;
    if (int status = copy_part(o, m, size)) return status;
  }
  if (int status = check_unchanged(m)) return status;
  RecordHeader h;
  std::string scratch = dir == "." ? std::string(BIG_SCRATCH_NAME) : dir + "\\" + BIG_SCRATCH_NAME;
  record_encode(&h, REC_DELETE, scratch.c_str());
  if (int status = output_record(o, &h)) return status;
  o->part_records += 2 * parts;
  o->member_bytes += length;
  return 0;
}

static int output_marked(Output* o, const Member* m, const RecordHeader& marker,
                         const std::string& frame) {
  const ManifestLine& e = *m->entry;
  RecordHeader h;
  record_encode(&h, REC_FILE, stored_name(e).c_str(), e.time, e.date, (uint32_t)frame.size());
  // A copy names the member's marker, never its long name's pieces.
  if (int status = output_long_text(o, e)) return status;
  o->member_start = o->writer.position;
  if (int status = output_record(o, &marker)) return status;
  if (int status = output_record(o, &h)) return status;
  if (int status = output_data(o, frame.data(), frame.size())) return status;
  // Grown since: the member would not be the file as it now stands.
  if (int status = check_unchanged(m)) return status;
  o->markers++;
  o->member_bytes += frame.size();
  return 0;
}

// The block's records of kind, key and signature.
static int output_block(Output* o, uint16_t kind, const uint8_t* key, const uint8_t* signature) {
  SignatureBlock block;
  memcpy(block.key, key, SIGNER_KEY_SIZE);
  memcpy(block.signature, signature, SIGNATURE_SIZE);
  RecordHeader records[BLOCK_RECORDS];
  signature_block_encode(kind, &block, records);
  for (const RecordHeader& h : records)
    if (int status = output_record(o, &h)) return status;
  o->signature_blocks++;
  return 0;
}

int output_signature(Output* o, const SigningKey* signer, const SigningKey* endorser) {
  uint8_t signature[SIGNATURE_SIZE];
  if (endorser) {
    uint8_t message[ENDORSEMENT_MESSAGE_SIZE];
    endorsement_message(signer->public_key, message);
    crypto_sign_detached(signature, nullptr, message, sizeof message, endorser->secret);
    if (int status = output_block(o, REC_ENDORSEMENT, endorser->public_key, signature))
      return status;
  }
  // The bytes as the file holds them, read back: what the installer hashes.
  int in = file_open_read(o->temporary.c_str());
  if (in < 0) {
    report("%s: cannot read back the file written: %s", o->path, strerror(errno));
    return EXIT_SYSTEM_ERROR;
  }
  uint8_t hash[PACKAGE_HASH_SIZE];
  ArchiveFault fault;
  int rc = package_hash(in, o->writer.position, hash, &fault);
  file_close(in);
  if (rc != ARCHIVE_OK) {
    report("%s: cannot read back the file written: %s", o->path,
           fault.error ? strerror(fault.error) : "it is shorter than written");
    return EXIT_SYSTEM_ERROR;
  }
  crypto_sign_detached(signature, nullptr, hash, sizeof hash, signer->secret);
  return output_block(o, REC_SIGNATURE, signer->public_key, signature);
}

int output_compressed(Output* o, const Member* m, const std::string& frame) {
  RecordHeader marker;
  marker_encode(&marker, m->source->size);
  return output_marked(o, m, marker, frame);
}

int output_piece(Output* o, const Member* m, const std::string& piece, const StreamPiece& p) {
  RecordHeader marker;
  piece_marker_encode(&marker, m->source->size, p);
  return output_marked(o, m, marker, piece);
}

int output_end(Output* o) {
  // The digest is kept as the bytes were written: nothing is read back.
  if (o->digest && writer_digest(&o->writer, -1) < 0) return output_write_failed(o);
  // Like any build tool's output, the file is left to the system to write
  // out: it takes its name only whole, and what a crash might cut short is
  // built again (and found by verify, whose digest covers every byte).
  if (writer_finish(&o->writer) < 0) return output_write_failed(o);
  int out = o->out;
  o->out = -1;
  if (file_close(out) < 0) return output_write_failed(o);
  return 0;
}

int output_finish(Output* o) {
  if (int sig = interrupt_signal()) return output_interrupted(o, sig);
  if (o->write_through) return send_to_stream(o);
  if (path_rename(o->temporary.c_str(), o->path) < 0) {
    report("%s: cannot rename the finished file to it: %s", o->path, strerror(errno));
    return EXIT_SYSTEM_ERROR;
  }
  o->temporary.clear();
  return 0;
}

void output_close(Output* o) {
  if (o->out >= 0) file_close(o->out);
  o->out = -1;
  if (o->stream >= 0) file_close(o->stream);
  o->stream = -1;
  if (!o->temporary.empty()) path_delete(o->temporary.c_str());
  o->temporary.clear();
}
