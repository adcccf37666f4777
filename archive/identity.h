// The product's own texts: the words of the manifest that put the
// product's name, version, tagline, notice and start command on the
// screen in place of the described system's.
//
// Each word is one REC_WORD record (name layout, no data) at the front of
// the archive:
//   0   2   kind       REC_WORD
//   2   1   word       WORD_PRODUCT ... WORD_START
//   3   1   reserved   0
//   4  22   text       the text in code page 437, NUL-terminated, when it
//                      fits; else empty, and the text is a long text
//                      (archive/long.h) in front of the record
// A reader that does not know the kind passes over it, and shows its own
// texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/archive.h"
#include "archive/format.h"

constexpr size_t WORD_OFFSET = RESERVED_OFFSET;
constexpr uint8_t WORD_PRODUCT = 1;
constexpr uint8_t WORD_VERSION = 2;
constexpr uint8_t WORD_TAGLINE = 3;
constexpr uint8_t WORD_NOTICE = 4;
constexpr uint8_t WORD_START = 5;
constexpr uint8_t WORD_COUNT = 5;
// No text of a word is longer: none fits a row of 80 columns beyond that.
constexpr size_t WORD_TEXT_MAX = 80;

// The words of REC_RECORD_WORD records, in the same layout as the
// product's texts: the manifest line record asks for the installation
// record (install/record.h), with no text.
constexpr uint8_t RECORD_WORD_RECORD = 1;
constexpr uint8_t RECORD_WORD_COUNT = 1;

struct Identity {
  // Texts in code page 437; given[w] says that word w was in the package.
  bool given[WORD_COUNT + 1];
  std::string text[WORD_COUNT + 1];
  // The package asks for the installation record.
  bool recorded;
};

// "NAME vVERSION", each part only when given: the product as the screen's
// status line and --version name it.
std::string identity_name(const Identity* identity);
// Row 1's text: "NAME vVERSION - TAGLINE", each part only when given.
std::string identity_title(const Identity* identity);
// Whether the package gives any word: else the described system's texts.
bool identity_given(const Identity* identity);

void word_record_encode(RecordHeader* h, uint8_t word, const char* text);
uint8_t word_record_word(const RecordHeader* h);
// The fault of a word record's own fields, or null.
const char* word_record_fault(const RecordHeader* h);
// The manifest's name of a word ("product"), or null.
const char* word_name(uint8_t word);
// The same three for a REC_RECORD_WORD record ("record").
void record_word_encode(RecordHeader* h, uint8_t word, const char* text);
const char* record_word_fault(const RecordHeader* h);
const char* record_word_name(uint8_t word);

// The words at the front of an archive that validate_archive accepted,
// the record's words among them.
// ARCHIVE_OK, or the fault of a read (the handle's).
int read_identity(Archive* a, Identity* identity);
// The same from the installer file at path, when it is an archive that
// validates: 0, or -1 (identity then holds no word).
int identity_of_file(const char* path, Identity* identity);
