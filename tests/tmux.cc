/*
 * Runs tmux through std::system, which returns only a status, so capture has tmux write to scratch
 * files and reads those back.
 */
#include "tests/tmux.h"

#include <cstdlib>
#include <sstream>

bool tmux_available() { return std::system("tmux -V > /dev/null 2>&1") == 0; }

TmuxTerminal::~TmuxTerminal() { tmux("kill-server > /dev/null 2>&1"); }

int TmuxTerminal::tmux(const std::string& arguments) const {
  // Without TMUX in the environment, a test started inside a tmux session still gets its own
  // server, and -f /dev/null keeps the user's configuration out. The arguments go in unquoted so
  // that their redirections work; callers quote the rest.
  return std::system(("env -u TMUX tmux -u -S " + sh_quoted(files.path("tmux.sock")) +
                      " -f /dev/null " + arguments)
                         .c_str());
}

int TmuxTerminal::start(int columns, int rows, const std::string& command) const {
  return tmux("new-session -d -s t -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
              " " + sh_quoted(command));
}

int TmuxTerminal::keys(const std::string& keys) const {
  return tmux("send-keys -t t " + sh_quoted(keys));
}

TmuxPane TmuxTerminal::capture() const {
  TmuxPane pane;
  std::string shown = files.path("pane.txt");
  std::string cursor = files.path("cursor.txt");
  if (tmux("capture-pane -p -t t > " + sh_quoted(shown)) != 0) return pane;
  // Rows are filled only after both queries succeed, so a failure here also returns none.
  if (tmux("display -p -t t '#{cursor_x} #{cursor_y} #{cursor_flag}' > " + sh_quoted(cursor)) != 0)
    return pane;
  std::istringstream text(read_file(shown));
  std::string row;
  while (std::getline(text, row)) pane.rows.push_back(right_trimmed(row));
  std::istringstream where(read_file(cursor));
  int visible = 0;
  where >> pane.cursor_x >> pane.cursor_y >> visible;
  // Output that does not parse leaves visible at 0, a hidden cursor.
  pane.cursor_visible = visible == 1;
  return pane;
}

std::string right_trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}
