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
#include <vector>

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

// The words of REC_RECORD_WORD records (record) and of
// REC_UNINSTALL_WORD records (the others), in the layout of the product's
// texts, but for byte 3, which counts the pieces of the same text that
// follow the record (0 for a text of one piece):
//   0   2   kind    REC_RECORD_WORD, or REC_UNINSTALL_WORD
//   2   1   word    RECORD_WORD_RECORD ... RECORD_WORD_UNINSTALL_ONLY
//   3   1   after   how many pieces of this text follow
//   4  22   piece   21 bytes of the text (the last piece: what is left),
//                   then NUL; zeros after it
// A text in pieces of the word's own kind, not a long text in front: an
// earlier reader that knows long texts but not this kind would refuse a
// long text in front of a record it takes for one without a name.
//   record            asks for the installation record (install/record.h);
//                     no text
//   uninstaller NAME  leaves the uninstaller NAME in the installation
//                     directory; one piece, a plain file name
//   exec-uninstall    a command the uninstall runs before it removes
//                     anything; one run of pieces a command
//   uninstall only    (never in a manifest) the package is an uninstaller:
//                     it removes the installation its text names by the
//                     package digest (hexadecimal), and installs nothing
// Words 2 to 4 are written as REC_UNINSTALL_WORD, behind the rest of the
// front. They were once written as REC_RECORD_WORD among the product's
// words, and are read there too, so that such packages still install.
constexpr uint8_t RECORD_WORD_RECORD = 1;
constexpr uint8_t RECORD_WORD_UNINSTALLER = 2;
constexpr uint8_t RECORD_WORD_EXEC_UNINSTALL = 3;
constexpr uint8_t RECORD_WORD_UNINSTALL_ONLY = 4;
constexpr uint8_t RECORD_WORD_COUNT = 4;
// The longest command of exec-uninstall, as of exec.
constexpr size_t RECORD_WORD_TEXT_MAX = 1024;

struct Identity {
  // Texts in code page 437; given[w] says that word w was in the package.
  bool given[WORD_COUNT + 1];
  std::string text[WORD_COUNT + 1];
  // The package asks for the installation record.
  bool recorded;
  // The uninstaller's name, or empty; the commands of the uninstall.
  std::string uninstaller;
  std::vector<std::string> uninstall_commands;
  // The package only uninstalls the installation of package uninstall_of
  // (its digest in hexadecimal).
  bool uninstall_only;
  std::string uninstall_of;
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
// The same for the record's words ("record"): the record of one piece,
// and piece number piece of a text's run, each of the kind its word is
// written as (record_word_kind).
uint16_t record_word_kind(uint8_t word);
void record_word_encode(RecordHeader* h, uint8_t word, const char* text);
size_t record_word_piece_count(size_t length);
void record_word_piece_encode(RecordHeader* h, uint8_t word, const std::string& text, size_t piece);
const char* record_word_name(uint8_t word);

// The state of the walk over the record's words in strict mode: a text's
// run of pieces open, and where it began.
struct RecordWordWalk {
  bool open;
  uint16_t kind;
  uint8_t word;
  size_t after;   // the pieces the run still holds
  size_t length;  // the text's bytes so far
  uint64_t at;
  bool past_front;  // a record that does not stand at the front was seen
};
// One record seen: the fault, or null (*at then says where it stands).
const char* record_word_walk(RecordWordWalk* w, uint64_t pos, const RecordHeader* h, uint64_t* at);
// At the trailer: the fault of a run left open, or null.
const char* record_word_walk_end(const RecordWordWalk* w);

// The words at the front of an archive that validate_archive accepted,
// the record's words among them.
// ARCHIVE_OK, or the fault of a read (the handle's).
int read_identity(Archive* a, Identity* identity);
// The same from the installer file at path, when it is an archive that
// validates: 0, or -1 (identity then holds no word).
int identity_of_file(const char* path, Identity* identity);
