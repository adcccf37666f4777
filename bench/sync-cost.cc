// What a settle's two ways of syncing cost with unrelated data waiting
// unwritten on the file system: writes NOISE_MIB of unrelated data
// (unsynced), then FILES files of BYTES each into DIR, and times either one
// syncfs or the files' fdatasyncs side by side through an io_uring (as
// the installer does) followed by the directory's fsync.
//
//   bench-sync-cost DIR NOISE_MIB FILES BYTES whole|each
//
// Prints the seconds the syncs took. Built and run by bench/sync-cost.
#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w <= 0) {
      perror("write");
      exit(1);
    }
    data += w;
    n -= (size_t)w;
  }
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: bench-sync-cost DIR NOISE_MIB FILES BYTES whole|each\n");
    return 2;
  }
  std::string dir = argv[1];
  long noise_mib = atol(argv[2]), files = atol(argv[3]), bytes = atol(argv[4]);
  bool whole = strcmp(argv[5], "whole") == 0;
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); i++) block[i] = (char)(i * 2654435761u >> 13);
  int noise = open((dir + "/noise").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (long i = 0; i < noise_mib; i++) write_all(noise, block.data(), block.size());
  close(noise);
  mkdir((dir + "/files").c_str(), 0755);
  std::vector<int> fds;
  for (long i = 0; i < files; i++) {
    int fd =
        open((dir + "/files/F" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (long done = 0; done < bytes; done += (long)block.size())
      write_all(fd, block.data(),
                (size_t)(bytes - done < (long)block.size() ? bytes - done : (long)block.size()));
    fds.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  if (whole) {
    if (syncfs(fds.empty() ? open(dir.c_str(), O_RDONLY) : fds[0]) != 0) {
      perror("syncfs");
      return 1;
    }
  } else {
    struct io_uring ring;
    if (io_uring_queue_init(512, &ring, 0) != 0) {
      fprintf(stderr, "io_uring\n");
      return 1;
    }
    for (size_t first = 0; first < fds.size(); first += 512) {
      size_t n = fds.size() - first < 512 ? fds.size() - first : 512;
      for (size_t i = 0; i < n; i++)
        io_uring_prep_fsync(io_uring_get_sqe(&ring), fds[first + i], IORING_FSYNC_DATASYNC);
      io_uring_submit_and_wait(&ring, (unsigned)n);
      for (size_t i = 0; i < n; i++) {
        struct io_uring_cqe* cqe;
        io_uring_wait_cqe(&ring, &cqe);
        io_uring_cqe_seen(&ring, cqe);
      }
    }
    int d = open((dir + "/files").c_str(), O_RDONLY);
    fsync(d);
    close(d);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%.4f\n", s);
  for (int fd : fds) close(fd);
  return 0;
}
