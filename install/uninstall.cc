#include "install/uninstall.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "archive/digest.h"
#include "archive/entry.h"
#include "archive/identity.h"
#include "archive/message.h"
#include "archive/paths.h"
#include "install/backup.h"
#include "install/maintenance.h"
#include "install/pin.h"
#include "install/record.h"
#include "install/recording.h"
#include "install/state.h"
#include "install/status.h"
#include "platform/file.h"
#include "platform/process.h"
#include "screen/screen.h"

// The installation directory: the handle that holds its lock, or the
// current directory.
static int here_of(const Run* run) { return run->lock_handle >= 0 ? run->lock_handle : DIR_HERE; }

static std::string here_name() {
  std::string here;
  if (path_resolve(".", &here) != 0) here = ".";
  return printable_name(here.c_str());
}

static std::string installed_name(const InstallRecord* r) {
  std::string name = r->product.empty() ? "a package without a product name" : r->product;
  if (!r->version.empty()) name += " " + r->version;
  return printable_name(name.c_str());
}

// The package may remove the installation: the same product word, or,
// where neither names a product, the very package the record names (an
// uninstaller's package names it in its uninstall-only word).
static bool same_product(const Run* run, const Identity* identity) {
  const InstallRecord& r = run->previous;
  const std::string product = identity->given[WORD_PRODUCT] ? identity->text[WORD_PRODUCT] : "";
  if (!product.empty() || !r.product.empty()) return product == r.product;
  return identity->uninstall_only && identity->uninstall_of == r.package;
}

// The environment of the exec-uninstall commands: those of an install
// command, in the mode uninstall, with the installed version as the
// previous one.
static void prepare_uninstall_commands(Run* run, const Identity* identity) {
  prepare_commands(run, identity);
  for (std::string& entry : run->command_env)
    if (entry.compare(0, 13, "INSTALL_MODE=") == 0) entry = "INSTALL_MODE=uninstall";
  run->command_env.push_back("PREVIOUS_VERSION=" + run->previous.version);
}

// Whether the file open as handle (st) holds what line p recorded: its
// size, and the digest of its bytes, read through the handle.
static bool holds_recorded_bytes(int handle, const PathStat* st, const RecordedPath* p) {
  if (handle < 0 || st->length != p->size) return false;
  DigestStream s;
  digest_stream_begin(&s);
  std::vector<char> buffer(1 << 16);
  for (uint64_t done = 0; done < p->size;) {
    long long n = file_read_at(handle, buffer.data(), buffer.size(), done);
    if (n <= 0) return false;
    digest_stream_add(&s, buffer.data(), (size_t)n);
    done += (uint64_t)n;
  }
  uint8_t digest[DIGEST_SIZE];
  digest_stream_end(&s, digest);
  return p->digested && memcmp(digest, p->digest, DIGEST_SIZE) == 0;
}

bool is_uninstaller_of(int dir, int handle, const PathStat* file, const Identity* identity,
                       const InstallRecord* record) {
  if (!identity->uninstall_only || identity->uninstall_of != record->package) return false;
  for (const RecordedPath& p : record->paths) {
    if (p.kind != RECORDED_FILE || p.keep || p.path.find('/') != std::string::npos) continue;
    PathStat st;
    if (path_stat_at(dir, p.path.c_str(), NOFOLLOW, &st) == 0 && same_file(st, *file))
      return holds_recorded_bytes(handle, file, &p);
  }
  return false;
}

bool is_own_uninstaller(const Run* run, const Identity* identity, const InstallRecord* record) {
  return is_uninstaller_of(here_of(run), run->exe_handle, &run->exe_file, identity, record);
}

// The pinned signer asked of an uninstaller that is not the one this
// installation wrote, as of any package: where a signer is pinned, an
// unsigned one is refused. 0, or the exit status of a refusal, reported.
static int check_foreign_uninstaller(Run* run, const PackageSigner* signer) {
  PinJudgement j;
  judge_signer(signer, run->options.trust_signer, ".", &j);
  if (j.verdict != PIN_REFUSES) return 0;
  report_line("%s: not the uninstaller this installation wrote, and %s; %s is kept", run->self,
              j.refusal.c_str(), run->self);
  return EXIT_DAMAGED;
}

