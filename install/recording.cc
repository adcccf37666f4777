#include "install/recording.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include "archive/digest.h"
#include "archive/entry.h"
#include "archive/format.h"
#include "archive/identity.h"
#include "archive/message.h"
#include "archive/paths.h"
#include "archive/signature.h"
#include "archive/validate.h"
#include "archive/walk.h"
#include "install/backup.h"
#include "install/record.h"
#include "install/state.h"
#include "install/status.h"
#include "platform/file.h"

// The record names a path without the "./" the run puts in front of one
// in the installation directory itself.
static std::string recorded_name(const std::string& path) {
  return path.compare(0, 2, "./") == 0 ? path.substr(2) : path;
}

// The directory the run works in: the handle that holds its lock, or the
// current directory.
static int base_of_run(const Run* run) {
  return run->lock_handle >= 0 ? run->lock_handle : DIR_HERE;
}

// The package's digest: its digest record's value where it has one (the
// run checked it), else the digest of every byte in front of the trailer.
static std::string package_digest(Archive* a, uint64_t digest_at) {
  if (digest_at) {
    char hex[DIGEST_HEX_SIZE];
    const uint8_t* bytes = archive_view(a, digest_at, RECORD_HEADER_SIZE);
    if (!bytes) return "";
    RecordHeader h;
    memcpy(h.bytes, bytes, RECORD_HEADER_SIZE);
    digest_record_hex(&h, hex);
    return hex;
  }
  uint8_t digest[DIGEST_SIZE];
  if (digest_range(a->handle, 0, a->file_length - TRAILER_SIZE, digest) != ARCHIVE_OK) return "";
  return hex_text(digest, DIGEST_SIZE);
}

static void record_head(InstallRecord* r, Archive* a, uint64_t digest_at, const Identity* identity,
                        const PackageSigner* signer) {
  r->product = identity->given[WORD_PRODUCT] ? identity->text[WORD_PRODUCT] : "";
  r->version = identity->given[WORD_VERSION] ? identity->text[WORD_VERSION] : "";
  r->package = package_digest(a, digest_at);
  r->signer = signer->is_signed ? key_id(signer->key).text : "";
}

void note_stored_member(void* context, uint64_t offset, const RecordHeader* h) {
  StoredMembers* s = static_cast<StoredMembers*>(context);
  const uint16_t kind = get_u16(h->bytes + KIND_OFFSET);
  const uint16_t before = s->before;
  s->before = kind;
  if (kind == REC_RECORD_WORD && word_record_word(h) == RECORD_WORD_RECORD) s->recorded = true;
  // Behind a compressed-member marker the data are a frame, and behind a
  // part's marker one part of a member: neither is a member's contents.
  // What is gathered is only a guess: stored_member_digest takes a digest
  // only for a member stored whole at exactly that place and length.
  if (kind != REC_FILE || before == REC_ZSTD || before == REC_BIG) return;
  const uint32_t size = record_size(h);
  if (size > ARCHIVE_WINDOW_SIZE)
    s->parts.push_back(DigestPart{offset + RECORD_HEADER_SIZE, size, false, {}});
}

const uint8_t* stored_member_digest(const Run* run, const Entry* e) {
  if (e->compressed || e->piece || e->big) return nullptr;
  const std::vector<DigestPart>& parts = run->stored_digests;
  auto at =
      std::lower_bound(parts.begin(), parts.end(), e->data_at,
                       [](const DigestPart& p, uint64_t offset) { return p.offset < offset; });
  if (at == parts.end() || at->offset != e->data_at || at->count != e->length || !at->taken)
    return nullptr;
  return at->digest;
}

// The program paths that are not as the record says, with their drift.
static std::unordered_map<std::string, unsigned> program_drift(int base, const InstallRecord* r) {
  std::unordered_map<std::string, unsigned> drifted;
  for (const RecordedPath& p : r->paths) {
    if (p.keep) continue;
    unsigned drift = recorded_drift(base, &p);
    // A stamp's file holds what the user put in it; only its presence is
    // the package's.
    if (p.kind == RECORDED_STAMP) drift &= DRIFT_MISSING | DRIFT_KIND;
    if (drift) drifted[p.path] = drift;
  }
  return drifted;
}

