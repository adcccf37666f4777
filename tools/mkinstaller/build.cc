#include "tools/mkinstaller/build.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

// Header-only, as in archive/digest.cc.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "archive/elf.h"
#include "archive/digest.h"
#include "archive/format.h"
#include "archive/paths.h"
#include "archive/same.h"
#include "archive/unpack.h"
#include "archive/validate.h"
#include "archive/writer.h"
#include "platform/file.h"
#include "platform/process.h"
#include "tools/mkinstaller/compress.h"
#include "tools/mkinstaller/dates.h"
#include "tools/mkinstaller/manifest.h"
#include "tools/mkinstaller/report.h"

namespace {

// Offsets in the file are 32-bit: the whole installer stays below 4 GiB.
constexpr uint64_t FILE_LENGTH_MAX = UINT32_MAX;
// Member data are copied in steps of this size, with a look at the
// interrupt flag between them; the copy itself never holds them in memory.
constexpr uint64_t COPY_STEP = 16u << 20;
constexpr unsigned INSTALLER_MODE = 0755;

// A member's source file, as the build found it before writing anything.
struct Source {
  std::string path;  // relative to the manifest's directory already
  uint64_t size;
  time_t mtime;
};

struct Build {
  const BuildRequest* request;
  std::vector<Entry> entries;
  std::vector<Source> sources;  // one for each entry; used for REC_FILE only
  bool have_epoch = false;      // SOURCE_DATE_EPOCH is set
  uint16_t epoch_date = 0, epoch_time = 0;
  std::string stub_path;
  int stub = -1;
  uint64_t image_length = 0;
  // A regular file (or nothing yet) at the output is written under a
  // temporary name and renamed; a FIFO or a character device is written
  // through: sent the finished file, the node itself left as it is.
  bool write_through = false;
  int stream = -1;  // the FIFO or device written through
  std::string temporary;
  int out = -1;
  ArchiveWriter writer;
  DigestStream digest;  // of everything written, as it is written
  uint32_t members = 0;
  uint64_t member_bytes = 0;
  Compressor* compressor = nullptr;  // with --compress only
  std::string frame;                 // the member being compressed
  uint32_t markers = 0;
  // With --compress, a member whose content an earlier one holds is
  // written as a copy of it: the members written so far, by their length
  // and a hash of their content, each as the offset of its first record.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<uint32_t>> written;
  int readback = -1;             // the file written so far, to compare a copy with
  Unpacker* unpacker = nullptr;  // for the frames compared
  std::vector<uint8_t> chunk, other;  // the source and the member compared, a step at a time
  uint32_t copies = 0;
  // The dictionary the compressor uses, or empty; its frame, or empty when
  // it is stored. Written in front of the first compressed member.
  std::string dictionary, dictionary_frame;
  uint32_t dictionary_records = 0;  // once written
  uint64_t member_start = 0;        // the first record of the member written last
  uint64_t dictionary_member = 0;   // where the dictionary's member record was written
  bool unpacker_has_dictionary = false;
  uint64_t planned_length = 0;      // plan_members's: every member stored
};

// The length of a member's content and a hash of it: where to look for the
// members it may be a copy of.
typedef std::pair<uint64_t, uint64_t> ContentKey;

// The dictionary's member. Older installers, which do not know the marker
// in front of it, write it as a file of this name: one that no package of
// 8.3 names is likely to hold, and that says what it is.
constexpr char DICTIONARY_NAME[] = "~ZDICT~.DIC";
static_assert(sizeof DICTIONARY_NAME - 1 <= MEMBER_NAME_MAX_LENGTH);

const char* manifest_name(const Build* b) { return b->request->manifest.c_str(); }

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
  if (!parse_manifest(text, &b->entries, &error, b->request->manifest)) {
    report("%s:%d: %s", manifest_name(b), error.line, error.reason.c_str());
    return EXIT_BAD_INPUT;
  }
  return 0;
}

// The update test of the installer is the presence of CONFIG.DAT: a
// member of that name that every installation writes replaces the user's
// settings on each update. Allowed, since a package may mean it.
void warn_about_configuration(const Build* b) {
  bool in_keep = false;
  for (const Entry& e : b->entries) {
    if (e.kind == REC_KEEP_ON || e.kind == REC_KEEP_OFF) in_keep = e.kind == REC_KEEP_ON;
    if (e.kind == REC_FILE && !in_keep && e.name == "CONFIG.DAT")
      report_line(manifest_name(b), e.line,
                  "warning: CONFIG.DAT outside keep sections: an update installation would "
                  "overwrite the user's configuration with it");
  }
}