int check_rollback_signer(Run* run, const PackageSigner* signer, const Identity* identity) {
  if (identity->uninstall_only) {
    InstallRecord record;
    if (record_read(here_of(run), &record) == 0 && is_own_uninstaller(run, identity, &record))
      return 0;
    return check_foreign_uninstaller(run, signer);
  }
  PinJudgement j;
  judge_signer(signer, run->options.trust_signer, ".", &j);
  if (j.verdict != PIN_REFUSES) return 0;
  report_line("%s: %s; %s is kept", run->self, j.refusal.c_str(), run->self);
  return EXIT_DAMAGED;
}

// An update or a rollback that a kill stopped half-way leaves a tree that
// is neither the recorded version nor the next: removing what the record
// names would leave the update's own files and take its backup with the
// installation's files. It is finished or gone back first. 0, or the exit
// status of the refusal, reported.
static int check_no_update_pending(const Run* run) {
  BackupJournal j;
  if (backup_journal_read(here_of(run), &j) != 0 || j.complete) return 0;
  report_line("%s: %s; nothing was removed", here_name().c_str(),
              backup_status_line(here_of(run)).c_str());
  return EXIT_INCOMPLETE;
}

int begin_uninstall(Run* run, const Identity* identity, const PackageSigner* signer) {
  int found = record_read(here_of(run), &run->previous);
  if (found != 0) {
    if (found < 0)
      report_line("%s: the installation record cannot be read: %s; nothing was removed",
                  here_name().c_str(), strerror(errno));
    else
      report_line("nothing is recorded as installed in %s; nothing was removed",
                  here_name().c_str());
    return EXIT_INCOMPLETE;
  }
  run->previous_found = true;
  if (!same_product(run, identity)) {
    std::string product = identity->given[WORD_PRODUCT] ? identity->text[WORD_PRODUCT] : "";
    report_line("%s holds %s, not this package's product %s; nothing was removed",
                here_name().c_str(), installed_name(&run->previous).c_str(),
                product.empty() ? "(none)" : printable_name(product.c_str()).c_str());
    return EXIT_INCOMPLETE;
  }
  if (int status = check_no_update_pending(run)) return status;
  if (identity->uninstall_only && !is_own_uninstaller(run, identity, &run->previous))
    if (int status = check_foreign_uninstaller(run, signer)) return status;
  prepare_uninstall_commands(run, identity);
  return 0;
}

// Why a recorded path stays, or null where it goes: a path the user made
// into something else, a link given another target, an edited
// keep-section file, a stamp's file that holds anything (what it holds is
// the user's).
static const char* stays_because(int base, const RecordedPath* p, unsigned* drift) {
  RecordedPath look = *p;
  // A program file goes whatever it holds: its contents are not read.
  if (!p->keep && p->kind == RECORDED_FILE) look.digested = false;
  if (p->kind == RECORDED_STAMP) {
    look.kind = RECORDED_FILE;
    look.size = 0;
    look.digested = false;
  }
  *drift = recorded_drift(base, &look);
  if (*drift & DRIFT_MISSING) return nullptr;
  // A link the user pointed elsewhere is theirs, as an update keeps it.
  if (*drift & (DRIFT_KIND | DRIFT_LINK)) return "changed since installed";
  if (p->kind == RECORDED_STAMP && (*drift & DRIFT_CONTENTS)) return "changed since installed";
  if (p->keep && p->kind == RECORDED_FILE && (!p->digested || (*drift & DRIFT_CONTENTS)))
    return "changed since installed";
  return nullptr;
}

// Whether the recorded path is the running program's own file: it goes
// last, so that an uninstall killed before the end can be run again.
static bool is_own_file(const Run* run, const RecordedPath* p) {
  PathStat st;
  return p->kind != RECORDED_DIR &&
         path_stat_at(here_of(run), p->path.c_str(), NOFOLLOW, &st) == 0 &&
         same_file(st, run->exe_file);
}

// One file, link or stamp's file of the record removed, or kept and named.
static void remove_path(Run* run, const RecordedPath* p) {
  unsigned drift;
  const std::string shown = printable_name(p->path.c_str());
  if (const char* reason = stays_because(here_of(run), p, &drift)) {
    run->notices.push_back("Kept: " + shown + " (" + reason + ")");
    return;
  }
  if (drift & DRIFT_MISSING) return;
  show_step(("Removing: " + shown).c_str());
  if (record_remove(here_of(run), p) != 0 && errno != ENOENT) note_failure(run, p->path, errno);
}

