// A list of screen operations given as words, run by screen_demo_driver on
// a real terminal and by the tmux tests on an in-memory screen, whose cells
// are then what the terminal must show.
//
// Steps (TEXT may hold \n, \t and \a for LF, TAB and BEL):
//   screen              show_screen()
//   status=TEXT         show_status(TEXT)
//   progress=P/L        show_progress(P, L)
//   begin, end          begin_command_area(), end_command_area()
//   command=TEXT        a command that prints the line TEXT
//   complete=N          show_completion(N)
//   leave               leave_screen()
//   interrupt           the process is interrupted (SIGINT)
//   exit=N              the process exits with status N mid-run
//   wait=NAME           on a terminal: create DIR/NAME.ready, then wait
//                       until DIR/NAME.go exists
#pragma once

#include <string>

// The text of a step's argument with its escapes decoded.
std::string demo_decode(const std::string& text);

// Runs one step. On a terminal (real) commands really run and the process
// really ends; on the in-memory screen their effect on the screen is made
// directly. Returns false for a step it does not know.
bool run_demo_step(const std::string& step, const std::string& dir, bool real);
