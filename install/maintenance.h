// The records that change an installation without carrying file data.
#pragma once

#include "archive/entry.h"

struct Run;
void delete_file(Run* run, const Entry* e);
void run_command(Run* run, const Entry* e);
void touch_file(Run* run, const Entry* e);
