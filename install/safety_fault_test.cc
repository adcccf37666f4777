// Faults of the disk and of the run itself, injected through the
// platform's write and sync hooks, while the installer runs in this
// process: a disk found full while replacements wait (stored and
// compressed members, copies), a marker or a pin that cannot be synced,
// an interrupt while a frame unpacks. Each case checks the status, the files
// and what standard error says.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sodium.h>

#include "archive/format.h"
#include "archive/paths.h"
#include "archive/signature.h"
#include "install/member.h"
#include "install/run.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/test_hooks.h"
#include "screen/screen.h"
#include "tests/support.h"

namespace {

// The installation directory of the case that runs, for the hooks.
const Scratch* here = nullptr;

constexpr char MARKER[] = ".installer-incomplete-run";

// Whether handle is open on the file at name in the installation
// directory.
bool open_on(int handle, const std::string& name) {
  PathStat open, at;
  return file_stat(handle, &open) == 0 && path_stat(here->path(name).c_str(), NOFOLLOW, &at) == 0 &&
         same_file(open, at);
}

// A disk whose room is held by the old files that waiting replacements
// stand for: a write to a file of the installation directory fails with
// ENOSPC while another temporary waits there, and goes through once the
// waiting ones are in place (the old files gone).
int full_answers = 0;  // the writes it failed
int full_while_a_replacement_waits(int handle, size_t) {
  std::vector<std::string> names;
  if (dir_list(here->dir.c_str(), &names) != 0) return 0;
  bool ours = false, waiting = false;
  for (const std::string& name : names) {
    if (open_on(handle, name))
      ours = true;
    else if (name.rfind(".installer-partial", 0) == 0)
      waiting = true;
  }
  if (!ours || !waiting) return 0;
  full_answers++;
  return ENOSPC;
}

// The writes of the member file BIG.DAT, and an interrupt noted at the
// first one, as SIGINT would be.
int big_writes = 0, writes_after_interrupt = 0;
int interrupt_at_first_write(int handle, size_t) {
  std::vector<std::string> names;
  if (dir_list(here->dir.c_str(), &names) != 0) return 0;
  for (const std::string& name : names) {
    if (!open_on(handle, name) || name.find("BIG.DAT") == std::string::npos) continue;
    if (big_writes++ == 0)
      raise(SIGINT);
    else
      writes_after_interrupt++;
  }
  return 0;
}

int marker_sync_fails(int handle) { return open_on(handle, MARKER) ? EIO : 0; }
int directory_sync_fails(int handle) { return open_on(handle, ".") ? EIO : 0; }

constexpr int MEMBERS = 8;
constexpr size_t MEMBER_SIZE = 20000;

std::string member_name(int i) { return "M" + std::to_string(i) + ".DAT"; }

// An update of MEMBERS files that stand there already.
void old_files(const Scratch& s) {
  write_file(s.path("CONFIG.DAT"), "update");
  for (int i = 0; i < MEMBERS; i++) write_file(s.path(member_name(i)), std::string(30000, 'o'));
}
void stored_members(Records* r) {
  put(r, REC_DIR, ".");
  for (int i = 0; i < MEMBERS; i++)
    put(r, REC_FILE, member_name(i).c_str(), PACKED_TIME, PACKED_DATE, pattern(MEMBER_SIZE, i + 1));
}
// Larger than the read-ahead window: copied in the kernel.
constexpr size_t LARGE_MEMBER_SIZE = 100000;
void large_stored_members(Records* r) {
  put(r, REC_DIR, ".");
  for (int i = 0; i < MEMBERS; i++)
    put(r, REC_FILE, member_name(i).c_str(), PACKED_TIME, PACKED_DATE,
        pattern(LARGE_MEMBER_SIZE, i + 1));
}
void compressed_members(Records* r) {
  put(r, REC_DIR, ".");
  for (int i = 0; i < MEMBERS; i++)
    put_compressed(r, member_name(i).c_str(), PACKED_TIME, PACKED_DATE,
                   lines_of_text(MEMBER_SIZE, i * 1000));
}
// The first member and copies of it.
void copied_members(Records* r) {
  put(r, REC_DIR, ".");
  uint64_t first = next_offset(*r);
  put_compressed(r, member_name(0).c_str(), PACKED_TIME, PACKED_DATE,
                 lines_of_text(MEMBER_SIZE, 0));
  for (int i = 1; i < MEMBERS; i++)
    put_copy(r, first, member_name(i).c_str(), PACKED_TIME, PACKED_DATE);
}
void every_member_installed(const Scratch& s, const std::string& err, std::string (*content)(int)) {
  for (int i = 0; i < MEMBERS; i++)
    EXPECT_TRUE(read_file(s.path(member_name(i))) == content(i)) << member_name(i) << "\n" << err;
  EXPECT_EQ(partial_files_in(s.dir), "");
}

void new_installation(Records* r) {
  put(r, REC_DIR, ".");
  put(r, REC_FILE, "A.TXT", PACKED_TIME, PACKED_DATE, "a");
  put(r, REC_DIR, "SUB");
  put(r, REC_EXEC, "touch RAN");
}
// Nothing changed but the marker, and one line says why.
void stopped_before_the_first_change(const Scratch& s, const std::string& err) {
  EXPECT_FALSE(exists(s.path("A.TXT")));
  EXPECT_FALSE(exists(s.path("SUB")));
  EXPECT_FALSE(exists(s.path("RAN")));
  EXPECT_TRUE(exists(s.path("setup")));
  EXPECT_EQ(err,
            "installer: .installer-incomplete-run: cannot mark the installation as begun: "
            "Input/output error; nothing was installed; " +
                s.path("setup") + " is kept for another run\n");
}

// new_installation, signed by a key made here: the package hash of the
// stub's image and the records, signed, in a signature block behind them.
void signed_new_installation(Records* r) {
  new_installation(r);
  Scratch s;
  write_file(s.path("signed"), read_file(stub_path()) + r->bytes);
  int handle = file_open_read(s.path("signed").c_str());
  uint8_t hash[PACKAGE_HASH_SIZE];
  ArchiveFault fault;
  EXPECT_EQ(package_hash(handle, read_file(s.path("signed")).size(), hash, &fault), ARCHIVE_OK);
  file_close(handle);
  SignatureBlock block;
  uint8_t secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(block.key, secret);
  crypto_sign_detached(block.signature, nullptr, hash, sizeof hash, secret);
  RecordHeader records[BLOCK_RECORDS];
  signature_block_encode(REC_SIGNATURE, &block, records);
  for (const RecordHeader& h : records) put_header(r, h);
}

// The syncs of the pin's temporary file, and whether the pin was synced and
// in place when the marker was synced.
bool pin_synced = false, pinned_before_marker = false;
bool is_pin_temporary(int handle) {
  std::vector<std::string> names;
  if (dir_list(here->dir.c_str(), &names) != 0) return false;
  for (const std::string& name : names)
    if (name.rfind(PARTIAL_FILE_PREFIX, 0) == 0 &&
        name.find(PINNED_SIGNER_NAME) != std::string::npos && open_on(handle, name))
      return true;
  return false;
}
int pin_sync_fails(int handle) { return is_pin_temporary(handle) ? EIO : 0; }
int note_pin_and_marker_syncs(int handle) {
  if (is_pin_temporary(handle)) pin_synced = true;
  if (open_on(handle, MARKER))
    pinned_before_marker = pin_synced && exists(here->path(PINNED_SIGNER_NAME));
  return 0;
}

// A disk found full for the new name of a renamed program: any write to a
// file whose name ends in TERMMUX (its temporary included) fails.
int full_for_termmux(int handle, size_t) {
  std::vector<std::string> names;
  if (dir_list(here->dir.c_str(), &names) != 0) return 0;
  for (const std::string& name : names)
    if (name.size() >= 7 && name.compare(name.size() - 7, 7, "TERMMUX") == 0 &&
        open_on(handle, name))
      return ENOSPC;
  return 0;
}
void old_program(const Scratch& s) {
  write_file(s.path("CONFIG.DAT"), "update");
  write_file(s.path("TMUX"), "the old program");
  mkdir(s.path("PLUGINS").c_str(), 0755);
  write_file(s.path("PLUGINS/OLD.SO"), "an old plugin");
}
// Version 2 renames the program, and moves its plugins.
void renamed_program(Records* r) {
  put(r, REC_DIR, ".");
  put(r, REC_FILE, "TERMMUX", PACKED_TIME, PACKED_DATE, "the new program");
  put(r, REC_DELETE, "TMUX");
  put(r, REC_DELTREE, "PLUGINS");
  put(r, REC_DELETE, "NEVER");
}

constexpr size_t BIG_SIZE = 16u << 20;  // 128 pieces of the decoder, from a frame of a few KiB

struct Case {
  const char* what;
  void (*prepare)(const Scratch& s);
  void (*records)(Records* r);
  FileWriteFault write_fault;
  FileSyncFault sync_fault;
  int status;
  void (*check)(const Scratch& s, const std::string& err);
};

const Case cases[] = {
    {"a full disk during an update of stored members: the waiting ones are put in place", old_files,
     stored_members, full_while_a_replacement_waits, nullptr, EXIT_DONE,
     [](const Scratch& s, const std::string& err) {
       every_member_installed(s, err, [](int i) { return pattern(MEMBER_SIZE, i + 1); });
     }},
    {"a full disk during an update of stored members copied in the kernel", old_files,
     large_stored_members, full_while_a_replacement_waits, nullptr, EXIT_DONE,
     [](const Scratch& s, const std::string& err) {
       EXPECT_GT(full_answers, 0) << "the disk was never found full";
       every_member_installed(s, err, [](int i) { return pattern(LARGE_MEMBER_SIZE, i + 1); });
     }},
    {"a full disk during an update of compressed members: the decoder's last piece is written "
     "again once the waiting ones are in place",
     old_files, compressed_members, full_while_a_replacement_waits, nullptr, EXIT_DONE,
     [](const Scratch& s, const std::string& err) {
       every_member_installed(s, err, [](int i) { return lines_of_text(MEMBER_SIZE, i * 1000); });
     }},
    {"a full disk during an update by copies of a compressed member", old_files, copied_members,
     full_while_a_replacement_waits, nullptr, EXIT_DONE,
     [](const Scratch& s, const std::string& err) {
       every_member_installed(s, err, [](int) { return lines_of_text(MEMBER_SIZE, 0); });
     }},
    {"the marker's own sync fails: the run stops before the first change", nullptr,
     new_installation, nullptr, marker_sync_fails, EXIT_INCOMPLETE,
     stopped_before_the_first_change},
    {"the sync of the directory that holds the marker fails", nullptr, new_installation, nullptr,
     directory_sync_fails, EXIT_INCOMPLETE, stopped_before_the_first_change},
    {"a signed package: the pin is synced and in place before the marker", nullptr,
     signed_new_installation, nullptr, note_pin_and_marker_syncs, EXIT_DONE,
     [](const Scratch& s, const std::string& err) {
       EXPECT_TRUE(pinned_before_marker) << err;
       EXPECT_TRUE(exists(s.path(PINNED_SIGNER_NAME)));
       EXPECT_TRUE(exists(s.path("A.TXT")));
     }},
    {"the pin's sync fails: the run stops before the first change", nullptr,
     signed_new_installation, nullptr, pin_sync_fails, EXIT_INCOMPLETE,
     [](const Scratch& s, const std::string& err) {
       EXPECT_FALSE(exists(s.path(PINNED_SIGNER_NAME)));
       EXPECT_FALSE(exists(s.path(MARKER)));
       EXPECT_FALSE(exists(s.path("A.TXT")));
       EXPECT_EQ(partial_files_in(s.dir), "");
       EXPECT_EQ(err,
                 "installer: .installer-pinned-signer: cannot pin the signer: Input/output "
                 "error; " +
                     s.path("setup") + " is kept for another run\n");
     }},
    {"a full disk for a renamed program: the old one it was to replace stays", old_program,
     renamed_program, full_for_termmux, nullptr, EXIT_INCOMPLETE,
     [](const Scratch& s, const std::string& err) {
       EXPECT_FALSE(exists(s.path("TERMMUX")));
       EXPECT_EQ(read_file(s.path("TMUX")), "the old program");
       EXPECT_EQ(read_file(s.path("PLUGINS/OLD.SO")), "an old plugin");
       EXPECT_EQ(partial_files_in(s.dir), "");
       size_t lines = err.find("installer: ");
       ASSERT_NE(lines, std::string::npos) << err;
       EXPECT_EQ(err.substr(lines),
                 "installer: TMUX: not deleted, since ./TERMMUX failed before it in this run; it "
                 "stays until a run installs the package whole\n"
                 "installer: PLUGINS: not deleted, since ./TERMMUX failed before it in this run; "
                 "it stays until a run installs the package whole\n"
                 "installer: ./TERMMUX: No space left on device\n"
                 "installer: 1 item failed; " +
                     s.path("setup") + " is kept for another run\n");
     }},
    {"an interrupt while a frame unpacks to many pieces stops at the next piece", nullptr,
     [](Records* r) {
       put(r, REC_DIR, ".");
       put_compressed(r, "BIG.DAT", PACKED_TIME, PACKED_DATE, std::string(BIG_SIZE, 'z'));
       put(r, REC_FILE, "AFTER.TXT", PACKED_TIME, PACKED_DATE, "after");
     },
     interrupt_at_first_write, nullptr, 128 + SIGINT,
     [](const Scratch& s, const std::string& err) {
       EXPECT_EQ(big_writes, 1 + writes_after_interrupt);
       EXPECT_EQ(writes_after_interrupt, 0) << "pieces written after the interrupt";
       EXPECT_FALSE(exists(s.path("BIG.DAT")));
       EXPECT_FALSE(exists(s.path("AFTER.TXT")));
       EXPECT_EQ(partial_files_in(s.dir), "");
       EXPECT_NE(err.find("interrupted by SIGINT"), std::string::npos) << err;
     }},
};

TEST(SafetyFault, DiskAndRunFaultsLeaveWhatTheyMust) {
  setenv("TERM", "dumb", 1);
  unsetenv("COMSPEC");
  interrupts_install();
  char* old_dir = getcwd(nullptr, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    here = &s;
    big_writes = writes_after_interrupt = full_answers = 0;
    if (c.prepare) c.prepare(s);
    Records r;
    c.records(&r);
    std::string installer = s.path("setup");
    write_installer(installer, r);
    ASSERT_EQ(chdir(s.dir.c_str()), 0);
    init_console();
    std::string err;
    int status;
    {
      ScopedTestHooks hooks({.write_fault = c.write_fault, .sync_fault = c.sync_fault});
      testing::internal::CaptureStderr();
      status = run_installation(installer.c_str(), nullptr);
      err = testing::internal::GetCapturedStderr();
    }
    interrupts_reset();
    EXPECT_EQ(status, c.status) << err;
    c.check(s, err);
    ASSERT_EQ(chdir(old_dir), 0);
    here = nullptr;
  }
  free(old_dir);
}

}  // namespace
