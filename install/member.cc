#include "install/member.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/ahead.h"
#include "archive/digest.h"
#include "archive/paths.h"
#include "archive/walk.h"
#include "install/backup.h"
#include "install/durable.h"
#include "install/modes.h"
#include "install/recording.h"
#include "install/state.h"
#include "platform/file.h"
#include "platform/process.h"
#include "screen/screen.h"

// One member's data on their way to its file: the context of the sink
// that the decoder and the plain copy hand the bytes to.
struct MemberCopy {
  Run* run;
  const Entry* entry;
  int handle;     // the member file, or -1: the data are read and passed over
  uint64_t done;  // bytes of the data read from the archive so far
  // A copy is read at the earlier member's place in the archive while the
  // bar stays where the walk is.
  bool bar_held;
  // What the copy came to. It reads the whole member through a failed
  // write, so that the bar moves through its data as through any other;
  // these say afterwards whether the file is whole.
  uint64_t content;          // bytes of the member itself (unpacked) handed to the file
  const char* unpack_fault;  // why a compressed member's data failed, or nullptr
  char fault_text[160];      // that reason, for a copy of a piece
  int read_error;            // errno of a failed read; 0 with done short: the file ended
  bool read_failed;
  int write_error;  // errno of the first failed write, or 0
  // The decoder's thread unpacked the member (run->ahead): the walk takes
  // its pieces step by step; an interrupt met in the sink stops that.
  bool ahead;
  bool interrupted;
  bool looks_executable;  // the data begin as a program or a script does
  // For the installation record: the digest of what went to the file,
  // taken as the bytes go by, or known beforehand (known_digest): the
  // digest check's of a stored member's data, which go to the file as
  // they stand.
  bool digesting;
  DigestStream digest;
  const uint8_t* known_digest;
  // The data are read through for their digest alone, nothing written:
  // a keep-section file's new default, before the update decides.
  bool digest_only;
  // The file written is no path of the package (a new default written
  // beside the user's file): it gets no line in the record.
  bool unrecorded;
};

// A copy of a piece, or of a frame while the walk holds a stream: its data
// are unpacked where they stand (a piece's from its group on), and the
// stream is taken up again behind them. A copy of a frame otherwise is
// unpacked step by step like any member.
static bool copies_piece(const MemberCopy* c) {
  uint64_t group_at, last_at;
  return c->entry->copy && c->entry->compressed &&
         (c->entry->piece || unpack_stream(c->run->unpacker, &group_at, &last_at));
}

// again: the member is copied once more from its first byte.
static void begin_copy(MemberCopy* c, bool again) {
  c->done = 0;
  c->content = 0;
  c->unpack_fault = nullptr;
  c->read_error = 0;
  c->read_failed = false;
  c->write_error = 0;
  c->ahead = false;
  c->interrupted = false;
  c->looks_executable = false;
  c->digesting = c->run->recording;
  c->known_digest = c->digesting ? stored_member_digest(c->run, c->entry) : nullptr;
  if (c->digesting) digest_stream_begin(&c->digest);
  const Entry* e = c->entry;
  Run* run = c->run;
  Unpacker* u = run->unpacker;
  if (!e->compressed) return;
  // The first time through, the decoder's thread has unpacked it; a copy
  // of a frame, and a member begun again, the walk unpacks itself.
  c->ahead = !again && (!e->copy || e->piece) && run->ahead && ahead_take(run->ahead, e->member_at);
  if (c->ahead || copies_piece(c)) return;
  if (!e->piece) {
    unpack_begin(u, e->length);
  } else if (!again && !run->ahead) {
    unpack_begin_piece(u, e->length, e->stream, e->member_at);
  } else {
    // Begun anew, or where the walk's decoder does not hold its stream
    // (the thread did), its group is unpacked up to it; a failure there
    // shows as this piece's.
    unpack_restart_piece(u, &run->archive, e);
  }
}

// Where the bar stands: at the data read so far, or, for a copy, at the
// walk's position behind the copy's own record.
static uint64_t bar_position(const MemberCopy* c) {
  return c->bar_held ? c->entry->end : entry_data_place(c->entry, c->done, nullptr);
}