// The recorded directories, the deepest first, each removed when it is
// empty: what stays in one is the user's, or named already.
static void remove_directories(Run* run) {
  std::vector<const RecordedPath*> dirs;
  for (const RecordedPath& p : run->previous.paths)
    if (p.kind == RECORDED_DIR) dirs.push_back(&p);
  std::sort(dirs.begin(), dirs.end(),
            [](const RecordedPath* a, const RecordedPath* b) { return a->path > b->path; });
  for (const RecordedPath* d : dirs) {
    unsigned drift = recorded_drift(here_of(run), d);
    if (drift & (DRIFT_MISSING | DRIFT_KIND)) continue;
    if (record_remove(here_of(run), d) == 0) {
      show_step(("Removing: " + printable_name(d->path.c_str())).c_str());
    } else if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
      note_failure(run, d->path, errno);
    }
  }
}

// The commands, each as an install runs an exec line.
static int run_uninstall_commands(Run* run, const Identity* identity) {
  for (const std::string& command : identity->uninstall_commands) {
    if (int sig = interrupt_signal()) return sig;
    Entry e{};
    e.kind = REC_EXEC;
    snprintf(e.name, sizeof e.name, "%s", command.c_str());
    run_command(run, &e);
  }
  return interrupt_signal();
}

int carry_out_uninstall(Run* run, const Identity* identity) {
  show_screen();
  std::string here;
  if (path_resolve(".", &here) != 0) here = ".";
  show_uninstall_destination(here.c_str());
  if (int sig = run_uninstall_commands(run, identity)) return sig;
  const std::vector<RecordedPath>& paths = run->previous.paths;
  for (size_t i = 0; i < paths.size(); i++) {
    if (int sig = interrupt_signal()) return sig;
    show_progress(i, paths.size() + 1);
    if (paths[i].kind != RECORDED_DIR && !is_own_file(run, &paths[i])) remove_path(run, &paths[i]);
  }
  if (int sig = interrupt_signal()) return sig;
  remove_directories(run);
  return interrupt_signal();
}

// A file of the installer's own in the installation directory removed,
// and a failure noted where one stays. True when it is gone.
static bool remove_own(Run* run, const char* name) {
  if (path_delete_at(here_of(run), name) == 0 || errno == ENOENT) return true;
  note_failure(run, name, errno);
  return false;
}

void remove_installation_files(Run* run, bool remove_self) {
  if (!run->failures.empty()) return;
  remove_own(run, PINNED_SIGNER_NAME);
  remove_own(run, PINNED_VERSION_NAME);
  // What an update kept for a rollback goes with the installation.
  if (backup_place_remove(here_of(run)) != 0) note_failure(run, BACKUP_PLACE_NAME, errno);
  // The uninstaller by its path, only while it names the file the run
  // read (as an installer deletes itself).
  PathStat now;
  if (remove_self && path_stat(run->self, NOFOLLOW, &now) == 0 && same_file(now, run->exe_file) &&
      path_delete(run->self) != 0 && errno != ENOENT)
    note_failure(run, run->self, errno);
  if (!run->failures.empty()) return;
  // The marker before the record: a run killed between the two finds the
  // record, with nothing left to remove, and removes it.
  if (!remove_own(run, INCOMPLETE_MARKER_NAME)) return;
  sync_directory(run, ".");
  if (remove_own(run, RECORD_NAME)) sync_directory(run, ".");
}

// One word of an uninstall appended to bytes in its run of pieces.
static void append_uninstall_word(std::string* bytes, uint8_t word, const std::string& text) {
  for (size_t piece = 0; piece < record_word_piece_count(text.size()); piece++) {
    RecordHeader h;
    record_word_piece_encode(&h, word, text, piece);
    bytes->append((const char*)h.bytes, RECORD_HEADER_SIZE);
  }
}

