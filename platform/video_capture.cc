// The terminal backend on a made-up terminal: a TerminalPort that reports
// what a TerminalCapture says and keeps every byte, so that tests see
// exactly what a terminal of that kind would be sent.
#include "platform/video_memory.h"

#include "platform/video_backend.h"

namespace {

TerminalCapture* capture = nullptr;

bool capture_open(TerminalInfo* info) {
  *info = capture->terminal;
  return true;
}

int capture_rows() { return capture->terminal.rows; }

void capture_write(int where, const char* bytes, size_t length) {
  if (where == TO_TERMINAL) {
    capture->writes.emplace_back(bytes, length);
  } else {
    (where == TO_STDOUT ? capture->out : capture->err).append(bytes, length);
  }
}

long long capture_now() {
  if (!capture->manual_clock) capture->now_ns += 1000LL * 1000 * 1000;
  return capture->now_ns;
}

const TerminalPort CAPTURE_PORT = {capture_open, capture_rows, capture_write, capture_now};

}  // namespace

void video_use_capture(TerminalCapture* selected) {
  capture = selected;
  terminal_select(&CAPTURE_PORT);
  video_select(&TERMINAL_BACKEND);
}