// The sink: the member's own bytes, in order, to its file, as the archive
// holds them or as the decoder unpacks them. After a failed write nothing
// more is written, and the copy goes on through the data all the same, so
// that the bar moves through them as through any other.
static void put_content(void* context, const uint8_t* data, size_t count) {
  MemberCopy* c = static_cast<MemberCopy*>(context);
  if (c->content == 0 && count > 0) c->looks_executable = looks_executable(data, count);
  c->content += count;
  // A frame may unpack to gigabytes from one step of its data: an
  // interrupt is looked at every piece the decoder hands out.
  if (c->entry->compressed && interrupt_signal()) {
    if (c->ahead)
      c->interrupted = true;
    else
      unpack_stop(c->run->unpacker);
    return;
  }
  if (c->write_error || count == 0) return;
  if (c->digesting && !c->known_digest && (c->handle >= 0 || c->digest_only))
    digest_stream_add(&c->digest, data, count);
  if (c->handle < 0) return;
  if (file_write(c->handle, data, count) < 0) c->write_error = errno ? errno : EIO;
}

static void add_to_member_digest(void* state, const uint8_t* data, size_t count) {
  digest_stream_add(static_cast<DigestStream*>(state), data, count);
}

// The digest of the member's contents, once they are copied whole.
static void member_digest_end(MemberCopy* c, uint8_t* digest) {
  if (c->known_digest)
    memcpy(digest, c->known_digest, DIGEST_SIZE);
  else
    digest_stream_end(&c->digest, digest);
}

static void read_failed(MemberCopy* c, const ArchiveFault* fault) {
  c->read_failed = true;
  c->read_error = fault->error;
}

// count bytes of the member's data from where the copy stands, read into
// the window, a window at a time, and handed to the sink, through the
// decoder for a compressed member. False when they could not all be read.
static bool copy_through_window(MemberCopy* c, size_t count) {
  Archive* a = &c->run->archive;
  for (size_t done = 0; done < count;) {
    size_t piece = count - done < ARCHIVE_WINDOW_SIZE ? count - done : ARCHIVE_WINDOW_SIZE;
    const uint8_t* bytes =
        archive_view(a, entry_data_place(c->entry, c->done, nullptr) + done, piece);
    if (!bytes) {
      read_failed(c, &a->fault);
      return false;
    }
    if (c->entry->compressed)
      unpack_feed(c->run->unpacker, bytes, piece, put_content, c);
    else
      put_content(c, bytes, piece);
    done += piece;
  }
  return true;
}

// The member's end as the decoder's thread met it: false when a read
// failed there (the copy cannot go on).
static bool ahead_ended(MemberCopy* c, const AheadOut& o) {
  if (o.rc == ARCHIVE_UNREADABLE) {
    c->read_failed = true;
    c->read_error = o.error;
    return false;
  }
  if (o.rc != ARCHIVE_OK) {
    snprintf(c->fault_text, sizeof c->fault_text, "%s", o.text);
    c->unpack_fault = c->fault_text;
  }
  return true;
}

// The pieces that the decoder's thread unpacked from the next count bytes
// of the member's data, handed to the sink as the walk's own decoder would
// have handed them out while it fed those bytes. False when a read failed.
static bool take_ahead_step(MemberCopy* c, size_t count) {
  const uint64_t until = c->done + count;
  for (;;) {
    // Nothing more goes to the file after an interrupt.
    if (c->interrupted) return true;
    AheadOut o;
    int got = ahead_next(c->run->ahead, until, &o);
    if (got == AHEAD_STEP) return true;
    if (got == AHEAD_END) return ahead_ended(c, o);
    put_content(c, o.data, o.count);
  }
}

// count bytes of a stored member straight from the installer file to the
// member's, in the kernel: none of them comes through the process but the
// first few, which say whether the member is a program.
static bool copy_in_kernel(MemberCopy* c, size_t count) {
  Run* run = c->run;
  const uint64_t at = entry_data_place(c->entry, c->done, nullptr);
  if (c->content == 0) {
    const size_t magic = count < PROGRAM_MAGIC_SIZE ? count : PROGRAM_MAGIC_SIZE;
    const uint8_t* head = archive_view(&run->archive, at, magic);
    if (!head) {
      read_failed(c, &run->archive.fault);
      return false;
    }
    c->looks_executable = looks_executable(head, magic);
  }
  long long n = file_copy_range(run->exe_handle, at, c->handle, count);
  if (n < 0 && errno == EOPNOTSUPP) {
    run->kernel_copy = false;
    return copy_through_window(c, count);
  }
  if (n < 0) {
    // The system does not say which of the two files failed; the member
    // has failed either way, and the rest of its data is passed over.
    c->write_error = errno ? errno : EIO;
    return true;
  }
  c->content += (uint64_t)n;
  // The bytes copied, read where the installer file holds them: its pages
  // are in memory since the digest check read them.
  if (c->digesting && !c->known_digest &&
      hash_mapped_range(run->exe_handle, at, (uint64_t)n,
                        {add_to_member_digest, &c->digest, MEMBER_STEP}, nullptr) != ARCHIVE_OK)
    c->write_error = errno ? errno : EIO;
  // The disk gets to work on the step while the next one is copied.
  file_start_writeback(c->handle);
  if ((size_t)n == count) return true;
  c->read_failed = true;  // the installer file ended first
  return false;
}