// The links the record lists as the package's, where they still hold the
// target it made them with: the package chose where they point, so they
// lead no record out of the directory, as in the run that made them,
// whether or not this version still names them. A link the user changed
// is the user's, and the rules for anyone's links hold for it.
static void distrust_recorded_links(int base, const InstallRecord* r) {
  for (const RecordedPath& p : r->paths) {
    if (p.kind != RECORDED_LINK || recorded_drift(base, &p) != 0) continue;
    PathStat st;
    if (path_stat_at(base, p.path.c_str(), NOFOLLOW, &st) == 0 && st.kind == STAT_LINK)
      beneath_distrust_link(st.device, st.inode);
  }
}

void begin_recording(Run* run, const Identity* identity, const PackageSigner* signer) {
  run->recording = identity->recorded;
  if (!run->recording) return;
  record_head(&run->record, &run->archive, run->digest_at, identity, signer);
  run->previous_found = record_read(base_of_run(run), &run->previous) == 0;
  for (size_t i = 0; i < run->previous.paths.size(); i++)
    run->previous_at[run->previous.paths[i].path] = i;
  distrust_recorded_links(base_of_run(run), &run->previous);
  const InstallRecord& was = run->previous;
  if (!run->previous_found || !was.complete || was.package != run->record.package ||
      run->record.package.empty() || run->marker_present)
    return;
  std::unordered_map<std::string, unsigned> drifted = program_drift(base_of_run(run), &was);
  if (drifted.empty()) {
    run->nothing_to_do = true;
    return;
  }
  run->repairing = true;
  run->repair_paths = drifted;
  for (const auto& d : drifted) {
    run->notices.push_back("Repaired: " + d.first + " (" + drift_words(d.second) + ")");
  }
}

const char* install_mode(const Run* run) {
  if (run->repairing) return "repair";
  // An installation the record knows is updated, whatever CONFIG.DAT says.
  return run->walk.updating || run->previous_found ? "update" : "new";
}

void recording_step(Run* run, uint16_t kind, const char* name) {
  if (run->recording) walk_enter(&run->laid_out, kind, name);
}

const RecordedPath* previous_line(const Run* run, const std::string& path) {
  auto found = run->previous_at.find(path);
  return found == run->previous_at.end() ? nullptr : &run->previous.paths[found->second];
}

bool repair_passes_over(Run* run, uint16_t kind, const char* name) {
  if (!run->repairing || (kind != REC_FILE && kind != REC_LINK) || !run->walk.replacing)
    return false;
  std::string path = recorded_name(walk_path(&run->walk, kind, name));
  auto drift = run->repair_paths.find(path);
  // A file whose mode alone changed gets its mode back at the end.
  if (drift != run->repair_paths.end() && drift->second != DRIFT_MODE) return false;
  if (const RecordedPath* p = previous_line(run, path)) run->record.paths.push_back(*p);
  return true;
}

static RecordedPath line_for(const Run* run, int kind, const std::string& path, unsigned mode) {
  RecordedPath p{};
  p.kind = kind;
  p.keep = !run->walk.replacing;
  p.mode = mode & 07777;
  p.path = recorded_name(path);
  return p;
}

void record_file(Run* run, const std::string& path, int handle, uint64_t length,
                 const uint8_t* digest) {
  if (!run->recording) return;
  PathStat info{};
  file_stat(handle, &info);
  RecordedPath p = line_for(run, RECORDED_FILE, path, info.mode);
  p.size = length;
  p.digested = true;
  memcpy(p.digest, digest, DIGEST_SIZE);
  run->record.paths.push_back(p);
}

void record_link(Run* run, const std::string& path, const char* target) {
  if (!run->recording) return;
  // A symbolic link on Linux has no mode of its own: it always reads 0777.
  RecordedPath p = line_for(run, RECORDED_LINK, path, 0777);
  p.size = strlen(target);
  p.target = target;
  run->record.paths.push_back(p);
}

void record_further_name(Run* run, const std::string& path, const std::string& first) {
  if (!run->recording) return;
  const std::string name = recorded_name(first);
  for (size_t i = run->record.paths.size(); i-- > 0;) {
    if (run->record.paths[i].path != name) continue;
    RecordedPath p = run->record.paths[i];
    p.path = recorded_name(path);
    run->record.paths.push_back(p);
    return;
  }
}

