#include "tools/mkinstaller/build.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "archive/big.h"
#include "archive/elf.h"
#include "archive/format.h"
#include "archive/identity.h"
#include "archive/links.h"
#include "archive/long.h"
#include "archive/paths.h"
#include "archive/signature.h"
#include "archive/target.h"
#include "archive/unpack.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "platform/process.h"
// The installer's own fixed texts, which a package without a product shows.
#include "screen/screen.h"
#include "tools/mkinstaller/compress.h"
#include "tools/mkinstaller/copies.h"
#include "tools/mkinstaller/dates.h"
#include "tools/mkinstaller/dictionary.h"
#include "tools/mkinstaller/manifest.h"
#include "tools/mkinstaller/members.h"
#include "tools/mkinstaller/output.h"
#include "tools/mkinstaller/report.h"

namespace {

// The bare installer the file is built on.
struct Stub {
  std::string path;
  int handle = -1;
  uint64_t image_length = 0;
};

// SOURCE_DATE_EPOCH, when it is set: the date of every member and stamp.
struct Epoch {
  bool set = false;
  int64_t seconds = 0;
  uint16_t date = 0, time = 0;
};

// The package carries its sources' metadata: the manifest's metadata line.
bool carries_metadata(const BuildPlan& plan) {
  return !plan.entries.empty() && plan.entries[0].metadata;
}

// The walk of the manifest, and the parts it drives: the file written,
// the dictionary in front of the compressed members, and the copies.
struct Build {
  const BuildRequest* request;
  BuildPlan plan;
  Epoch epoch;
  Stub stub;
  Compressor* compressor = nullptr;  // with --compress only: frames, or the trial of streams
  Stream* stream = nullptr;          // with --compress but not frames
  std::string frame;                 // the member being compressed
  uint32_t members = 0;              // written so far
  Output output;
  Dictionary dictionary;
  Copies copies;
  // With --sign: the signer's key, and with --endorsed-by the endorser's.
  SigningKey signer;
  SigningKey endorser;
  bool signing = false, endorsed = false;
};

const char* manifest_name(const Build* b) { return b->plan.manifest; }

int read_whole_file(const char* path, std::string* text) {
  int in = file_open_read(path);
  if (in < 0) return -1;
  char chunk[65536];
  long long n;
  while ((n = file_read(in, chunk, sizeof chunk)) > 0) text->append(chunk, (size_t)n);
  int saved = errno;
  file_close(in);
  errno = saved;
  return n < 0 ? -1 : 0;
}

std::string source_path(const Build* b, const std::string& source) {
  if (source[0] == '/') return source;
  return path_beside(b->request->manifest, source);
}

int read_manifest(Build* b) {
  std::string text;
  if (read_whole_file(manifest_name(b), &text) < 0) {
    report("%s: cannot read: %s", manifest_name(b), strerror(errno));
    return EXIT_SYSTEM_ERROR;
  }
  ManifestError error;
  std::vector<ManifestError> warnings;
  if (!parse_manifest(text, &b->plan.entries, &error, b->request->manifest, &warnings)) {
    report("%s:%d: %s", manifest_name(b), error.line, error.reason.c_str());
    return EXIT_BAD_INPUT;
  }
  for (const ManifestError& w : warnings)
    manifest_report(manifest_name(b), w.line, "warning: %s", w.reason.c_str());
  return 0;
}

// The update test of the installer is the presence of CONFIG.DAT: a
// member of that name that every installation writes replaces the user's
// settings on each update. Allowed, since a package may mean it.
void warn_about_configuration(const Build* b) {
  bool in_keep = false;
  for (const ManifestLine& e : b->plan.entries) {
    if (e.kind == REC_KEEP_ON || e.kind == REC_KEEP_OFF) in_keep = e.kind == REC_KEEP_ON;
    if (e.kind == REC_FILE && !in_keep && e.name == "CONFIG.DAT")
      manifest_report(manifest_name(b), e.line,
                      "warning: CONFIG.DAT outside keep sections: an update installation would "
                      "overwrite the user's configuration with it");
  }
}

// Without a product line the installer has no name of the product to
// show: with no word at all it shows its own fixed texts (its name, notice
// and start command), and with only the other words it names no product
// while --version names its own. Either is allowed, and likely a mistake.
void warn_about_product(const Build* b) {
  bool any_word = false;
  for (const ManifestLine& e : b->plan.entries) {
    if (e.kind != REC_WORD) continue;
    if (e.word == WORD_PRODUCT) return;
    any_word = true;
  }
  if (any_word)
    report(
        "%s: warning: no product line: the installer names no product, and its --version "
        "its own (%s); name the product with \"product NAME\"",
        manifest_name(b), product_and_version().c_str());
  else
    report(
        "%s: warning: no product line: the installer shows its own name, notice and start "
        "command (%s); name the product with \"product NAME\"",
        manifest_name(b), product_and_version().c_str());
}

// SOURCE_DATE_EPOCH stands for the date of every file, taken as UTC so
// that the same value gives the same bytes whatever the build host's zone.
// Under metadata any date goes: the packed one is held to its range.
int read_epoch(Epoch* epoch, bool metadata) {
  const char* value = getenv("SOURCE_DATE_EPOCH");
  if (!value || !*value) return 0;
  int64_t seconds;
  if (!parse_epoch(value, &seconds)) {
    report("SOURCE_DATE_EPOCH: \"%s\" is no number of seconds since 1970", value);
    return EXIT_BAD_INPUT;
  }
  LocalTime t;
  epoch->seconds = seconds;
  if (metadata && held_packed_date(seconds, true, &epoch->date, &epoch->time)) {
    epoch->set = true;
    return 0;
  }
  if (seconds_to_utc_time((time_t)seconds, &t) < 0) {
    report("SOURCE_DATE_EPOCH: %s seconds lies outside 1980-2107%s", value, METADATA_HINT);
    return EXIT_BAD_INPUT;
  }
  if (!pack_stamp(&t, &epoch->date, &epoch->time)) {
    report("SOURCE_DATE_EPOCH: %s lies outside 1980-2107%s", format_time(&t).c_str(),
           METADATA_HINT);
    return EXIT_BAD_INPUT;
  }
  epoch->set = true;
  return 0;
}

// Where cmake --install puts the stub, relative to the directory that
// holds mkinstaller: PREFIX/bin/mkinstaller takes PREFIX/lib/installer.
constexpr char INSTALLED_STUB[] = "lib/installer/installer-stub";

// The stub of a build directory stands beside mkinstaller, and one that
// stands there wins, so that a build tree never packs an older installed
// stub. Only where nothing is beside it does the installed location count;
// when neither holds one, the path beside it is the one reported.
int find_default_stub(const char* argv0, std::string* path) {
  std::string self;
  if (own_executable_path(argv0, &self) < 0) {
    report(
        "cannot find the running mkinstaller to take installer-stub from beside it: %s; "
        "give --stub",
        strerror(errno));
    return EXIT_SYSTEM_ERROR;
  }
  *path = path_beside(self, "installer-stub");
  if (path_exists(path->c_str())) return 0;
  // A mkinstaller in the root directory itself has no PREFIX above it.
  std::string bin = directory_of(self);
  if (bin.find('/') == std::string::npos) return 0;
  std::string installed = path_beside(bin, INSTALLED_STUB);
  if (path_exists(installed.c_str())) *path = installed;
  return 0;
}

int open_stub(Stub* stub, const BuildRequest* request) {
  stub->path = request->stub;
  if (stub->path.empty())
    if (int status = find_default_stub(request->argv0, &stub->path)) return status;
  const char* path = stub->path.c_str();
  PathStat st;
  if (path_stat(path, FOLLOW, &st) == 0 && st.kind == STAT_DIR) {
    report("%s: cannot read: %s", path, strerror(EISDIR));
    return EXIT_SYSTEM_ERROR;
  }
  stub->handle = file_open_read(path);
  long long length = stub->handle < 0 ? -1 : file_length(stub->handle);
  if (length < 0) {
    report("%s: cannot read: %s", path, strerror(errno));
    return EXIT_SYSTEM_ERROR;
  }
  if (elf_image_length(stub->handle, &stub->image_length) < 0) {
    report("%s: no ELF executable image; give the bare installer stub", path);
    return EXIT_BAD_INPUT;
  }
  if ((uint64_t)length < stub->image_length) {
    report("%s: the executable image is cut off (%lld of %llu bytes)", path, length,
           (unsigned long long)stub->image_length);
    return EXIT_BAD_INPUT;
  }
  // Anything behind the image would stand between it and the records: most
  // likely an installer that carries a package already.
  if ((uint64_t)length > stub->image_length) {
    report(
        "%s: %llu bytes follow the executable image (an installer that already carries a "
        "package?); give the bare installer stub",
        path, (unsigned long long)((uint64_t)length - stub->image_length));
    return EXIT_BAD_INPUT;
  }
  if (stub->image_length + TRAILER_SIZE > FILE_LENGTH_MAX) {
    report("%s: an image of %llu bytes leaves no room below 4 GiB for the archive", path,
           (unsigned long long)stub->image_length);
    return EXIT_BAD_INPUT;
  }
  return 0;
}

// The date and time of a member: its source's last-write time as local
// time, or SOURCE_DATE_EPOCH.
int date_member(Build* b, ManifestLine* e, const Source& s) {
  if (b->epoch.set) {
    e->date = b->epoch.date;
    e->time = b->epoch.time;
    return 0;
  }
  if (e->metadata && held_packed_date(s.mtime, false, &e->date, &e->time)) return 0;
  LocalTime t;
  if (seconds_to_local_time(s.mtime, &t) < 0) {
    manifest_report(manifest_name(b), e->line, "%s: cannot read its date: %s", e->source.c_str(),
                    strerror(errno));
    return EXIT_BAD_INPUT;
  }
  if (!pack_stamp(&t, &e->date, &e->time)) {
    manifest_report(manifest_name(b), e->line, "%s: last-write date %s lies outside 1980-2107%s",
                    e->source.c_str(), format_time(&t).c_str(), METADATA_HINT);
    return EXIT_BAD_INPUT;
  }
  return 0;
}

// A stamp without a date of its own takes the time of the build, the same
// for all of them, or SOURCE_DATE_EPOCH.
int date_stamp(Build* b, ManifestLine* e, bool* have_now, uint16_t* now_date, uint16_t* now_time) {
  if (b->epoch.set) {
    e->date = b->epoch.date;
    e->time = b->epoch.time;
    return 0;
  }
  if (!*have_now) {
    LocalTime t;
    if (seconds_to_local_time(time(nullptr), &t) < 0 || !pack_stamp(&t, now_date, now_time)) {
      manifest_report(manifest_name(b), e->line,
                      "the time of day lies outside 1980-2107; give the stamp a date");
      return EXIT_BAD_INPUT;
    }
    *have_now = true;
  }
  e->date = *now_date;
  e->time = *now_time;
  return 0;
}

// The metadata marker of an entry: the mode the manifest gives, and under
// metadata the source's mode and exact date (info: the source as found;
// null for an entry without one), or SOURCE_DATE_EPOCH, or for a stamp its
// date as written or the time of the build. The installation directory
// itself takes none.
void plan_meta(const Build* b, ManifestLine* e, const PathStat* info, int64_t now) {
  FileMeta m{};
  if (e->mode_set) {
    m.given |= META_MODE;
    m.mode = e->mode;
  }
  if (e->metadata && info && !e->mode_set) {
    m.given |= META_MODE;
    m.mode = (uint16_t)(info->mode & META_MODE_MAX);
  }
  if (e->metadata && (info || e->kind == REC_STAMP)) {
    m.given |= META_DATE;
    if (e->kind == REC_STAMP && e->dated)
      m.seconds = e->written_utc;
    else if (b->epoch.set)
      m.seconds = b->epoch.seconds;
    else if (info)
      m.seconds = info->mtime, m.nanoseconds = (uint32_t)info->mtime_ns;
    else
      m.seconds = now;
  }
  if (e->kind == REC_DIR && e->name == ".") m = FileMeta{};
  e->meta = m;
}

// A tree's directory under metadata: its source's mode and date. 0, or the
// exit status once reported.
int plan_directory(Build* b, ManifestLine* e) {
  PathStat info;
  if (!e->metadata || e->source.empty()) {
    plan_meta(b, e, nullptr, 0);
    return 0;
  }
  if (path_stat(source_path(b, e->source).c_str(), FOLLOW, &info) < 0) {
    manifest_report(manifest_name(b), e->line, "%s: %s", e->source.c_str(), strerror(errno));
    return EXIT_BAD_INPUT;
  }
  plan_meta(b, e, &info, 0);
  return 0;
}

// A tree's link under metadata: its own date (never what it points to's),
// or SOURCE_DATE_EPOCH; no mode, which a link on Linux does not have. A
// link line carries none. 0, or the exit status once reported.
int plan_link(Build* b, ManifestLine* e) {
  PathStat info;
  if (!e->metadata || e->source.empty()) {
    e->meta = FileMeta{};
    return 0;
  }
  if (path_stat(source_path(b, e->source).c_str(), NOFOLLOW, &info) < 0) {
    manifest_report(manifest_name(b), e->line, "%s: %s", e->source.c_str(), strerror(errno));
    return EXIT_BAD_INPUT;
  }
  plan_meta(b, e, &info, 0);
  e->meta.given &= (uint8_t)~META_MODE;
  e->meta.mode = 0;
  return 0;
}

// MKINSTALLER_PART_SIZE=N carries every member longer than N bytes in
// parts of N, as members of 4 GiB or more always are: a hook for tests and
// measurements, which go through the parts with a member of a few MiB. A
// variable, not an option, since no package needs parts it could do
// without: an earlier installer leaves such a member out.
int read_part_size(BuildPlan* plan) {
  const char* value = getenv("MKINSTALLER_PART_SIZE");
  if (!value || !*value) return 0;
  char* end;
  errno = 0;
  unsigned long long n = strtoull(value, &end, 10);
  if (*end || errno || value[0] == '-' || n == 0 || n > BIG_PART_SIZE) {
    report("MKINSTALLER_PART_SIZE: \"%s\" is no part size from 1 to %u bytes", value,
           BIG_PART_SIZE);
    return EXIT_BAD_INPUT;
  }
  plan->part_size = (uint32_t)n;
  return 0;
}

// A member's source: a regular file, its length and date. One longer than
// a part travels in parts, and is no hard link: its names are copies.
int plan_source(Build* b, ManifestLine* e, Source* s) {
  s->path = source_path(b, e->source);
  const char* source = e->source.c_str();
  PathStat info;
  if (path_stat(s->path.c_str(), FOLLOW, &info) < 0) {
    manifest_report(manifest_name(b), e->line, "%s: %s", source, strerror(errno));
    return EXIT_BAD_INPUT;
  }
  if (info.kind == STAT_DIR) {
    manifest_report(manifest_name(b), e->line, "%s: is a directory, not a file", source);
    return EXIT_BAD_INPUT;
  }
  if (info.kind != STAT_FILE) {
    // A FIFO would block the build, a device or a /proc file pack as empty.
    manifest_report(manifest_name(b), e->line, "%s: is not a regular file", source);
    return EXIT_BAD_INPUT;
  }
  s->size = info.length;
  s->mtime = info.mtime;
  s->part_size = s->size > b->plan.part_size ? b->plan.part_size : 0;
  if (s->part_size) e->hard_group = 0;
  if (int status = date_member(b, e, *s)) return status;
  plan_meta(b, e, &info, 0);
  return 0;
}

// The records of an entry beyond its own and its metadata marker.
uint64_t extra_records(const ManifestLine& e, const Source& s) {
  // The name's pieces, a marker in front of every part and its record, the
  // delete of the scratch name, in place of one record.
  if (e.kind == REC_FILE && s.part_size)
    return long_piece_count(e.name.size()) + 2 * big_part_count(s.size, s.part_size);
  uint64_t n = 0;
  if (e.long_name) n += long_piece_count(e.name.size());
  if (e.checked) n++;     // the REC_CHECKED marker
  if (e.hard_group) n++;  // the REC_HARDLINK marker
  if (e.kind == REC_LINK) n += link_piece_count(e.name, e.target) - 1;
  if (e.kind == REC_RECORD_WORD || e.kind == REC_UNINSTALL_WORD)
    n += record_word_piece_count(e.name.size()) - 1;
  return n;
}

// Every source is looked at before anything is written, so that a missing
// file is reported before a byte of the installer exists. The length
// counts every member stored: a compressed one, marker and all, is always
// shorter.
int plan_members(Build* b) {
  BuildPlan* plan = &b->plan;
  plan->sources.resize(plan->entries.size());
  uint64_t length = b->stub.image_length + TRAILER_SIZE;
  if (b->request->digest) length += RECORD_HEADER_SIZE;
  length += (b->signing + b->endorsed) * BLOCK_SIZE;
  bool have_now = false;
  uint16_t now_date = 0, now_time = 0;
  const int64_t now = (int64_t)time(nullptr);
  for (size_t i = 0; i < plan->entries.size(); i++) {
    ManifestLine* e = &plan->entries[i];
    Source* s = &plan->sources[i];
    s->size = 0;
    if (e->kind == REC_FILE) {
      if (int status = plan_source(b, e, s)) return status;
    } else if (e->kind == REC_STAMP) {
      if (!e->dated)
        if (int status = date_stamp(b, e, &have_now, &now_date, &now_time)) return status;
      plan_meta(b, e, nullptr, now);
    } else if (e->kind == REC_DIR) {
      if (int status = plan_directory(b, e)) return status;
    } else if (e->kind == REC_LINK) {
      if (int status = plan_link(b, e)) return status;
    }
    if (e->meta.given) length += RECORD_HEADER_SIZE;
    length += RECORD_HEADER_SIZE * (1 + extra_records(*e, *s)) + s->size;
  }
  plan->length = length;
  return 0;
}

// An output that is one of the inputs would be replaced by the file made
// from it; identity, not the path, decides, so that a link or another
// spelling of the same file is caught too.
int refuse_input_as_output(Build* b, const PathStat& out) {
  const char* name = b->request->out.c_str();
  PathStat input;
  if (path_stat(manifest_name(b), FOLLOW, &input) == 0 && same_file(out, input)) {
    report("%s: is the manifest; give another output file", name);
    return EXIT_BAD_INPUT;
  }
  if (file_stat(b->stub.handle, &input) == 0 && same_file(out, input)) {
    report("%s: is the installer stub; give another output file", name);
    return EXIT_BAD_INPUT;
  }
  for (size_t i = 0; i < b->plan.entries.size(); i++) {
    const ManifestLine& e = b->plan.entries[i];
    if (e.kind != REC_FILE) continue;
    if (path_stat(b->plan.sources[i].path.c_str(), FOLLOW, &input) == 0 && same_file(out, input)) {
      report("%s: is the source of %s on %s:%d; give another output file", name, e.name.c_str(),
             manifest_name(b), e.line);
      return EXIT_BAD_INPUT;
    }
  }
  return 0;
}

// An output that does not exist yet is none of the inputs.
int create_output(Build* b) {
  PathStat node;
  bool there = path_stat(b->output.path, FOLLOW, &node) == 0;  // else nothing, or a dangling link
  if (there)
    if (int status = refuse_input_as_output(b, node)) return status;
  return output_create(&b->output, there ? &node : nullptr);
}

// The keys, before anything is written: a wrong passphrase ends the build
// before a byte of it exists.
int read_keys(Build* b) {
  const BuildRequest* r = b->request;
  if (r->sign_key.empty()) return 0;
  if (int status = read_secret_key(r->sign_key, r->passphrase, &b->signer)) return status;
  b->signing = true;
  if (r->endorse_key.empty()) return 0;
  const PassphraseSource& endorser =
      r->endorser_passphrase.env.empty() ? r->passphrase : r->endorser_passphrase;
  if (int status = read_secret_key(r->endorse_key, endorser, &b->endorser)) return status;
  b->endorsed = true;
  if (memcmp(b->endorser.public_key, b->signer.public_key, SIGNER_KEY_SIZE) == 0) {
    report("%s: is the signer's own key; an endorsement comes from an earlier signer",
           r->endorse_key.c_str());
    return EXIT_BAD_INPUT;
  }
  return 0;
}

// What the members that may go into a stream hold in all: every member
// but those carried in parts, which are stored.
static uint64_t stream_content(const BuildPlan& plan) {
  uint64_t content = 0;
  for (size_t i = 0; i < plan.entries.size(); i++)
    if (plan.entries[i].kind == REC_FILE && !plan.sources[i].part_size)
      content += plan.sources[i].size;
  return content;
}

int start_compressor(Build* b) {
  if (b->request->compress_level == 0) return 0;
  unsigned workers = b->request->workers ? b->request->workers : processor_count();
  const int level = b->request->compress_level;
  const bool streams = !b->request->frames;
  b->compressor = compressor_create(streams ? STREAM_TRIAL_LEVEL : level, workers);
  if (b->compressor && streams) {
    int log = b->request->window_log ? b->request->window_log : STREAM_WINDOW_LOG_DEFAULT;
    if (b->request->long_window) log = long_window_log(stream_content(b->plan));
    b->stream = stream_create(level, log);
  }
  if (!b->compressor || (streams && !b->stream)) {
    report("cannot compress at level %d: %s", level, strerror(errno));
    return EXIT_SYSTEM_ERROR;
  }
  return 0;
}

// A dictionary for the compressor, trained on the members it will
// compress, where they are many enough to gain from one.
int start_dictionary(Build* b) {
  // A stream refers to the members before it in its group: no dictionary.
  if (b->stream) return 0;
  // The dictionary stands in front of the members, far below 4 GiB: the
  // room is the stub's alone.
  return prepare_dictionary(&b->dictionary, &b->plan, b->compressor, b->request->compress_level,
                            FILE_LENGTH_MAX - b->output.writer.position, &b->output);
}

static int compress_failed(Build* b, const Member* m) {
  manifest_report(manifest_name(b), m->entry->line, "%s: cannot compress: %s",
                  m->entry->source.c_str(), strerror(ENOMEM));
  return EXIT_SYSTEM_ERROR;
}

// The member as one frame behind its marker, when that saves enough of it;
// else *store, with its source back at the first byte.
int write_compressed(Build* b, const Member* m, bool* store) {
  const ManifestLine& e = *m->entry;
  int rc = compress_member(b->compressor, m->in, m->source->size, &b->frame);
  if (rc == COMPRESS_INTERRUPTED) return output_interrupted(&b->output, interrupt_signal());
  if (rc == COMPRESS_FAILED) return compress_failed(b, m);
  if (rc < 0) return read_failed(m);
  if (rc == COMPRESS_STORE) {
    *store = true;
    return file_seek_set(m->in, 0) < 0 ? read_failed(m) : 0;
  }
  if (int status = write_dictionary(&b->dictionary, &b->output, e)) return status;
  return output_compressed(&b->output, m, b->frame);
}

// The member as the next piece of the stream, when a frame of its own at
// the trial's level saves enough of it; else *store. The group ends first
// once it holds enough (a copy of a piece unpacks its group up to it).
int write_piece(Build* b, const Member* m, bool* store) {
  int rc = compress_member(b->compressor, m->in, m->source->size, &b->frame);
  if (rc == COMPRESS_INTERRUPTED) return output_interrupted(&b->output, interrupt_signal());
  if (rc == COMPRESS_FAILED) return compress_failed(b, m);
  if (rc < 0) return read_failed(m);
  if (file_seek_set(m->in, 0) < 0) return read_failed(m);
  if (rc == COMPRESS_STORE) {
    *store = true;
    return 0;
  }
  if (!stream_next_group(b->stream)) stream_end_group(b->stream);
  // The group begins at the marker, behind the pieces of a long name.
  const ManifestLine& e = *m->entry;
  const uint64_t at = b->output.writer.position + (e.meta.given ? RECORD_HEADER_SIZE : 0) +
                      (e.hard_group ? RECORD_HEADER_SIZE : 0) +
                      (e.long_name ? long_piece_count(e.name.size()) * RECORD_HEADER_SIZE : 0);
  // A group's offset is 32-bit: beyond 4 GiB none begins, and the member
  // that would begin one is a frame of its own.
  if (!stream_group(b->stream) && at > FILE_LENGTH_MAX) return write_compressed(b, m, store);
  uint64_t hash = 0;
  rc = stream_member(b->stream, m->in, m->source->size, at, &b->frame, &hash);
  if (rc == COMPRESS_INTERRUPTED) return output_interrupted(&b->output, interrupt_signal());
  if (rc == COMPRESS_FAILED) return compress_failed(b, m);
  if (rc < 0) return read_failed(m);
  StreamPiece p = {stream_window_log(b->stream), (uint32_t)stream_group(b->stream), hash};
  return output_piece(&b->output, m, b->frame, p);
}

// With --compress, a copy of an earlier member where there is one, else a
// frame where it saves enough; else, and always without --compress, the
// data as they are.
// A member in parts (its source's part_size) is stored, in its parts.
int write_member(Build* b, const ManifestLine& e, const Source& s, const std::string& dir) {
  Member m = {manifest_name(b), &e, &s};
  if (int status = open_member(&m)) return status;
  if (s.part_size) {
    int status = output_big(&b->output, &m, dir);
    if (status == 0) b->members++;
    close_member(&m);
    return status;
  }
  bool store = !b->compressor;
  CopyOutcome copy;
  int status = check_unchanged(&m);
  if (status == 0 && !store)
    status = write_copy(&b->copies, &b->output, dictionary_written(&b->dictionary),
                        b->stream ? stream_next_group(b->stream) : 0, &m, &copy);
  if (status == 0 && !store && !copy.copied)
    status = b->stream ? write_piece(b, &m, &store) : write_compressed(b, &m, &store);
  if (status == 0 && store && !copy.copied) status = output_stored(&b->output, &m);
  // A member with data of its own, for the members after it to copy.
  if (status == 0 && !copy.copied) note_written(&b->copies, copy.key, b->output.member_start);
  if (status == 0) b->members++;
  close_member(&m);
  return status;
}

int write_out(Build* b) {
  if (int status =
          output_begin(&b->output, b->stub.handle, b->stub.image_length, b->request->digest))
    return status;
  std::string dir;  // the plain path of the target directory
  for (size_t i = 0; i < b->plan.entries.size(); i++) {
    if (int sig = interrupt_signal()) return output_interrupted(&b->output, sig);
    const ManifestLine& e = b->plan.entries[i];
    if (e.kind == REC_DIR) dir = stored_name(e);
    if (e.kind == REC_FILE) {
      if (int status = write_member(b, e, b->plan.sources[i], dir)) return status;
      continue;
    }
    // A group ends at a keep section's boundary: an update passes over
    // what stands inside.
    if (b->stream && (e.kind == REC_KEEP_ON || e.kind == REC_KEEP_OFF)) stream_end_group(b->stream);
    if (int status = output_entry(&b->output, e)) return status;
  }
  if (b->signing)
    if (int status = output_signature(&b->output, &b->signer, b->endorsed ? &b->endorser : nullptr))
      return status;
  return output_end(&b->output);
}

// The check that `mkinstaller verify` makes, on the finished file before
// it gets its name or goes to the stream: a fault of the packer never
// ships. The digest is not read again: it was taken from the very bytes
// written, and the file's length and every record are checked here.
int check_written(Build* b) {
  const Output* o = &b->output;
  int in = file_open_read(o->temporary.c_str());
  if (in < 0) {
    report("%s: cannot read back the file written: %s", o->path, strerror(errno));
    return EXIT_SYSTEM_ERROR;
  }
  ArchiveInfo info;
  Archive a;
  int rc = archive_open(&a, in);
  if (rc == ARCHIVE_OK) rc = validate_archive(&a, &info);
  if (rc == ARCHIVE_OK) rc = check_compressed_members(&a, &info);
  // The signature as the installer checks it, against the key it was made
  // with.
  PackageSigner signer;
  if (rc == ARCHIVE_OK && b->signing) rc = check_signature(&a, &info, &signer);
  ArchiveFault fault = a.fault;
  archive_close(&a);
  if (rc == ARCHIVE_OK && b->signing &&
      (!signer.is_signed || memcmp(signer.key, b->signer.public_key, SIGNER_KEY_SIZE) != 0 ||
       signer.endorsed != b->endorsed ||
       (b->endorsed && memcmp(signer.endorser, b->endorser.public_key, SIGNER_KEY_SIZE) != 0)))
    rc = archive_fault(&fault, ARCHIVE_DAMAGED, info.signature_offset,
                       "the signature records do not hold the keys signed with");
  file_close(in);
  size_t checked = 0;  // and the pieces of the default target beyond its first
  for (const ManifestLine& e : b->plan.entries)
    checked += e.kind == REC_TARGET ? target_piece_count(e.name.size()) - 1 : e.checked;
  size_t records = b->plan.entries.size() + checked + o->markers + b->copies.copies +
                   b->dictionary.records + o->long_pieces + o->meta_markers + o->extra_pieces +
                   o->hard_markers + o->link_pieces + o->part_records + (o->digest ? 1 : 0) +
                   o->signature_blocks * BLOCK_RECORDS;
  if (rc == ARCHIVE_OK &&
      (info.records != records || info.members != b->members || info.compressed != o->markers ||
       info.copies != b->copies.copies || info.member_bytes != o->member_bytes ||
       info.file_length != o->writer.position)) {
    rc = archive_fault(&fault, ARCHIVE_DAMAGED, 0, "%u records of %llu bytes, not the %zu written",
                       info.records, (unsigned long long)info.file_length, records);
  }
  // An interrupt during the check is the interrupt, and a check that
  // found no memory to unpack with says so: no fault of the file's.
  if (rc == ARCHIVE_UNREADABLE && fault.error == EINTR && interrupt_signal())
    return output_interrupted(o, interrupt_signal());
  if (rc == ARCHIVE_UNREADABLE && fault.error == ENOMEM) {
    report("%s: out of memory; not written", o->path);
    return EXIT_NO_MEMORY;
  }
  if (rc != ARCHIVE_OK) {
    report(
        "%s: the file just written fails its check at offset %llu: %s; not written (a fault "
        "in mkinstaller)",
        o->path, (unsigned long long)fault.offset, fault.text);
    return EXIT_SYSTEM_ERROR;
  }
  return 0;
}

void clean_up(Build* b) {
  output_close(&b->output);
  if (b->stub.handle >= 0) file_close(b->stub.handle);
  compressor_free(b->compressor);
  stream_free(b->stream);
  copies_free(&b->copies);
  forget_secret_key(&b->signer);
  forget_secret_key(&b->endorser);
}

}  // namespace