// One step of the member's data from where the copy stands: in the kernel
// for a member larger than the window, whatever the step. False when the
// copy cannot go on.
static bool copy_step(MemberCopy* c, size_t count) {
  // Nothing is written: passed over, but a piece is unpacked all the same
  // for the pieces after it.
  if ((c->handle < 0 || c->write_error) && !c->entry->piece && !c->digest_only) return true;
  if (c->ahead) return take_ahead_step(c, count);
  if (c->run->kernel_copy && c->handle >= 0 && !c->entry->compressed &&
      entry_stored_size(c->entry) > ARCHIVE_WINDOW_SIZE)
    return copy_in_kernel(c, count);
  return copy_through_window(c, count);
}

// After the member's last byte, a compressed member's decoder gives out
// what it still holds and says whether the frame was whole.
static void end_unpack(MemberCopy* c) {
  if (c->ahead) {
    if (c->interrupted) c->unpack_fault = "unpacking stopped";
    return;
  }
  if (c->entry->compressed && unpack_end(c->run->unpacker, put_content, c) != ARCHIVE_OK)
    c->unpack_fault = unpack_fault(c->run->unpacker);
}

// The disk was found full while held files wait to replace older ones:
// those are put in place, which gives their room back, and the member is
// copied once more from its first byte. So the run needs no more room than
// when each file replaced its old one at once. False when the file cannot
// be started again.
static bool restart_with_room(MemberCopy* c) {
  settle_files(c->run);
  if (file_seek_set(c->handle, 0) < 0 || file_truncate(c->handle, 0) < 0) return false;
  begin_copy(c, true);
  return true;
}

// A copy of a compressed member: the member it copies unpacked to the
// file, the stream of the walk taken up again behind it.
static void copy_copied_piece(MemberCopy* c) {
  if (c->ahead) {
    // The copy as the decoder's thread unpacked it; an interrupt stops it
    // as it stops the copier (EINTR).
    AheadOut o;
    int got;
    while ((got = ahead_next(c->run->ahead, UINT64_MAX, &o)) == AHEAD_PIECE) {
      put_content(c, o.data, o.count);
      if (c->interrupted) {
        o = AheadOut{nullptr, 0, ARCHIVE_UNREADABLE, EINTR, ""};
        break;
      }
    }
    ahead_ended(c, o);
    return;
  }
  const ArchiveFault& fault = c->run->archive.fault;
  int rc = unpack_copy(c->run->unpacker, &c->run->archive, c->entry, put_content, c);
  if (rc == ARCHIVE_UNREADABLE) {
    read_failed(c, &fault);
  } else if (rc != ARCHIVE_OK) {
    // The fault begins at the data copied; the reason alone is the member's.
    snprintf(c->fault_text, sizeof c->fault_text, "%s", fault.text);
    c->unpack_fault = c->fault_text;
  }
}

size_t member_step(uint64_t package_length) {
  const uint64_t share = package_length / PROGRESS_CELLS;
  return share < MEMBER_STEP_MIN ? MEMBER_STEP_MIN : share > MEMBER_STEP ? MEMBER_STEP : share;
}

