// The signature records: an Ed25519 signature over every byte in front of
// them, so that an installation can tell who made a package, and an
// endorsement by which an earlier signer hands over to a new one.
//
// A block is BLOCK_RECORDS records of one kind, each with the name layout
// and no data:
//   0   2   kind       REC_SIGNATURE (or REC_ENDORSEMENT)
//   2   2   reserved   0
//   4  21   payload    the block's next 21 bytes
//  25   1   0          (ends the field as a name)
// The payloads of the five records, one after the other, are 105 bytes: a
// public key (32), a signature (64), then 9 zero bytes.
//
// The signature block stands last before the digest record (or, without
// one, before the trailer). Its key is the signer's; its signature is the
// signer's over the package hash of bytes 0 .. S-1, S the offset of the
// block's first record: the image and every record in front, with an
// endorsement where there is one. The digest behind the block covers the
// block as well. An endorsement block, where there is one, stands right in
// front of the signature block: its key is an earlier signer's, its
// signature that signer's over ENDORSEMENT_TAG and the new signer's key.
//
// The package hash uses every processor: BLAKE2b with 32 bytes of output
// of each SIGNED_CHUNK_SIZE bytes of the range (the last chunk may be
// shorter; an empty range has no chunk), side by side; then BLAKE2b with
// 64 bytes of output of PACKAGE_HASH_TAG, the range's length (64-bit,
// little-endian) and the chunks' hashes in order. That hash is the
// message the signer signs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/fault.h"
#include "archive/format.h"
#include "archive/validate.h"

constexpr size_t SIGNER_KEY_SIZE = 32;  // an Ed25519 public key
constexpr size_t SIGNATURE_SIZE = 64;
constexpr size_t PACKAGE_HASH_SIZE = 64;
constexpr uint64_t SIGNED_CHUNK_SIZE = 1u << 20;
constexpr size_t CHUNK_HASH_SIZE = 32;
constexpr char PACKAGE_HASH_TAG[] = "installer package hash 1";       // its 24 bytes, no NUL
constexpr char ENDORSEMENT_TAG[] = "installer signer endorsement 1";  // 30 bytes
constexpr size_t ENDORSEMENT_MESSAGE_SIZE = sizeof ENDORSEMENT_TAG - 1 + SIGNER_KEY_SIZE;

constexpr unsigned BLOCK_RECORDS = 5;
constexpr size_t BLOCK_PAYLOAD_OFFSET = NAME_OFFSET;
constexpr size_t BLOCK_PAYLOAD_PER_RECORD = NAME_FIELD_SIZE - 1;            // 21
constexpr size_t BLOCK_PAYLOAD = BLOCK_RECORDS * BLOCK_PAYLOAD_PER_RECORD;  // 105
static_assert(SIGNER_KEY_SIZE + SIGNATURE_SIZE <= BLOCK_PAYLOAD);
constexpr uint64_t BLOCK_SIZE = BLOCK_RECORDS * RECORD_HEADER_SIZE;

// A key id: the first bytes of BLAKE2b of the public key, with 8 bytes of
// output, in 16 lower-case hexadecimal digits.
constexpr size_t KEY_ID_SIZE = 8;
constexpr size_t KEY_ID_TEXT_SIZE = 2 * KEY_ID_SIZE + 1;
struct KeyId {
  char text[KEY_ID_TEXT_SIZE];
};
KeyId key_id(const uint8_t* key);

// A block's contents: a public key and a signature made with its secret.
struct SignatureBlock {
  uint8_t key[SIGNER_KEY_SIZE];
  uint8_t signature[SIGNATURE_SIZE];
};
// The block's records, kind REC_SIGNATURE or REC_ENDORSEMENT, into
// records[0 .. BLOCK_RECORDS-1].
void signature_block_encode(uint16_t kind, const SignatureBlock* block, RecordHeader* records);
// The block's contents from its BLOCK_RECORDS records' bytes, one after
// the other.
void signature_block_decode(const uint8_t* bytes, SignatureBlock* block);

// What the endorser signs: ENDORSEMENT_TAG and the new signer's key.
void endorsement_message(const uint8_t* signer_key, uint8_t* message);

// Where validation stands in the signature records: it calls
// signature_walk_record for every record header in file order, and
// signature_walk_end at the trailer. Each gives ARCHIVE_OK, or
// ARCHIVE_DAMAGED with the fault. A complete block's first record goes to
// info->signature_offset or info->endorsement_offset.
struct SignatureWalk {
  uint16_t kind;       // of the block being read; 0 for none
  unsigned count;      // of its records read
  uint64_t at;         // its first record
  bool endorsed;       // an endorsement block ended right before
  bool signature_end;  // the signature block is complete: only the digest may follow
};
int signature_walk_record(SignatureWalk* w, uint64_t offset, const RecordHeader* h,
                          ArchiveInfo* info, ArchiveFault* fault);
int signature_walk_end(const SignatureWalk* w, ArchiveFault* fault);

// Who signed a package: nothing, a signer, or a signer endorsed by an
// earlier one.
struct PackageSigner {
  bool is_signed;
  uint8_t key[SIGNER_KEY_SIZE];
  bool endorsed;
  uint8_t endorser[SIGNER_KEY_SIZE];
};

// The reasons check_signature gives, at the block's first record.
extern const char SIGNATURE_MISMATCH[];
extern const char ENDORSEMENT_MISMATCH[];

// The package hash of count bytes of handle from its first byte (the
// handle's position is not moved), the chunks hashed on up to one thread
// for each processor. ARCHIVE_OK, or ARCHIVE_UNREADABLE with the fault
// where reading failed.
int package_hash(int handle, uint64_t count, uint8_t* hash, ArchiveFault* fault);

// After validate_archive has accepted the file: the signer of a signed
// package, its endorsement checked and its signature checked against the
// package hash of every byte in front of the signature block. ARCHIVE_OK
// with signer->is_signed false for a package without a signature;
// ARCHIVE_OK with the signer when everything matches; ARCHIVE_DAMAGED when
// a signature does not match (SIGNATURE_MISMATCH, ENDORSEMENT_MISMATCH);
// ARCHIVE_UNREADABLE when the file cannot be read. A failure stops the
// handle.
int check_signature(Archive* a, const ArchiveInfo* info, PackageSigner* signer);

// The one-line text of a public key, as a NAME.pub file and the pinned
// signer hold it, with its line end:
//   installer-signer ed25519 HEX id KEYID
// HEX the key's 32 bytes in 64 lower-case hexadecimal digits.
std::string public_key_line(const uint8_t* key);
// The key of such a text (one line; its line end and blanks around it
// allowed): nullptr, or the reason it holds none.
const char* parse_public_key_line(const std::string& text, uint8_t* key);
// The words of a key file's text, split at blanks, tabs and line ends.
std::vector<std::string> key_file_words(const std::string& text);

// Lower-case hexadecimal of count bytes; and back, false unless text holds
// exactly 2 * count digits.
std::string hex_text(const uint8_t* bytes, size_t count);
bool hex_bytes(const std::string& text, uint8_t* bytes, size_t count);
