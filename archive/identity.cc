#include "archive/identity.h"

#include <algorithm>
#include <cstring>

#include "archive/digest.h"
#include "archive/paths.h"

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
  // A text over 21 characters is left out rather than cut; the caller has to put it in front as
  // long text.
  record_encode(h, REC_WORD, strlen(text) <= NAME_MAX_LENGTH ? text : "");
  // Written last, because record_encode zeroes the whole header.
  h->bytes[WORD_OFFSET] = word;
}

uint16_t record_word_kind(uint8_t word) {
  return word == RECORD_WORD_RECORD ? REC_RECORD_WORD : REC_UNINSTALL_WORD;
}

void record_word_encode(RecordHeader* h, uint8_t word, const char* text) {
  record_encode(h, record_word_kind(word), strlen(text) <= NAME_MAX_LENGTH ? text : "");
  h->bytes[WORD_OFFSET] = word;
}

size_t record_word_piece_count(size_t length) {
  return length == 0 ? 1 : (length + NAME_MAX_LENGTH - 1) / NAME_MAX_LENGTH;
}

void record_word_piece_encode(RecordHeader* h, uint8_t word, const std::string& text,
                              size_t piece) {
  size_t count = record_word_piece_count(text.size());
  std::string part = text.substr(std::min(text.size(), piece * NAME_MAX_LENGTH), NAME_MAX_LENGTH);
  record_encode(h, record_word_kind(word), part.c_str());
  h->bytes[WORD_OFFSET] = word;
  h->bytes[WORD_OFFSET + 1] = (uint8_t)(count - 1 - piece);
}

const char* record_word_name(uint8_t word) {
  static const char* const NAMES[RECORD_WORD_COUNT + 1] = {nullptr, "record", "uninstaller",
                                                           "exec-uninstall", "uninstall-only"};
  return word <= RECORD_WORD_COUNT ? NAMES[word] : nullptr;
}

// The bytes of a piece's text: n, or -1 where its field holds no NUL or
// anything but zeros after it.
static int piece_length(const RecordHeader* h) {
  const uint8_t* p = h->bytes + NAME_OFFSET;
  size_t n = 0;
  while (n < NAME_FIELD_SIZE && p[n] != 0) n++;
  if (n == NAME_FIELD_SIZE) return -1;
  for (size_t i = n; i < NAME_FIELD_SIZE; i++)
    if (p[i] != 0) return -1;
  return (int)n;
}

// The uninstaller's name is one file name in the installation directory
// itself: no separator, no "." or "..", no control byte, none of the
// installer's own names.
static bool plain_file_name(const char* name) {
  if (!*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p; p++)
    if ((unsigned char)*p < 0x20 || *p == '/' || *p == '\\' || *p == ':') return false;
  return !name_kept_by_installer(name);
}

// The fault of a record that opens a text, or null. The record word
// itself is never an uninstall's word.
static const char* first_piece_fault(const RecordHeader* h, uint8_t word, size_t after, int n) {
  if (word < RECORD_WORD_RECORD || word > RECORD_WORD_COUNT ||
      (record_kind(h) == REC_UNINSTALL_WORD && word == RECORD_WORD_RECORD))
    return "record word: no word of that number";
  if (word == RECORD_WORD_RECORD || word == RECORD_WORD_UNINSTALLER) {
    if (after != 0) return "record word: its reserved byte is not zero";
    if (word == RECORD_WORD_UNINSTALLER && !plain_file_name((const char*)h->bytes + NAME_OFFSET))
      return "record word: the uninstaller's name is not a plain file name";
    return nullptr;
  }
  if (after + 1 > record_word_piece_count(RECORD_WORD_TEXT_MAX))
    return "record word: over 1024 bytes";
  if (n == 0) return "record word: an empty text";
  return nullptr;
}

