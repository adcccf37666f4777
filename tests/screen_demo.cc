/*
 * Turns one textual step into a call on the screen operations. run_demo_step() matches the step
 * against fixed words and KEY= prefixes, and starts_with() hands the part after the prefix back in
 * arg. The real flag splits the steps that touch the process or the file system from their
 * in-memory counterparts, so one step list can serve both.
 */
#include "tests/screen_demo.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "screen/console.h"
#include "screen/screen.h"

namespace {

// A text shorter than the prefix compares unequal, and rest is written only on a match.
bool starts_with(const std::string& text, const char* prefix, std::string* rest) {
  std::string p(prefix);
  if (text.compare(0, p.size(), p) != 0) return false;
  *rest = text.substr(p.size());
  return true;
}

void wait_for_go(const std::string& dir, const std::string& name) {
  // The temporary stream closes at the end of this statement, so the file exists before polling
  // starts. The loop has no timeout.
  std::ofstream(dir + "/" + name + ".ready").put('\n');
  while (!std::filesystem::exists(dir + "/" + name + ".go")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string demo_decode(const std::string& text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); i++) {
    // Other escapes and a final backslash stay as they are: \x gives both characters.
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      if (next == 'n' || next == 't' || next == 'a') {
        decoded.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : '\a');
        i++;
        continue;
      }
    }
    decoded.push_back(text[i]);
  }
  return decoded;
}

bool run_demo_step(const std::string& step, const std::string& dir, bool real) {
  std::string arg;
  if (step == "screen") {
    show_screen();
  } else if (starts_with(step, "status=", &arg)) {
    show_status(demo_decode(arg).c_str());
  } else if (starts_with(step, "progress=", &arg)) {
    size_t slash = arg.find('/');
    if (slash == std::string::npos) return false;
    // For 1100000/2209864 the slash is at index 7, giving 1100000 and 2209864. std::stoull throws
    // if either side has no leading number.
    show_progress(std::stoull(arg.substr(0, slash)), std::stoull(arg.substr(slash + 1)));
  } else if (step == "begin") {
    begin_command_area();
  } else if (step == "end") {
    end_command_area();
  } else if (starts_with(step, "command=", &arg)) {
    if (real) {
      // The text is a plain word list: no quotes to escape.
      int status = std::system(("printf '%s\\n' '" + arg + "'").c_str());
      (void)status;
    } else {
      // What the command's line does to the terminal: its text, then the
      // terminal's CR LF for the line's end.
      write_text((arg + "\r\n").c_str());
    }
  } else if (starts_with(step, "complete=", &arg)) {
    show_completion(static_cast<unsigned>(std::stoul(arg)));
  } else if (step == "leave") {
    leave_screen();
  } else if (step == "interrupt") {
    if (real) std::raise(SIGINT);
    leave_screen();
  } else if (starts_with(step, "exit=", &arg)) {
    if (real) std::exit(std::stoi(arg));
    leave_screen();
  } else if (starts_with(step, "wait=", &arg)) {
    if (real) wait_for_go(dir, arg);
  } else {
    return false;
  }
  return true;
}