// A path the run did not write and found there: its line from the record
// before, where it has one (so that a change the user made stays known as
// one), else what stands there now, its contents not known.
static void record_found(Run* run, const std::string& path, bool keep) {
  std::string name = recorded_name(path);
  if (const RecordedPath* p = previous_line(run, name)) {
    run->record.paths.push_back(*p);
    return;
  }
  PathStat info;
  if (path_stat_at(base_of_run(run), name.c_str(), NOFOLLOW, &info) != 0) return;
  int kind = info.kind == STAT_DIR ? RECORDED_DIR : RECORDED_FILE;
  std::string target;
  if (info.kind == STAT_LINK && path_read_link_at(base_of_run(run), name.c_str(), &target) != 0)
    return;
  if (info.kind == STAT_LINK) kind = RECORDED_LINK;
  RecordedPath p = line_for(run, kind, name, info.mode);
  p.keep = keep;
  p.size = kind == RECORDED_DIR ? 0 : info.length;
  p.target = target;
  run->record.paths.push_back(p);
}

void record_kept_file(Run* run, const std::string& path) {
  if (run->recording) record_found(run, path, true);
}

void record_passed_over(Run* run, uint16_t kind, const char* name) {
  if (!run->recording) return;
  std::string path = walk_path(&run->laid_out, kind, name);
  if (path != ".") record_found(run, path, true);
}

std::string recorded_path(const std::string& path) { return recorded_name(path); }

// An update that follows the record for its keep sections.
static bool follows_record(const Run* run) {
  return run->recording && run->previous_found && !run->repairing;
}

bool record_enters_keep(const Run* run, WalkPosition* walk, uint16_t kind, const char* name) {
  if (!follows_record(run) || (kind != REC_FILE && kind != REC_DIR && kind != REC_LINK) ||
      !walk_passes_over(walk, kind))
    return false;
  // Entered as a new installation enters it: the target directory moves.
  walk->updating = false;
  walk_enter(walk, kind, name);
  walk->updating = true;
  return true;
}

bool record_enter_keep(Run* run, uint16_t kind, const char* name) {
  return record_enters_keep(run, &run->walk, kind, name);
}

const RecordedPath* recorded_default(const Run* run, const std::string& path) {
  if (!follows_record(run)) return nullptr;
  const RecordedPath* p = previous_line(run, recorded_name(path));
  return p && p->kind == RECORDED_FILE && p->digested ? p : nullptr;
}

void record_kept_default(Run* run, const std::string& path, unsigned mode, uint64_t size,
                         const uint8_t* digest) {
  RecordedPath p = line_for(run, RECORDED_FILE, path, mode);
  p.keep = true;
  p.size = size;
  p.digested = true;
  memcpy(p.digest, digest, DIGEST_SIZE);
  run->record.paths.push_back(p);
}

void record_directory(Run* run, const std::string& path) {
  if (!run->recording || path == ".") return;
  PathStat info;
  if (path_stat_at(base_of_run(run), path.c_str(), NOFOLLOW, &info) != 0) return;
  run->record.paths.push_back(line_for(run, RECORDED_DIR, path, info.mode));
}

void record_stamp(Run* run, const std::string& path) {
  if (!run->recording) return;
  PathStat info;
  if (path_stat_at(base_of_run(run), path.c_str(), NOFOLLOW, &info) != 0) return;
  run->record.paths.push_back(line_for(run, RECORDED_STAMP, path, info.mode));
}

// The lines of this run, one per path (the last for a path written twice),
// then the lines of the record before for paths this run did not name,
// which stay the installation's.
static std::vector<RecordedPath> settled_lines(const Run* run,
                                               const std::vector<RecordedPath>& paths,
                                               const std::unordered_set<std::string>& dropped) {
  std::unordered_set<std::string> failed;
  for (const Failure& f : run->failures) failed.insert(recorded_name(f.path));
  std::vector<RecordedPath> lines;
  std::unordered_map<std::string, size_t> at;
  for (const RecordedPath& p : paths) {
    if (failed.count(p.path)) continue;
    auto found = at.find(p.path);
    if (found != at.end()) {
      lines[found->second] = p;
      continue;
    }
    at[p.path] = lines.size();
    lines.push_back(p);
  }
  for (const RecordedPath& p : run->previous.paths)
    if (!at.count(p.path) && !dropped.count(p.path)) lines.push_back(p);
  return lines;
}