// Copies the member's data to its file (nowhere when the handle is -1), in
// steps of member_step, the bar redrawn after each; a member without data
// is one empty step. A step ends where a part of a member carried in parts
// ends. It stops at a read that fails and at an interrupt.
static void copy_member(MemberCopy* c) {
  const uint64_t size = c->entry->compressed ? c->entry->data_size : entry_stored_size(c->entry);
  const Run* run = c->run;
  const size_t most = member_step(run->archive.file_length - TRAILER_SIZE - run->archive.start);
  bool restarted = false;
  if (copies_piece(c)) {
    if (c->handle >= 0 || c->digest_only) copy_copied_piece(c);
    if ((c->write_error == ENOSPC || c->write_error == EDQUOT) && replacement_held(c->run) &&
        restart_with_room(c))
      copy_copied_piece(c);
    c->done = size;
    redraw_progress(c->run, bar_position(c));
    return;
  }
  for (;;) {
    uint64_t left = size - c->done;
    if (!c->entry->compressed) entry_data_place(c->entry, c->done, &left);
    size_t step = left < most ? (size_t)left : most;
    const int error_before = c->write_error;
    bool go_on = copy_step(c, step);
    // The decoder hands out its last piece when the frame ends: written
    // within the last step, so that a full disk there is met like any other.
    if (go_on && c->done + step == size) end_unpack(c);
    const int error = c->write_error;
    if (!error_before && (error == ENOSPC || error == EDQUOT) && !restarted &&
        replacement_held(c->run)) {
      restarted = true;
      if (restart_with_room(c)) continue;
    }
    if (go_on) c->done += step;
    redraw_progress(c->run, bar_position(c));
    if (!go_on || c->done == size || interrupt_signal()) break;
  }
}

// Passes over the member's data, which are not written (a piece unpacked
// into nothing), and shows them as read on the bar: the walk goes on
// behind the entry.
static void pass_over(MemberCopy* c) {
  if (c->entry->piece && !c->entry->copy) copy_member(c);
  redraw_progress(c->run, c->entry->end);
}

int stamp_file(int handle, uint16_t date, uint16_t time) {
  time_t seconds;
  if (!packed_date_seconds(date, time, &seconds)) {
    errno = EINVAL;
    return -1;
  }
  return file_set_mtime(handle, seconds);
}

// After the copy: did every byte of the member reach the file?
static bool copy_complete(const MemberCopy* c) {
  return !c->read_failed && !c->write_error && !c->unpack_fault &&
         c->done == (c->entry->compressed ? c->entry->data_size : entry_stored_size(c->entry));
}

static void note_copy_failure(MemberCopy* c, const std::string& path) {
  if (c->write_error)
    note_failure(c->run, path, c->write_error);
  else if (c->read_error)
    note_failure(c->run, path, c->read_error);
  else if (c->unpack_fault)
    note_failure_text(c->run, path, c->unpack_fault);
  else
    note_failure_text(c->run, path, "the package ends inside this file's data");
}

void remove_leftovers_in(Run* run, const OpenDir& dir) {
  // Once a run, by the directory itself: two names may lead to one.
  for (const PathStat& done : run->cleaned_dirs)
    if (same_file(done, dir.info)) return;
  run->cleaned_dirs.push_back(dir.info);
  std::vector<std::string> names;
  if (dir_list_at(dir.handle, &names) != 0) return;
  const size_t prefix = strlen(PARTIAL_PREFIX);
  for (const std::string& name : names) {
    if (name.compare(0, prefix, PARTIAL_PREFIX) != 0) continue;
    PathStat kind;
    if (path_stat_at(dir.handle, name.c_str(), NOFOLLOW, &kind) == 0 && kind.kind != STAT_DIR)
      path_delete_at(dir.handle, name.c_str());
  }
}

// Creates name in dir, which must not exist yet (a temporary: one left by
// a process of the same number goes first). Where the process has no
// handle left, the held files give theirs back and it is tried again. A
// member the package gives a mode is made readable by its owner alone and
// takes that mode once its data are whole: never readable by others
// before.
static int create_member_file(Run* run, const OpenDir& dir, const char* name, bool temporary,
                              const Entry* e) {
  const unsigned mode = (e->meta.given & META_MODE) ? 0600 : 0666;
  for (int attempt = 0;; attempt++) {
    int handle = temporary ? create_temporary(dir.handle, name, mode)
                           : file_create_new_at(dir.handle, name, mode);
    if (handle >= 0 || attempt > 0 || (errno != EMFILE && errno != ENFILE)) return handle;
    settle_files(run);
  }
}