// SOURCE_DATE_EPOCH stands for the date of every file, taken as UTC so
// that the same value gives the same bytes whatever the build host's zone.
int read_epoch(Build* b) {
  const char* value = getenv("SOURCE_DATE_EPOCH");
  if (!value || !*value) return 0;
  int64_t seconds;
  if (!parse_epoch(value, &seconds)) {
    report("SOURCE_DATE_EPOCH: \"%s\" is no number of seconds since 1970", value);
    return EXIT_BAD_INPUT;
  }
  LocalTime t;
  if (seconds_to_utc_time((time_t)seconds, &t) < 0) {
    report("SOURCE_DATE_EPOCH: %s seconds lies outside 1980-2107", value);
    return EXIT_BAD_INPUT;
  }
  if (!pack_stamp(&t, &b->epoch_date, &b->epoch_time)) {
    report("SOURCE_DATE_EPOCH: %s lies outside 1980-2107", format_time(&t).c_str());
    return EXIT_BAD_INPUT;
  }
  b->have_epoch = true;
  return 0;
}

int open_stub(Build* b) {
  b->stub_path = b->request->stub;
  if (b->stub_path.empty()) {
    std::string self;
    if (own_executable_path(b->request->argv0, &self) < 0) {
      report(
          "cannot find the running mkinstaller to take installer-stub from beside it: %s; "
          "give --stub",
          strerror(errno));
      return EXIT_SYSTEM_ERROR;
    }
    b->stub_path = path_beside(self, "installer-stub");
  }
  const char* path = b->stub_path.c_str();
  PathStat st;
  if (path_stat(path, FOLLOW, &st) == 0 && st.kind == STAT_DIR) {
    report("%s: cannot read: %s", path, strerror(EISDIR));
    return EXIT_SYSTEM_ERROR;
  }
  b->stub = file_open_read(path);
  long long length = b->stub < 0 ? -1 : file_length(b->stub);
  if (length < 0) {
    report("%s: cannot read: %s", path, strerror(errno));
    return EXIT_SYSTEM_ERROR;
  }
  if (elf_image_length(b->stub, &b->image_length) < 0) {
    report("%s: no ELF executable image; give the bare installer stub", path);
    return EXIT_BAD_INPUT;
  }
  if ((uint64_t)length < b->image_length) {
    report("%s: the executable image is cut off (%lld of %llu bytes)", path, length,
           (unsigned long long)b->image_length);
    return EXIT_BAD_INPUT;
  }
  // Anything behind the image would stand between it and the records: most
  // likely an installer that carries a package already.
  if ((uint64_t)length > b->image_length) {
    report(
        "%s: %llu bytes follow the executable image (an installer that already carries a "
        "package?); give the bare installer stub",
        path, (unsigned long long)((uint64_t)length - b->image_length));
    return EXIT_BAD_INPUT;
  }
  if (b->image_length + TRAILER_SIZE > FILE_LENGTH_MAX) {
    report("%s: an image of %llu bytes leaves no room below 4 GiB for the archive", path,
           (unsigned long long)b->image_length);
    return EXIT_BAD_INPUT;
  }
  return 0;
}

// The date and time of a member: its source's last-write time as local
// time, or SOURCE_DATE_EPOCH.
int date_member(Build* b, Entry* e, const Source& s) {
  if (b->have_epoch) {
    e->date = b->epoch_date;
    e->time = b->epoch_time;
    return 0;
  }
  LocalTime t;
  if (seconds_to_local_time(s.mtime, &t) < 0) {
    report_line(manifest_name(b), e->line, "%s: cannot read its date: %s", e->source.c_str(),
                strerror(errno));
    return EXIT_BAD_INPUT;
  }
  if (!pack_stamp(&t, &e->date, &e->time)) {
    report_line(manifest_name(b), e->line, "%s: last-write date %s lies outside 1980-2107",
                e->source.c_str(), format_time(&t).c_str());
    return EXIT_BAD_INPUT;
  }
  return 0;
}

// A stamp without a date of its own takes the time of the build, the same
// for all of them, or SOURCE_DATE_EPOCH.
int date_stamp(Build* b, Entry* e, bool* have_now, uint16_t* now_date, uint16_t* now_time) {
  if (b->have_epoch) {
    e->date = b->epoch_date;
    e->time = b->epoch_time;
    return 0;
  }
  if (!*have_now) {
    LocalTime t;
    if (seconds_to_local_time(time(nullptr), &t) < 0 || !pack_stamp(&t, now_date, now_time)) {
      report_line(manifest_name(b), e->line,
                  "the time of day lies outside 1980-2107; give the stamp a date");
      return EXIT_BAD_INPUT;
    }
    *have_now = true;
  }
  e->date = *now_date;
  e->time = *now_time;
  return 0;
}

