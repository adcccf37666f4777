// The records that change an installation without carrying file data.
#pragma once

#include "archive/entry.h"

struct Run;
// A file, a link or an empty directory at the entry's path removed.
void delete_file(Run* run, const Entry* e);
// The directory at the entry's path removed with all it holds.
void delete_tree(Run* run, const Entry* e);
void run_command(Run* run, const Entry* e);
void touch_file(Run* run, const Entry* e);
