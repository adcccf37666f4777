/*
 * Lays out, walks and verifies the blocks that sign a package, and converts public keys to and
 * from text. Validation first runs the walk over the record headers, which leaves the offset of
 * each complete block in the ArchiveInfo. check_signature then starts from those offsets: it reads
 * the blocks, verifies an endorsement, hashes everything in front of the signature block and
 * verifies the signature over that hash. The hashing is shared among threads that meet only in two
 * atomics, each writing to its own part of the results. An offset of 0 stands for a block that is
 * not there.
 */
#include "archive/signature.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "archive/digest.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/threads.h"

const char SIGNATURE_MISMATCH[] = "the signature does not match";
const char ENDORSEMENT_MISMATCH[] = "the endorsement does not match the signer's key";

// A chunk is hashed through read-only views of this size, so that the
// pages a thread holds mapped at a time stay few.
constexpr size_t HASH_VIEW = 256u << 10;
// Each full chunk is then a whole number of views, four of 256 KiB, and every view starts at a
// multiple of the view size.
static_assert(SIGNED_CHUNK_SIZE % HASH_VIEW == 0);

KeyId key_id(const uint8_t* key) {
  uint8_t id[KEY_ID_SIZE];
  // The output length is a parameter of BLAKE2b, so these 8 bytes are not the start of a longer
  // hash of the same key.
  crypto_generichash_blake2b(id, sizeof id, key, SIGNER_KEY_SIZE, nullptr, 0);
  KeyId k;
  std::string text = hex_text(id, KEY_ID_SIZE);
  static_assert(sizeof k.text > 2 * KEY_ID_SIZE);
  memcpy(k.text, text.c_str(), text.size() + 1);
  return k;
}

void signature_block_encode(uint16_t kind, const SignatureBlock* block, RecordHeader* records) {
  // Zeroed first, because key and signature fill only 96 of the 105 bytes and block_record_fault
  // demands zeros in the other 9.
  uint8_t payload[BLOCK_PAYLOAD] = {};
  memcpy(payload, block->key, SIGNER_KEY_SIZE);
  memcpy(payload + SIGNER_KEY_SIZE, block->signature, SIGNATURE_SIZE);
  for (unsigned i = 0; i < BLOCK_RECORDS; i++) {
    RecordHeader* h = &records[i];
    memset(h->bytes, 0, sizeof h->bytes);
    put_u16(h->bytes + KIND_OFFSET, kind);
    // The cuts ignore the fields: the second record holds payload bytes 21 to 41, the last 11 of
    // the key and the first 10 of the signature.
    memcpy(h->bytes + BLOCK_PAYLOAD_OFFSET, payload + i * BLOCK_PAYLOAD_PER_RECORD,
           BLOCK_PAYLOAD_PER_RECORD);
  }
}

// Skips the kinds, reserved fields and closing zeros without looking at them; the walk is what
// checks those.
void signature_block_decode(const uint8_t* bytes, SignatureBlock* block) {
  uint8_t payload[BLOCK_PAYLOAD];
  for (unsigned i = 0; i < BLOCK_RECORDS; i++)
    memcpy(payload + i * BLOCK_PAYLOAD_PER_RECORD,
           bytes + i * RECORD_HEADER_SIZE + BLOCK_PAYLOAD_OFFSET, BLOCK_PAYLOAD_PER_RECORD);
  memcpy(block->key, payload, SIGNER_KEY_SIZE);
  memcpy(block->signature, payload + SIGNER_KEY_SIZE, SIGNATURE_SIZE);
}

void endorsement_message(const uint8_t* signer_key, uint8_t* message) {
  // The tag goes in without its NUL, so the message is 30 + 32 = 62 bytes, and the caller's buffer
  // must hold ENDORSEMENT_MESSAGE_SIZE.
  memcpy(message, ENDORSEMENT_TAG, sizeof ENDORSEMENT_TAG - 1);
  memcpy(message + sizeof ENDORSEMENT_TAG - 1, signer_key, SIGNER_KEY_SIZE);
}

static const char* block_name(uint16_t kind) {
  return kind == REC_SIGNATURE ? "signature" : "endorsement";
}

// The fields of the index-th record of a block that hold no payload, and
// the zeros behind the payload in the last one.
static const char* block_record_fault(uint16_t kind, const RecordHeader* h, unsigned index) {
  bool signature = kind == REC_SIGNATURE;
  if (get_u16(h->bytes + RESERVED_OFFSET) != 0)
    return signature ? "signature record: reserved field is not zero"
                     : "endorsement record: reserved field is not zero";
  size_t zeros_from = BLOCK_PAYLOAD_OFFSET + BLOCK_PAYLOAD_PER_RECORD;
  // Zeros begin at byte 25 in the first four records. The last one carries only 96 - 84 = 12 bytes
  // of payload, so there they begin at 25 - 9 = 16.
  if (index == BLOCK_RECORDS - 1) zeros_from -= BLOCK_PAYLOAD - SIGNER_KEY_SIZE - SIGNATURE_SIZE;
  for (size_t i = zeros_from; i < RECORD_HEADER_SIZE; i++)
    if (h->bytes[i] != 0)
      return signature ? "signature record: the bytes after its payload are not zero"
                       : "endorsement record: the bytes after its payload are not zero";
  return nullptr;
}