int build_installer(const BuildRequest& request) {
  Build b;
  b.request = &request;
  b.plan.manifest = request.manifest.c_str();
  b.output.path = request.out.c_str();
  // Signals only set a flag; the build stops at its next look and removes
  // the temporary file on the way out.
  interrupts_install();
  int status;
  // Memory that runs out (std::bad_alloc) stops the build like any other
  // failure: the temporary file goes, the output stays as it was.
  try {
    status = read_manifest(&b);
    if (!status) warn_about_configuration(&b);
    if (!status) status = read_epoch(&b.epoch, carries_metadata(b.plan));
    if (!status) status = read_part_size(&b.plan);
    if (!status) status = read_keys(&b);
    if (!status) status = open_stub(&b.stub, &request);
    if (!status) status = plan_members(&b);
    if (!status) status = start_compressor(&b);
    if (!status) status = start_dictionary(&b);
    if (!status) status = create_output(&b);
    if (!status) status = write_out(&b);
    if (!status) status = check_written(&b);
    if (!status) status = output_finish(&b.output);
    // Said of a package that was made, as its last line: a build that
    // fails has its fault to tell.
    if (!status) warn_about_product(&b);
  } catch (const std::bad_alloc&) {
    report("%s: out of memory; not written", b.output.path);
    status = EXIT_NO_MEMORY;
  }
  clean_up(&b);
  return status;
}
