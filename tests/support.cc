/*
 * Builds installer fixtures as raw bytes, runs programs as real child processes, and reads back
 * the files and records they leave. Fixture records gather in one Records string through
 * put_header, and write_installer sets them behind a stub image. Some records store file offsets
 * that count that image, so records must be appended in their final order. Runs pass through
 * start_child and then finish_child, which meet in the Child: one writes its output files into the
 * Child's scratch directory, the other reaps the process and reads them.
 */
#include "tests/support.h"

#include "archive/identity.h"
#include "archive/long.h"
#include "archive/target.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <zstd.h>

#include "archive/reader.h"
#include "archive/same.h"
#include "archive/unpack.h"
#include "archive/validate.h"
#include "archive/writer.h"
#include "platform/file.h"

Scratch::Scratch() {
  // An empty TMPDIR counts as unset; taken as it is, it would put the directory straight under
  // "/".
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/installer-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and the copied characters
  // lack the terminating zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  dir = buf.data();
}

Scratch::~Scratch() {
  // The error_code forms keep a failure from throwing out of a destructor. Each directory gets its
  // modes before the iterator steps into it, so one that a test had closed can still be walked.
  std::error_code ec;
  // Give back write bits that a test took away, so everything can go. A
  // link is passed over: chmod follows it, and a test's link to "/" or to
  // a directory of the system would take that directory's modes away.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  std::filesystem::remove_all(dir, ec);
}

void put(Records* r, uint16_t kind, const char* name, uint16_t time, uint16_t date,
         const std::string& data) {
  RecordHeader h;
  // Only a REC_FILE header announces the length of data; for the other kinds it says 0.
  record_encode(&h, kind, name, time, date, kind == REC_FILE ? (uint32_t)data.size() : 0);
  put_header(r, h, data);
}

void put_long(Records* r, const std::string& text) {
  for (size_t i = 0; i < long_piece_count(text.size()); i++) {
    RecordHeader h;
    long_piece_encode(&h, text, i);
    put_header(r, h);
  }
}

void put_word(Records* r, uint8_t word, const std::string& text) {
  // A text of exactly NAME_MAX_LENGTH bytes still goes without pieces; one byte more brings them.
  if (text.size() > NAME_MAX_LENGTH) put_long(r, text);
  RecordHeader h;
  word_record_encode(&h, word, text.c_str());
  put_header(r, h);
}

void put_target(Records* r, const std::string& path) {
  for (size_t i = 0; i < target_piece_count(path.size()); i++) {
    RecordHeader h;
    target_piece_encode(&h, path, i);
    put_header(r, h);
  }
}

// Appends without padding and without checking that the header's announced length agrees with
// data; that is the caller's part.
void put_header(Records* r, const RecordHeader& header, const std::string& data) {
  r->bytes.append((const char*)header.bytes, RECORD_HEADER_SIZE);
  r->bytes += data;
}

std::string zstd_frame(const std::string& data, int level) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, UNPACK_WINDOW_LOG);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // ZSTD_compressBound is the worst case for one pass, so the output cannot run out of room; the
  // string is cut to the real length below.
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), data.data(), data.size());
  // Freed before the error check, so that the throw leaves no context behind.
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  frame.resize(n);
  return frame;
}

void put_compressed(Records* r, const char* name, uint16_t time, uint16_t date,
                    const std::string& data) {
  RecordHeader marker;
  marker_encode(&marker, data.size());
  put_header(r, marker);
  // Two lengths are in play: the marker holds data's, while this record's header gets the frame's,
  // since put measures the string it is handed.
  put(r, REC_FILE, name, time, date, zstd_frame(data));
}

std::vector<std::string> stream_pieces(const std::vector<std::string>& members) {
  // One context serves all members, so a later piece may refer back to earlier members and cannot
  // be unpacked without the pieces before it.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 20);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::vector<std::string> pieces;
  std::string out(ZSTD_compressBound(1 << 20), '\0');
  for (const std::string& m : members) {
    ZSTD_inBuffer in = {m.data(), m.size(), 0};
    std::string piece;
    size_t pending;
    // A flush may need several rounds when a piece outgrows out. The result is what zstd still
    // holds back, so 0 means that the whole member is in piece.
    do {
      ZSTD_outBuffer o = {out.data(), out.size(), 0};
      pending = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_flush);
      piece.append(out.data(), o.pos);
    } while (pending != 0);
    pieces.push_back(piece);
  }
  ZSTD_freeCCtx(cctx);
  return pieces;
}