static int cut_short(const SignatureWalk* w, ArchiveFault* fault) {
  return archive_fault(fault, ARCHIVE_DAMAGED, w->at, "%s block cut short: %u of its %u records",
                       block_name(w->kind), w->count, BLOCK_RECORDS);
}

static int walk_fault(ArchiveFault* fault, uint64_t at, const char* reason) {
  return archive_fault(fault, ARCHIVE_DAMAGED, at, "%s", reason);
}

static const char ENDORSEMENT_ALONE[] = "endorsement block not followed by a signature block";

// A small state machine: w->kind is set while a block is open, and endorsed and signature_end
// remember what has just closed. The order of the tests matters, since each relies on the ones
// before it having ruled out their cases.
int signature_walk_record(SignatureWalk* w, uint64_t offset, const RecordHeader* h,
                          ArchiveInfo* info, ArchiveFault* fault) {
  uint16_t kind = record_kind(h);
  if (w->signature_end && kind != REC_DIGEST)
    return walk_fault(fault, info->signature_offset,
                      "signature block stands in front of another record; only the digest "
                      "record may follow it");
  // An open block accepts only its own kind, so even a signature record cuts an unfinished
  // endorsement block short.
  if (w->kind && kind != w->kind) return cut_short(w, fault);
  if (kind != REC_SIGNATURE && kind != REC_ENDORSEMENT)
    return w->endorsed ? walk_fault(fault, info->endorsement_offset, ENDORSEMENT_ALONE)
                       : ARCHIVE_OK;
  if (!w->kind) {
    // A second endorsement block directly behind the first is refused at its first record, because
    // the first one then has no signature block after it.
    if (w->endorsed && kind == REC_ENDORSEMENT)
      return walk_fault(fault, info->endorsement_offset, ENDORSEMENT_ALONE);
    w->kind = kind;
    w->count = 0;
    w->at = offset;
  }
  if (const char* reason = block_record_fault(kind, h, w->count))
    return walk_fault(fault, offset, reason);
  // The offsets are published only once the fifth record has passed, so an unfinished block leaves
  // no offset in info.
  if (++w->count < BLOCK_RECORDS) return ARCHIVE_OK;
  if (kind == REC_ENDORSEMENT) {
    info->endorsement_offset = w->at;
    w->endorsed = true;
  } else {
    info->signature_offset = w->at;
    // The signature block has answered the endorsement, so the digest record or the trailer behind
    // it must not raise ENDORSEMENT_ALONE.
    w->endorsed = false;
    w->signature_end = true;
  }
  w->kind = 0;
  return ARCHIVE_OK;
}

int signature_walk_end(const SignatureWalk* w, ArchiveFault* fault) {
  if (w->kind) return cut_short(w, fault);
  // No block has opened since the endorsement closed, so w->at is still its first record.
  if (w->endorsed) return walk_fault(fault, w->at, ENDORSEMENT_ALONE);
  return ARCHIVE_OK;
}

namespace {

// The chunks of the range, shared among the threads: each takes the next
// one until none is left, and keeps the first fault it meets.
struct ChunkHashing {
  int handle;
  uint64_t count;
  uint64_t chunks;
  // Runs past chunks by up to one for each worker, as every worker takes a number before it sees
  // that none is left.
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<uint8_t> hashes;       // CHUNK_HASH_SIZE bytes for each chunk
  std::vector<ArchiveFault> faults;  // one for each worker; error -1: none
};

void add_to_chunk(void* state, const uint8_t* data, size_t count) {
  crypto_generichash_blake2b_update(static_cast<crypto_generichash_blake2b_state*>(state), data,
                                    count);
}

int hash_chunk(ChunkHashing* c, uint64_t chunk, ArchiveFault* fault) {
  uint64_t offset = chunk * SIGNED_CHUNK_SIZE;
  // Needs chunk < chunks, or the subtraction would wrap. For a range of 1 MiB and 1 byte, chunk 0
  // takes 1 MiB and chunk 1 the single byte left.
  uint64_t left = c->count - offset < SIGNED_CHUNK_SIZE ? c->count - offset : SIGNED_CHUNK_SIZE;
  crypto_generichash_blake2b_state state;
  crypto_generichash_blake2b_init(&state, nullptr, 0, CHUNK_HASH_SIZE);
  // On a failure the chunk's slot keeps its zeros, which do no harm because package_hash returns
  // before it uses the hashes.
  if (int rc = hash_mapped_range(c->handle, offset, left, {add_to_chunk, &state, HASH_VIEW}, fault))
    return rc;
  // Each chunk has its own 32 bytes in a vector sized beforehand, so the threads write without a
  // lock; resizing it while they run would break that.
  crypto_generichash_blake2b_final(&state, &c->hashes[chunk * CHUNK_HASH_SIZE], CHUNK_HASH_SIZE);
  return ARCHIVE_OK;
}

void hash_chunks(void* context, unsigned worker) {
  ChunkHashing* c = static_cast<ChunkHashing*>(context);
  for (;;) {
    // After a fault elsewhere a worker still finishes the chunk it is on, but takes no other.
    if (c->failed.load()) return;
    uint64_t chunk = c->next.fetch_add(1);
    if (chunk >= c->chunks) return;
    if (hash_chunk(c, chunk, &c->faults[worker]) != ARCHIVE_OK) {
      c->failed.store(true);
      return;
    }
  }
}

}  // namespace

