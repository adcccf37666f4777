#include "archive/identity.h"

#include <cstring>

#include "archive/entry.h"
#include "archive/front.h"
#include "archive/validate.h"

std::string identity_name(const Identity* identity) {
  std::string name;
  if (identity->given[WORD_PRODUCT]) name = identity->text[WORD_PRODUCT];
  if (identity->given[WORD_VERSION])
    name += (name.empty() ? "v" : " v") + identity->text[WORD_VERSION];
  return name;
}

std::string identity_title(const Identity* identity) {
  std::string title = identity_name(identity);
  if (identity->given[WORD_TAGLINE])
    title += (title.empty() ? "" : " - ") + identity->text[WORD_TAGLINE];
  return title;
}

bool identity_given(const Identity* identity) {
  for (uint8_t w = WORD_PRODUCT; w <= WORD_COUNT; w++)
    if (identity->given[w]) return true;
  return false;
}

void word_record_encode(RecordHeader* h, uint8_t word, const char* text) {
  record_encode(h, REC_WORD, strlen(text) <= NAME_MAX_LENGTH ? text : "");
  h->bytes[WORD_OFFSET] = word;
}

void record_word_encode(RecordHeader* h, uint8_t word, const char* text) {
  record_encode(h, REC_RECORD_WORD, strlen(text) <= NAME_MAX_LENGTH ? text : "");
  h->bytes[WORD_OFFSET] = word;
}

const char* record_word_fault(const RecordHeader* h) {
  uint8_t word = word_record_word(h);
  if (word < RECORD_WORD_RECORD || word > RECORD_WORD_COUNT)
    return "record word: no word of that number";
  if (h->bytes[WORD_OFFSET + 1] != 0) return "record word: its reserved byte is not zero";
  return nullptr;
}

const char* record_word_name(uint8_t word) {
  return word == RECORD_WORD_RECORD ? "record" : nullptr;
}

uint8_t word_record_word(const RecordHeader* h) { return h->bytes[WORD_OFFSET]; }

const char* word_record_fault(const RecordHeader* h) {
  uint8_t word = word_record_word(h);
  if (word < WORD_PRODUCT || word > WORD_COUNT) return "word record: no word of that number";
  if (h->bytes[WORD_OFFSET + 1] != 0) return "word record: its reserved byte is not zero";
  return nullptr;
}

const char* word_name(uint8_t word) {
  static const char* const NAMES[WORD_COUNT + 1] = {nullptr,   "product", "version",
                                                    "tagline", "notice",  "start"};
  return word <= WORD_COUNT ? NAMES[word] : nullptr;
}

// One word, or the record's word, on those read before it.
static bool take_word(const Entry* e, void* out) {
  Identity* identity = static_cast<Identity*>(out);
  uint8_t word = word_record_word(&e->header);
  if (e->kind == REC_RECORD_WORD) {
    if (word == RECORD_WORD_RECORD) identity->recorded = true;
    return true;
  }
  identity->given[word] = true;
  identity->text[word] = e->name;
  if (identity->text[word].size() > WORD_TEXT_MAX) identity->text[word].resize(WORD_TEXT_MAX);
  return true;
}

int read_identity(Archive* a, Identity* identity) {
  *identity = Identity{};
  return read_front(a, FRONT_WORDS, take_word, identity);
}

int identity_of_file(const char* path, Identity* identity) {
  auto read = [](Archive* a, void* out) { return read_identity(a, static_cast<Identity*>(out)); };
  if (read_validated_file(path, read, identity) == 0) return 0;
  *identity = Identity{};
  return -1;
}
