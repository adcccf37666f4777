#include "archive/front.h"

#include "archive/format.h"

int front_place(uint16_t kind) {
  switch (kind) {
    case REC_WORD:
    case REC_RECORD_WORD:
      return FRONT_WORDS;
    case REC_TARGET:
      return FRONT_TARGET;
    case REC_REQUIRE:
      return FRONT_REQUIREMENTS;
    case REC_LICENSE:
      return FRONT_LICENSE;
    case REC_ROLLBACK_WORD:
    case REC_ROLLBACK_COMMAND:
      return FRONT_ROLLBACK;
    case REC_UNINSTALL_WORD:
      return FRONT_UNINSTALL;
    default:
      return FRONT_NONE;
  }
}

bool stands_in_front_of(uint16_t kind, int place) {
  const int at = front_place(kind);
  return kind == REC_LONG || (at != FRONT_NONE && at < place);
}

int read_front(Archive* a, int place, FrontTake take, void* out) {
  EntryReader reader;
  entry_reader_begin(&reader, a, a->start);
  for (;;) {
    Entry e;
    int rc = entry_read(&reader, &e);
    if (rc == ARCHIVE_END) return ARCHIVE_OK;
    if (rc != ARCHIVE_OK) return rc;
    const int at = front_place(e.kind);
    if (at == FRONT_NONE || at > place) return ARCHIVE_OK;
    if (at == place && !take(&e, out)) return ARCHIVE_OK;
  }
}
