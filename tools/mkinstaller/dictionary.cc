#include "tools/mkinstaller/dictionary.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "archive/format.h"
#include "platform/file.h"
#include "platform/process.h"
#include "tools/mkinstaller/copies.h"
#include "tools/mkinstaller/report.h"

namespace {

// The dictionary's member. Older installers, which do not know the marker
// in front of it, write it as a file of this name: one that no package of
// 8.3 names is likely to hold, and that says what it is.
constexpr char DICTIONARY_NAME[] = "~ZDICT~.DIC";
static_assert(sizeof DICTIONARY_NAME - 1 <= MEMBER_NAME_MAX_LENGTH);

// The first bytes of a member's source, up to want of them, appended to
// samples.
int read_sample(const BuildPlan* plan, const ManifestLine& e, const Source& s, uint64_t want,
                std::string* samples) {
  Member m = {plan->manifest, &e, &s};
  if (int status = open_member(&m)) return status;
  int status = check_unchanged(&m);
  size_t at = samples->size();
  samples->resize(at + want);
  for (uint64_t done = 0; status == 0 && done < want;) {
    errno = 0;
    long long n = file_read(m.in, samples->data() + at + done, (size_t)(want - done));
    if (n <= 0) status = read_failed(&m);
    done += n > 0 ? (uint64_t)n : 0;
  }
  close_member(&m);
  return status;
}

}  // namespace

// The dictionary and its own frame (made before the compressor takes it,
// without it) go in front of the first member that is compressed.
int prepare_dictionary(Dictionary* d, const BuildPlan* plan, Compressor* compressor, int level,
                       uint64_t room, const Output* o) {
  if (!compressor) return 0;
  size_t candidates = 0;
  uint64_t bytes = 0;
  // A member in parts is never compressed: no candidate, and no sample.
  for (size_t i = 0; i < plan->entries.size(); i++)
    if (plan->entries[i].kind == REC_FILE && !plan->sources[i].part_size &&
        compress_candidate(plan->sources[i].size)) {
      candidates++;
      bytes += plan->sources[i].size;
    }
  if (candidates < DICTIONARY_MEMBERS_MIN || bytes < DICTIONARY_SAMPLES_MIN) return 0;
  // Its records must fit below 4 GiB beside every member stored.
  if (3 * RECORD_HEADER_SIZE + DICTIONARY_LENGTH_MAX > room) return 0;
  std::string samples;
  std::vector<size_t> sizes;
  // A member whose bytes an earlier one has is written as its copy, and
  // not compressed again: it is no sample either, which would only teach
  // the dictionary what the copies already save.
  std::map<ContentKey, bool> sampled;
  for (size_t i = 0; i < plan->entries.size() && samples.size() < DICTIONARY_SAMPLES_MAX; i++) {
    const ManifestLine& e = plan->entries[i];
    const Source& s = plan->sources[i];
    if (e.kind != REC_FILE || s.part_size || !compress_candidate(s.size)) continue;
    if (int sig = interrupt_signal()) return output_interrupted(o, sig);
    uint64_t want = DICTIONARY_SAMPLES_MAX - samples.size();
    if (want > DICTIONARY_SAMPLE_MAX) want = DICTIONARY_SAMPLE_MAX;
    if (want > s.size) want = s.size;
    size_t at = samples.size();
    if (int status = read_sample(plan, e, s, want, &samples)) return status;
    if (want == s.size) {
      ContentKey key = content_key(samples.data() + at, (size_t)want);
      if (sampled.count(key)) {
        samples.resize(at);
        continue;
      }
      sampled[key] = true;
    }
    sizes.push_back((size_t)want);
  }
  if (!train_dictionary(samples, sizes, level, bytes / DICTIONARY_SAMPLES_PER_BYTE, &d->bytes))
    return 0;
  int rc = compress_bytes(compressor, d->bytes, &d->frame);
  if (rc == COMPRESS_STORE) d->frame.clear();
  if (rc == COMPRESS_FAILED || compressor_use_dictionary(compressor, d->bytes) != 0) {
    report("cannot compress with a dictionary: %s", strerror(ENOMEM));
    return EXIT_SYSTEM_ERROR;
  }
  return 0;
}

// The dictionary's records: its marker, then its member, compressed when
// that saves enough, dated as the member it stands in front of.
int write_dictionary(Dictionary* d, Output* o, const ManifestLine& e) {
  if (d->bytes.empty() || d->records != 0) return 0;
  RecordHeader marker, h;
  record_encode(&marker, REC_ZDICT, "");
  if (int status = output_record(o, &marker)) return status;
  const std::string& data = d->frame.empty() ? d->bytes : d->frame;
  if (!d->frame.empty()) {
    marker_encode(&marker, d->bytes.size());
    if (int status = output_record(o, &marker)) return status;
  }
  record_encode(&h, REC_FILE, DICTIONARY_NAME, e.time, e.date, (uint32_t)data.size());
  d->place = {o->writer.position, (uint32_t)data.size(), d->bytes.size(), !d->frame.empty()};
  if (int status = output_record(o, &h)) return status;
  if (int status = output_data(o, data.data(), data.size())) return status;
  d->records = d->frame.empty() ? 2 : 3;
  return 0;
}

const DictionaryPlace* dictionary_written(const Dictionary* d) {
  return d->records ? &d->place : nullptr;
}