// path's mode set back to the recorded one, on the file or directory
// itself, never through a link. 0, or -1.
static int restore_mode(int base, const RecordedPath* p) {
  std::string name;
  int dir = recorded_parent(base, p->path, &name);
  if (dir < 0) return -1;
  PathLeave leave;
  int handle = p->kind == RECORDED_DIR ? dir_open_beneath(dir, name.c_str(), &leave)
                                       : file_open_read_at(dir, name.c_str(), NOFOLLOW);
  file_close(dir);
  if (handle < 0) return -1;
  PathStat info;
  int rc = file_stat(handle, &info) == 0 && (info.kind == STAT_FILE || info.kind == STAT_DIR)
               ? file_set_mode(handle, p->mode)
               : -1;
  file_close(handle);
  return rc;
}

// A repair gives back the modes the record holds: the run's own lines of
// those paths then say the recorded mode.
static void restore_modes(Run* run) {
  for (RecordedPath& line : run->record.paths) {
    auto drift = run->repair_paths.find(line.path);
    const RecordedPath* was = previous_line(run, line.path);
    if (drift == run->repair_paths.end() || !(drift->second & DRIFT_MODE) || !was) continue;
    line.mode = was->mode;
    if (restore_mode(base_of_run(run), &line) != 0) note_failure(run, line.path, errno);
  }
}

// A directory's mode may be set once every member is written (a package's
// exact modes): its lines say the mode it has now.
static void refresh_directory_modes(const Run* run, std::vector<RecordedPath>* lines) {
  PathStat info;
  for (RecordedPath& line : *lines)
    if (line.kind == RECORDED_DIR &&
        path_stat_at(base_of_run(run), line.path.c_str(), NOFOLLOW, &info) == 0)
      line.mode = info.mode & 07777;
}

// The recorded path removed beneath base, the file or link itself or an
// empty directory, never through a link. 0, or -1 with errno.
static int remove_recorded(Run* run, const RecordedPath* p) {
  std::string name;
  int dir = recorded_parent(base_of_run(run), p->path, &name);
  if (dir < 0) return -1;
  const std::string parent =
      name.size() < p->path.size() ? p->path.substr(0, p->path.size() - name.size() - 1) : ".";
  // An update that keeps a backup moves it there (a directory only when
  // empty, as it is removed only then).
  OpenDir held{parent, dir, {}, 1};
  std::vector<std::string> inside;
  int inner = p->kind == RECORDED_DIR ? dir_open_nofollow_at(dir, name.c_str()) : -1;
  if (inner >= 0) dir_list_at(inner, &inside), file_close(inner);
  if (file_stat(dir, &held.info) == 0 && inside.empty() && backup_take(run, held, name, p->path)) {
    file_close(dir);
    return 0;
  }
  int rc = p->kind == RECORDED_DIR ? dir_remove_at(dir, name.c_str())
                                   : path_delete_at(dir, name.c_str());
  int error = errno;
  file_close(dir);
  errno = error;
  return rc;
}

// Program paths the record before named and this version no longer has:
// a file or link as recorded is removed, one the user changed is kept and
// named, and the directories among them go where that left them empty,
// the deepest first. Their lines go from the record either way. Only after
// a run without failures: a member that failed is a path this version
// has. A stamp's file holds what the user wrote in it, and stays recorded.
static bool drops_paths(const Run* run) {
  return run->previous_found && !run->repairing && run->failures.empty();
}

// Whether p, a line of the record before, is a program path this version
// no longer has (now: the paths of this run's lines).
static bool dropped_line(const RecordedPath& p, const std::unordered_set<std::string>& now) {
  return !p.keep && p.kind != RECORDED_STAMP && !now.count(p.path);
}

static std::unordered_set<std::string> paths_of(const std::vector<RecordedPath>& lines) {
  std::unordered_set<std::string> paths;
  for (const RecordedPath& p : lines) paths.insert(p.path);
  return paths;
}