// The uninstaller's package, behind the image: the product's words (with
// their long texts) as the installer's package holds them, then the
// exec-uninstall commands and the uninstall-only word naming that
// package, each in the kind of an uninstall's words (whichever kind the
// installer's package had them in), the digest record and the trailer.
// bytes holds the image already.
static bool uninstaller_package(Run* run, std::string* bytes) {
  const uint64_t image = bytes->size();
  // A long text goes with the word behind it: one in front of the first
  // record past the words is that record's.
  std::string held;
  for (uint64_t at = run->archive.start; at + RECORD_HEADER_SIZE <= run->archive.file_length;
       at += RECORD_HEADER_SIZE) {
    RecordHeader h;
    if (file_read_at(run->exe_handle, h.bytes, RECORD_HEADER_SIZE, at) != RECORD_HEADER_SIZE)
      return false;
    const uint16_t kind = record_kind(&h);
    if (kind == REC_RECORD_WORD) continue;
    if (kind != REC_WORD && kind != REC_LONG) break;
    held.append((const char*)h.bytes, RECORD_HEADER_SIZE);
    if (kind == REC_WORD) {
      bytes->append(held);
      held.clear();
    }
  }
  for (const std::string& command : run->uninstall_commands)
    append_uninstall_word(bytes, RECORD_WORD_EXEC_UNINSTALL, command);
  append_uninstall_word(bytes, RECORD_WORD_UNINSTALL_ONLY, run->record.package);
  DigestStream s;
  uint8_t digest[DIGEST_SIZE];
  digest_stream_begin(&s);
  digest_stream_add(&s, bytes->data(), bytes->size());
  digest_stream_end(&s, digest);
  RecordHeader h;
  digest_record_encode(&h, digest);
  bytes->append((const char*)h.bytes, RECORD_HEADER_SIZE);
  uint8_t trailer[TRAILER_SIZE];
  put_u32(trailer, (uint32_t)image);
  bytes->append((const char*)trailer, TRAILER_SIZE);
  return true;
}

// The uninstaller's bytes: the image read from the installer file, then
// its package. False where the file cannot be read.
static bool uninstaller_bytes(Run* run, std::string* bytes) {
  bytes->resize(run->archive.start);
  for (size_t done = 0; done < bytes->size();) {
    long long n = file_read_at(run->exe_handle, bytes->data() + done, bytes->size() - done, done);
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return uninstaller_package(run, bytes);
}

// bytes written as name in dir through a temporary, synced and renamed.
// 0, or an errno.
static int write_beside(Run* run, int dir, const char* name, const std::string& bytes) {
  std::string temporary = std::string(PARTIAL_FILE_PREFIX) + run->process_tag + "-" + name;
  int handle = create_temporary(dir, temporary.c_str(), 0755);
  if (handle < 0) return errno;
  int error = 0;
  for (size_t done = 0; done < bytes.size() && !error;) {
    long long n = file_write(handle, bytes.data() + done, bytes.size() - done);
    if (n < 0) error = errno ? errno : EIO;
    if (n > 0) done += (size_t)n;
  }
  // The mode asked for, whatever the umask made of it.
  if (!error && file_set_mode(handle, 0755) != 0) error = errno;
  if (!error && file_sync(handle) != 0) error = errno;
  if (file_close(handle) != 0 && !error) error = errno;
  if (!error && path_rename_at(dir, temporary.c_str(), dir, name) != 0) error = errno;
  if (error) path_delete_at(dir, temporary.c_str());
  return error;
}

// What stands at the uninstaller's name may be replaced: nothing, or a
// regular file the record found lists as the installation's.
static bool may_replace(const Run* run, const std::string& name) {
  PathStat st;
  if (path_stat_at(here_of(run), name.c_str(), NOFOLLOW, &st) != 0) return errno == ENOENT;
  const RecordedPath* p = previous_line(run, name);
  return st.kind == STAT_FILE && p && p->kind == RECORDED_FILE && !p->keep;
}

void write_uninstaller(Run* run) {
  const std::string& name = run->uninstaller_name;
  if (!run->recording || name.empty() || run->exe_handle < 0) return;
  // A repair leaves an uninstaller as recorded where it is.
  if (run->repairing && !run->repair_paths.count(name)) {
    if (const RecordedPath* p = previous_line(run, name)) run->record.paths.push_back(*p);
    return;
  }
  if (!may_replace(run, name)) {
    note_failure_text(run, name,
                      "is not a file of this installation; no uninstaller is written there");
    return;
  }
  std::string bytes;
  if (!uninstaller_bytes(run, &bytes)) {
    note_failure(run, name, errno ? errno : EIO);
    return;
  }
  if (int error = write_beside(run, here_of(run), name.c_str(), bytes)) {
    note_failure(run, name, error);
    return;
  }
  RecordedPath p{};
  p.kind = RECORDED_FILE;
  p.mode = 0755;
  p.size = bytes.size();
  p.digested = true;
  DigestStream s;
  digest_stream_begin(&s);
  digest_stream_add(&s, bytes.data(), bytes.size());
  digest_stream_end(&s, p.digest);
  p.path = name;
  run->record.paths.push_back(p);
}