uint64_t put_piece(Records* r, const char* name, const std::string& member,
                   const std::string& piece, uint64_t group_at, uint16_t time, uint16_t date,
                   int window_log) {
  // Taken before anything is appended, so it is the marker's own offset. With a stub of 40000
  // bytes and 512 bytes of records it is 40512, and a group_at of 0 makes the marker store that
  // same number.
  uint64_t at = next_offset(*r);
  RecordHeader marker;
  // Length and hash are those of the unpacked member, not of the compressed piece.
  piece_marker_encode(&marker, member.size(),
                      StreamPiece{window_log, (uint32_t)(group_at ? group_at : at),
                                  piece_hash(member.data(), member.size())});
  put_header(r, marker);
  put(r, REC_FILE, name, time, date, piece);
  return at;
}

void put_copy(Records* r, uint64_t member_at, const char* name, uint16_t time, uint16_t date) {
  RecordHeader marker;
  copy_marker_encode(&marker, (uint32_t)member_at);
  put_header(r, marker);
  put(r, REC_FILE, name, time, date);
}

uint64_t next_offset(const Records& r) {
  // Read once per process. The sum matches write_installer's layout only for the default image,
  // and only while the stub file ends where its ELF image does.
  static const uint64_t image = read_file(stub_path()).size();
  return image + r.bytes.size();
}

const char* stub_path() { return INSTALLER_STUB; }

void write_installer(const std::string& path, const Records& records, const char* image) {
  int in = file_open_read(image);
  if (in < 0) throw std::runtime_error(std::string("cannot open ") + image);
  uint64_t image_length = 0;
  if (elf_image_length(in, &image_length) < 0) throw std::runtime_error("stub is no ELF image");
  // file_copy is given no offset, so the descriptor must stand at the start again after the ELF
  // headers were examined.
  file_seek_set(in, 0);
  unlink(path.c_str());
  int out = file_create_new(path.c_str(), 0755);
  if (out < 0) throw std::runtime_error("cannot create " + path);
  ArchiveWriter w;
  // A short copy counts as a failure. The first failure stays in rc and skips the later writing
  // steps, yet both descriptors are closed before the throw.
  int rc = file_copy(in, out, image_length) == (long long)image_length ? 0 : -1;
  writer_begin(&w, out, image_length);
  if (rc == 0) rc = writer_data(&w, records.bytes.data(), records.bytes.size());
  if (rc == 0) rc = writer_finish(&w);
  file_close(in);
  file_close(out);
  if (rc != 0) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives "", just as an empty one does. Callers such as TearDown in
// the terminal test count on that: a missing job file becomes 0.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling link exists too.
  return lstat(path.c_str(), &st) == 0;
}

int64_t mtime_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

unsigned mode_of(const std::string& path) {
  struct stat st;
  // stat follows links, and a failure gives 0, the same as a file with no permission bits.
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

std::string partial_files_in(const std::string& dir) {
  std::string found;
  for (const std::string& name : names_in(dir))
    if (name.find(".installer-partial") != std::string::npos) found += name + "\n";
  return found;
}

std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; i++) {
    x = x * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    // Equal seeds give equal beginnings, whatever the size.
    s[i] = (char)(x >> 24);
  }
  return s;
}

std::string lines_of_text(size_t size, unsigned seed) {
  std::string s;
  for (unsigned i = seed; s.size() < size; i++)
    s += "line " + std::to_string(i) + ": the quick brown fox " + std::to_string(i % 97) + "\n";
  s.resize(size);
  return s;
}

::testing::AssertionResult fails_with(long long result, int error) {
  // Saved first, since building the message could change errno.
  int seen = errno;
  if (result == -1 && seen == error) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "returned " << result << " with errno " << seen << " ("
                                       << strerror(seen) << "), not -1 with " << strerror(error);
}