static void remove_dropped(Run* run, std::unordered_set<std::string>* dropped) {
  if (!drops_paths(run)) return;
  const std::unordered_set<std::string> now = paths_of(run->record.paths);
  std::vector<const RecordedPath*> dirs;
  for (const RecordedPath& p : run->previous.paths) {
    if (!dropped_line(p, now)) continue;
    dropped->insert(p.path);
    if (p.kind == RECORDED_DIR) {
      dirs.push_back(&p);
      continue;
    }
    unsigned drift = recorded_drift(base_of_run(run), &p);
    if (drift & DRIFT_MISSING) continue;
    if (drift & ~DRIFT_MODE)
      run->notices.push_back("Kept: " + printable_name(p.path.c_str()) +
                             " (changed since installed)");
    else if (remove_recorded(run, &p) != 0 && errno != ENOENT)
      note_failure(run, p.path, errno);
  }
  std::sort(dirs.begin(), dirs.end(),
            [](const RecordedPath* a, const RecordedPath* b) { return a->path > b->path; });
  for (const RecordedPath* d : dirs) remove_recorded(run, d);
}

void prepare_record(Run* run) {
  // An update that keeps a backup writes its record as it always did: a
  // record prepared there, killed and run again twice, left the rolled
  // back installation in place of the update's (bench/kill-loop
  // rollback-update), which is not yet understood.
  if (!run->recording || run->repairing || !run->failures.empty() || run->backup.active) return;
  InstallRecord r = run->record;
  refresh_directory_modes(run, &r.paths);
  std::unordered_set<std::string> dropped;
  if (drops_paths(run)) {
    const std::unordered_set<std::string> now = paths_of(run->record.paths);
    for (const RecordedPath& p : run->previous.paths)
      if (dropped_line(p, now)) dropped.insert(p.path);
  }
  r.paths = settled_lines(run, r.paths, dropped);
  r.installed = run->record.installed = (long long)std::time(nullptr);
  r.complete = true;
  int handle;
  std::string text = record_text(&r);
  if (record_write_temporary(base_of_run(run), text, run->process_tag, &handle) != 0) return;
  run->prepared_record = text;
  run->settling.companion = handle;
  run->settling.companion_synced = false;
}

void drop_prepared_record(Run* run) {
  if (run->settling.companion < 0) return;
  file_close(run->settling.companion);
  run->settling.companion = -1;
  run->prepared_record.clear();
  record_drop_temporary(base_of_run(run), run->process_tag);
}

// The record written: where it came out as prepared and the settle synced
// the temporary, only renamed into place; else written anew.
static int put_record(Run* run) {
  const int base = base_of_run(run);
  const int prepared = run->settling.companion;
  run->settling.companion = -1;
  if (prepared >= 0) {
    const bool same =
        run->settling.companion_synced && record_text(&run->record) == run->prepared_record;
    if (file_close(prepared) == 0 && same) return record_put_in_place(base, run->process_tag);
  }
  return record_write(base, &run->record, run->process_tag);
}

void write_record(Run* run) {
  if (!run->recording) return;
  refresh_directory_modes(run, &run->record.paths);
  if (run->repairing) restore_modes(run);
  std::unordered_set<std::string> dropped;
  remove_dropped(run, &dropped);
  run->record.paths = settled_lines(run, run->record.paths, dropped);
  if (run->prepared_record.empty()) run->record.installed = (long long)std::time(nullptr);
  run->record.complete = run->failures.empty();
  int error = put_record(run);
  if (error) note_failure(run, RECORD_NAME, error);
}

int report_nothing_to_do(Run* run) {
  std::string here;
  if (path_resolve(".", &here) != 0) here = ".";
  const InstallRecord& r = run->record;
  std::string name = r.product.empty() ? "the package" : r.product;
  if (!r.version.empty()) name += " " + r.version;
  printf("%s is already installed in %s; nothing to do\n", printable_name(name.c_str()).c_str(),
         printable_name(here.c_str()).c_str());
  return EXIT_DONE;
}

