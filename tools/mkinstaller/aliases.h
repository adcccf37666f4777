// Aliases: the plain names that a record holds when its own name, path or
// command does not fit its field, so that a reader of the plain format
// installs the package as well, under the aliases.
//
// A name that fits is stored as it is, with no alias. An alias is a valid
// 8.3 name (a directory's alias a path of such names, a delete's the
// alias of its directory and its name), unique in the directory it lands
// in, and made from a hash of the long path: the same long path gets the
// same alias in every build, so that a later package's delete of it meets
// the file an older reader installed. A long command's alias is
// "exit 0", which does nothing under /bin/sh and CMD.EXE alike.
#pragma once

#include <string>
#include <vector>

#include "tools/mkinstaller/manifest.h"

constexpr char COMMAND_ALIAS[] = "exit 0";

// Sets alias and long_name of every entry whose name does not fit. False,
// with the line and the reason, when an entry cannot have one.
bool assign_aliases(std::vector<ManifestLine>* entries, int* line, std::string* reason);