const char* record_word_walk(RecordWordWalk* w, uint64_t pos, const RecordHeader* h, uint64_t* at) {
  *at = w->at;
  const uint16_t kind = record_kind(h);
  if (w->open && kind != w->kind) return "record word: a text cut off by another record";
  if (kind != REC_RECORD_WORD && kind != REC_UNINSTALL_WORD) {
    if (!stands_in_front_of(kind, FRONT_UNINSTALL)) w->past_front = true;
    return nullptr;
  }
  if (kind == REC_UNINSTALL_WORD && w->past_front) {
    *at = pos;
    return "record word: an uninstall's word behind a record that acts";
  }
  const uint8_t word = word_record_word(h);
  const size_t after = h->bytes[WORD_OFFSET + 1];
  const int n = piece_length(h);
  if (!w->open) {
    w->at = pos;
    *at = pos;
    if (n < 0) return "record word: its text is not terminated by zeros";
    if (const char* reason = first_piece_fault(h, word, after, n)) return reason;
    w->word = word;
    w->kind = kind;
    w->length = 0;
  } else if (word != w->word || after + 1 != w->after) {
    return "record word: a piece does not go on where the one before it ends";
  } else if (n < 0) {
    return "record word: its text is not terminated by zeros";
  }
  if (after != 0 && n != (int)NAME_MAX_LENGTH)
    return "record word: a piece holds fewer bytes than a piece holds";
  if (w->open && n == 0) return "record word: an empty piece";
  w->length += (size_t)n;
  w->after = after;
  w->open = after != 0;
  if (!w->open && word == RECORD_WORD_UNINSTALL_ONLY && w->length != DIGEST_SIZE * 2)
    return "record word: the digest of an uninstaller's package is not 32 digits";
  return nullptr;
}

const char* record_word_walk_end(const RecordWordWalk* w) {
  return w->open ? "record word: a text cut off by the archive trailer" : nullptr;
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

// What the walk over the words keeps: the identity, and a record word's
// pieces so far.
struct WordsRead {
  Identity* identity;
  std::string text;
};

// One record word read: a text's pieces joined, and the text, once whole,
// taken into the identity.
static void take_record_word(WordsRead* read, const Entry* e) {
  Identity* identity = read->identity;
  const uint8_t word = word_record_word(&e->header);
  read->text += e->name;
  if (e->header.bytes[WORD_OFFSET + 1] != 0) return;
  if (word == RECORD_WORD_RECORD) identity->recorded = true;
  if (word == RECORD_WORD_UNINSTALLER) identity->uninstaller = read->text;
  if (word == RECORD_WORD_EXEC_UNINSTALL) identity->uninstall_commands.push_back(read->text);
  if (word == RECORD_WORD_UNINSTALL_ONLY) {
    identity->uninstall_only = true;
    identity->uninstall_of = read->text;
  }
  read->text.clear();
}

// One word, or a piece of the record's words, on those read before it.
static bool take_word(const Entry* e, void* out) {
  WordsRead* read = static_cast<WordsRead*>(out);
  uint8_t word = word_record_word(&e->header);
  if (e->kind == REC_RECORD_WORD || e->kind == REC_UNINSTALL_WORD) {
    take_record_word(read, e);
    return true;
  }
  Identity* identity = read->identity;
  identity->given[word] = true;
  identity->text[word] = e->name;
  if (identity->text[word].size() > WORD_TEXT_MAX) identity->text[word].resize(WORD_TEXT_MAX);
  return true;
}

int read_identity(Archive* a, Identity* identity) {
  *identity = Identity{};
  WordsRead read{identity, ""};
  if (int rc = read_front(a, FRONT_WORDS, take_word, &read)) return rc;
  return read_front(a, FRONT_UNINSTALL, take_word, &read);
}

int identity_of_file(const char* path, Identity* identity) {
  auto read = [](Archive* a, void* out) { return read_identity(a, static_cast<Identity*>(out)); };
  if (read_validated_file(path, read, identity) == 0) return 0;
  *identity = Identity{};
  return -1;
}
