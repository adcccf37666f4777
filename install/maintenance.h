// The records that change an installation without carrying file data.
#pragma once

#include "archive/format.h"

void delete_file(const RecordHeader* header);
void run_command(const RecordHeader* header);
void touch_file(const RecordHeader* header);
