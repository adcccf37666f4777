// Writes the files of the benchmark's payloads: deterministic bytes that do
// not compress, so that every run of bench/run lays down the same payload and
// no file system or later packer can shrink it.
//
//   fill SIZE PATH     one file
//   fill < LIST        one file per line "SIZE PATH" (paths without blanks)
//
// A file's bytes depend only on its path and its size: a splitmix64 stream
// seeded with the FNV-1a hash of the path. Parent directories must exist.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

static uint64_t path_seed(const std::string& path) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : path) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

static uint64_t splitmix64(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

static bool write_file(const std::string& path, uint64_t size) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "fill: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  static std::vector<unsigned char> buffer(1 << 20);
  uint64_t state = path_seed(path);
  uint64_t left = size;
  while (left > 0) {
    size_t step = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
    for (size_t i = 0; i < step; i += 8) {
      uint64_t word = splitmix64(&state);
      size_t n = step - i < 8 ? step - i : 8;
      std::memcpy(&buffer[i], &word, n);
    }
    if (std::fwrite(buffer.data(), 1, step, out) != step) break;
    left -= step;
  }
  if (std::fclose(out) != 0 || left > 0) {
    std::fprintf(stderr, "fill: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

static bool parse_size(const std::string& text, uint64_t* size) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *size = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

int main(int argc, char** argv) {
  uint64_t size = 0;
  if (argc == 3) {
    if (!parse_size(argv[1], &size)) {
      std::fprintf(stderr, "fill: size \"%s\" is no number\n", argv[1]);
      return 2;
    }
    return write_file(argv[2], size) ? 0 : 1;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: fill SIZE PATH, or fill < LIST of \"SIZE PATH\" lines\n");
    return 2;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string size_text, path;
    if (!(words >> size_text >> path) || !parse_size(size_text, &size)) {
      std::fprintf(stderr, "fill: line \"%s\" is not \"SIZE PATH\"\n", line.c_str());
      return 2;
    }
    if (!write_file(path, size)) return 1;
  }
  return 0;
}