static void set_limit(int resource, long bytes) {
  // Soft and hard limit alike, so an unprivileged program cannot raise it again.
  struct rlimit limit = {(rlim_t)bytes, (rlim_t)bytes};
  setrlimit(resource, &limit);
}

void start_child(Child* c, const std::vector<std::string>& argv, const std::string& cwd,
                 const ChildSetup& setup) {
  std::string out_path = c->io.path("out"), err_path = c->io.path("err");
  c->pid = fork();
  // The parent leaves here, and also when fork failed. The child must never return into the test:
  // it ends in execv or _exit, which runs no destructors or exit handlers, so the parent's scratch
  // directories survive.
  if (c->pid != 0) return;
  setsid();
  int in = open("/dev/null", O_RDONLY);
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (setup.stderr_to_closed_pipe) {
    int p[2];
    if (pipe(p) != 0) _exit(126);
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
  }
  // Comes after the dup2 calls, as the descriptors opened above are closed here along with
  // inherited ones up to 63.
  for (int fd = 3; fd < 64; fd++) close(fd);
  // Closed only once nothing more is opened: a later open or pipe would take the lowest free
  // number and fill the gap.
  if (setup.close_stdin) close(0);
  if (setup.close_stderr) close(2);
  if (chdir(cwd.c_str()) != 0) _exit(126);
  umask(022);
  set_limit(RLIMIT_CORE, 0);
  if (setup.memory_limit >= 0) set_limit(RLIMIT_AS, setup.memory_limit);
  if (setup.file_size_limit >= 0) set_limit(RLIMIT_FSIZE, setup.file_size_limit);
  // The test binary may ignore or block signals; the installer starts clean.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // execv resets caught signals by itself, but an ignored one would stay ignored in the new
  // program.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
  for (const std::string& e : setup.env) {
    // Split at the first "=", so "A=b=c" sets A to "b=c" and "A=" sets it empty. Entries apply in
    // order, and the last one for a name wins.
    size_t eq = e.find('=');
    if (eq == std::string::npos)
      unsetenv(e.c_str());
    else
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  if (setup.uid >= 0) {
    // Groups go before the user id, because after setuid the process may no longer change them.
    // The output files are already open, so their mode 0600 does not stop the new user from
    // writing.
    if (setgroups(0, nullptr) != 0 || setgid((gid_t)setup.uid) != 0 ||
        setuid((uid_t)setup.uid) != 0)
      _exit(126);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // Reached only when execv failed. The message goes to the child's stderr, and 127 tells this
  // apart from the 126 of a failed setup step.
  dprintf(2, "exec %s: %s\n", args[0], strerror(errno));
  _exit(127);
}

RunResult finish_child(Child* c, int deadline_seconds) {
  RunResult r;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
  bool hung = false;
  if (deadline_seconds <= 0) waitpid(c->pid, &status, 0);
  // With WNOHANG, waitpid gives 0 while the child still runs; any other result ends the loop.
  while (deadline_seconds > 0 && waitpid(c->pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      hung = true;
      kill(c->pid, SIGKILL);
      // Reaps the killed child, so no zombie stays behind.
      waitpid(c->pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // An exit with 3 gives 3 and a death by SIGTERM (15) gives 143. hung is asked first, or the kill
  // above would show as 137.
  r.status = hung ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(c->io.path("out"));
  r.err = read_file(c->io.path("err"));
  c->pid = -1;
  return r;
}

RunResult run_child(const std::vector<std::string>& argv, const std::string& cwd,
                    const ChildSetup& setup, int deadline_seconds) {
  Child c;
  start_child(&c, argv, cwd, setup);
  return finish_child(&c, deadline_seconds);
}

bool wait_until(const std::function<bool()>& done, int deadline_seconds, int poll_microseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
  // The condition is asked before the clock, so it gets at least one look, and one that comes true
  // during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(poll_microseconds));
  }
  return true;
}

RunResult run_process(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::vector<std::string>& env, long file_size_limit) {
  ChildSetup setup;
  setup.env = env;
  setup.file_size_limit = file_size_limit;
  Child c;
  start_child(&c, argv, cwd, setup);
  return finish_child(&c, 0);
}

const std::vector<std::string> INSTALLER_ENV = {"TZ=EST5", "COMSPEC"};

RunResult run_packer(const char* program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, cwd, env);
}

std::string build_in(const char* program, const Scratch& s, const char* out,
                     const std::vector<std::string>& options, const std::vector<std::string>& env) {
  std::vector<std::string> args = {"build", "-o", out, "--stub", stub_path()};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("manifest");
  RunResult r = run_packer(program, args, s.dir, env);
  // Not fatal: after a failed build the caller still gets whatever stands at out, "" when there is
  // nothing.
  EXPECT_EQ(r.status, 0) << r.err;
  return read_file(s.path(out));
}

RunResult run_installer(const std::string& installer, const std::string& cwd,
                        const std::vector<std::string>& env, long file_size_limit) {
  // The defaults go first, so that an entry in env for the same name overrides them.
  std::vector<std::string> all = INSTALLER_ENV;
  all.insert(all.end(), env.begin(), env.end());
  return run_process({installer}, cwd, all, file_size_limit);
}

// For INSTALLER_ENV this gives "-u 'COMSPEC' 'TZ=EST5'", the removal moved to the front.
std::string env_arguments(const std::vector<std::string>& env) {
  // env(1) takes its options before the first assignment.
  std::string removals, assignments;
  for (const std::string& e : env) {
    if (e.find('=') == std::string::npos)
      removals += "-u " + sh_quoted(e) + " ";
    else
      assignments += sh_quoted(e) + " ";
  }
  std::string arguments = removals + assignments;
  if (!arguments.empty()) arguments.pop_back();
  return arguments;
}

std::string sh_quoted(const std::string& word) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
  // and opens it again: it's becomes 'it'\''s'. An empty word becomes '', still one argument.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int64_t packed_moment() {
  struct tm tm = {};
  // tm_year counts from 1900 and tm_mon from 0. timegm reads the fields as UTC, so the test
  // process's own time zone has no effect.
  tm.tm_year = 94;
  tm.tm_mon = 0;
  tm.tm_mday = 27;
  tm.tm_hour = 7;
  tm.tm_min = 35;
  return (int64_t)timegm(&tm);
}

std::string FoundRecord::name() const {
  char text[NAME_BUFFER_SIZE];
  record_name(&header, text);
  return text;
}

static void collect_found(void* context, uint64_t offset, const RecordHeader* h) {
  // The header is copied, so the result does not depend on how long h stays valid.
  static_cast<std::vector<FoundRecord>*>(context)->push_back({offset, *h});
}

std::vector<FoundRecord> records_of(const std::string& path, ArchiveInfo* info) {
  ArchiveInfo own;
  if (!info) info = &own;
  std::vector<FoundRecord> found;
  int fd = file_open_read(path.c_str());
  EXPECT_GE(fd, 0) << path;
  ArchiveFault fault;
  EXPECT_EQ(validate_archive(fd, info, &fault, collect_found, &found), 0) << fault.text;
  file_close(fd);
  return found;
}

PlainWalk plain_walk(const std::string& path) {
  PlainWalk walk;
  int fd = file_open_read(path.c_str());
  EXPECT_GE(fd, 0) << path;
  locate_archive(fd);
  RecordHeader h;
  // Noted before the first read and again after each whole record, so a read that fails part-way
  // does not move it.
  walk.stopped_at = file_position(fd);
  while (read_record(fd, &h)) {
    walk.headers.push_back(h);
    // The next header stands behind the member's data, which has to be passed over first.
    if (record_kind(&h) == REC_FILE) skip_member(fd, &h);
    walk.stopped_at = file_position(fd);
  }
  file_close(fd);
  return walk;
}

RunResult install_bytes(const Scratch& dir, const std::string& bytes,
                        const std::vector<std::string>& args) {
  std::string path = dir.path("setup");
  write_file(path, bytes);
  // write_file creates the file without execute permission, so running it needs this step.
  chmod(path.c_str(), 0755);
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  // Goes to run_process directly, as run_installer passes no arguments and would set TZ to EST5.
  return run_process(argv, dir.dir, {"TZ=UTC0", "COMSPEC"});
}