// The package at self opened and checked as the run checks it: its words,
// its signer and its digest. 0, or the exit status of a refusal, reported.
static int check_for_status(const char* self, Identity* identity, InstallRecord* head) {
  int handle = file_open_read(self);
  if (handle < 0) {
    report_line("%s: %s", self, strerror(errno));
    return EXIT_NO_INSTALLER;
  }
  Archive a;
  ArchiveInfo info;
  PackageSigner signer{};
  int rc = archive_open(&a, handle);
  if (rc == ARCHIVE_OK) rc = validate_archive(&a, &info);
  if (rc == ARCHIVE_OK) rc = check_digest(&a, &info);
  if (rc == ARCHIVE_OK) rc = check_signature(&a, &info, &signer);
  if (rc == ARCHIVE_OK) rc = read_identity(&a, identity);
  if (rc == ARCHIVE_OK) record_head(head, &a, info.digest_offset, identity, &signer);
  // An uninstaller's package stands for the package it was made of.
  if (rc == ARCHIVE_OK && identity->uninstall_only) head->package = identity->uninstall_of;
  if (rc != ARCHIVE_OK)
    report_line("%s: damaged package at offset %llu: %s", self, (unsigned long long)a.fault.offset,
                a.fault.text);
  archive_close(&a);
  file_close(handle);
  return rc == ARCHIVE_OK ? 0 : EXIT_DAMAGED;
}

static std::string shown_name(const InstallRecord* r) {
  std::string name = r->product.empty() ? "a package" : r->product;
  if (!r->version.empty()) name += " " + r->version;
  return printable_name(name.c_str());
}

static void print_installed(const InstallRecord* r, const std::string& here) {
  LocalTime t{};
  seconds_to_utc_time((time_t)r->installed, &t);
  printf("installed in %s: %s (package %s), %s, on %04d-%02d-%02d %02d:%02d:%02d UTC%s\n",
         printable_name(here.c_str()).c_str(), shown_name(r).c_str(), r->package.c_str(),
         r->signer.empty() ? "unsigned" : ("signed by " + r->signer).c_str(), t.year, t.month,
         t.day, t.hour, t.minute, t.second, r->complete ? "" : "; its last run did not complete");
}

// One line per path that is not as recorded. True when one of them is
// the package's to put back (a keep-section file stays the user's).
static bool print_drift(int dir, const InstallRecord* r) {
  bool program = false;
  for (const RecordedPath& p : r->paths) {
    unsigned drift = recorded_drift(dir, &p);
    if (p.kind == RECORDED_STAMP) drift &= DRIFT_MISSING | DRIFT_KIND;
    if (!drift) continue;
    printf("%s: %s%s\n", printable_name(p.path.c_str()).c_str(), drift_words(drift).c_str(),
           p.keep ? " (a keep-section file: it stays as it is)" : "");
    program = program || !p.keep;
  }
  return program;
}

int installation_status(const char* self, const char* target) {
  Identity identity;
  InstallRecord head;
  if (int status = check_for_status(self, &identity, &head)) return status;
  // An uninstaller tells of the directory it stands in.
  std::string own;
  if (!target && identity.uninstall_only && path_resolve(self, &own) == 0)
    own = own.substr(0, std::max<size_t>(own.rfind('/'), 1));
  const char* where = target ? target : own.empty() ? "." : own.c_str();
  std::string here;
  if (path_resolve(where, &here) != 0) here = where;
  int dir = dir_open(where);
  InstallRecord r;
  int found = dir >= 0 ? record_read(dir, &r) : 1;
  if (found != 0) {
    if (found < 0)
      printf("%s: the installation record cannot be read: %s\n",
             printable_name(here.c_str()).c_str(), strerror(errno));
    else
      printf("nothing is recorded as installed in %s\n", printable_name(here.c_str()).c_str());
    if (dir >= 0) file_close(dir);
    return EXIT_INCOMPLETE;
  }
  print_installed(&r, here);
  const std::string backup = backup_status_line(dir);
  if (!backup.empty()) printf("%s\n", backup.c_str());
  bool drift = print_drift(dir, &r);
  file_close(dir);
  bool same = r.package == head.package && !head.package.empty();
  if (!same)
    printf("this package is %s (package %s)\n", shown_name(&head).c_str(), head.package.c_str());
  return same && r.complete && !drift ? EXIT_DONE : EXIT_INCOMPLETE;
}
