#include "tools/mkinstaller/extract.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/entry.h"
#include "archive/format.h"
#include "archive/paths.h"
#include "archive/unpack.h"
#include "archive/validate.h"
#include "archive/walk.h"
#include "platform/file.h"
#include "platform/process.h"
#include "tools/mkinstaller/inspect.h"
#include "tools/mkinstaller/report.h"

namespace {

// Member data are copied in steps of this size, with a look at the
// interrupt flag between them.
constexpr uint64_t COPY_STEP = 64u << 20;
// Longer than any name a record can hold (21 bytes), so a temporary file
// never meets a directory or member of the package.
constexpr const char* PARTIAL_PREFIX = ".mkinstaller-partial-";

struct Extraction {
  const char* installer;
  std::string dir;
  // DIR held open: every path below it is reached from this handle.
  int base = -1;
  int in = -1;
  ArchiveInfo info;
  WalkPosition walk;  // never updating: every record is laid out
  std::set<std::string> directories;
  // The directories a metadata marker gives a mode or a date, in file
  // order: they take them once every member is laid out.
  std::vector<std::pair<std::string, FileMeta>> dir_metas;
  // The first names of files with several names laid out, by the offset of
  // their hard-link markers, which the further names name.
  std::map<uint64_t, std::string> hard_firsts;
  unsigned members = 0, links = 0, stamps = 0, deletes = 0, commands = 0;
  uint64_t member_bytes = 0;
  unsigned failures = 0;
  // The member being written: its temporary name in the directory held
  // open at partial_dir, removed on the way out.
  std::string partial;
  int partial_dir = -1;
  int out = -1;
  Unpacker* unpacker = nullptr;  // made for the first compressed member
  Archive archive{};             // the installer file: in, read ahead
};

void failed(Extraction* x, const std::string& path, const char* what, int error) {
  report("%s: %s: %s", path.c_str(), what, strerror(error ? error : EIO));
  x->failures++;
}

// The host path under DIR where the entry of that kind and name lands.
std::string entry_place(const Extraction* x, uint16_t kind, const char* name) {
  return x->dir + "/" + walk_listed_path(&x->walk, kind, name);
}

// The directory that path (under DIR) stands in, opened beneath DIR as
// the installer opens one (open_dir_beneath): a handle, or -1 with errno,
// and *reason saying so where a link leads it out that may not lead it
// out. What is done at path is done through this handle and the last
// component, so that a directory swapped for a link once it is open leads
// nothing out.
int open_beneath(const Extraction* x, const std::string& path, std::string* reason) {
  return open_dir_beneath(x->base, directory_of(path.substr(x->dir.size() + 1)), reason);
}

// The same for a record at path: where a link leads it out, that is
// reported as a failure naming the link, *refused is set, and nothing is
// done at the path. A directory that cannot be had otherwise is left to
// the caller, which says why with the errno, as the call at the path
// would have failed.
int open_parent(Extraction* x, const std::string& path, bool* refused) {
  std::string reason;
  int handle = open_beneath(x, path, &reason);
  *refused = !reason.empty();
  if (*refused) {
    report("%s: %s", path.c_str(), reason.c_str());
    x->failures++;
  }
  return handle;
}

int date_failed(Extraction* x, const std::string& path, const RecordHeader* h) {
  report("%s: the record's date and time (%04x %04x) are no valid date; left undated", path.c_str(),
         record_date(h), record_time(h));
  x->failures++;
  return -1;
}

// The mode a package gives, as extract sets it: exactly when the superuser
// extracts, otherwise with the umask taken away and without set-user-ID,
// set-group-ID and sticky, as tar does; those three never on what another
// user owns.
unsigned extracted_mode(int handle, unsigned mode) {
  PathStat st;
  bool other = file_stat(handle, &st) != 0 || st.owner != process_user();
  if (!process_is_root()) mode &= 0777 & ~process_umask();
  if (other) mode &= 0777;
  return mode;
}

// The date of the file open at handle: the metadata marker's exact one, or
// the record's packed date and time.
void date_file(Extraction* x, int handle, const std::string& path, const Entry* e) {
  const RecordHeader* h = &e->header;
  time_t seconds;
  if (e->meta.given & META_DATE) {
    if (file_set_mtime(handle, (time_t)e->meta.seconds, e->meta.nanoseconds) < 0)
      failed(x, path, "cannot set its date", errno);
  } else if (!packed_date_seconds(record_date(h), record_time(h), &seconds)) {
    date_failed(x, path, h);
  } else if (file_set_mtime(handle, seconds) < 0) {
    failed(x, path, "cannot set its date", errno);
  }
}

void set_meta_mode(Extraction* x, int handle, const std::string& path, const FileMeta* meta) {
  if ((meta->given & META_MODE) && file_set_mode(handle, extracted_mode(handle, meta->mode)) < 0)
    failed(x, path, "cannot set its mode", errno);
}

// The directory at path under DIR, opened beneath DIR with no link
// followed, the last component's included: -1 where it is a link now, or
// gone.
int open_dir_nofollow_beneath(const Extraction* x, const std::string& path) {
  std::string reason;
  int parent = open_beneath(x, path, &reason);
  if (parent < 0) return -1;
  int handle = dir_open_nofollow_at(parent, base_of(path));
  file_close(parent);
  return handle;
}

// Every member laid out: the directories take their modes and dates, the
// deepest first (the last named), so that a directory closed to writing
// has received its members and a directory's date is not moved by what is
// made in it afterwards.
void set_directory_metas(Extraction* x) {
  for (size_t i = x->dir_metas.size(); i-- > 0;) {
    const auto& [path, meta] = x->dir_metas[i];
    int handle = open_dir_nofollow_beneath(x, path);
    if (handle < 0) {
      failed(x, path, "cannot give it its mode and date", errno);
      continue;
    }
    set_meta_mode(x, handle, path, &meta);
    if ((meta.given & META_DATE) &&
        file_set_mtime(handle, (time_t)meta.seconds, meta.nanoseconds) < 0)
      failed(x, path, "cannot set its date", errno);
    file_close(handle);
  }
}

// One level, as the installer creates it; the walk has made the directory
// the target already, whether or not it can be made.
void lay_out_directory(Extraction* x, const Entry* e) {
  std::string path = entry_place(x, e->kind, e->name);
  bool refused;
  int parent = open_parent(x, path, &refused);
  if (refused) return;
  const char* name = base_of(path);
  int error = parent >= 0 && dir_create_at(parent, name) == 0 ? 0 : errno;
  PathStat st;
  if (parent < 0 || path_stat_at(parent, name, FOLLOW, &st) != 0 || st.kind != STAT_DIR)
    failed(x, path, "cannot create the directory", error && error != EEXIST ? error : ENOTDIR);
  else
    x->directories.insert(x->walk.target);
  if (parent >= 0) file_close(parent);
  // The extraction directory itself takes neither, as the installation
  // directory does not.
  if (e->meta.given && path.size() > x->dir.size() + 1 && path.substr(x->dir.size()) != "/.")
    x->dir_metas.emplace_back(path, e->meta);
}

// A stored member's data copied to x->out as they are, part by part for a
// member carried in parts. The bytes laid out, or -1 (errno kept, 0 when
// the file ends too soon); *program from its first bytes, as the installer
// tells a program: such a member gets the execute bits.
long long copy_stored(Extraction* x, const Entry* e, bool* program) {
  const uint64_t size = entry_stored_size(e);
  uint8_t start[PROGRAM_MAGIC_SIZE];
  long long n = file_read_at(x->in, start, size < sizeof start ? size : sizeof start, e->data_at);
  *program = n > 0 && looks_executable(start, (size_t)n);
  for (uint64_t done = 0; done < size;) {
    if (interrupt_signal()) return (long long)done;
    uint64_t run;
    if (file_seek_set(x->in, entry_data_place(e, done, &run)) < 0) return -1;
    uint64_t step = run < COPY_STEP ? run : COPY_STEP;
    errno = 0;
    if (file_copy(x->in, x->out, step) != (long long)step) return -1;
    done += step;
  }
  return (long long)size;
}

// Where the decoder's pieces of a compressed member go.
struct UnpackedOut {
  int out;
  uint64_t written;
  bool program;
  int error;  // errno of the first failed write, or 0
};

void write_piece(void* context, const uint8_t* data, size_t count) {
  UnpackedOut* o = static_cast<UnpackedOut*>(context);
  // The first piece holds the member's first bytes (archive/unpack.h).
  if (o->written == 0) o->program = looks_executable(data, count);
  o->written += count;
  if (!o->error && file_write(o->out, data, count) < 0) o->error = errno ? errno : EIO;
}

void discard_piece(void*, const uint8_t*, size_t) {}

// What copy_unpacked returns for data that do not unpack.
constexpr long long NOT_UNPACKED = -2;

// A compressed member's data unpacked to x->out, as copy_stored, or
// NOT_UNPACKED when they do not unpack (the reason reported).
long long copy_unpacked(Extraction* x, const std::string& path, const Entry* e, bool* program) {
  if (!x->unpacker) x->unpacker = unpacker_create();
  if (!x->unpacker) {
    errno = ENOMEM;
    return -1;
  }
  UnpackedOut o = {x->out, 0, false, 0};
  const ArchiveFault& fault = x->archive.fault;
  // A piece goes on with the stream; a copy is unpacked where its member
  // stands (a piece from its group on), the stream taken up again behind
  // it, and as that member was: without the dictionary where the member
  // stands in front of it.
  const bool before_dictionary = e->copy && e->copy_of < x->info.dictionary_offset;
  if (before_dictionary) pause_dictionary(x->unpacker);
  int rc = e->copy ? unpack_copy(x->unpacker, &x->archive, e, write_piece, &o)
                   : unpack_entry(x->unpacker, &x->archive, e, write_piece, &o);
  if (before_dictionary) use_dictionary(x->unpacker);
  *program = o.program;
  if (rc == ARCHIVE_DAMAGED) {
    report("%s: %s", path.c_str(), fault.text);
    return NOT_UNPACKED;
  }
  if (rc != ARCHIVE_OK) {
    errno = fault.error;
    return -1;
  }
  if (o.error) {
    errno = o.error;
    return -1;
  }
  return (long long)o.written;
}

// The dictionary's member: taken by the unpacker for the members behind
// it, never laid out as a file.
void take_dictionary(Extraction* x) {
  if (!x->unpacker) x->unpacker = unpacker_create();
  ArchiveFault& fault = x->archive.fault;
  int rc = x->unpacker ? load_dictionary(x->unpacker, &x->archive, dictionary_place(&x->info))
                       : archive_read_fault(&fault, 0, ENOMEM);
  if (rc == ARCHIVE_OK) {
    use_dictionary(x->unpacker);
    return;
  }
  if (rc == ARCHIVE_DAMAGED)
    report("%s: %s", x->installer, fault.text);
  else
    report("%s: cannot read the dictionary: %s", x->installer,
           strerror(fault.error ? fault.error : EIO));
  x->failures++;
}

// A member not laid out (path, which has failed already): a piece is
// unpacked all the same, into nothing, for the pieces after it in its
// stream. The data were checked before the walk; where they cannot be
// read now, or memory is short, the reason is told, for the pieces after
// it then fail as "not unpacked in front of them".
void pass_over_piece(Extraction* x, const Entry* e, const std::string& path) {
  if (!e->piece || e->copy) return;
  if (!x->unpacker) x->unpacker = unpacker_create();
  ArchiveFault& fault = x->archive.fault;
  int rc = x->unpacker ? unpack_entry(x->unpacker, &x->archive, e, discard_piece, nullptr)
                       : archive_read_fault(&fault, e->data_at, ENOMEM);
  if (rc == ARCHIVE_DAMAGED)
    report("%s: %s", path.c_str(), fault.text);
  else if (rc != ARCHIVE_OK)
    report("%s: cannot unpack: %s", path.c_str(), strerror(fault.error ? fault.error : EIO));
}

// The member's temporary closed and, when it is whole (ok), renamed onto
// its name in the directory held open; else removed. False when it failed.
bool put_member_in_place(Extraction* x, const std::string& path, bool ok) {
  int out = x->out;
  x->out = -1;
  if (file_close(out) < 0 && ok) {
    failed(x, path, "cannot write", errno);
    ok = false;
  }
  const char* partial = x->partial.c_str();
  if (ok && path_rename_at(x->partial_dir, partial, x->partial_dir, base_of(path)) < 0) {
    failed(x, path, "cannot put it in place", errno);
    ok = false;
  }
  if (!ok) path_delete_at(x->partial_dir, partial);
  x->partial.clear();
  file_close(x->partial_dir);
  x->partial_dir = -1;
  return ok;
}

// Written beside its path, in the directory held open, and renamed onto
// it: whatever stood there (a file, a symbolic link, a FIFO) is replaced,
// never written through or followed. 0, or the exit status after an
// interrupt.
int lay_out_member(Extraction* x, const Entry* e) {
  std::string path = entry_place(x, e->kind, e->name);
  bool refused;
  x->partial_dir = open_parent(x, path, &refused);
  const int open_error = errno;
  x->partial = PARTIAL_PREFIX + std::to_string(process_id());
  // A member with a mode is readable by its owner alone until it has it.
  const unsigned mode = (e->meta.given & META_MODE) ? 0600 : 0666;
  x->out = x->partial_dir < 0 ? -1 : create_temporary(x->partial_dir, x->partial.c_str(), mode);
  if (x->out < 0) {
    const int error = x->partial_dir < 0 ? open_error : errno;
    x->partial.clear();
    if (x->partial_dir >= 0) file_close(x->partial_dir);
    x->partial_dir = -1;
    if (!refused) failed(x, path, "cannot create", error);
    pass_over_piece(x, e, path);
    return 0;
  }
  bool program = false;
  long long laid_out =
      e->compressed ? copy_unpacked(x, path, e, &program) : copy_stored(x, e, &program);
  if (int sig = interrupt_signal()) return 128 + sig;
  bool ok = laid_out >= 0;
  if (laid_out == NOT_UNPACKED) {
    x->failures++;
  } else if (!ok) {
    failed(x, path, "cannot copy the member data", errno);
  } else {
    if (e->meta.given & META_MODE)
      set_meta_mode(x, x->out, path, &e->meta);
    else if (program)
      file_set_mode(x->out, 0777 & ~process_umask());
    date_file(x, x->out, path, e);
  }
  if (put_member_in_place(x, path, ok)) {
    x->members++;
    x->member_bytes += (uint64_t)laid_out;
  }
  return 0;
}

// A symbolic link holding target, or a hard link of the file at first,
// made beside path in parent (the directory it stands in, held open) and
// renamed onto it: a file or a link that stands there is replaced, never
// followed or written through; a directory stays. A symbolic link takes
// the date meta gives, its own (never its target's), and no mode: Linux
// has none for a link. It is never trusted to lead a later record out of
// DIR, since the package chose where it points. 0, or the errno.
int link_into_place(Extraction* x, int parent, const std::string& path, const char* target,
                    const std::string* first, const FileMeta* meta) {
  std::string reason;
  int from = first ? open_beneath(x, *first, &reason) : -1;
  if (first && from < 0) return errno;
  const std::string temporary = PARTIAL_PREFIX + std::to_string(process_id());
  const char* partial = temporary.c_str();
  const char* name = base_of(path);
  int error = (first ? path_hard_link_at(from, base_of(*first), parent, partial)
                     : path_make_symlink_at(parent, target, partial)) < 0
                  ? errno
                  : 0;
  if (from >= 0) file_close(from);
  const bool made = error == 0;
  PathStat st;
  if (made && !first && path_stat_at(parent, partial, NOFOLLOW, &st) == 0)
    beneath_distrust_link(st.device, st.inode);
  if (made && !first && (meta->given & META_DATE) &&
      path_set_mtime_nofollow_at(parent, partial, (time_t)meta->seconds, meta->nanoseconds) < 0)
    failed(x, path, "cannot set its date", errno);
  if (made && path_stat_at(parent, name, NOFOLLOW, &st) == 0 && st.kind == STAT_DIR) error = EISDIR;
  if (!error && path_rename_at(parent, partial, parent, name) < 0) error = errno;
  if (made && error) path_delete_at(parent, partial);
  return error;
}

void lay_out_link(Extraction* x, const Entry* e) {
  std::string path = entry_place(x, REC_FILE, e->name);
  bool refused;
  int parent = open_parent(x, path, &refused);
  if (refused) return;
  int error = parent < 0 ? errno : link_into_place(x, parent, path, e->target, nullptr, &e->meta);
  if (parent >= 0) file_close(parent);
  if (error)
    failed(x, path, "cannot make the link", error);
  else
    x->links++;
}

// A member behind a hard-link marker: a first name is laid out and
// remembered; a further name is made a hard link of its first name where
// that was laid out, or else laid out as a copy, with a line that says why.
int lay_out_hard_linked(Extraction* x, const Entry* e) {
  std::string path = entry_place(x, e->kind, e->name);
  auto first = x->hard_firsts.find(e->hard_of);
  if (e->hard_first || first == x->hard_firsts.end()) {
    const unsigned members = x->members;
    int status = lay_out_member(x, e);
    if (e->hard_first && x->members > members) x->hard_firsts[e->hard_at] = path;
    return status;
  }
  bool refused;
  int parent = open_parent(x, path, &refused);
  if (refused) {
    pass_over_piece(x, e, path);
    return 0;
  }
  int error =
      parent < 0 ? errno : link_into_place(x, parent, path, nullptr, &first->second, &e->meta);
  if (parent >= 0) file_close(parent);
  if (error == 0) {
    pass_over_piece(x, e, path);
    x->members++;
    x->member_bytes += e->length;
    return 0;
  }
  report("%s: laid out as a copy of %s, since no hard link could be made: %s", path.c_str(),
         first->second.c_str(), strerror(error));
  return lay_out_member(x, e);
}

// The mode and date of the regular file a stamp finds at path, in parent
// (the directory it stands in, held open), its last component never
// followed.
void stamp_existing(Extraction* x, int parent, const std::string& path, const Entry* e) {
  const char* name = base_of(path);
  if (e->meta.given & META_MODE) {
    int handle = file_open_read_at(parent, name, NOFOLLOW);
    if (handle < 0) {
      failed(x, path, "cannot set its mode", errno);
      return;
    }
    set_meta_mode(x, handle, path, &e->meta);
    file_close(handle);
  }
  const RecordHeader* h = &e->header;
  time_t seconds = (time_t)e->meta.seconds;
  long nanoseconds = e->meta.nanoseconds;
  if (!(e->meta.given & META_DATE) &&
      !packed_date_seconds(record_date(h), record_time(h), &seconds)) {
    date_failed(x, path, h);
    return;
  }
  if (path_set_mtime_nofollow_at(parent, name, seconds, nanoseconds) < 0)
    failed(x, path, "cannot set its date", errno);
}

// The empty file a stamp makes where none is, or the date of the file that
// is there. Only a regular file is dated: a link, a FIFO or a device is
// left alone, as the installer leaves it.
void stamp_in(Extraction* x, int parent, const std::string& path, const Entry* e) {
  PathStat st;
  if (path_stat_at(parent, base_of(path), NOFOLLOW, &st) == 0) {
    if (st.kind != STAT_FILE) {
      report("%s: not a regular file; the stamp leaves it alone", path.c_str());
      x->failures++;
      return;
    }
    return stamp_existing(x, parent, path, e);
  }
  int out = file_create_new_at(parent, base_of(path), (e->meta.given & META_MODE) ? 0600 : 0666);
  if (out < 0) return failed(x, path, "cannot create", errno);
  set_meta_mode(x, out, path, &e->meta);
  date_file(x, out, path, e);
  file_close(out);
}

void lay_out_stamp(Extraction* x, const Entry* e) {
  std::string path = entry_place(x, e->kind, e->name);
  bool refused;
  int parent = open_parent(x, path, &refused);
  if (refused) return;
  if (parent < 0) return failed(x, path, "cannot create", errno);
  const unsigned failures = x->failures;
  stamp_in(x, parent, path, e);
  file_close(parent);
  if (x->failures == failures) x->stamps++;
}

int open_directory(Extraction* x) {
  const char* dir = x->dir.c_str();
  int error = dir_create(dir) == 0 ? 0 : errno;
  PathStat st;
  if (path_stat(dir, FOLLOW, &st) != 0 || st.kind != STAT_DIR) {
    report("%s: cannot create the directory: %s", dir,
           strerror(error && error != EEXIST ? error : ENOTDIR));
    return EXIT_SYSTEM_ERROR;
  }
  x->base = dir_open(dir);
  if (x->base >= 0) return 0;
  report("%s: cannot open the directory: %s", dir, strerror(errno));
  return EXIT_SYSTEM_ERROR;
}

// The entries in file order; the keep markers change nothing here. A copy
// is laid out from the data of the member it names, under its own name,
// date and time.
int walk(Extraction* x) {
  EntryReader reader;
  entry_reader_begin(&reader, &x->archive, x->info.archive_offset);
  for (;;) {
    if (int sig = interrupt_signal()) return 128 + sig;
    Entry e;
    int rc = entry_read(&reader, &e);
    const ArchiveFault& fault = x->archive.fault;
    if (rc == ARCHIVE_END) return 0;
    if (rc == ARCHIVE_ENTRY_FAILED) {
      errno = fault.error;
      failed(x, entry_place(x, e.kind, e.name), "cannot read the member it copies", fault.error);
      continue;
    }
    if (rc != ARCHIVE_OK) {
      report("%s: cannot read at offset %llu: %s", x->installer, (unsigned long long)fault.offset,
             strerror(fault.error ? fault.error : EIO));
      return EXIT_SYSTEM_ERROR;
    }
    walk_enter(&x->walk, e.kind, e.name);  // never passed over: the walk is no update
    if (e.dictionary) {
      take_dictionary(x);
    } else if (e.kind == REC_DIR) {
      lay_out_directory(x, &e);
    } else if (e.kind == REC_FILE && e.hard_at) {
      if (int status = lay_out_hard_linked(x, &e)) return status;
    } else if (e.kind == REC_FILE) {
      if (int status = lay_out_member(x, &e)) return status;
    } else if (e.kind == REC_LINK) {
      lay_out_link(x, &e);
    } else if (e.kind == REC_STAMP) {
      lay_out_stamp(x, &e);
    } else if (e.kind == REC_DELETE) {
      x->deletes++;
    } else if (e.kind == REC_EXEC) {
      x->commands++;
    }
  }
}

const char* plural(uint64_t n, const char* one, const char* more) { return n == 1 ? one : more; }

// The links are named where there are any, so that a package without
// them is summed up as it always was.
void summarize(const Extraction* x) {
  size_t dirs = x->directories.size();
  std::string links;
  if (x->links) links = ", " + std::to_string(x->links) + plural(x->links, " link", " links");
  printf(
      "%s: %u member%s (%llu byte%s)%s and %u stamp%s in %zu director%s; %u delete%s and %u "
      "command%s not carried out\n",
      printable_name(x->dir.c_str()).c_str(), x->members, plural(x->members, "", "s"),
      (unsigned long long)x->member_bytes, plural(x->member_bytes, "", "s"), links.c_str(),
      x->stamps, plural(x->stamps, "", "s"), dirs, plural(dirs, "y", "ies"), x->deletes,
      plural(x->deletes, "", "s"), x->commands, plural(x->commands, "", "s"));
}

}  // namespace

