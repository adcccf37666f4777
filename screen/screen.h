// The installation screen: every position and every fixed text on it.
//
// The installation run calls only these operations to show what it does;
// nothing else writes to the screen. On a terminal that cannot hold the
// full 80x25 screen (or with no terminal at all) the same operations fall
// back to plain lines on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The product that the installer carries, as the header line names it
// ("QuorBBS-OS/2 v2.35").
constexpr char PRODUCT_NAME[] = "QuorBBS-OS/2";
constexpr char VERSION_TEXT[] = "2.35";
// The two as the header line, --version and the packer's warnings show
// them: "NAME vVERSION".
inline std::string product_and_version() { return std::string(PRODUCT_NAME) + " v" + VERSION_TEXT; }

// The package's own texts, in code page 437, in place of the described
// system's: row 1 (behind ten blanks, at most 70 characters), row 2
// (behind eight, at most 72) and the start command of the completion
// message (at most 37). Without them (given false, as init_console leaves
// it) the screen shows the described system's texts.
struct ScreenTexts {
  bool given = false;
  std::string title;
  std::string product;  // "NAME vVERSION", for line mode's first line; may be empty
  std::string notice;
  bool has_start = false;
  std::string start;
};
void screen_set_texts(const ScreenTexts* texts);

// Console start-up: picks the console backend, takes the screen size and
// fixes the text attribute. Runs once before the installation run; may be
// called again (tests start several runs in one process). Tests select an
// in-memory screen first with video_use_memory (platform/video.h).
void init_console();

// --quiet: from now on no screen is drawn and no status or progress line
// written; the completion message alone goes to standard output.
void screen_set_quiet(bool quiet);
// --verbose: line mode writes a line for every file as well (the texts of
// show_file_status and show_step); without it only directories, commands,
// progress and failures get lines.
void screen_set_verbose(bool verbose);

void show_screen();
// Where the run installs, an absolute path, and whether it is an update:
// on the screen centred on row 10 (cut at its left end with "..." to 76
// columns); in line mode the first line, "installing into DIR (new
// installation)" or "(update)".
void show_destination(const char* directory, bool update);
// The same for an uninstall: "uninstalling NAME from DIR".
void show_uninstall_destination(const char* directory);
// The same for --rollback: "rolling back NAME vVERSION in DIR".
void show_rollback_destination(const char* directory);
// A step of one file that the screen does not show ("Deleting: PATH",
// "Keeping: NAME"): in line mode a line of its own with --verbose only.
void show_step(const char* text);
// A step of a directory that the screen does not show ("Deleting: PATH"
// of a deltree): a line of its own in line mode.
void show_line(const char* text);
// text: shown left-justified in 78 columns of row 25 (row 24 on a console
// of 24 rows), cut there. In line mode the whole text, as it is: the
// callers give paths with "/" already, and a command's text verbatim.
void show_status(const char* text);
// The same for a step of one file ("Unpacking: NAME"): on the status line
// of the screen, and in line mode a line with --verbose only.
void show_file_status(const char* text);
// position and length of the installer file in bytes, 0 <= position <= length.
void show_progress(uint64_t position, uint64_t length);
// The cells of the full bar, each length / PROGRESS_CELLS of the work.
constexpr int PROGRESS_CELLS = 77;
// Before the screen is drawn, another writer (the licence's pager) uses
// the terminal: it gets the user's own mode, and afterwards the screen
// takes it back, knowing nothing of what it shows.
void lend_terminal();
void take_terminal_back();
// Around a command that the archive runs. On the screen the command area
// is rows 17 to 23, below the box: begin_command_area blanks it, shows the
// cursor at its start and hands the terminal to the command;
// command_area_write shows what the command wrote there (wrapped at 80
// columns, the area's rows moving up under the last, CR starting its row
// again, tabs to every eighth column, escape sequences and other control
// bytes left out); end_command_area blanks the area and hides the cursor.
// Nothing in line mode.
void begin_command_area();
void command_area_write(const char* bytes, size_t length);
void end_command_area();
// Whether commands' output is shown in the command area: the full screen
// is up.
bool command_area_shown();
// Where every line that line mode writes goes as well, in every mode,
// --quiet included (a run's log): code page 437 text, one line a call.
// nullptr: nowhere.
void screen_set_line_sink(void (*sink)(const char* line));
// The end of the run: failed == 0 shows the completion message, anything
// else says the installation is incomplete and how many items failed
// ("Installation incomplete: 3 items failed."). The message goes to
// standard output: on the console it stands in row 12 of the cleared
// screen, anywhere else (a log file) it is a line of its own. The cursor is
// then shown in column 1 of row 24.
void show_completion(unsigned failed);
// The same for an uninstall: "Uninstallation complete." or
// "Uninstallation incomplete: 3 items failed."
void show_uninstall_completion(unsigned failed);
// The message of either, shown as they show it.
void show_end_message(const char* message);
// Leaves the screen in the middle of the run (interrupt, fatal error): the
// cursor is shown again in its normal shape at the start of a blank line.
// Safe to call when the screen was never drawn, and more than once. Not
// for a signal handler: the handler sets a flag, and the run calls this.
void leave_screen();
