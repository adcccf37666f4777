// Writes the seed corpus below CORPUS: the installers that mkinstaller
// built (from examples/demo, and from fuzz/seed-package, which uses every
// directive, plain and compressed, the compressed build with a copy; and a
// package with a dictionary) as each target takes its input, and the
// reproducers of faults filed against the installer, made with the
// archive's own encoder.
// fuzz/make-corpus runs it; the corpus is committed.
//
//   fuzz_seeds CORPUS DEMO_INSTALLER EVERY_INSTALLER EVERY_COMPRESSED EVERY_FRAMES
//              DICTIONARY_INSTALLER STREAM_INSTALLER [NAME=INSTALLER...]
// Each NAME=INSTALLER further (the packages of the file metadata and the
// other extensions) is written as archive/NAME and run/NAME-lines.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/format.h"
#include "archive/links.h"
#include "archive/same.h"
#include "archive/unpack.h"
#include "archive/validate.h"
#include "fuzz/support.h"
#include "platform/file.h"

namespace {

std::string read_all(const char* path) {
  int in = file_open_read(path);
  long long length = in < 0 ? -1 : file_length(in);
  if (length < 0) broken("cannot read %s", path);
  std::string data((size_t)length, '\0');
  if (file_read(in, data.data(), data.size()) != length) broken("cannot read %s", path);
  file_close(in);
  return data;
}

void write_seed(const std::string& corpus, const std::string& name, const std::string& data) {
  std::string path = corpus + "/" + name;
  path_delete(path.c_str());
  int out = file_create_new(path.c_str(), 0644);
  if (out < 0 || file_write(out, data.data(), data.size()) != (long long)data.size())
    broken("cannot write %s", path.c_str());
  file_close(out);
}

// The records of an installer: what lies between its image and its trailer.
std::string records_of(const std::string& installer) {
  int handle = memory_file("installer", installer.data(), installer.size());
  uint64_t image = 0;
  if (elf_image_length(handle, &image) < 0 || image + TRAILER_SIZE > installer.size())
    broken("not an installer");
  file_close(handle);
  return installer.substr(image, installer.size() - image - TRAILER_SIZE);
}

// The records of an installer moved from behind an image of from bytes to
// behind one of to bytes: a copy marker names its member by its offset in
// the file, which moves with them, and so does a hard-link marker its first
// name's marker.
std::string rebased(std::string records, uint64_t from, uint64_t to) {
  for (size_t at = 0; at + RECORD_HEADER_SIZE <= records.size();) {
    RecordHeader h;
    memcpy(h.bytes, records.data() + at, RECORD_HEADER_SIZE);
    if (record_kind(&h) == REC_SAME) {
      uint8_t* offset = reinterpret_cast<uint8_t*>(records.data()) + at + COPY_OF_OFFSET;
      put_u32(offset, (uint32_t)(get_u32(offset) - from + to));
    }
    // A further name of a file names its first name's hard-link marker.
    if (record_kind(&h) == REC_HARDLINK && hard_marker_first(&h) != 0) {
      uint8_t* offset = reinterpret_cast<uint8_t*>(records.data()) + at + HARD_FIRST_OFFSET;
      put_u32(offset, (uint32_t)(get_u32(offset) - from + to));
    }
    // A piece of a stream names its group's first marker.
    if (record_kind(&h) == REC_ZSTD && marker_is_piece(&h)) {
      uint8_t* offset = reinterpret_cast<uint8_t*>(records.data()) + at + MARKER_GROUP_OFFSET;
      put_u32(offset, (uint32_t)(get_u32(offset) - from + to));
    }
    at = record_end(at, &h);
  }
  return records;
}

uint64_t image_length_of(const std::string& installer) {
  int handle = memory_file("installer", installer.data(), installer.size());
  uint64_t image = 0;
  if (elf_image_length(handle, &image) < 0) broken("not an installer");
  file_close(handle);
  return image;
}

std::string trailer(uint32_t offset) {
  uint8_t t[TRAILER_SIZE];
  put_u32(t, offset);
  return std::string(reinterpret_cast<const char*>(t), TRAILER_SIZE);
}

std::string with_small_image(const std::string& records) {
  const std::string& image = small_elf_image();
  return image + records + trailer((uint32_t)image.size());
}

std::string record(uint16_t kind, const char* name, const std::string& data = "") {
  RecordHeader h;
  // 2024-06-01 12:00:00, for the records that carry a date.
  record_encode(&h, kind, name, 12 << 11, (44 << 9) | (6 << 5) | 1, (uint32_t)data.size());
  return std::string(reinterpret_cast<const char*>(h.bytes), RECORD_HEADER_SIZE) + data;
}

// The records up to the end of the third member behind the dictionary's:
// the dictionary and a few frames that use it, small enough for a seed.
std::string dictionary_and_three_members(const std::string& records) {
  size_t at = 0;
  int members = -1;  // the dictionary's own member counts none
  bool seen = false;
  while (at + RECORD_HEADER_SIZE <= records.size()) {
    RecordHeader h;
    memcpy(h.bytes, records.data() + at, RECORD_HEADER_SIZE);
    at = (size_t)record_end(at, &h);
    if (record_kind(&h) == REC_ZDICT) seen = true;
    if (seen && record_kind(&h) == REC_FILE && ++members == 3) return records.substr(0, at);
  }
  broken("no dictionary and three members behind it");
}

// The records up to the third member's end: a group of three pieces.
std::string three_members(const std::string& records) {
  size_t at = 0, members = 0;
  while (at + RECORD_HEADER_SIZE <= records.size()) {
    RecordHeader h;
    memcpy(h.bytes, records.data() + at, RECORD_HEADER_SIZE);
    at = (size_t)record_end(at, &h);
    if (record_kind(&h) == REC_FILE && ++members == 3) return records.substr(0, at);
  }
  broken("no three members");
}

std::string setup(uint8_t bits) { return std::string(1, (char)bits); }

// e_shnum 0 with a section table, section 0 giving 0x7fffff sections: the
// table was allocated (up to 2 GiB) before its size was held against the
// file's 188 bytes.
std::string elf_section_count_in_section_zero() {
  std::string image = small_elf_image();
  std::string section(64, '\0');
  auto* h = reinterpret_cast<uint8_t*>(image.data());
  put_u32(h + 0x28, (uint32_t)image.size());  // e_shoff: right behind the image
  put_u16(h + 0x3A, 64);                      // e_shentsize
  put_u16(h + 0x3C, 0);                       // e_shnum: see section 0
  put_u32(reinterpret_cast<uint8_t*>(section.data()) + 0x20, 0x7fffff);  // sh_size of section 0
  return image + section + trailer((uint32_t)(image.size() + section.size()));
}

}  // namespace