// libsodium picks its fastest BLAKE2b compression for the processor (AVX2,
// SSE4.1, SSSE3; about 1.5 times the portable one on AVX2) in sodium_init,
// which also sets up every other primitive of the library and so brings
// all of them into the stub (install/crypto_stand_ins.cc). These two
// calls are that part of sodium_init alone: the processor's features, then
// BLAKE2b's choice. The second is the library's own, exported by its
// static library but not declared in its headers.
extern "C" int _crypto_generichash_blake2b_pick_best_implementation(void);

static void pick_fastest_blake2b() {
  _sodium_runtime_get_cpu_features();
  _crypto_generichash_blake2b_pick_best_implementation();
}

int package_hash(int handle, uint64_t count, uint8_t* hash, ArchiveFault* fault) {
  // Before any thread hashes: the choice is one pointer the library keeps.
  pick_fastest_blake2b();
  long long length = file_length(handle);
  if (length < 0) return archive_read_fault(fault, 0, errno);
  // A view past the end of the file cannot be read at all.
  if ((uint64_t)length < count) return archive_read_fault(fault, (uint64_t)length, 0);
  ChunkHashing c;
  c.handle = handle;
  c.count = count;
  // Rounds up, so a partial last chunk counts; an empty range gives 0 chunks.
  c.chunks = (count + SIGNED_CHUNK_SIZE - 1) / SIGNED_CHUNK_SIZE;
  c.hashes.resize(c.chunks * CHUNK_HASH_SIZE);
  unsigned workers = processor_count();
  // At least one worker even for an empty range. It finds no chunk, and the result is the hash of
  // the tag and a length of 0.
  if (workers > c.chunks) workers = c.chunks > 0 ? (unsigned)c.chunks : 1;
  c.faults.resize(workers);
  // 0 could not mark a worker without a fault, as it is the error given above for a file that is
  // too short.
  for (ArchiveFault& f : c.faults) f.error = -1;
  // The workers use c, which lives on this stack, so all of them must be done when this returns.
  run_parallel(workers, hash_chunks, &c);
  if (c.failed.load()) {
    // The fault nearest the start of the file, whichever thread met it.
    const ArchiveFault* first = nullptr;
    for (const ArchiveFault& f : c.faults)
      if (f.error != -1 && (!first || f.offset < first->offset)) first = &f;
    *fault = *first;
    return ARCHIVE_UNREADABLE;
  }
  uint8_t length_bytes[8];
  // Shifting gives the same bytes on any processor: a count of 258 becomes 2, 1 and six zeros.
  for (int i = 0; i < 8; i++) length_bytes[i] = (uint8_t)(count >> (8 * i));
  crypto_generichash_blake2b_state state;
  crypto_generichash_blake2b_init(&state, nullptr, 0, PACKAGE_HASH_SIZE);
  crypto_generichash_blake2b_update(&state, reinterpret_cast<const uint8_t*>(PACKAGE_HASH_TAG),
                                    sizeof PACKAGE_HASH_TAG - 1);
  crypto_generichash_blake2b_update(&state, length_bytes, sizeof length_bytes);
  crypto_generichash_blake2b_update(&state, c.hashes.data(), c.hashes.size());
  crypto_generichash_blake2b_final(&state, hash, PACKAGE_HASH_SIZE);
  return ARCHIVE_OK;
}

static int read_block(Archive* a, uint64_t offset, SignatureBlock* block) {
  uint8_t bytes[BLOCK_SIZE];
  if (archive_read(a, offset, bytes, sizeof bytes, "cannot read: ") != ARCHIVE_OK)
    return ARCHIVE_UNREADABLE;
  signature_block_decode(bytes, block);
  return ARCHIVE_OK;
}

