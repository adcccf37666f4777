// The records at the front of the archive, ahead of every record that
// acts: the product's words (and the record's), the default target
// (archive/target.h), the requirements (archive/requirement.h), the
// licence (archive/license.h), the rollback's words and commands
// (archive/rollback_words.h) and the words of an uninstall
// (archive/identity.h), in that order, each kind a run of its own.
// Validation holds each kind behind the ones named before it; a reader of
// one kind passes over those and stops at the first record behind its own.
#pragma once

#include <cstdint>

#include "archive/archive.h"
#include "archive/entry.h"

// The place of a kind at the front, in order: FRONT_NONE for a kind that
// does not stand there.
constexpr int FRONT_NONE = -1;
constexpr int FRONT_WORDS = 0;  // REC_WORD and REC_RECORD_WORD
constexpr int FRONT_TARGET = 1;
constexpr int FRONT_REQUIREMENTS = 2;
constexpr int FRONT_LICENSE = 3;
constexpr int FRONT_ROLLBACK = 4;   // REC_ROLLBACK_WORD and REC_ROLLBACK_COMMAND
constexpr int FRONT_UNINSTALL = 5;  // REC_UNINSTALL_WORD
int front_place(uint16_t kind);

// Whether a record of kind may stand in front of the run of the place:
// one of a place before it, or a long text (which stands in front of the
// word it gives).
bool stands_in_front_of(uint16_t kind, int place);

// What a reader takes from one entry of its place: false once it has all
// it wants.
typedef bool (*FrontTake)(const Entry* e, void* out);
// Hands each entry at the front of an archive that validate_archive
// accepted whose kind has the place given (front_place) to take, in file
// order, passing over those of the places in front of it, up to the first
// entry of another kind, the end, or take's false. ARCHIVE_OK, or the
// fault of a read (the handle's).
int read_front(Archive* a, int place, FrontTake take, void* out);