// A further installer given as NAME=INSTALLER: its records behind the small
// image, as archive/NAME and, installed in line mode, as run/NAME-lines.
void write_named_seeds(const std::string& corpus, const char* argument) {
  const char* equals = strchr(argument, '=');
  if (!equals || equals == argument) broken("not NAME=INSTALLER: %s", argument);
  std::string name(argument, equals);
  std::string installer = read_all(equals + 1);
  std::string records =
      rebased(records_of(installer), image_length_of(installer), small_elf_image().size());
  write_seed(corpus + "/archive", name, with_small_image(records));
  write_seed(corpus + "/run", name + "-lines", setup(SETUP_USER_FILES | SETUP_LINE_MODE) + records);
}

int main(int argc, char** argv) {
  if (argc < 8) {
    fprintf(stderr,
            "usage: fuzz_seeds CORPUS DEMO_INSTALLER EVERY_INSTALLER EVERY_COMPRESSED "
            "EVERY_FRAMES DICTIONARY_INSTALLER STREAM_INSTALLER [NAME=INSTALLER...]\n");
    return 2;
  }
  for (int i = 8; i < argc; i++) write_named_seeds(argv[1], argv[i]);
  std::string corpus = argv[1];
  std::string demo = read_all(argv[2]), every = read_all(argv[3]);
  std::string demo_records = records_of(demo), every_records = records_of(every);
  // The demo's members are too small to gain from compression: a compressed
  // build of it holds the same records as the plain one. The compressed
  // seed package holds a copy, whose offset follows the records behind the
  // small image.
  // The compressed one as pieces of streams, whose markers name their
  // group's first, and as frames of their own.
  std::string packed = read_all(argv[4]), frames = read_all(argv[5]);
  std::string every_packed =
      rebased(records_of(packed), image_length_of(packed), small_elf_image().size());
  std::string every_frames =
      rebased(records_of(frames), image_length_of(frames), small_elf_image().size());
  std::string dictionary = dictionary_and_three_members(records_of(read_all(argv[6])));
  // The same members alike as pieces of one stream: the first three.
  std::string streamed = read_all(argv[7]);
  std::string stream = three_members(
      rebased(records_of(streamed), image_length_of(streamed), small_elf_image().size()));

  std::string archive = corpus + "/archive", run = corpus + "/run";
  write_seed(archive, "demo", demo);  // with the real installer stub in front
  write_seed(archive, "every-directive", with_small_image(every_records));
  write_seed(archive, "every-directive-compressed", with_small_image(every_packed));
  write_seed(archive, "every-directive-frames", with_small_image(every_frames));
  write_seed(archive, "dictionary", with_small_image(dictionary));
  write_seed(archive, "stream", with_small_image(stream));
  write_seed(archive, "known-fault-elf-table-size", elf_section_count_in_section_zero());
  // A path that leaves the directory, named with an escape sequence that
  // clears the screen and retitles the terminal: the fault text holds it raw.
  write_seed(archive, "known-fault-raw-name-in-fault",
             with_small_image(record(REC_DIR, "\\\x1b[2J\x1b]2;x\x07")));

  write_seed(run, "demo-new", setup(0) + demo_records);
  write_seed(run, "demo-update",
             setup(SETUP_UPDATE | SETUP_USER_FILES | SETUP_SUMMER_TIME) + demo_records);
  write_seed(run, "every-directive-lines",
             setup(SETUP_USER_FILES | SETUP_LINE_MODE) + every_records);
  write_seed(run, "every-directive-compressed-lines",
             setup(SETUP_USER_FILES | SETUP_LINE_MODE) + every_packed);
  write_seed(run, "every-directive-compressed-update",
             setup(SETUP_UPDATE | SETUP_USER_FILES | SETUP_LINE_MODE) + every_packed);
  write_seed(run, "dictionary-update", setup(SETUP_UPDATE | SETUP_LINE_MODE) + dictionary);
  write_seed(run, "stream-new", setup(SETUP_USER_FILES | SETUP_LINE_MODE) + stream);
  // An empty directory name: the member and the stamp land in "/".
  write_seed(run, "known-fault-empty-dir-name",
             setup(0) + record(REC_DIR, "") + record(REC_FILE, "ROOT.DAT", "outside\n") +
                 record(REC_STAMP, "README.DOC"));
  // A copy of a stored member, straight to the walk: the mkinstaller seeds
  // carry a digest of the release stub, which the small image fails.
  const uint64_t first_member = small_elf_image().size() + RECORD_HEADER_SIZE;
  RecordHeader copy;
  copy_marker_encode(&copy, (uint32_t)first_member);
  write_seed(run, "copy-of-a-stored-member",
             setup(SETUP_USER_FILES) + record(REC_DIR, ".") +
                 record(REC_FILE, "FIRST.TXT", "a member longer than its copy marker\n") +
                 std::string(reinterpret_cast<const char*>(copy.bytes), RECORD_HEADER_SIZE) +
                 record(REC_FILE, "COPY.TXT"));
  // A member named like the installer: self-deletion removed the member.
  write_seed(run, "member-named-like-the-installer",
             setup(SETUP_NAMEABLE) + record(REC_DIR, ".") +
                 record(REC_FILE, "SETUP", "#!/bin/sh\necho member\n"));
  return 0;
}