// Every source is looked at before anything is written, so that a missing
// file or one too large is reported before a byte of the installer exists.
// The length counts every member stored: a compressed one, marker and all,
// is always shorter.
int plan_members(Build* b) {
  b->sources.resize(b->entries.size());
  uint64_t length = b->image_length + TRAILER_SIZE;
  if (b->request->digest) length += RECORD_HEADER_SIZE;
  bool have_now = false;
  uint16_t now_date = 0, now_time = 0;
  for (size_t i = 0; i < b->entries.size(); i++) {
    Entry* e = &b->entries[i];
    Source* s = &b->sources[i];
    s->size = 0;
    if (e->kind == REC_FILE) {
      s->path = source_path(b, e->source);
      const char* source = e->source.c_str();
      PathStat info;
      if (path_stat(s->path.c_str(), FOLLOW, &info) < 0) {
        report_line(manifest_name(b), e->line, "%s: %s", source, strerror(errno));
        return EXIT_BAD_INPUT;
      }
      if (info.kind == STAT_DIR) {
        report_line(manifest_name(b), e->line, "%s: is a directory, not a file", source);
        return EXIT_BAD_INPUT;
      }
      if (info.kind != STAT_FILE) {
        // A FIFO would block the build, a device or a /proc file pack as empty.
        report_line(manifest_name(b), e->line, "%s: is not a regular file", source);
        return EXIT_BAD_INPUT;
      }
      s->size = info.length;
      s->mtime = info.mtime;
      if (s->size > UINT32_MAX) {
        report_line(manifest_name(b), e->line,
                    "%s: %llu bytes; a member must be smaller than 4 GiB", source,
                    (unsigned long long)s->size);
        return EXIT_BAD_INPUT;
      }
      if (int status = date_member(b, e, *s)) return status;
    } else if (e->kind == REC_STAMP && !e->dated) {
      if (int status = date_stamp(b, e, &have_now, &now_date, &now_time)) return status;
    }
    length += RECORD_HEADER_SIZE + s->size;
    if (length > FILE_LENGTH_MAX) {
      report_line(manifest_name(b), e->line,
                  "the installer would grow to %llu bytes here; it must stay below 4 GiB",
                  (unsigned long long)length);
      return EXIT_BAD_INPUT;
    }
  }
  b->planned_length = length;
  return 0;
}

int interrupted(Build* b, int sig) {
  report("interrupted by %s; %s %s", signal_name(sig), b->request->out.c_str(),
         b->write_through ? "got an incomplete installer" : "not written");
  return 128 + sig;
}

int write_failed(Build* b) {
  report("%s: cannot write: %s", b->request->out.c_str(), strerror(errno));
  return EXIT_SYSTEM_ERROR;
}

// An output that is one of the inputs would be replaced by the file made
// from it; identity, not the path, decides, so that a link or another
// spelling of the same file is caught too. An output that does not exist
// yet is none of them.
int refuse_input_as_output(Build* b, const PathStat& out) {
  const char* name = b->request->out.c_str();
  PathStat input;
  if (path_stat(manifest_name(b), FOLLOW, &input) == 0 && same_file(out, input)) {
    report("%s: is the manifest; give another output file", name);
    return EXIT_BAD_INPUT;
  }
  if (file_stat(b->stub, &input) == 0 && same_file(out, input)) {
    report("%s: is the installer stub; give another output file", name);
    return EXIT_BAD_INPUT;
  }
  for (size_t i = 0; i < b->entries.size(); i++) {
    const Entry& e = b->entries[i];
    if (e.kind != REC_FILE) continue;
    if (path_stat(b->sources[i].path.c_str(), FOLLOW, &input) == 0 && same_file(out, input)) {
      report("%s: is the source of %s on %s:%d; give another output file", name,
             e.name.c_str(), manifest_name(b), e.line);
      return EXIT_BAD_INPUT;
    }
  }
  return 0;
}

