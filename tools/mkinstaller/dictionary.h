// The package's dictionary, with --compress: trained on the members the
// compressor will take, where they are many enough to gain from one, and
// written as a dictionary marker and a member of its own in front of the
// first compressed member (archive/unpack.h).
#pragma once

#include <cstdint>
#include <string>

#include "archive/unpack.h"
#include "tools/mkinstaller/compress.h"
#include "tools/mkinstaller/members.h"
#include "tools/mkinstaller/output.h"

struct Dictionary {
  // The dictionary the compressor uses, or empty; its frame, or empty when
  // it is stored.
  std::string bytes, frame;
  uint32_t records = 0;     // once written
  DictionaryPlace place{};  // where its member was written
};

// Trains the dictionary on the members of plan that compressor will take
// at level, and gives it to compressor; room is what the file may still
// grow by with every member stored. A package that would not gain from one,
// or has no room for it, goes without. 0, or the exit status once
// reported (o names the output in the message of an interrupt).
int prepare_dictionary(Dictionary* d, const BuildPlan* plan, Compressor* compressor, int level,
                       uint64_t room, const Output* o);
// In front of the first compressed member e: the dictionary's records,
// when there is a dictionary and they are not written yet. 0, or the exit
// status once reported.
int write_dictionary(Dictionary* d, Output* o, const ManifestLine& e);
// Where the dictionary's member was written; nullptr until it is.
const DictionaryPlace* dictionary_written(const Dictionary* d);
