// The installer's run in this process, stopped by a signal at one point of
// its changes to the disk, for bench/kill-loop. The points are the
// platform layer's writes, syncs and changes of the tree (its test hooks);
// the signal is raised at the Nth of them, so that a kill falls at every
// step of a run in turn, not where a timer happens to land.
//
//   kill-at N SIGNAL INSTALLER DIR [OPTION...]
//
// N 0 raises nothing: the uninterrupted run, which says on standard error
// how many points it passed ("points N"). SIGNAL is a number: SIGKILL ends
// the process there, a handled one (SIGTERM, SIGINT) stops the run at its
// next safe point, as in the installer. The run is the installer's with
// --quiet --keep --target DIR and the options given (--rollback,
// --rollback-on-failure, --keep-previous, --uninstall: an uninstaller's
// own run, which deletes itself, runs without --keep); the exit status is
// the run's.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "install/run.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/test_hooks.h"
#include "screen/screen.h"

static long long stop_at = 0;
static int stop_signal = SIGKILL;
static long long points = 0;

static int pass_point() {
  if (++points == stop_at) raise(stop_signal);
  return 0;
}

static int at_write(int, size_t) { return pass_point(); }
static int at_sync(int) { return pass_point(); }
static int at_change(const char*) { return pass_point(); }

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: kill-at N SIGNAL INSTALLER DIR [OPTION...]\n");
    return 2;
  }
  RunOptions options;
  for (int i = 5; i < argc; i++) {
    const std::string option = argv[i];
    if (option == "--rollback")
      options.rollback = true;
    else if (option == "--rollback-on-failure")
      options.rollback_on_failure = true;
    else if (option == "--keep-previous")
      options.keep_previous = true;
    else if (option == "--uninstall")
      options.uninstall = true;
    else
      return fprintf(stderr, "kill-at: unknown option %s\n", argv[i]), 2;
  }
  stop_at = atoll(argv[1]);
  stop_signal = atoi(argv[2]);
  std::string self;
  if (path_resolve(argv[3], &self) != 0) self = argv[3];
  file_set_write_fault(at_write);
  file_set_sync_fault(at_sync);
  path_set_change_fault(at_change);
  standard_handles_open();
  interrupts_install();
  init_console();
  screen_set_quiet(true);
  options.quiet = true;
  options.keep = !options.uninstall;
  options.target = argv[4];
  int status = run_installation(self.c_str(), &options);
  fprintf(stderr, "points %lld\n", points);
  return status;
}