// After the copy of a file made for the member, at its path or beside it:
// written whole, it gets its mode and date and is held until the next
// settle; else it goes. old: the regular file it replaces, or null.
static void finish_file(MemberCopy* c, HeldFile f, const PathStat* old) {
  const RecordHeader* header = &c->entry->header;
  if (copy_complete(c)) {
    const FileMeta* meta = &c->entry->meta;
    if (!(meta->given & META_MODE)) set_replacement_mode(c->handle, old, c->looks_executable);
    if (!(meta->given & META_DATE)) stamp_file(c->handle, record_date(header), record_time(header));
    if (int error = set_package_meta(c->handle, meta, old)) note_failure(c->run, f.path, error);
    if (c->digesting && !c->unrecorded) {
      uint8_t digest[DIGEST_SIZE];
      member_digest_end(c, digest);
      record_file(c->run, f.path, c->handle, c->content, digest);
    }
    f.handle = c->handle;
    f.length = c->content;
    c->handle = -1;
    hold_file(c->run, f);
    return;
  }
  file_close(c->handle);
  c->handle = -1;
  path_delete_at(f.dir->handle, f.place == PLACE_AT_PATH ? f.name.c_str() : base_of(f.temporary));
  if (interrupt_signal()) return;  // the run reports the interrupt
  note_copy_failure(c, f.path);
}

// A long name is cut, and ends in a hash of the whole, so that long names
// of one directory that begin alike keep apart.
std::string temporary_name(const Run* run, const std::string& name) {
  constexpr size_t NAME_ROOM = 200;
  std::string kept = name;
  if (kept.size() > NAME_ROOM) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (char c : name) hash = (hash ^ (uint8_t)c) * 16777619u;
    char tail[16];
    snprintf(tail, sizeof tail, "-%08x", hash);
    kept = kept.substr(0, NAME_ROOM) + tail;
  }
  return PARTIAL_PREFIX + run->process_tag + "-" + kept;
}

// Writes the member to a new temporary file beside its path, which it
// takes at the next settle the way place says.
static void write_beside(MemberCopy* c, HeldFile f, int place, const PathStat* old) {
  // What stands at the path kept for a rollback; where it cannot be, the
  // path stays as it is and the member's data are passed over. A
  // replacing caller's look at the path is the backup's own; a keeping
  // one may have given the file its write bit since.
  const PathStat* looked = place == PLACE_REPLACE ? old : nullptr;
  if (!backup_change(c->run, *f.dir, f.name, f.path, false, looked)) return copy_member(c);
  f.place = place;
  f.temporary = path_beside(f.path, temporary_name(c->run, f.name));
  c->handle = create_member_file(c->run, *f.dir, base_of(f.temporary), true, c->entry);
  int open_error = errno;
  copy_member(c);
  if (c->handle < 0) {
    note_failure(c->run, f.path, open_error);
    return;
  }
  finish_file(c, f, old);
}

// A file kept at a member's path loses its read-only state (one with
// other names keeps it: path_make_writable). One that is replaced needs
// no write bit to be renamed over, and keeps its mode wherever its other
// names lead.
static void give_back_write_bit(Run* run, const HeldFile& f, const PathStat& status) {
  if (status.kind == STAT_FILE && !(status.mode & 0200)) {
    if (!backup_change(run, *f.dir, f.name, f.path, true) || !backup_sync(run)) return;
    clear_attributes(f.dir->handle, f.name.c_str());
  }
}

// Replace mode. Where nothing stands at the path, the member is written
// there directly: a run stopped in the middle leaves part of a new file,
// which the next run replaces like any other (and removes the file itself
// on a failure or an interrupt). Anything else at the path is replaced by
// a rename once the member is whole, dated and on the disk, so the old
// file stays whole until then: a symbolic link itself (not what it points
// to), a FIFO, a device; a directory is a failure.
static void replace_member(MemberCopy* c, HeldFile f) {
  // In a new installation most paths are free: the creation comes before
  // any look, and fails for anything that stands there.
  int error = EEXIST;
  // An update that keeps a backup writes every file beside its path, so
  // that the journal names it as added before it is there.
  const bool backed_up = c->run->backup.active;
  if (!c->run->walk.updating) {
    c->handle = create_member_file(c->run, *f.dir, f.name.c_str(), false, c->entry);
    error = c->handle < 0 ? errno : 0;
  }
  PathStat old;
  bool present = false;
  if (error == EEXIST) {
    present = path_stat_at(f.dir->handle, f.name.c_str(), NOFOLLOW, &old) == 0;
    error = present ? 0 : errno;
    if (!present && error == ENOENT && backed_up) {
      write_beside(c, f, PLACE_REPLACE, nullptr);
      return;
    }
    if (!present && error == ENOENT) {
      c->handle = create_member_file(c->run, *f.dir, f.name.c_str(), false, c->entry);
      error = c->handle < 0 ? errno : 0;
    }
  }
  if (c->handle >= 0) {
    f.place = PLACE_AT_PATH;
    copy_member(c);
    finish_file(c, f, nullptr);
    return;
  }
  if (!present || old.kind == STAT_DIR) {
    copy_member(c);
    note_failure(c->run, f.path, present ? EISDIR : error);
    return;
  }
  write_beside(c, f, PLACE_REPLACE, old.kind == STAT_FILE ? &old : nullptr);
}

