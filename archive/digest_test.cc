// The digest: the bytes it covers, its form in the record, and its reading
// through views of the file.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "archive/digest.h"
#include "archive/validate.h"
#include "archive/writer.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

// The digest of data in the record's form, computed here in one piece.
std::string whole_digest(const std::string& data) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits(data.data(), data.size()));
  return std::string((const char*)c.digest, sizeof c.digest);
}

std::string hex(const std::string& bytes) {
  std::string s;
  char two[3];
  for (unsigned char c : bytes) {
    snprintf(two, sizeof two, "%02x", c);
    s += two;
  }
  return s;
}

std::string range_digest(int handle, uint64_t offset, uint64_t count) {
  uint8_t d[DIGEST_SIZE];
  EXPECT_EQ(digest_range(handle, offset, count, d), 0) << strerror(errno);
  return std::string((const char*)d, DIGEST_SIZE);
}

TEST(Digest, RangesAcrossViewsGiveTheDigestOfTheWholeInCanonicalForm) {
  Scratch s;
  // Many views (of 1 MiB), and more than 64 MiB, the tail left sparse so
  // that it costs nothing to write.
  std::string path = s.path("f");
  write_file(path, "abc" + pattern(70000, 7));
  bool created;
  int out = file_open_keep(path.c_str(), &created);
  ASSERT_EQ(file_truncate(out, (64u << 20) + 4099), 0);
  file_close(out);
  const std::string data = read_file(path);
  int fd = file_open_read(path.c_str());
  ASSERT_GE(fd, 0);
  // The canonical form puts the high half first, both big-endian.
  EXPECT_EQ(hex(range_digest(fd, 0, 3)), "06b05ab6733a618578af5f94892f3950");
  EXPECT_EQ(hex(range_digest(fd, 0, 0)), "99aa06d3014798d86001c324468d497f");
  EXPECT_TRUE(range_digest(fd, 0, data.size()) == whole_digest(data));
  // A start inside a page.
  EXPECT_TRUE(range_digest(fd, 3, data.size() - 3) == whole_digest(data.substr(3)));
  EXPECT_EQ(file_position(fd), 0);

  // A file that ends early is no digest.
  uint8_t d[DIGEST_SIZE];
  ArchiveFault fault;
  EXPECT_EQ(digest_range(fd, 0, data.size() + 1, d, &fault), ARCHIVE_UNREADABLE);
  EXPECT_EQ(fault.error, 0);
  EXPECT_EQ(fault.offset, data.size());
  file_close(fd);
}

// Read back from the file, or kept from the bytes as the packer writes
// them (the image copied through the writer): the same record.
TEST(Digest, TheWriterCoversEveryByteInFrontOfTheRecord) {
  Records r;
  put(&r, REC_DIR, "D");
  put(&r, REC_FILE, "M.TXT", 0x1460, 0x1C3B, pattern(3 << 20, 3));
  const std::string image = read_file(stub_path());
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "kept as written" : "read back");
    Scratch s;
    std::string path = s.path("setup");
    int out = file_create_new(path.c_str(), 0755);
    int in = file_open_read(path.c_str());
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    ArchiveWriter w;
    DigestStream stream;
    if (streamed) {
      int stub = file_open_read(stub_path());
      ASSERT_GE(stub, 0);
      ASSERT_EQ(writer_begin_image(&w, out, stub, image.size(), &stream), 0);
      file_close(stub);
    } else {
      ASSERT_EQ(file_write(out, image.data(), image.size()), (long long)image.size());
      writer_begin(&w, out, image.size());
    }
    ASSERT_EQ(writer_data(&w, r.bytes.data(), r.bytes.size()), 0);
    ASSERT_EQ(writer_digest(&w, streamed ? -1 : in), 0);
    ASSERT_EQ(writer_finish(&w), 0);
    file_close(out);

    std::string file = read_file(path);
    uint64_t at = image.size() + r.bytes.size();
    ASSERT_EQ(file.size(), at + RECORD_HEADER_SIZE + TRAILER_SIZE);
    const uint8_t* record = (const uint8_t*)file.data() + at;
    EXPECT_EQ(get_u16(record + KIND_OFFSET), REC_DIGEST);
    EXPECT_EQ(get_u16(record + RESERVED_OFFSET), 0);
    EXPECT_TRUE(file.substr(at + DIGEST_OFFSET, DIGEST_SIZE) == whole_digest(file.substr(0, at)));
    EXPECT_EQ(file.substr(at + DIGEST_PADDING_OFFSET, 6), std::string(6, '\0'));
    EXPECT_EQ(get_u32((const uint8_t*)file.data() + file.size() - TRAILER_SIZE), image.size());

    ArchiveInfo info;
    Archive a;
    archive_open(&a, in);
    ASSERT_EQ(validate_archive(&a, &info), 0) << a.fault.text;
    EXPECT_EQ(info.digest_offset, at);
    EXPECT_EQ(info.records, 3u);
    EXPECT_EQ(check_digest(&a, &info), 0) << a.fault.text;
    archive_close(&a);
    file_close(in);
  }
}

}  // namespace