// A FIFO or a character device at the output takes the installer as a
// stream (-o /dev/null checks a manifest, a FIFO feeds another program);
// the node itself is never replaced. Anything else but a regular file is
// refused.
int open_output(Build* b) {
  const char* out = b->request->out.c_str();
  PathStat node;
  if (path_stat(out, FOLLOW, &node) < 0) return 0;  // nothing there yet, or a dangling link
  if (int status = refuse_input_as_output(b, node)) return status;
  if (node.kind == STAT_FILE) return 0;
  if (node.kind == STAT_DIR) {
    report("%s: cannot write: %s", out, strerror(EISDIR));
    return EXIT_SYSTEM_ERROR;
  }
  if (node.kind != STAT_FIFO && node.kind != STAT_CHAR_DEVICE) {
    report(
        "%s: cannot write: neither a file, a FIFO nor a character device (a socket or a block "
        "device is never replaced)",
        out);
    return EXIT_SYSTEM_ERROR;
  }
  b->stream = file_open_write_through(out);
  if (b->stream < 0) {
    if (errno == EINTR && interrupt_signal()) return interrupted(b, interrupt_signal());
    report("%s: cannot open: %s", out, strerror(errno));
    return EXIT_SYSTEM_ERROR;
  }
  b->write_through = true;
  return 0;
}

int create_output(Build* b) {
  if (int status = open_output(b)) return status;
  // Beside out, so that the rename is atomic. A stream gets the finished
  // file copied in, so its temporary lies in TMPDIR: the digest and the
  // check read the file back, which a stream cannot be. Messages name out,
  // never this name: the user did not write it.
  const char* tmpdir = getenv("TMPDIR");
  if (b->write_through)
    b->temporary = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/mkinstaller." +
                   std::to_string(process_id()) + ".tmp";
  else
    b->temporary = b->request->out + "." + std::to_string(process_id()) + ".tmp";
  b->out = create_temporary(b->temporary.c_str(), INSTALLER_MODE);
  if (b->out < 0) {
    report("%s: cannot create a file beside it: %s", b->request->out.c_str(), strerror(errno));
    b->temporary.clear();
    return EXIT_SYSTEM_ERROR;
  }
  // The mode was cut by the umask at creation; an installer must run.
  if (file_set_mode(b->out, INSTALLER_MODE) < 0) return write_failed(b);
  return 0;
}

int source_changed(Build* b, const Entry& e, const Source& s) {
  report_line(manifest_name(b), e.line,
              "%s: changed size while it was copied (%llu bytes when the build began)",
              e.source.c_str(), (unsigned long long)s.size);
  return EXIT_BAD_INPUT;
}

bool same_length(int handle, uint64_t size) {
  long long length = file_length(handle);
  return length >= 0 && (uint64_t)length == size;
}

int copy_source(Build* b, int in, const Entry& e, const Source& s) {
  uint64_t left = s.size;
  while (left > 0) {
    if (int sig = interrupt_signal()) return interrupted(b, sig);
    uint64_t step = left < COPY_STEP ? left : COPY_STEP;
    if (writer_copy(&b->writer, in, step) < 0) {
      int error = errno;
      if (!same_length(in, s.size)) return source_changed(b, e, s);
      report_line(manifest_name(b), e.line, "%s: cannot copy into %s: %s", e.source.c_str(),
                  b->request->out.c_str(), strerror(error));
      return EXIT_SYSTEM_ERROR;
    }
    left -= step;
  }
  // Grown since: the member would not be the file as it now stands.
  if (!same_length(in, s.size)) return source_changed(b, e, s);
  return 0;
}

int start_compressor(Build* b) {
  if (b->request->compress_level == 0) return 0;
  unsigned workers = b->request->workers ? b->request->workers : processor_count();
  b->compressor = compressor_create(b->request->compress_level, workers);
  if (!b->compressor) {
    report("cannot compress at level %d: %s", b->request->compress_level, strerror(errno));
    return EXIT_SYSTEM_ERROR;
  }
  return 0;
}

int read_failed(Build* b, const Entry& e, const Source& s, int in) {
  int error = errno;
  if (error == 0 || !same_length(in, s.size)) return source_changed(b, e, s);
  report_line(manifest_name(b), e.line, "%s: cannot read: %s", e.source.c_str(), strerror(error));
  return EXIT_SYSTEM_ERROR;
}

// The first bytes of a member's source, up to want of them, appended to
// samples.
int read_sample(Build* b, const Entry& e, const Source& s, uint64_t want, std::string* samples) {
  int in = file_open_read(s.path.c_str());
  if (in < 0) {
    report_line(manifest_name(b), e.line, "%s: %s", e.source.c_str(), strerror(errno));
    return EXIT_BAD_INPUT;
  }
  int status = same_length(in, s.size) ? 0 : source_changed(b, e, s);
  size_t at = samples->size();
  samples->resize(at + want);
  for (uint64_t done = 0; status == 0 && done < want;) {
    errno = 0;
    long long n = file_read(in, samples->data() + at + done, (size_t)(want - done));
    if (n <= 0) status = read_failed(b, e, s, in);
    done += n > 0 ? (uint64_t)n : 0;
  }
  file_close(in);
  return status;
}