int extract_installer(const char* installer, const char* dir) {
  Extraction x;
  x.installer = installer;
  x.dir = dir;
  while (x.dir.size() > 1 && x.dir.back() == '/') x.dir.pop_back();
  interrupts_install();
  int status = open_installer(installer, &x.info, nullptr, &x.archive);
  if (!status) x.in = x.archive.handle;
  if (!status) status = check_whole_installer(installer, &x.archive, &x.info);
  if (!status) status = open_directory(&x);
  if (!status) status = walk(&x);
  if (!status) set_directory_metas(&x);
  if (x.out >= 0) file_close(x.out);
  if (!x.partial.empty()) path_delete_at(x.partial_dir, x.partial.c_str());
  if (x.partial_dir >= 0) file_close(x.partial_dir);
  if (x.base >= 0) file_close(x.base);
  if (x.in >= 0) inspect_close(&x.archive);
  unpacker_free(x.unpacker);
  if (status > 128) {
    report("interrupted by %s; %s holds part of the package", signal_name(status - 128), dir);
    return status;
  }
  if (status) return status;
  summarize(&x);
  if (x.failures) {
    report("%u record%s not laid out as the package says", x.failures, plural(x.failures, "", "s"));
    return EXIT_SYSTEM_ERROR;
  }
  return 0;
}