// The member's data read through and digested, nothing written: the
// package's default of a keep-section file. False when they cannot be
// read whole.
static bool digest_default(MemberCopy* c, uint8_t* digest) {
  c->digest_only = true;
  copy_member(c);
  c->digest_only = false;
  if (!copy_complete(c)) return false;
  member_digest_end(c, digest);
  return true;
}

// True when the regular file name in dir (as st gives it) holds size
// bytes of that digest.
static bool file_holds(int dir, const std::string& name, const PathStat& st, uint64_t size,
                       const uint8_t* digest) {
  if (st.length != size) return false;
  int handle = file_open_read_at(dir, name.c_str(), NOFOLLOW);
  uint8_t now[DIGEST_SIZE];
  bool same = handle >= 0 && file_digest(handle, st.length, now) == 0 &&
              memcmp(now, digest, DIGEST_SIZE) == 0;
  if (handle >= 0) file_close(handle);
  return same;
}

// A keep-section file with data that the run finds and leaves, in a
// record package: where it holds this package's default (written by a run
// that was killed before its record, or there before the record began),
// its line holds the default's digest, as the line of a file the run
// wrote would, so that a later update follows the record for it. Any
// other is recorded as found.
static void keep_found(MemberCopy* c, const HeldFile& f, const PathStat& st) {
  uint8_t fresh[DIGEST_SIZE];
  if (!digest_default(c, fresh)) return note_copy_failure(c, f.path);
  if (file_holds(f.dir->handle, f.name, st, c->content, fresh))
    return record_kept_default(c->run, f.path, st.mode, c->content, fresh);
  record_kept_file(c->run, f.path);
}

// Keep section: whatever stands at the path stays as it is (a file with
// data, a symbolic link, a FIFO, a device); only a missing or an empty
// regular file is written. The member is written beside and moved into
// place at the next settle, its data on the disk first, without replacing
// anything but that empty file: whole or absent at every instant.
static void keep_member_as_ever(MemberCopy* c, HeldFile f) {
  PathStat before;
  bool present = path_stat_at(f.dir->handle, f.name.c_str(), NOFOLLOW, &before) == 0;
  if (!present && errno != ENOENT) {
    int error = errno;
    copy_member(c);
    note_failure(c->run, f.path, error);
    return;
  }
  if (present && before.kind == STAT_DIR) {
    copy_member(c);
    note_failure(c->run, f.path, EISDIR);
    return;
  }
  if (present) give_back_write_bit(c->run, f, before);
  if (present && (before.kind != STAT_FILE || before.length != 0)) {
    show_step((std::string("Keeping: ") + c->entry->name).c_str());
    if (c->run->recording && before.kind == STAT_FILE) return keep_found(c, f, before);
    record_kept_file(c->run, f.path);
    pass_over(c);
    return;
  }
  f.empty_found = present;
  if (present) f.empty = before;
  write_beside(c, f, PLACE_KEEP, present ? &before : nullptr);
}

// The new default written beside the user's file as PATH.new, replacing
// an earlier one: it is the user's to compare, and no path of the
// package's.
static void write_new_default(MemberCopy* c, HeldFile f) {
  f.path += ".new";
  f.name += ".new";
  PathStat old;
  bool present = path_stat_at(f.dir->handle, f.name.c_str(), NOFOLLOW, &old) == 0;
  if (present && old.kind == STAT_DIR) return note_failure(c->run, f.path, EISDIR);
  c->unrecorded = true;
  begin_copy(c, true);
  write_beside(c, f, PLACE_REPLACE, present && old.kind == STAT_FILE ? &old : nullptr);
}