// A dictionary for the compressor, trained on the members it will
// compress, where they are many enough to gain from one. The dictionary
// and its own frame (made before the compressor takes it, without it) go
// in front of the first member that is compressed.
int prepare_dictionary(Build* b) {
  if (!b->compressor) return 0;
  size_t candidates = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < b->entries.size(); i++)
    if (b->entries[i].kind == REC_FILE && compress_candidate(b->sources[i].size)) {
      candidates++;
      bytes += b->sources[i].size;
    }
  if (candidates < DICTIONARY_MEMBERS_MIN || bytes < DICTIONARY_SAMPLES_MIN) return 0;
  // Its records must fit below 4 GiB beside every member stored.
  if (b->planned_length + 3 * RECORD_HEADER_SIZE + DICTIONARY_LENGTH_MAX > FILE_LENGTH_MAX)
    return 0;
  std::string samples;
  std::vector<size_t> sizes;
  // A member whose bytes an earlier one has is written as its copy, and
  // not compressed again: it is no sample either, which would only teach
  // the dictionary what the copies already save.
  std::map<ContentKey, bool> sampled;
  for (size_t i = 0; i < b->entries.size() && samples.size() < DICTIONARY_SAMPLES_MAX; i++) {
    const Entry& e = b->entries[i];
    const Source& s = b->sources[i];
    if (e.kind != REC_FILE || !compress_candidate(s.size)) continue;
    if (int sig = interrupt_signal()) return interrupted(b, sig);
    uint64_t want = DICTIONARY_SAMPLES_MAX - samples.size();
    if (want > DICTIONARY_SAMPLE_MAX) want = DICTIONARY_SAMPLE_MAX;
    if (want > s.size) want = s.size;
    size_t at = samples.size();
    if (int status = read_sample(b, e, s, want, &samples)) return status;
    if (want == s.size) {
      ContentKey key{s.size, XXH3_64bits(samples.data() + at, (size_t)want)};
      if (sampled.count(key)) {
        samples.resize(at);
        continue;
      }
      sampled[key] = true;
    }
    sizes.push_back((size_t)want);
  }
  if (!train_dictionary(samples, sizes, b->request->compress_level,
                        bytes / DICTIONARY_SAMPLES_PER_BYTE, &b->dictionary))
    return 0;
  int rc = compress_bytes(b->compressor, b->dictionary, &b->dictionary_frame);
  if (rc == COMPRESS_STORE) b->dictionary_frame.clear();
  if (rc == COMPRESS_FAILED || compressor_use_dictionary(b->compressor, b->dictionary) != 0) {
    report("cannot compress with a dictionary: %s", strerror(ENOMEM));
    return EXIT_SYSTEM_ERROR;
  }
  return 0;
}

// The dictionary's records: its marker, then its member, compressed when
// that saves enough, dated as the member it stands in front of.
int write_dictionary(Build* b, const Entry& e) {
  RecordHeader marker, h;
  record_encode(&marker, REC_ZDICT, "");
  if (writer_header(&b->writer, &marker) < 0) return write_failed(b);
  const std::string& data = b->dictionary_frame.empty() ? b->dictionary : b->dictionary_frame;
  if (!b->dictionary_frame.empty()) {
    marker_encode(&marker, b->dictionary.size());
    if (writer_header(&b->writer, &marker) < 0) return write_failed(b);
  }
  record_encode(&h, REC_FILE, DICTIONARY_NAME, e.time, e.date, (uint32_t)data.size());
  b->dictionary_member = b->writer.position;
  if (writer_header(&b->writer, &h) < 0 || writer_data(&b->writer, data.data(), data.size()) < 0)
    return write_failed(b);
  b->dictionary_records = b->dictionary_frame.empty() ? 2 : 3;
  return 0;
}

