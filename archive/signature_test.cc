// The package hash against a computation of its definition in one thread,
// and the public key line.
#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "archive/signature.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

// The definition in docs/format.md, one chunk after the other.
std::string defined_hash(const std::string& data) {
  crypto_generichash_blake2b_state all;
  crypto_generichash_blake2b_init(&all, nullptr, 0, PACKAGE_HASH_SIZE);
  // The tag and its length are spelled out instead of taken from PACKAGE_HASH_TAG, so a change to
  // that constant fails the test.
  crypto_generichash_blake2b_update(&all, (const uint8_t*)"installer package hash 1", 24);
  uint8_t length[8];
  for (int i = 0; i < 8; i++) length[i] = (uint8_t)((uint64_t)data.size() >> (8 * i));
  crypto_generichash_blake2b_update(&all, length, sizeof length);
  // An empty range skips the loop, which leaves the tag and the length as the only input.
  for (size_t at = 0; at < data.size(); at += SIGNED_CHUNK_SIZE) {
    uint8_t chunk[CHUNK_HASH_SIZE];
    size_t n = std::min<size_t>(SIGNED_CHUNK_SIZE, data.size() - at);
    crypto_generichash_blake2b(chunk, sizeof chunk, (const uint8_t*)data.data() + at, n, nullptr,
                               0);
    crypto_generichash_blake2b_update(&all, chunk, sizeof chunk);
  }
  uint8_t hash[PACKAGE_HASH_SIZE];
  crypto_generichash_blake2b_final(&all, hash, sizeof hash);
  return hex_text(hash, sizeof hash);
}

// Hashes the first count bytes only; the file may be longer.
std::string file_hash(const std::string& path, uint64_t count) {
  int handle = file_open_read(path.c_str());
  EXPECT_GE(handle, 0);
  uint8_t hash[PACKAGE_HASH_SIZE];
  ArchiveFault fault;
  EXPECT_EQ(package_hash(handle, count, hash, &fault), ARCHIVE_OK) << fault.text;
  file_close(handle);
  return hex_text(hash, sizeof hash);
}

TEST(Hex, TakesExactlyTwoDigitsAByteInEitherCase) {
  const uint8_t bytes[3] = {0x00, 0xab, 0x7f};
  EXPECT_EQ(hex_text(bytes, sizeof bytes), "00ab7f");
  // Only "00ab7g" has the right length and fails on a digit; the other refused texts fail on their
  // length, the one with a blank too, as it has 7 characters.
  struct Case {
    const char* text;
    bool taken;
  } cases[] = {
      {"00ab7f", true},  {"00AB7F", true},   {"00ab7", false}, {"00ab7f0", false},
      {"00ab7g", false}, {"00 ab7f", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[3] = {};
    EXPECT_EQ(hex_bytes(c.text, out, sizeof out), c.taken);
    if (c.taken) {
      // One expected value serves both accepted texts, so upper and lower case must give the same
      // bytes.
      EXPECT_EQ(memcmp(out, bytes, sizeof out), 0);
    }
  }
}

TEST(PackageHash, IsBlake2bOfEachChunkThenOfTheChunksHashesWhateverTheThreads) {
  // Around the chunk's edges, and more chunks than this machine has cores.
  const uint64_t sizes[] = {0,
                            3,
                            SIGNED_CHUNK_SIZE - 1,
                            SIGNED_CHUNK_SIZE,
                            SIGNED_CHUNK_SIZE + 1,
                            37 * SIGNED_CHUNK_SIZE + 12345};
  Scratch s;
  // Longer than the largest size, so each range ends inside the file and a hash that took in bytes
  // behind it would differ. The largest range makes 38 chunks, the last of 12345 bytes.
  std::string data = pattern(37 * SIGNED_CHUNK_SIZE + 20000, 9);
  write_file(s.path("f"), data);
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    EXPECT_EQ(file_hash(s.path("f"), size), defined_hash(data.substr(0, size)));
  }
  // The vectors of docs/format.md.
  write_file(s.path("abc"), "abc");
  // These fixed values catch what the comparison above cannot: a mistake made alike in
  // package_hash and in defined_hash. With a count of 0 the content of the file must not matter.
  EXPECT_EQ(
      file_hash(s.path("abc"), 0),
      "b196c5c111797b165cd0c23c3c885db0a5a6a3bbe5b94df55256266fe541d16a2db73ce91808c8130963778"
      "fe33dabd24ce8cf92cd2f6462fc580f8ed3605894");
  EXPECT_EQ(
      file_hash(s.path("abc"), 3),
      "36141542e56a704104250a52639d46a510921ceaa0e354f2f0ef4918d9e79749d1fa3cc9ad94425bb19b7b1"
      "dbc261db68bf8ec0f3a3f35b348e33205688c9fe9");
}

TEST(PackageHash, AFileShorterThanTheRangeIsUnreadable) {
  Scratch s;
  write_file(s.path("f"), "abc");
  int handle = file_open_read(s.path("f").c_str());
  uint8_t hash[PACKAGE_HASH_SIZE];
  ArchiveFault fault;
  EXPECT_EQ(package_hash(handle, 4, hash, &fault), ARCHIVE_UNREADABLE);
  // The fault stands at the file's length, 3, where the first missing byte would be, and not at
  // the start of the chunk.
  EXPECT_EQ(fault.offset, 3u);
  file_close(handle);
}

TEST(KeyLines, APublicKeyLineReadsBackAndEveryDamageHasItsReason) {
  uint8_t key[SIGNER_KEY_SIZE];
  // Runs from 1 to 218 without wrapping, so all 32 bytes differ and a lost or swapped one shows in
  // the comparison.
  for (size_t i = 0; i < sizeof key; i++) key[i] = (uint8_t)(i * 7 + 1);
  std::string line = public_key_line(key);
  EXPECT_EQ(line.back(), '\n');
  uint8_t back[SIGNER_KEY_SIZE];
  ASSERT_EQ(parse_public_key_line(line, back), nullptr);
  EXPECT_EQ(memcmp(key, back, sizeof key), 0);
  std::string hex = hex_text(key, sizeof key), id = key_id(key).text;
  struct Case {
    std::string text;
    // A part of the reason is enough, as the check below searches for it in the full text.
    const char* reason;  // nullptr: read
  };
  // Each damaged line has one thing wrong, so it reaches the test meant for it. Without the id's
  // value there are four words instead of five; dropping two digits leaves 62; putting "zz" in
  // their place restores the length of 64, so the digits themselves must be refused. The first
  // line shows that blanks in front and a CR LF at the end are accepted.
  const Case cases[] = {
      {"  installer-signer ed25519 " + hex + " id " + id + "\r\n", nullptr},
      {"", "no public key line"},
      {"installer-signer ed25519 " + hex + " id", "no public key line"},
      {"installer-signer rsa " + hex + " id " + id, "a key of another kind than ed25519"},
      {"installer-signer ed25519 " + hex.substr(2) + " id " + id, "not 64 hexadecimal digits"},
      {"installer-signer ed25519 " + hex.substr(2) + "zz id " + id, "not 64 hexadecimal digits"},
      {"installer-signer ed25519 " + hex + " id 0000000000000000", "the key id does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* reason = parse_public_key_line(c.text, back);
    if (!c.reason) {
      EXPECT_EQ(reason, nullptr) << reason;
      continue;
    }
    // ASSERT ends the test here, since building a string from a null reason on the next line would
    // be undefined.
    ASSERT_NE(reason, nullptr);
    EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << reason;
  }
}

}  // namespace
