#include "install/license.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/license.h"
#include "platform/cp437.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/terminal_prompt.h"
#include "screen/screen.h"

namespace {

constexpr char QUESTION[] = "Do you accept the licence? [y/N] ";
constexpr char MORE[] = "-- space or enter: more; q: on to the question --";
constexpr int TAB_WIDTH = 8;

void write_text(int fd, const std::string& text) { file_write(fd, text.data(), text.size()); }

// The text as the terminal can show it: as it is where the locale is
// UTF-8 (validation has found it UTF-8 without controls), else each
// character beyond ASCII as "?".
std::string shown_text(const std::string& text) {
  if (locale_is_utf8()) return text;
  std::string shown;
  for (unsigned char c : text)
    if (c < 0x80)
      shown.push_back((char)c);
    else if (c >= 0xC0)
      shown.push_back('?');
  return shown;
}

// The rows of a terminal of the given columns that a line takes.
int rows_of(const std::string& line, int columns) {
  int width = 0;
  for (unsigned char c : line) {
    if (c == '\t')
      width += TAB_WIDTH - width % TAB_WIDTH;
    else if ((c & 0xC0) != 0x80)
      width++;
  }
  return width == 0 ? 1 : (width + columns - 1) / columns;
}

// Waits for a key at the end of a page: true for more, false once the user
// asked for no more (or the input ended).
bool more_wanted(int fd) {
  write_text(fd, MORE);
  int key;
  do key = terminal_read_key();
  while (key >= 0 && key != ' ' && key != '\n' && key != '\r' && key != 'q' && key != 'Q');
  write_text(fd, "\r" + std::string(sizeof MORE - 1, ' ') + "\r");
  return key == ' ' || key == '\n' || key == '\r';
}

// The text a screenful at a time on the terminal at fd: a page leaves its
// last row to the prompt.
void page(int fd, const std::string& text) {
  int rows, columns;
  terminal_size(fd, &rows, &columns);
  const int page_rows = rows > 2 ? rows - 1 : 1;
  int used = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    int taken = rows_of(line, columns);
    if (used > 0 && used + taken > page_rows) {
      if (!more_wanted(fd)) return;
      used = 0;
    }
    write_text(fd, line + "\n");
    used += taken;
    start = end + 1;
  }
}

bool is_yes(std::string answer) {
  while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\r')) answer.pop_back();
  size_t blank = answer.find_first_not_of(' ');
  answer.erase(0, blank == std::string::npos ? answer.size() : blank);
  for (char& c : answer)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return answer == "y" || answer == "yes";
}

// The text shown and the question asked: 1 accepted, 0 not, -1 when the
// input failed (errno EINTR for an interrupt).
int ask(const std::string& text) {
  fflush(nullptr);
  int fd = terminal_output();
  std::string shown = shown_text(text);
  if (shown.back() != '\n') shown.push_back('\n');
  if (fd >= 0) {
    page(fd, shown);
  } else {
    fd = 1;
    write_text(fd, shown);
  }
  // An interrupt at the pager ends the paging: no question follows.
  if (interrupt_signal()) {
    write_text(fd, "\n");
    errno = EINTR;
    return -1;
  }
  write_text(fd, QUESTION);
  std::string answer;
  if (terminal_read_line(&answer) != 0) {
    int error = errno;
    write_text(fd, "\n");
    errno = error;
    return error ? -1 : 0;
  }
  return is_yes(answer) ? 1 : 0;
}

}  // namespace

int accept_license(Run* run) {
  std::string text;
  if (read_license(&run->archive, &text) != ARCHIVE_OK) {
    const ArchiveFault& f = run->archive.fault;
    report_line("%s: damaged package at offset %llu: %s", run->self, (unsigned long long)f.offset,
                f.text);
    return EXIT_DAMAGED;
  }
  if (text.empty() || run->options.accept) return 0;
  if (!input_is_terminal()) {
    report_line(
        "the package's licence must be accepted: run on a terminal, or with --accept to "
        "accept it");
    return EXIT_INCOMPLETE;
  }
  // Nothing is on the screen yet: the text goes to the terminal in the
  // user's own mode.
  lend_terminal();
  int accepted = ask(text);
  take_terminal_back();
  if (int sig = interrupt_signal()) {
    report_line("interrupted by %s; nothing was installed; %s is kept", signal_name(sig),
                run->self);
    return 128 + sig;
  }
  if (accepted == 1) return 0;
  report_line("the licence was not accepted; nothing was installed; %s is kept", run->self);
  return EXIT_INCOMPLETE;
}