// The member as one frame behind its marker, when that saves enough of it;
// else *store, with in back at the source's first byte.
int write_compressed(Build* b, int in, const Entry& e, const Source& s, bool* store) {
  int rc = compress_member(b->compressor, in, s.size, &b->frame);
  if (rc == COMPRESS_INTERRUPTED) return interrupted(b, interrupt_signal());
  if (rc == COMPRESS_FAILED) {
    report_line(manifest_name(b), e.line, "%s: cannot compress: %s", e.source.c_str(),
                strerror(ENOMEM));
    return EXIT_SYSTEM_ERROR;
  }
  if (rc < 0) return read_failed(b, e, s, in);
  if (rc == COMPRESS_STORE) {
    *store = true;
    return file_seek_set(in, 0) < 0 ? read_failed(b, e, s, in) : 0;
  }
  if (!b->dictionary.empty() && b->dictionary_records == 0)
    if (int status = write_dictionary(b, e)) return status;
  b->member_start = b->writer.position;  // behind the dictionary's records
  RecordHeader marker, h;
  marker_encode(&marker, s.size);
  record_encode(&h, REC_FILE, e.name.c_str(), e.time, e.date, (uint32_t)b->frame.size());
  if (writer_header(&b->writer, &marker) < 0 || writer_header(&b->writer, &h) < 0 ||
      writer_data(&b->writer, b->frame.data(), b->frame.size()) < 0)
    return write_failed(b);
  // Grown since: the member would not be the file as it now stands.
  if (!same_length(in, s.size)) return source_changed(b, e, s);
  b->markers++;
  b->members++;
  b->member_bytes += b->frame.size();
  return 0;
}

int write_stored(Build* b, int in, const Entry& e, const Source& s) {
  RecordHeader h;
  record_encode(&h, REC_FILE, e.name.c_str(), e.time, e.date, (uint32_t)s.size);
  b->member_start = b->writer.position;
  if (writer_header(&b->writer, &h) < 0) return write_failed(b);
  if (int status = copy_source(b, in, e, s)) return status;
  b->members++;
  b->member_bytes += s.size;
  return 0;
}

// Content is compared in steps of this size.
constexpr size_t COMPARE_STEP = 1u << 20;

// Reads count bytes of the source into b->chunk: 0, or -1 (errno kept, 0
// when it ends first).
int read_source(Build* b, int in, size_t count) {
  long long n = file_read(in, b->chunk.data(), count);
  if (n < 0) return -1;
  if ((size_t)n != count) {
    errno = 0;
    return -1;
  }
  return 0;
}

int hash_source(Build* b, int in, const Source& s, uint64_t* hash) {
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  for (uint64_t left = s.size; left > 0;) {
    if (interrupt_signal()) return 1;
    size_t want = left < COMPARE_STEP ? (size_t)left : COMPARE_STEP;
    if (read_source(b, in, want) < 0) return -1;
    XXH3_64bits_update(&state, b->chunk.data(), want);
    left -= want;
  }
  *hash = XXH3_64bits_digest(&state);
  return file_seek_set(in, 0) < 0 ? -1 : 0;
}

// The source held against the decoder's pieces of an earlier member.
struct Comparison {
  Build* b;
  int in;
  bool differ;
  int read_error;  // -1 when the source could not be read
};

void compare_piece(void* context, const uint8_t* data, size_t count) {
  Comparison* c = static_cast<Comparison*>(context);
  if (c->differ || c->read_error) return;
  if (read_source(c->b, c->in, count) < 0)
    c->read_error = -1;
  else if (memcmp(c->b->chunk.data(), data, count) != 0)
    c->differ = true;
}

// Whether the source, from its first byte, holds the content of the member
// whose first record stands at start in the file written so far: its data
// as they are, or its frame unpacked. The file itself is read, never the
// earlier member's source, so a copy takes exactly what the installer will
// write. 1 the same, 0 not, -1 when the source cannot be read (errno kept),
// -2 when the file written cannot.
int same_content(Build* b, int in, const Source& s, uint32_t start) {
  CopiedMember m;
  if (read_copied_member(b->readback, start, &m) < 0) return -2;
  uint32_t size = record_size(&m.file);
  if (m.unpacked_length >= 0) {
    Comparison c = {b, in, false, 0};
    int rc = unpack_member(b->unpacker, b->readback, m.data_at, size, (uint64_t)m.unpacked_length,
                           compare_piece, &c);
    if (c.read_error) return -1;
    if (rc < 0) return -2;
    return rc == 0 && !c.differ && (uint64_t)m.unpacked_length == s.size;
  }
  if (size != s.size) return 0;
  for (uint64_t done = 0; done < size;) {
    size_t want = size - done < COMPARE_STEP ? (size_t)(size - done) : COMPARE_STEP;
    if (read_source(b, in, want) < 0) return -1;
    long long n = file_read_at(b->readback, b->other.data(), want, m.data_at + done);
    if (n != (long long)want) return -2;
    if (memcmp(b->chunk.data(), b->other.data(), want) != 0) return 0;
    done += want;
  }
  return 1;
}