// Shows that the holder of endorsement->key signed the new signer's key. Whether that holder is
// one to accept is left to the caller, who gets the key in signer->endorser.
static int check_endorsement(Archive* a, const ArchiveInfo* info, const SignatureBlock* signature,
                             SignatureBlock* endorsement) {
  if (int rc = read_block(a, info->endorsement_offset, endorsement)) return rc;
  uint8_t message[ENDORSEMENT_MESSAGE_SIZE];
  endorsement_message(signature->key, message);
  if (crypto_sign_ed25519_verify_detached(endorsement->signature, message, sizeof message,
                                          endorsement->key) != 0)
    return archive_fault(&a->fault, ARCHIVE_DAMAGED, info->endorsement_offset, "%s",
                         ENDORSEMENT_MISMATCH);
  return ARCHIVE_OK;
}

static int check_signed(Archive* a, const ArchiveInfo* info, PackageSigner* signer) {
  SignatureBlock signature, endorsement;
  if (int rc = read_block(a, info->signature_offset, &signature)) return rc;
  if (info->endorsement_offset)
    if (int rc = check_endorsement(a, info, &signature, &endorsement)) return rc;
  uint8_t hash[PACKAGE_HASH_SIZE];
  // The block's offset is also the count of bytes in front of it, so the range takes in an
  // endorsement block but not the signature itself.
  if (package_hash(a->handle, info->signature_offset, hash, &a->fault) != ARCHIVE_OK)
    return archive_fault_within(&a->fault, ARCHIVE_UNREADABLE, "cannot read: ");
  if (crypto_sign_ed25519_verify_detached(signature.signature, hash, sizeof hash, signature.key) !=
      0)
    return archive_fault(&a->fault, ARCHIVE_DAMAGED, info->signature_offset, "%s",
                         SIGNATURE_MISMATCH);
  // Filled in only after both checks have passed, so a failure leaves the signer as
  // check_signature zeroed it.
  signer->is_signed = true;
  memcpy(signer->key, signature.key, SIGNER_KEY_SIZE);
  signer->endorsed = info->endorsement_offset != 0;
  // Under the same condition as the read above; without an endorsement block that variable holds
  // nothing.
  if (signer->endorsed) memcpy(signer->endorser, endorsement.key, SIGNER_KEY_SIZE);
  return ARCHIVE_OK;
}

int check_signature(Archive* a, const ArchiveInfo* info, PackageSigner* signer) {
  memset(signer, 0, sizeof *signer);
  if (info->signature_offset == 0) return ARCHIVE_OK;
  int rc = check_signed(a, info, signer);
  return rc == ARCHIVE_OK ? rc : archive_stop(a, rc);
}

std::string hex_text(const uint8_t* bytes, size_t count) {
  // One byte more than the digits, for the NUL that sodium_bin2hex writes and pop_back then
  // removes: 3 bytes need 7, and 6 remain.
  std::string text(2 * count + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes, count);
  text.pop_back();
  return text;
}

bool hex_bytes(const std::string& text, uint8_t* bytes, size_t count) {
  // Exactly two digits a byte: libsodium stops at anything else, and
  // without an end pointer says so.
  size_t length = 0;
  return text.size() == 2 * count &&
         sodium_hex2bin(bytes, count, text.data(), text.size(), nullptr, &length, nullptr) == 0 &&
         length == count;
}

static const char PUBLIC_KEY_WORD[] = "installer-signer";
static const char KEY_KIND_WORD[] = "ed25519";

std::string public_key_line(const uint8_t* key) {
  return std::string(PUBLIC_KEY_WORD) + " " + KEY_KIND_WORD + " " + hex_text(key, SIGNER_KEY_SIZE) +
         " id " + key_id(key).text + "\n";
}

std::vector<std::string> key_file_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The added blank ends the last word, which would otherwise be lost when the text has no line
  // end. Runs of blanks yield no empty words.
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

// The key is written before its id is compared, so the buffer may be changed even when a reason
// comes back.
const char* parse_public_key_line(const std::string& text, uint8_t* key) {
  std::vector<std::string> words = key_file_words(text);
  if (words.size() != 5 || words[0] != PUBLIC_KEY_WORD || words[3] != "id")
    return "no public key line (\"installer-signer ed25519 KEY id KEYID\")";
  if (words[1] != KEY_KIND_WORD) return "a key of another kind than ed25519";
  if (!hex_bytes(words[2], key, SIGNER_KEY_SIZE)) return "the key is not 64 hexadecimal digits";
  // Compared as text, so the id must be in lower case, while the key's own digits are taken in
  // either case.
  if (words[4] != key_id(key).text) return "the key id does not match the key";
  return nullptr;
}