// An update of a keep-section file the record knows (was: its line,
// which holds the package's default as last installed). Equal to the new
// default: nothing. As recorded while the default changed: the new
// default replaces it. Edited or deleted by the user: it stays so, and a
// changed default goes beside it as PATH.new. Anything but a regular file
// at the path keeps the keep rule.
static void update_kept(MemberCopy* c, HeldFile f, const RecordedPath* was) {
  Run* run = c->run;
  PathStat now;
  const bool present = path_stat_at(f.dir->handle, f.name.c_str(), NOFOLLOW, &now) == 0;
  if (!present && errno != ENOENT) return keep_member_as_ever(c, f);
  if (present && now.kind != STAT_FILE) return keep_member_as_ever(c, f);
  uint8_t fresh[DIGEST_SIZE];
  if (!digest_default(c, fresh)) return note_copy_failure(c, f.path);
  const uint64_t size = c->content;
  if (present && file_holds(f.dir->handle, f.name, now, size, fresh))
    return record_kept_default(run, f.path, now.mode, size, fresh);
  const bool changed = memcmp(was->digest, fresh, DIGEST_SIZE) != 0;
  const std::string shown = printable_name(recorded_path(f.path).c_str());
  if (present && changed && file_holds(f.dir->handle, f.name, now, was->size, was->digest)) {
    run->notices.push_back("Updated: " + shown);
    begin_copy(c, true);
    return write_beside(c, f, PLACE_REPLACE, &now);
  }
  record_kept_default(run, f.path, present ? now.mode : was->mode, size, fresh);
  if (changed) {
    run->notices.push_back((present ? "Kept: " + shown + " (yours)" : "Left deleted: " + shown) +
                           "; the new default is " + shown + ".new");
    write_new_default(c, f);
  } else if (!present) {
    run->notices.push_back("Left deleted: " + shown + " (deleted since installed)");
  }
}

// Keep section. In an update of a record package, a file the record
// knows follows the record (update_kept); any other keeps the keep rule.
static void keep_member(MemberCopy* c, HeldFile f) {
  if (const RecordedPath* was = recorded_default(c->run, f.path)) return update_kept(c, f, was);
  keep_member_as_ever(c, f);
}

// The copy of the run's member e begun, to no file yet: a copy of another
// member holds the bar at the walk's position.
static void start_member_copy(MemberCopy* c, Run* run, const Entry* e) {
  *c = MemberCopy{};
  c->run = run;
  c->entry = e;
  c->handle = -1;
  c->bar_held = e->copy;
  begin_copy(c, false);
}

// A member whose directory cannot be had: its data are passed step by
// step, as those of one that cannot be created, and it fails.
static void fail_without_directory(Run* run, const Entry* e, const std::string& path, int error) {
  MemberCopy c;
  start_member_copy(&c, run, e);
  copy_member(&c);
  note_failure(run, path, error);
}

void extract_member(Run* run, const Entry* e) {
  show_file_status((std::string("Unpacking: ") + e->name).c_str());
  HeldFile f{};
  f.handle = -1;
  f.path = walk_path(&run->walk, e->kind, e->name);
  f.name = base_of(f.path);
  const DirRef before = run->dir_in_use;
  int error;
  f.dir = record_dir(run, f.path, &error);
  if (!f.dir) {
    // Not written; a piece is still unpacked into nothing, for the pieces
    // after it in its stream.
    if (!error) return pass_over_member(run, e);
    return fail_without_directory(run, e, f.path, error);
  }
  if (f.dir != before) remove_leftovers_in(run, *f.dir);
  // A copy is unpacked as the member it copies was: without the
  // dictionary where that member stands in front of it.
  const bool before_dictionary = e->compressed && e->copy && e->copy_of < run->dictionary_at;
  if (before_dictionary) pause_dictionary(run->unpacker);
  MemberCopy c;
  start_member_copy(&c, run, e);
  // A file already held for this path takes its place first: the later
  // member wins, as it would have had the earlier been in place.
  if (file_held(run, *f.dir, f.name)) settle_files(run);
  if (run->walk.replacing)
    replace_member(&c, f);
  else
    keep_member(&c, f);
  if (before_dictionary) use_dictionary(run->unpacker);
}

void pass_over_member(Run* run, const Entry* e) {
  MemberCopy c;
  start_member_copy(&c, run, e);
  pass_over(&c);
}