// With --compress: the member as a copy of an earlier one that holds the
// same bytes, where there is one (*copied); else *key says where to file
// the member once it is written, and in stands at its first byte again.
// Only a member longer than a marker is worth it: a shorter one costs less
// written again than its copy marker.
int write_copy(Build* b, int in, const Entry& e, const Source& s, ContentKey* key, bool* copied) {
  *copied = false;
  key->first = 0;
  if (s.size <= RECORD_HEADER_SIZE) return 0;
  if (b->chunk.empty()) {
    b->chunk.resize(COMPARE_STEP);
    b->other.resize(COMPARE_STEP);
  }
  int rc = hash_source(b, in, s, &key->second);
  if (rc > 0) return interrupted(b, interrupt_signal());
  if (rc < 0) return read_failed(b, e, s, in);
  key->first = s.size;
  auto candidates = b->written.find(*key);
  if (candidates == b->written.end()) return 0;
  if (b->readback < 0) b->readback = file_open_read(b->temporary.c_str());
  if (!b->unpacker) b->unpacker = unpacker_create();
  if (b->readback < 0 || !b->unpacker) {
    report("%s: cannot read back: %s", b->temporary.c_str(),
           strerror(b->readback < 0 ? errno : ENOMEM));
    return EXIT_SYSTEM_ERROR;
  }
  // The frames written since the dictionary are unpacked with it.
  if (b->dictionary_records && !b->unpacker_has_dictionary) {
    ArchiveInfo info;
    memset(&info, 0, sizeof info);
    info.dictionary_member = b->dictionary_member;
    info.dictionary_compressed = !b->dictionary_frame.empty();
    info.dictionary_size =
        (uint32_t)(info.dictionary_compressed ? b->dictionary_frame : b->dictionary).size();
    info.dictionary_length = b->dictionary.size();
    if (load_dictionary(b->unpacker, b->readback, &info) != 0) {
      report("%s: cannot read back the dictionary: %s", b->temporary.c_str(),
             errno ? strerror(errno) : unpack_fault(b->unpacker));
      return EXIT_SYSTEM_ERROR;
    }
    use_dictionary(b->unpacker);
    b->unpacker_has_dictionary = true;
  }
  for (uint32_t start : candidates->second) {
    if (int sig = interrupt_signal()) return interrupted(b, sig);
    int same = same_content(b, in, s, start);
    if (same == -1) return read_failed(b, e, s, in);
    if (same == -2) {
      report("%s: cannot read back at offset %u: %s", b->temporary.c_str(), start,
             strerror(errno ? errno : EIO));
      return EXIT_SYSTEM_ERROR;
    }
    if (file_seek_set(in, 0) < 0) return read_failed(b, e, s, in);
    if (!same) continue;
    RecordHeader marker, h;
    copy_marker_encode(&marker, start);
    record_encode(&h, REC_FILE, e.name.c_str(), e.time, e.date, 0);
    if (writer_header(&b->writer, &marker) < 0 || writer_header(&b->writer, &h) < 0)
      return write_failed(b);
    // Grown since: the member would not be the file as it now stands.
    if (!same_length(in, s.size)) return source_changed(b, e, s);
    b->copies++;
    b->members++;
    *copied = true;
    return 0;
  }
  return 0;
}

int write_member(Build* b, const Entry& e, const Source& s) {
  int in = file_open_read(s.path.c_str());
  if (in < 0) {
    report_line(manifest_name(b), e.line, "%s: %s", e.source.c_str(), strerror(errno));
    return EXIT_BAD_INPUT;
  }
  int status = 0;
  bool store = !b->compressor, copied = false;
  ContentKey key{0, 0};
  if (!same_length(in, s.size))
    status = source_changed(b, e, s);
  else if (!store)
    status = write_copy(b, in, e, s, &key, &copied);
  if (status == 0 && !store && !copied) status = write_compressed(b, in, e, s, &store);
  if (status == 0 && store && !copied) status = write_stored(b, in, e, s);
  // A member with data of its own, for the members after it to copy.
  if (status == 0 && !copied && key.first > 0 && b->member_start <= UINT32_MAX)
    b->written[key].push_back((uint32_t)b->member_start);
  file_close(in);
  return status;
}

// The digest of what the file holds so far, read back from the file itself.
int write_digest(Build* b) {
  // Kept as the bytes were written: nothing is read back.
  return writer_digest(&b->writer, -1) < 0 ? write_failed(b) : 0;
}

