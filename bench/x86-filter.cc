// liblzma's x86 branch-call-jump filter on its own, for bench/x86-filter:
//   x86-filter encode IN OUT   OUT = IN with the filter applied
//   x86-filter time IN ROUNDS  how long undoing the filter on IN takes
// liblzma 5.4 runs the filter only in a chain that ends with LZMA2, so the
// filtered bytes are the chain's output unpacked again by LZMA2 alone; and
// the cost of undoing it is that of the chain's decoder less that of LZMA2
// alone on the same stream.
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

static std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// data through the raw coder of the chain, whole.
static std::string run(bool encode, const lzma_filter* chain, const std::string& data) {
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret rc = encode ? lzma_raw_encoder(&s, chain) : lzma_raw_decoder(&s, chain);
  if (rc != LZMA_OK) {
    fprintf(stderr, "x86-filter: the coder refuses the chain (%d)\n", rc);
    exit(1);
  }
  std::string out;
  char buffer[1 << 16];
  s.next_in = (const uint8_t*)data.data();
  s.avail_in = data.size();
  do {
    s.next_out = (uint8_t*)buffer;
    s.avail_out = sizeof buffer;
    rc = lzma_code(&s, LZMA_FINISH);
    out.append(buffer, sizeof buffer - s.avail_out);
  } while (rc == LZMA_OK);
  lzma_end(&s);
  if (rc != LZMA_STREAM_END) {
    fprintf(stderr, "x86-filter: coding failed (%d)\n", rc);
    exit(1);
  }
  return out;
}

// The process's processor time: on a shared machine less noisy than the
// wall clock, since the time others take the processor is not counted.
static double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: x86-filter encode IN OUT | x86-filter time IN ROUNDS\n");
    return 2;
  }
  lzma_options_lzma lzma2;
  lzma_lzma_preset(&lzma2, 0);
  lzma_filter with_x86[] = {
      {LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_filter lzma2_only[] = {{LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string in = read_all(argv[2]);
  if (std::string(argv[1]) == "encode") {
    std::string filtered = run(false, lzma2_only, run(true, with_x86, in));
    std::ofstream(argv[3], std::ios::binary) << filtered;
    return 0;
  }
  // The filtered bytes packed by LZMA2 alone: unpacked by LZMA2 they are
  // the filtered bytes, through the chain they are the original.
  std::string packed = run(true, lzma2_only, run(false, lzma2_only, run(true, with_x86, in)));
  int rounds = atoi(argv[3]);
  double best[2] = {1e9, 1e9};
  for (int r = 0; r < rounds; r++)
    for (int c = 0; c < 2; c++) {
      double t0 = cpu_seconds();
      std::string out = run(false, c ? with_x86 : lzma2_only, packed);
      double t = cpu_seconds() - t0;
      if (c == 1 && out != in) {
        fprintf(stderr, "x86-filter: undoing the filter does not give the input back\n");
        return 1;
      }
      if (t < best[c]) best[c] = t;
    }
  printf(
      "%zu bytes: lzma2 %.4f s, x86 + lzma2 %.4f s of processor time, the filter %.4f s (%.0f "
      "MB/s)\n",
      in.size(), best[0], best[1], best[1] - best[0], in.size() / 1e6 / (best[1] - best[0]));
  return 0;
}
