// A real terminal for the tests: a detached tmux session of a chosen size,
// on a tmux server of the test's own whose socket lives in a scratch
// directory, so that nothing of it outlives the test. What the session
// shows is read back with capture-pane.
//
// Waiting is by polling with a generous deadline; nothing here measures
// time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support.h"

// Whether tmux runs here; the tests skip without it.
bool tmux_available();

// What the session shows.
struct TmuxPane {
  std::vector<std::string> rows;  // as tmux shows them, trailing blanks trimmed
  int cursor_x = -1;
  int cursor_y = -1;
  bool cursor_visible = false;
};

struct TmuxTerminal {
  Scratch files;  // the server's socket and what tmux is asked to write
  TmuxTerminal() = default;
  ~TmuxTerminal();  // kills the server, and the session with it
  TmuxTerminal(const TmuxTerminal&) = delete;
  TmuxTerminal& operator=(const TmuxTerminal&) = delete;

  // tmux on this server with arguments, which sh reads; its exit status.
  int tmux(const std::string& arguments) const;
  // Starts the session, columns x rows, running the shell command; the
  // session ends with the command. tmux's exit status.
  int start(int columns, int rows, const std::string& command) const;
  // Types keys, in tmux's names for them ("C-c"), into the session.
  int keys(const std::string& keys) const;
  // Empty rows when tmux could not be asked.
  TmuxPane capture() const;
};

std::string right_trimmed(std::string text);
// Polls until done holds or a deadline far beyond any normal run passes;
// false at the deadline. Every 20 ms, since each look asks tmux.
inline bool wait_on_terminal(const std::function<bool()>& done) {
  return wait_until(done, 30, 20000);
}