int write_out(Build* b) {
  errno = 0;
  if (file_seek_set(b->stub, 0) < 0 ||
      writer_begin_image(&b->writer, b->out, b->stub, b->image_length,
                         b->request->digest ? &b->digest : nullptr) < 0) {
    if (errno == 0) errno = EIO;
    return write_failed(b);
  }
  for (size_t i = 0; i < b->entries.size(); i++) {
    if (int sig = interrupt_signal()) return interrupted(b, sig);
    const Entry& e = b->entries[i];
    if (e.kind == REC_FILE) {
      if (int status = write_member(b, e, b->sources[i])) return status;
      continue;
    }
    RecordHeader h;
    record_encode(&h, e.kind, e.name.c_str(), e.time, e.date);
    if (writer_header(&b->writer, &h) < 0) return write_failed(b);
  }
  if (b->request->digest)
    if (int status = write_digest(b)) return status;
  // Like any build tool's output, the file is left to the system to write
  // out: it takes its name only whole, and what a crash might cut short is
  // built again (and found by verify, whose digest covers every byte).
  if (writer_finish(&b->writer) < 0) return write_failed(b);
  int out = b->out;
  b->out = -1;
  if (file_close(out) < 0) return write_failed(b);
  return 0;
}

// The check that `mkinstaller verify` makes, on the finished file before
// it gets its name or goes to the stream: a fault of the packer never
// ships. The digest is not read again: it was taken from the very bytes
// written, and the file's length and every record are checked here.
int check_written(Build* b) {
  int in = file_open_read(b->temporary.c_str());
  if (in < 0) {
    report("%s: cannot read back the file written: %s", b->request->out.c_str(), strerror(errno));
    return EXIT_SYSTEM_ERROR;
  }
  ArchiveInfo info;
  int rc = validate_archive(in, &info);
  if (rc == 0 && check_compressed_members(in, &info) != 0) rc = -1;
  file_close(in);
  size_t records =
      b->entries.size() + b->markers + b->copies + b->dictionary_records +
      (b->request->digest ? 1 : 0);
  if (rc == 0 && (info.records != records || info.members != b->members ||
                  info.compressed != b->markers || info.copies != b->copies ||
                  info.member_bytes != b->member_bytes || info.file_length != b->writer.position)) {
    snprintf(info.fault, sizeof info.fault, "%u records of %llu bytes, not the %zu written",
             info.records, (unsigned long long)info.file_length, records);
    info.fault_offset = 0;
    rc = -1;
  }
  if (rc != 0) {
    report(
        "%s: the file just written fails its check at offset %llu: %s; not written (a fault "
        "in mkinstaller)",
        b->request->out.c_str(), (unsigned long long)info.fault_offset, info.fault);
    return EXIT_SYSTEM_ERROR;
  }
  return 0;
}

// A stream is sent the checked file, which then goes.
int send_to_stream(Build* b) {
  int in = file_open_read(b->temporary.c_str());
  errno = 0;
  long long n = in < 0 ? -1 : file_copy(in, b->stream, b->writer.position);
  int saved = errno;
  if (in >= 0) file_close(in);
  errno = saved;
  if (n != (long long)b->writer.position) {
    if (errno == 0) errno = EIO;
    if (int sig = interrupt_signal()) return interrupted(b, sig);
    return write_failed(b);
  }
  return 0;
}

int finish(Build* b) {
  if (int sig = interrupt_signal()) return interrupted(b, sig);
  if (b->write_through) return send_to_stream(b);
  if (path_rename(b->temporary.c_str(), b->request->out.c_str()) < 0) {
    report("%s: cannot rename the finished file to it: %s", b->request->out.c_str(),
           strerror(errno));
    return EXIT_SYSTEM_ERROR;
  }
  b->temporary.clear();
  return 0;
}

void clean_up(Build* b) {
  if (b->out >= 0) file_close(b->out);
  if (b->stream >= 0) file_close(b->stream);
  if (!b->temporary.empty()) path_delete(b->temporary.c_str());
  if (b->stub >= 0) file_close(b->stub);
  compressor_free(b->compressor);
  if (b->readback >= 0) file_close(b->readback);
  unpacker_free(b->unpacker);
}

}  // namespace

int build_installer(const BuildRequest& request) {
  Build b;
  b.request = &request;
  // Signals only set a flag; the build stops at its next look and removes
  // the temporary file on the way out.
  interrupts_install();
  int status = read_manifest(&b);
  if (!status) warn_about_configuration(&b);
  if (!status) status = read_epoch(&b);
  if (!status) status = open_stub(&b);
  if (!status) status = plan_members(&b);
  if (!status) status = start_compressor(&b);
  if (!status) status = prepare_dictionary(&b);
  if (!status) status = create_output(&b);
  if (!status) status = write_out(&b);
  if (!status) status = check_written(&b);
  if (!status) status = finish(&b);
  clean_up(&b);
  return status;
}
