#include "install/output.h"

#include <cerrno>
#include <string>

#include "install/state.h"
#include "platform/cp437.h"
#include "platform/file.h"
#include "platform/process.h"
#include "screen/screen.h"

namespace {

int log_handle = -1;

void log_bytes(const char* bytes, size_t length) {
  if (log_handle >= 0) handle_write_all(log_handle, bytes, length);
}

// The screen's lines, in code page 437, as a person reads them in the
// locale's characters.
void log_screen_line(const char* line) {
  std::string text;
  cp437_translate(line, (int)std::char_traits<char>::length(line), locale_is_utf8(), &text);
  text.push_back('\n');
  log_bytes(text.data(), text.size());
}

// The output as plain text to be written again: escape sequences (a
// colour would outlast the run) and control bytes left out but line feeds
// and tabs; a carriage return that starts its line again ends it instead,
// so that each state of a progress line shows.
void append_plain(KeptOutput* kept, const char* bytes, size_t length) {
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    int& escape = kept->escape;
    const bool in_sequence = escape != 0 || c == 0x1B;
    if (escape == 1) {
      escape = c == '[' ? 2 : 0;
    } else if (escape == 2) {
      if (c >= 0x40 && c <= 0x7E) escape = 0;
    } else if (c == 0x1B) {
      escape = 1;
    } else if (kept->after_cr && c != '\n') {
      kept->bytes.push_back('\n');
    }
    kept->after_cr = c == '\r' || (kept->after_cr && in_sequence);
    if (in_sequence || c == '\r') continue;
    if (c >= 0x20 || c == '\n' || c == '\t') kept->bytes.push_back(static_cast<char>(c));
  }
}

// The last KEPT_OUTPUT_MOST bytes stay; what goes is dropped in pieces of
// a quarter of that, so that the copy is rare.
void keep(KeptOutput* kept, const char* bytes, size_t length) {
  append_plain(kept, bytes, length);
  if (kept->bytes.size() <= KEPT_OUTPUT_MOST + KEPT_OUTPUT_MOST / 4) return;
  size_t drop = kept->bytes.size() - KEPT_OUTPUT_MOST;
  kept->bytes.erase(0, drop);
  kept->dropped += drop;
}

void take_output(void* context, int from, const char* bytes, size_t length) {
  Run* run = static_cast<Run*>(context);
  log_bytes(bytes, length);
  KeptOutput* kept = &run->kept_output;
  if (kept->shown[from] && command_area_shown()) {
    command_area_write(bytes, length);
    keep(kept, bytes, length);
  } else {
    handle_write_all(from, bytes, length);
  }
}

}  // namespace

int run_log_open(const char* path, const std::string& product, const std::string& directory) {
  run_log_close();
  int handle = file_open_append(path);
  if (handle < 0) return -1;
  log_handle = handle;
  std::string header = "---- " + local_time_now() + ": " + product + " into " + directory + "\n";
  log_bytes(header.data(), header.size());
  screen_set_line_sink(log_screen_line);
  return 0;
}

void run_log_close() {
  screen_set_line_sink(nullptr);
  if (log_handle >= 0) file_close(log_handle);
  log_handle = -1;
}

void run_log_line(const char* text) {
  std::string line = std::string("installer: ") + text + "\n";
  log_bytes(line.data(), line.size());
}

ProgramOutput command_output(Run* run) {
  ProgramOutput o;
  o.take = take_output;
  o.context = run;
  KeptOutput* kept = &run->kept_output;
  bool area = command_area_shown();
  // Only what would have reached the terminal goes to the command area;
  // a handle sent to a file goes on to its file.
  kept->shown[1] = area && handle_is_terminal(1);
  kept->shown[2] = area && handle_is_terminal(2);
  o.take_stdout = kept->shown[1] || log_handle >= 0;
  o.take_stderr = kept->shown[2] || log_handle >= 0;
  // The terminal shows both in the order written: so does the area.
  o.merged = kept->shown[1] && kept->shown[2];
  if (!kept->handle && (kept->shown[1] || kept->shown[2])) kept->handle = kept->shown[1] ? 1 : 2;
  return o;
}

void replay_command_output(Run* run) {
  KeptOutput* kept = &run->kept_output;
  if (kept->bytes.empty()) return;
  if (kept->dropped)
    report_line("the commands wrote %llu bytes more in front of what follows%s", kept->dropped,
                log_handle >= 0 ? " (the log has them)" : "");
  if (kept->bytes.back() != '\n') kept->bytes.push_back('\n');
  handle_write_all(kept->handle, kept->bytes.data(), kept->bytes.size());
  kept->bytes.clear();
}
