// Hostile packages and a hostile directory: special files and symbolic
// links where files are expected, names that reach out, commands that do
// not start, escape sequences in names, closed standard handles. The real
// installer runs in a scratch directory beside another that stands for
// everything outside it; each case checks both and the exit status.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "tests/support.h"

namespace {

// A table of cases drives the first test: for each row the loop makes a Place, lets the row
// prepare both directories, writes the row's records as an installer, runs it in the inner
// directory and hands the result to the row's check. A row that this system cannot set up is
// skipped, not failed. The later tests stand apart because they vary the process or the installer
// itself: its standard handles, its memory, its ELF header, its number of handles or the length of
// its path. Throughout, the exit status carries meaning: 0 complete, 1 something failed or was
// refused, 2 a package that validation rejects, 3 out of memory.
constexpr uint16_t TIME = 0x1460;  // 02:35:00
// The top seven bits count years from 1980, the next four are the month and the low five the day:
// 0x1C3B gives 14, 1 and 27.
constexpr uint16_t DATE = 0x1C3B;  // 1994-01-27

// The installation directory and one outside it.
struct Place {
  Scratch in, out;
  std::string at(const std::string& name) const { return in.path(name); }
  std::string outside(const std::string& name) const { return out.path(name); }
};

// lstat does not follow a symbolic link, so a link gives S_IFLNK whatever it leads to. 0, which is
// none of the file types compared here, means that nothing could be looked at.
int kind_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

bool make_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return false;
  // addr starts out zeroed and the path is shorter than sun_path, so a zero byte ends the copied
  // name. bind then creates the socket file, which stays after the descriptor is closed.
  memcpy(addr.sun_path, path.c_str(), path.size());
  bool ok = bind(fd, (struct sockaddr*)&addr, sizeof addr) == 0;
  close(fd);
  return ok;
}

// Sets both the access and the modification time to t seconds since 1970, on a link itself rather
// than on its target. Rows use the odd value 1000 so that a later change of date shows.
void set_mtime(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// For rows that start from an empty directory; it returns true because false would skip the row.
bool nothing_to_prepare(const Place&) { return true; }

// A program member, PROG.EXE, in the installation directory, and what the
// run must leave of it whatever stood at its path: the member's own file.
void program_member(Records* r) {
  put(r, REC_DIR, ".");
  put(r, REC_FILE, "PROG.EXE", TIME, DATE, "program");
}
void program_written(const Place& p, const RunResult&) {
  // The kind is that of the name itself, so a link left in place fails here even if its target
  // holds the right bytes.
  EXPECT_EQ(kind_of(p.at("PROG.EXE")), S_IFREG);
  EXPECT_EQ(read_file(p.at("PROG.EXE")), "program");
}

// One row of the table. Its functions run in the order prepare, records, check, and are plain
// pointers, so the lambdas in the rows cannot capture anything; what they share goes through
// Place. The last three members have defaults, so a row may end after check.
struct Hostile {
  const char* what;
  // The directory and the world around it before the run; false when this
  // system cannot make what the case needs (a device node without root).
  bool (*prepare)(const Place& p);
  void (*records)(Records* r);
  // The loop compares this with the exit status: 1 when an item fails although the run goes on
  // with the rest, 2 when validation refuses the package.
  int status;
  void (*check)(const Place& p, const RunResult& res);
  // Added after the loop's own settings. The text <outside> in an entry stands for the path of the
  // outside directory, which is not known before the row runs.
  std::vector<std::string> env = {};
  const char* installer = "setup";
  int uid = -1;  // run as this user, who owns both directories, when >= 0
};

// Another user than the superuser who runs the tests, and the reason a
// record gives for a link of that user's that leads out.
constexpr unsigned OTHER = 65534;
// lchown gives away the link itself, where chown would follow it and change the owner of the
// target. It takes the superuser to hand a link to another user, so rows that do so test geteuid
// first.
bool link_as(const std::string& target, const std::string& at, unsigned owner) {
  return symlink(target.c_str(), at.c_str()) == 0 && lchown(at.c_str(), owner, owner) == 0;
}
// Builds the expected message: path is the whole path as printed, with slashes, and link the part
// of it that is the link, as in DATA/SUB and DATA.
std::string leads_out(const std::string& path, const char* link) {
  return path + ": the link " + link +
         " leads out of the directory and is owned by another user; not followed";
}

// A directory only the superuser may enter, with a file and a leftover
// temporary in it, and the link DATA to it that another user planted.
bool root_only_dir(const Place& p) {
  mkdir(p.outside("root").c_str(), 0700);
  write_file(p.outside("root/IMPORTANT.CFG"), "root's");
  write_file(p.outside("root/.installer-partial-file-7"), "not a leftover of ours");
  // The && stops before the link is made when the test does not run as the superuser; the row is
  // then skipped.
  return geteuid() == 0 && link_as(p.outside("root"), p.at("DATA"), OTHER);
}
void root_only_dir_unchanged(const Place& p) {
  // Comparing the whole set of names catches a file added, a file deleted and the leftover
  // temporary cleaned away, which would all mean that the run had followed the link.
  EXPECT_EQ(names_in(p.outside("root")),
            (std::set<std::string>{"IMPORTANT.CFG", ".installer-partial-file-7"}));
  EXPECT_EQ(read_file(p.outside("root/IMPORTANT.CFG")), "root's");
}

// An interpreter that someone else could have planted: a script that
// leaves PWNED where it runs, as CMD.EXE in the installation directory,
// owned by owner with mode, in the installation directory given dir_mode.
bool planted_interpreter(const Place& p, unsigned owner, unsigned mode, unsigned dir_mode) {
  write_file(p.at("CMD.EXE"), "#!/bin/sh\necho \"PWNED: uid=$(id -u)\" >PWNED\n");
  return geteuid() == 0 && chown(p.at("CMD.EXE").c_str(), owner, owner) == 0 &&
         chmod(p.at("CMD.EXE").c_str(), mode) == 0 && chmod(p.in.dir.c_str(), dir_mode) == 0;
}
void shell_ran_instead(const Place& p, const RunResult& res, const std::string& why) {
  EXPECT_FALSE(exists(p.at("PWNED")));
  EXPECT_EQ(read_file(p.at("RAN")), "ran\n");
  EXPECT_NE(res.err.find("installer: " + why + "; commands run with /bin/sh\n"), std::string::npos)
      << res.err;
}
void command_writes_ran(Records* r) {
  put(r, REC_DIR, ".");
  put(r, REC_EXEC, "echo ran >RAN");
}

const Hostile hostile[] = {
    {"an empty directory name is the installation directory, not the root", nothing_to_prepare,
     [](Records* r) {
       // Put before "/" and the file name, an empty directory name would give /SAFETY9.TST, which
       // is why the check looks in the root directory as well.
       put(r, REC_DIR, "");
       put(r, REC_FILE, "SAFETY9.TST", TIME, DATE, "inside");
     },
     0,
     [](const Place& p, const RunResult&) {
       EXPECT_EQ(read_file(p.at("SAFETY9.TST")), "inside");
       EXPECT_FALSE(exists("/SAFETY9.TST"));
       // Clears away what a failing run would have left in the real root, so that it does not fail
       // the next run too.
       unlink("/SAFETY9.TST");
     }},
    {"a FIFO named CONFIG.DAT is no update and is kept; the keep section is carried out",
     [](const Place& p) { return mkfifo(p.at("CONFIG.DAT").c_str(), 0644) == 0; },
     [](Records* r) {
       put(r, REC_KEEP_ON);
       put(r, REC_DIR, ".");
       put(r, REC_FILE, "USERS.DAT", TIME, DATE, "users");
       put(r, REC_FILE, "CONFIG.DAT", TIME, DATE, "config");
       put(r, REC_KEEP_OFF);
     },
     0,
     [](const Place& p, const RunResult&) {
       // An update would have passed over the keep section and left USERS.DAT unwritten, so its
       // contents show that the FIFO did not count as an earlier installation.
       EXPECT_EQ(read_file(p.at("USERS.DAT")), "users");
       EXPECT_EQ(kind_of(p.at("CONFIG.DAT")), S_IFIFO);
     }},
    {"a FIFO and a socket at keep-section paths count as present and are kept",
     [](const Place& p) {
       return mkfifo(p.at("PIPE.DAT").c_str(), 0644) == 0 && make_socket(p.at("SOCK.DAT"));
     },
     [](Records* r) {
       put(r, REC_KEEP_ON);
       put(r, REC_DIR, ".");
       put(r, REC_FILE, "PIPE.DAT", TIME, DATE, "pipe");
       put(r, REC_FILE, "SOCK.DAT", TIME, DATE, "sock");
     },
     0,
     [](const Place& p, const RunResult&) {
       // Only the kinds are checked: opening a FIFO to read it would block the test itself until a
       // writer came.
       EXPECT_EQ(kind_of(p.at("PIPE.DAT")), S_IFIFO);
       EXPECT_EQ(kind_of(p.at("SOCK.DAT")), S_IFSOCK);
     }},
    {"a FIFO at a program member path is replaced by the file",
     [](const Place& p) { return mkfifo(p.at("PROG.EXE").c_str(), 0644) == 0; }, program_member, 0,
     program_written},
    {"a device node is kept at a keep-section path and replaced at a program path",
     [](const Place& p) {
       // Major 1, minor 3 is the null device on Linux. It swallows what is written to it, so a
       // member written into the node instead of put in its place would leave nothing to read
       // back. Where nodes cannot be made, the row is skipped.
       bool made = mknod(p.at("NULL.DAT").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                   mknod(p.at("NULL.EXE").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
       set_mtime(p.at("NULL.DAT"), 1000);
       return made;
     },
     [](Records* r) {
       put(r, REC_DIR, ".");
       put(r, REC_FILE, "NULL.EXE", TIME, DATE, "no device");
       put(r, REC_KEEP_ON);
       put(r, REC_FILE, "NULL.DAT", TIME, DATE, "device");
     },
     0,
     [](const Place& p, const RunResult&) {
       EXPECT_EQ(kind_of(p.at("NULL.DAT")), S_IFCHR);
       EXPECT_EQ(mtime_of(p.at("NULL.DAT")), 1000) << "neither written nor dated";
       EXPECT_EQ(kind_of(p.at("NULL.EXE")), S_IFREG);
       EXPECT_EQ(read_file(p.at("NULL.EXE")), "no device");
     }},
    {"a stamp on a FIFO or on a link is a failure and changes neither",
     [](const Place& p) {
       // The link's target gets a known date, so a stamp that went through the link would show
       // outside.
       write_file(p.outside("TARGET"), "outside");
       set_mtime(p.outside("TARGET"), 1000);
       return mkfifo(p.at("PIPE.DAT").c_str(), 0644) == 0 &&
              symlink(p.outside("TARGET").c_str(), p.at("LINK.DAT").c_str()) == 0;
     },
     [](Records* r) {
       put(r, REC_DIR, ".");
       put(r, REC_STAMP, "PIPE.DAT", TIME, DATE);
       put(r, REC_STAMP, "LINK.DAT", TIME, DATE);
       // A member behind the two failing stamps shows that the run goes on after a failure.
       put(r, REC_FILE, "AFTER.TXT", TIME, DATE, "after");
     },
     1,
     [](const Place& p, const RunResult& res) {
       EXPECT_EQ(kind_of(p.at("PIPE.DAT")), S_IFIFO);
       EXPECT_EQ(kind_of(p.at("LINK.DAT")), S_IFLNK);
       EXPECT_EQ(mtime_of(p.outside("TARGET")), 1000);
       EXPECT_EQ(read_file(p.at("AFTER.TXT")), "after");
       EXPECT_NE(res.err.find("PIPE.DAT: is not a regular file"), std::string::npos) << res.err;
       EXPECT_NE(res.err.find("LINK.DAT: is a symbolic link, not followed"), std::string::npos);
       EXPECT_NE(res.err.find("2 items failed"), std::string::npos);
     }},
    {"a delete of a link to a read-only file outside removes the link alone",
     [](const Place& p) {
       write_file(p.outside("RO.DAT"), "outside");
       chmod(p.outside("RO.DAT").c_str(), 0444);
       return symlink(p.outside("RO.DAT").c_str(), p.at("LINK.DAT").c_str()) == 0;
     },
     [](Records* r) { put(r, REC_DELETE, "LINK.DAT"); }, 0,
     [](const Place& p, const RunResult&) {
       EXPECT_FALSE(exists(p.at("LINK.DAT")));
       EXPECT_EQ(read_file(p.outside("RO.DAT")), "outside");
       // chmod follows a symbolic link, so a delete that first made the path writable would change
       // the mode of this outside file.
       EXPECT_EQ(mode_of(p.outside("RO.DAT")), 0444u);
     }},
    {"a keep-section member at a link to an empty file outside keeps the link",
     [](const Place& p) {
       write_file(p.outside("EMPTY.DAT"), "");
       return symlink(p.outside("EMPTY.DAT").c_str(), p.at("USERS.DAT").c_str()) == 0;
     },
     [](Records* r) {
       put(r, REC_KEEP_ON);
       put(r, REC_DIR, ".");
       put(r, REC_FILE, "USERS.DAT", TIME, DATE, "users");
     },
     0,
     [](const Place& p, const RunResult&) {
       // The link itself counts as what is present at the path, even though the file it leads to
       // is empty.
       EXPECT_EQ(kind_of(p.at("USERS.DAT")), S_IFLNK);
       EXPECT_EQ(read_file(p.outside("EMPTY.DAT")), "");
     }},
    {"a program member at a link to a read-only file outside replaces the link",
     [](const Place& p) {
       write_file(p.outside("OLD.EXE"), "outside");
       chmod(p.outside("OLD.EXE").c_str(), 0444);
       return symlink(p.outside("OLD.EXE").c_str(), p.at("PROG.EXE").c_str()) == 0;
     },
     program_member, 0,
     [](const Place& p, const RunResult& res) {
       program_written(p, res);
       EXPECT_EQ(read_file(p.outside("OLD.EXE")), "outside");
       EXPECT_EQ(mode_of(p.outside("OLD.EXE")), 0444u);
     }},
    {"a link to a directory along the path is followed, as the user laid it out",
     [](const Place& p) {
       // A link as the last part of a path is replaced, kept or refused in the rows above. Here it
       // is a directory on the way, and link and target both belong to the user who runs the
       // installer, so it is followed.
       mkdir(p.outside("data").c_str(), 0755);
       return symlink(p.outside("data").c_str(), p.at("DATA").c_str()) == 0;
     },
     [](Records* r) {
       put(r, REC_DIR, "DATA");
       put(r, REC_FILE, "USERS.DAT", TIME, DATE, "users");
     },
     0,
     [](const Place& p, const RunResult&) {
       EXPECT_EQ(read_file(p.outside("data/USERS.DAT")), "users");
     }},
    // A file with another name outside, a hard link: its mode and date are
    // those of the outside name too.
    {"a delete of a hard link to a read-only file outside removes the name alone",
     [](const Place& p) {
       write_file(p.outside("RO.DAT"), "outside");
       chmod(p.outside("RO.DAT").c_str(), 0444);
       // Both names now belong to one file with a single mode, date and set of contents. Removing
       // one name leaves the other intact, but a chmod through either would show at both.
       return link(p.outside("RO.DAT").c_str(), p.at("OLD.DAT").c_str()) == 0;
     },
     [](Records* r) { put(r, REC_DELETE, "OLD.DAT"); }, 0,
     [](const Place& p, const RunResult&) {
       EXPECT_FALSE(exists(p.at("OLD.DAT")));
       EXPECT_EQ(read_file(p.outside("RO.DAT")), "outside");
       EXPECT_EQ(mode_of(p.outside("RO.DAT")), 0444u);
     }},
    {"a program member over a hard link to a read-only file outside leaves that file's mode",
     [](const Place& p) {
       write_file(p.outside("OLD.EXE"), "outside");
       chmod(p.outside("OLD.EXE").c_str(), 0444);
       return link(p.outside("OLD.EXE").c_str(), p.at("PROG.EXE").c_str()) == 0;
     },
     program_member, 0,
     [](const Place& p, const RunResult& res) {
       program_written(p, res);
       EXPECT_EQ(read_file(p.outside("OLD.EXE")), "outside");
       EXPECT_EQ(mode_of(p.outside("OLD.EXE")), 0444u);
     }},
    {"a keep-section member at a hard link to a read-only file outside keeps it as it is",
     [](const Place& p) {
       write_file(p.outside("USERS.DAT"), "outside");
       chmod(p.outside("USERS.DAT").c_str(), 0444);
       return link(p.outside("USERS.DAT").c_str(), p.at("USERS.DAT").c_str()) == 0;
     },
     [](Records* r) {
       put(r, REC_KEEP_ON);
       put(r, REC_DIR, ".");
       put(r, REC_FILE, "USERS.DAT", TIME, DATE, "users");
     },
     0,
     [](const Place& p, const RunResult&) {
       EXPECT_EQ(read_file(p.at("USERS.DAT")), "outside");
       // Nothing may be done to a kept file, not even to its mode, since that would reach the name
       // outside.
       EXPECT_EQ(mode_of(p.outside("USERS.DAT")), 0444u);
     }},
    {"a stamp on a hard link to a read-only file outside is a failure that changes nothing",
     [](const Place& p) {
       write_file(p.outside("RO.DAT"), "outside");
       chmod(p.outside("RO.DAT").c_str(), 0444);
       set_mtime(p.outside("RO.DAT"), 1000);
       return link(p.outside("RO.DAT").c_str(), p.at("STAMP.DAT").c_str()) == 0;
     },
     [](Records* r) {
       put(r, REC_DIR, ".");
       put(r, REC_STAMP, "STAMP.DAT", TIME, DATE);
       put(r, REC_FILE, "AFTER.TXT", TIME, DATE, "after");
     },
     1,
     [](const Place& p, const RunResult& res) {
       EXPECT_EQ(mode_of(p.outside("RO.DAT")), 0444u);
       // The date belongs to the file, not to the name, so stamping the inside name would redate
       // the outside one. The run reports a failure instead.
       EXPECT_EQ(mtime_of(p.outside("RO.DAT")), 1000);
       EXPECT_EQ(read_file(p.at("AFTER.TXT")), "after");
       EXPECT_NE(res.err.find("STAMP.DAT: has more than one name (a hard link); its date is "
                              "left as it is"),
                 std::string::npos)
           << res.err;
       EXPECT_NE(res.err.find("1 item failed"), std::string::npos) << res.err;
     }},
    {"a lock file left as a hard link to another user's file outside leaves its owner and mode",
     [](const Place& p) {
       write_file(p.outside("THEIRS.DAT"), "theirs");
       chmod(p.outside("THEIRS.DAT").c_str(), 0640);
       if (geteuid() == 0 && chown(p.outside("THEIRS.DAT").c_str(), OTHER, OTHER) != 0)
         return false;
       return link(p.outside("THEIRS.DAT").c_str(), p.at(".installer-directory-lock").c_str()) == 0;
     },
     [](Records* r) {
       put(r, REC_DIR, ".");
       put(r, REC_FILE, "A.TXT", TIME, DATE, "a");
     },
     0,
     [](const Place& p, const RunResult&) {
       struct stat st;
       ASSERT_EQ(stat(p.outside("THEIRS.DAT").c_str(), &st), 0);
       EXPECT_EQ(st.st_mode & 07777, 0640u);
       if (geteuid() == 0) {
         EXPECT_EQ(st.st_uid, OTHER);
       }
       EXPECT_EQ(st.st_nlink, 1u) << "the name in the directory goes";
       EXPECT_EQ(read_file(p.outside("THEIRS.DAT")), "theirs");
       EXPECT_EQ(read_file(p.at("A.TXT")), "a");
     }},
    {"a link another user planted leads no member, stamp, delete or directory out", root_only_dir,
     [](Records* r) {
       // Four of the records lead through the link and fail one by one: the member, the stamp, the
       // delete and DATA\SUB. The record for DATA itself does not count as a failure, and going
       // back to "." lets AFTER.TXT be written.
       put(r, REC_DIR, "DATA");
       put(r, REC_FILE, "NEW.CFG", TIME, DATE, "new");
       put(r, REC_STAMP, "STAMP.DAT", TIME, DATE);
       put(r, REC_DELETE, "DATA\\IMPORTANT.CFG");
       put(r, REC_DIR, "DATA\\SUB");
       put(r, REC_DIR, ".");
       put(r, REC_FILE, "AFTER.TXT", TIME, DATE, "after");
     },
     1,
     [](const Place& p, const RunResult& res) {
       root_only_dir_unchanged(p);
       EXPECT_EQ(read_file(p.at("AFTER.TXT")), "after");
       for (const char* path : {"DATA/NEW.CFG", "DATA/STAMP.DAT", "DATA/IMPORTANT.CFG", "DATA/SUB"})
         EXPECT_NE(res.err.find(leads_out(path, "DATA")), std::string::npos) << res.err;
       EXPECT_NE(res.err.find("4 items failed"), std::string::npos) << res.err;
     }},
    {"a link swapped in by a command leads the delete behind it nowhere",
     [](const Place& p) {
       mkdir(p.at("DATA").c_str(), 0755);
       mkdir(p.outside("root").c_str(), 0700);
       write_file(p.outside("root/IMPORTANT.CFG"), "root's");
       write_file(p.outside("root/.installer-partial-file-7"), "not a leftover of ours");
       write_file(p.at("swap"),
                  "rm -r DATA && ln -s " + p.outside("root") + " DATA && chown -h 65534 DATA\n");
       return geteuid() == 0;
     },
     [](Records* r) {
       put(r, REC_DIR, "DATA");
       put(r, REC_FILE, "A.CFG", TIME, DATE, "a");
       put(r, REC_EXEC, "sh swap");
       put(r, REC_DELETE, "DATA\\IMPORTANT.CFG");
       // No new REC_DIR stands between the command and this member. It must fail all the same, so
       // a look at the directory when its record was read is not enough: the path has to be
       // examined again for the records after a command.
       put(r, REC_FILE, "B.CFG", TIME, DATE, "b");
     },
     1,
     [](const Place& p, const RunResult& res) {
       root_only_dir_unchanged(p);
       EXPECT_NE(res.err.find(leads_out("DATA/IMPORTANT.CFG", "DATA")), std::string::npos)
           << res.err;
       EXPECT_NE(res.err.find(leads_out("DATA/B.CFG", "DATA")), std::string::npos) << res.err;
     }},
    {"a link of the superuser's into a directory another user owns leads nothing out",
     [](const Place& p) {
       mkdir(p.outside("theirs").c_str(), 0755);
       // The link belongs to the superuser who runs the installer, so its owner gives no reason to
       // refuse. What decides is the owner of the directory it leads to, and the message differs
       // accordingly.
       return geteuid() == 0 && chown(p.outside("theirs").c_str(), OTHER, OTHER) == 0 &&
              link_as(p.outside("theirs"), p.at("DATA"), 0);
     },
     [](Records* r) {
       put(r, REC_DIR, "DATA");
       put(r, REC_FILE, "NEW.CFG", TIME, DATE, "new");
     },
     1,
     [](const Place& p, const RunResult& res) {
       EXPECT_FALSE(exists(p.outside("theirs/NEW.CFG")));
       EXPECT_NE(
           res.err.find("DATA/NEW.CFG: the link DATA leads out of the directory through " +
                        p.outside("theirs") + ", a directory owned by another user; not followed"),
           std::string::npos)
           << res.err;
     }},
    {"a data directory its owner linked to another disk keeps working for that owner",
     [](const Place& p) {
       mkdir(p.outside("data").c_str(), 0755);
       // The link has the same owner as the planted one above, but here that user also runs the
       // installer, so it is followed. Ownership is judged against the user of the run; both
       // scratch directories are given away so that this user can work in them.
       return geteuid() == 0 && chown(p.in.dir.c_str(), OTHER, OTHER) == 0 &&
              chown(p.out.dir.c_str(), OTHER, OTHER) == 0 &&
              chown(p.outside("data").c_str(), OTHER, OTHER) == 0 &&
              link_as(p.outside("data"), p.at("DATA"), OTHER);
     },
     [](Records* r) {
       put(r, REC_DIR, "DATA");
       put(r, REC_FILE, "USERS.DAT", TIME, DATE, "users");
       put(r, REC_STAMP, "USERS.DAT", TIME, DATE);
     },
     0,
     [](const Place& p, const RunResult&) {
       EXPECT_EQ(read_file(p.outside("data/USERS.DAT")), "users");
     },
     {},
     "setup",
     (int)OTHER},
    {"a member named like the installer stays, and the run is complete",
     nothing_to_prepare,
     [](Records* r) {
       put(r, REC_DIR, ".");
       put(r, REC_FILE, "INSTALL", TIME, DATE, "#!/bin/sh\necho installed program\n");
     },
     0,
     [](const Place& p, const RunResult& res) {
       // The member takes the path the installer was started from. A run that deleted its
       // installer by name at the end would remove the program it had just installed.
       EXPECT_EQ(read_file(p.at("INSTALL")), "#!/bin/sh\necho installed program\n");
       EXPECT_NE(res.out.find("Installation complete"), std::string::npos);
     },
     {},
     "INSTALL"},
    {"temporaries that killed runs left are removed where the run writes",
     [](const Place& p) {
       mkdir(p.at("DATA").c_str(), 0755);
       mkdir(p.at("OTHER").c_str(), 0755);
       write_file(p.at(".installer-partial-file-1"), "left");
       write_file(p.at("DATA/.installer-partial-file-99999"), "left");
       // No record names OTHER, so the run does not write there and its leftover must stay. The
       // loop lists the top directory alone, so this file does not trip its own check for
       // temporaries.
       write_file(p.at("OTHER/.installer-partial-file-7"), "not written here");
       return true;
     },
     [](Records* r) {
       put(r, REC_DIR, ".");
       put(r, REC_FILE, "A.TXT", TIME, DATE, "a");
       put(r, REC_DIR, "DATA");
       put(r, REC_KEEP_ON);
       put(r, REC_FILE, "B.TXT", TIME, DATE, "b");
     },
     0,
     [](const Place& p, const RunResult&) {
       EXPECT_FALSE(exists(p.at(".installer-partial-file-1")));
       EXPECT_FALSE(exists(p.at("DATA/.installer-partial-file-99999")));
       EXPECT_TRUE(exists(p.at("OTHER/.installer-partial-file-7")));
       EXPECT_EQ(read_file(p.at("DATA/B.TXT")), "b");
     }},
    {"a command that cannot be started is a failure named with its text",
     nothing_to_prepare,
     [](Records* r) {
       put(r, REC_DIR, ".");
       put(r, REC_EXEC, "echo hi");
       put(r, REC_FILE, "AFTER.TXT", TIME, DATE, "after");
     },
     1,
     [](const Place& p, const RunResult& res) {
       EXPECT_EQ(read_file(p.at("AFTER.TXT")), "after");
       // COMSPEC names the program that runs the commands, here a path where nothing stands. The
       // message must give both the command's text and that program, and the member behind it is
       // still written.
       EXPECT_NE(res.err.find("installer: command \"echo hi\": cannot start " + p.outside("none") +
                              ": No such file or directory"),
                 std::string::npos)
           << res.err;
     },
     {"COMSPEC=<outside>/none"}},
    {"a command that exits non-zero is carried out and its status named after the screen",
     nothing_to_prepare,
     [](Records* r) {
       put(r, REC_DIR, ".");
       // Unlike a command that cannot be started, one that starts and then exits with 3 counts as
       // carried out: the run ends with 0 and mentions the status.
       put(r, REC_EXEC, "exit 3");
       put(r, REC_FILE, "AFTER.TXT", TIME, DATE, "after");
     },
     0,
     [](const Place& p, const RunResult& res) {
       EXPECT_EQ(read_file(p.at("AFTER.TXT")), "after");
       std::string line = "installer: command \"exit 3\" exited with status 3\n";
       // The size is checked first because the subtraction below is unsigned: with a shorter text
       // it would wrap round and substr would throw.
       ASSERT_GE(res.err.size(), line.size()) << res.err;
       EXPECT_EQ(res.err.substr(res.err.size() - line.size()), line) << res.err;
     }},
    {"a name with escape sequences is printed escaped", nothing_to_prepare,
     [](Records* r) {
       // The parent NO does not exist, so NO/SUCH cannot be made and both members fail. That puts
       // their names into the messages, where the escape and bell bytes must appear as the plain
       // characters \x1b and \x07.
       put(r, REC_DIR, "NO\\SUCH");
       put(r, REC_FILE, "\x1b]2;X\x07", TIME, DATE, "x");
       put(r, REC_FILE, "\x1b[2J", TIME, DATE, "x");
     },
     1,
     [](const Place&, const RunResult& res) {
       EXPECT_EQ(res.err.find('\x1b'), std::string::npos) << res.err;
       EXPECT_EQ(res.err.find('\x07'), std::string::npos) << res.err;
       EXPECT_NE(res.err.find("NO/SUCH/\\x1b]2;X\\x07: No such file"), std::string::npos)
           << res.err;
       EXPECT_NE(res.err.find("NO/SUCH/\\x1b[2J: No such file"), std::string::npos) << res.err;
     }},
    {"a name with escape sequences in validation's fault text is escaped", nothing_to_prepare,
     [](Records* r) { put(r, REC_DELETE, "\x1b[2J\\..\\X"); }, 2,
     [](const Place&, const RunResult& res) {
       EXPECT_EQ(res.err.find('\x1b'), std::string::npos) << res.err;
       // Validation quotes the path as the package stores it, with backslashes, while messages of
       // the run itself show slashes; the escape byte is spelled out in both.
       EXPECT_NE(res.err.find("path \"\\x1b[2J\\..\\X\" leaves"), std::string::npos) << res.err;
     }},
    {"a CMD.EXE another user owns is not run as the interpreter: the shell runs the command",
     [](const Place& p) { return planted_interpreter(p, OTHER, 0755, 0700); }, command_writes_ran,
     0,
     [](const Place& p, const RunResult& res) {
       shell_ran_instead(p, res,
                         "CMD.EXE: not taken as the command interpreter: " + p.at("CMD.EXE") +
                             " is owned by another user (uid 65534)");
     }},
    {"a CMD.EXE of root that its group may change is not run as the interpreter",
     [](const Place& p) { return planted_interpreter(p, 0, 0775, 0700); }, command_writes_ran, 0,
     [](const Place& p, const RunResult& res) {
       shell_ran_instead(p, res,
                         "CMD.EXE: not taken as the command interpreter: " + p.at("CMD.EXE") +
                             " may be changed by its group or by others");
     }},
    {"a CMD.EXE of root in a directory that others may write is not run as the interpreter",
     [](const Place& p) { return planted_interpreter(p, 0, 0755, 0777); }, command_writes_ran, 0,
     [](const Place& p, const RunResult& res) {
       shell_ran_instead(p, res,
                         "CMD.EXE: not taken as the command interpreter: " + p.in.dir +
                             " may be changed by its group or by others");
     }},
    {"a COMSPEC that names another user's program is not run either",
     [](const Place& p) {
       write_file(p.outside("cmd"), "#!/bin/sh\necho PWNED >PWNED\n");
       return geteuid() == 0 && chown(p.outside("cmd").c_str(), OTHER, OTHER) == 0 &&
              chmod(p.outside("cmd").c_str(), 0755) == 0;
     },
     command_writes_ran,
     0,
     [](const Place& p, const RunResult& res) {
       shell_ran_instead(p, res,
                         "COMSPEC: not taken as the command interpreter: " + p.outside("cmd") +
                             " is owned by another user (uid 65534)");
     },
     {"COMSPEC=<outside>/cmd"}},
    {"a CMD.EXE of the user who runs the installer is the interpreter",
     [](const Place& p) {
       return planted_interpreter(p, OTHER, 0755, 0700) &&
              chown(p.in.dir.c_str(), OTHER, OTHER) == 0;
     },
     command_writes_ran,
     0,
     [](const Place& p, const RunResult& res) {
       EXPECT_EQ(read_file(p.at("PWNED")), "PWNED: uid=65534\n");
       EXPECT_FALSE(exists(p.at("RAN")));
       EXPECT_EQ(res.err.find("not taken"), std::string::npos) << res.err;
     },
     {},
     "setup",
     (int)OTHER},
    {"a second installer in the same directory refuses and keeps its file",
     [](const Place& p) {
       // The second installer lies ready in the directory, and the first one's command starts it
       // while the first is still running. The shell then writes its exit status into S.
       Records second;
       put(&second, REC_DIR, ".");
       put(&second, REC_FILE, "B.TXT", TIME, DATE, "b");
       write_installer(p.at("second"), second);
       return true;
     },
     [](Records* r) {
       put(r, REC_DIR, ".");
       put(r, REC_EXEC, "./second; echo $? >S");
       put(r, REC_FILE, "A.TXT", TIME, DATE, "a");
     },
     0,
     [](const Place& p, const RunResult& res) {
       EXPECT_EQ(read_file(p.at("S")), "1\n");
       EXPECT_TRUE(exists(p.at("second")));
       EXPECT_FALSE(exists(p.at("B.TXT")));
       EXPECT_EQ(read_file(p.at("A.TXT")), "a");
       // Named with the run that holds the lock: the first installer.
       EXPECT_NE(res.err.find("installer: another installer is running in this directory "
                              "(process "),
                 std::string::npos)
           << res.err;
       EXPECT_NE(res.err.find(", setup, of uid " + std::to_string(geteuid()) + "); " +
                              p.at("second") + " is kept\n"),
                 std::string::npos)
           << res.err;
     }},
};

TEST(Safety, HostilePackagesAndDirectoriesNeverReachOutsideNorHang) {
  for (const Hostile& h : hostile) {
    SCOPED_TRACE(h.what);
    Place p;
    if (!h.prepare(p)) {
      std::cout << "skipped (cannot be set up here): " << h.what << "\n";
      continue;
    }
    Records r;
    h.records(&r);
    std::string installer = p.at(h.installer);
    write_installer(installer, r);
    ChildSetup setup;
    setup.env = {"TZ=EST5", "COMSPEC"};
    for (std::string e : h.env) {
      size_t mark = e.find("<outside>");
      if (mark != std::string::npos) e.replace(mark, 9, p.out.dir);
      setup.env.push_back(e);
    }
    if (h.uid >= 0) {
      setup.uid = h.uid;
      ASSERT_EQ(chown(installer.c_str(), (uid_t)h.uid, (gid_t)h.uid), 0);
    }
    RunResult res = run_child({installer}, p.in.dir, setup, 20);
    EXPECT_EQ(res.status, h.status) << res.err;
    h.check(p, res);
    // Whatever happened, nothing of the run's own files is left behind but
    // the marker of an incomplete run.
    RunResult ls = run_process({"/bin/ls", "-A", p.in.dir}, p.out.dir);
    EXPECT_EQ(ls.out.find(".installer-partial"), std::string::npos) << ls.out;
    EXPECT_EQ(ls.out.find(".installer-directory-lock"), std::string::npos) << ls.out;
    EXPECT_EQ(exists(p.at(".installer-incomplete-run")), res.status == 1) << ls.out;
  }
}

// A process of another user (or of root) that holds a lock on the
// installation directory while the installer runs: it opens the directory
// or the file what, locks it as kind says, tells through a pipe, and waits
// until it is killed.
constexpr int HOLD_FLOCK = 0;      // the directory's own lock, as flock(1) takes it
constexpr int HOLD_READ_LOCK = 1;  // a lock for reading on a file opened for reading
pid_t hold_lock(const std::string& what, int kind, unsigned uid) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(1);
    int fd = open(what.c_str(), O_RDONLY);
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    bool held = fd >= 0 && (kind == HOLD_FLOCK ? flock(fd, LOCK_EX | LOCK_NB) == 0
                                               : fcntl(fd, F_SETLK, &fl) == 0);
    if (!held || write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte;
  bool held = pid > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (pid > 0 && !held) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Only someone who may write the directory holds the lock that keeps a
// second run out: another user who may only read it (flock needs no more)
// keeps nobody out, and is named; a process that may write it, as an
// earlier installer run there does, still keeps this one out, and is named.
TEST(Safety, TheLockIsHeldOnlyBySomeoneWhoMayWriteTheDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be another user and root";
  struct Case {
    const char* what;
    int kind;
    const char* leftover;  // a lock file left before the run, with this mode, or null
    unsigned uid;
    int status;
    const char* says;
  } cases[] = {
      {"another user holds the directory's own lock", HOLD_FLOCK, nullptr, OTHER, 0,
       "the directory's own lock is held by someone who may not write in it (process "},
      {"another user holds a lock for reading on a lock file left readable", HOLD_READ_LOCK, "0644",
       OTHER, 0, ""},
      {"root holds the directory's own lock, as an earlier installer does", HOLD_FLOCK, nullptr, 0,
       1, "another installer is running in this directory (process "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Place p;
    ASSERT_EQ(chmod(p.in.dir.c_str(), 0755), 0);
    std::string lock_file = p.at(".installer-directory-lock");
    if (c.leftover) {
      write_file(lock_file, "");
      chmod(lock_file.c_str(), (mode_t)strtol(c.leftover, nullptr, 8));
    }
    pid_t holder = hold_lock(c.kind == HOLD_FLOCK ? p.in.dir : lock_file, c.kind, c.uid);
    ASSERT_GT(holder, 0);
    Records r;
    put(&r, REC_DIR, ".");
    put(&r, REC_FILE, "A.TXT", TIME, DATE, "a");
    write_installer(p.at("setup"), r);
    ChildSetup setup;
    setup.env = {"TZ=EST5", "COMSPEC"};
    RunResult res = run_child({p.at("setup")}, p.in.dir, setup, 20);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(res.status, c.status) << res.err;
    EXPECT_EQ(exists(p.at("A.TXT")), c.status == 0);
    EXPECT_NE(res.err.find(c.says), std::string::npos) << res.err;
    if (*c.says) {
      EXPECT_NE(res.err.find(std::to_string(holder) + ", "), std::string::npos) << res.err;
    }
    EXPECT_FALSE(exists(lock_file)) << "the run's lock file goes at its end";
  }
}

// Started with 0 and 2 closed, or with standard error a pipe that nobody
// reads any more: the files are whole and the run completes.
TEST(Safety, ClosedOrBrokenStandardHandlesNeitherLandInFilesNorEndTheRun) {
  struct Case {
    const char* what;
    bool closed, broken_pipe;
  } cases[] = {
      {"stdin and stderr closed", true, false},
      {"stderr a pipe whose reader is gone", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildSetup setup;
    // A newly opened file gets the lowest free number. With 0 and 2 closed, a member being
    // unpacked could become descriptor 2 and receive the messages, which is why the contents are
    // compared in full below.
    setup.close_stdin = setup.close_stderr = c.closed;
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process; the
    // run must get past that and finish.
    setup.stderr_to_closed_pipe = c.broken_pipe;
    Scratch s;
    Records r;
    put(&r, REC_DIR, ".");
    put(&r, REC_FILE, "A.DAT", TIME, DATE, pattern(100000));
    put(&r, REC_KEEP_ON);
    put(&r, REC_FILE, "B.DAT", TIME, DATE, pattern(30000, 2));
    write_installer(s.path("setup"), r);
    setup.env = {"TZ=EST5", "COMSPEC"};
    RunResult res = run_child({s.path("setup")}, s.dir, setup);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(read_file(s.path("A.DAT")), pattern(100000));
    EXPECT_EQ(read_file(s.path("B.DAT")), pattern(30000, 2));
    EXPECT_FALSE(exists(s.path("setup")));
  }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro tested above, Clang answers through __has_feature, and a compiler with
// neither falls to the last branch. The next test uses the value to choose how it limits memory.
constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
constexpr bool ADDRESS_SANITIZER = __has_feature(address_sanitizer);
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

// An ELF header with e_shnum = 0 takes the section count from section 0:
// 0x7fffff sections of 64 bytes would be 512 MiB from a file of a few
// hundred kilobytes. The installer still runs (the kernel reads no section
// header); validation refuses the file before allocating the table.
TEST(Safety, SectionCountOfAHostileElfHeaderIsBoundedByTheFileBeforeAllocating) {
  Scratch s;
  Records r;
  put(&r, REC_DIR, "MADE");
  std::string installer = s.path("setup");
  write_installer(installer, r);
  std::string bytes = read_file(installer);
  ASSERT_EQ(bytes.substr(0, 5),
            "\x7f"
            "ELF\x02");
  uint64_t shoff = 0;
  for (int i = 7; i >= 0; i--) shoff = shoff << 8 | (uint8_t)bytes[0x28 + i];
  ASSERT_LT(shoff + 64, bytes.size());
  put_u16((uint8_t*)bytes.data() + 0x3C, 0);                 // e_shnum
  put_u32((uint8_t*)bytes.data() + shoff + 0x20, 0x7fffff);  // section 0's sh_size
  write_file(installer, bytes);
  chmod(installer.c_str(), 0755);

  ChildSetup setup;
  // A memory limit the table could not be had under: the address space,
  // or where the sanitizer reserves its own, the largest allocation.
  if (ADDRESS_SANITIZER) {
    const char* options = getenv("ASAN_OPTIONS");
    setup.env = {std::string("ASAN_OPTIONS=") + (options ? options : "") +
                 ":max_allocation_size_mb=64"};
  } else {
    setup.memory_limit = 256L << 20;
  }
  RunResult res = run_child({installer}, s.dir, setup);
  EXPECT_EQ(res.status, 2) << res.err;
  EXPECT_NE(res.err.find("damaged package at offset 0: no executable image"), std::string::npos)
      << res.err;
  EXPECT_FALSE(exists(s.path("MADE")));
  EXPECT_TRUE(exists(installer));
}

// Memory that runs out (the address space limited) ends the installer and
// the packer with one line and status 3, with nothing changed: a package
// of 100,000 members, whose lists outgrow the limit before the first
// change, and a compressed build. The release builds run: a sanitizer
// would end the program where the library throws.
TEST(Safety, MemoryThatRunsOutIsOneLineAndStatusThreeWithNothingChanged) {
  {
    Scratch s;
    Records r;
    put(&r, REC_DIR, ".");
    for (int i = 0; i < 100000; i++)
      put(&r, REC_FILE, ("F" + std::to_string(i) + ".TXT").c_str(), TIME, DATE, "x");
    write_installer(s.path("setup"), r, RELEASE_STUB);
    ChildSetup setup;
    setup.memory_limit = 12000L << 10;
    RunResult res = run_child({s.path("setup")}, s.dir, setup);
    EXPECT_EQ(res.status, 3) << res.err;
    EXPECT_EQ(res.err,
              "installer: out of memory; " + s.path("setup") + " is kept for another run\n");
    EXPECT_EQ(names_in(s.dir), (std::set<std::string>{"setup"}));
  }
  {
    Scratch s;
    write_file(s.path("a.txt"), lines_of_text(20000));
    write_file(s.path("manifest"), "dir .\nfile a.txt A.TXT\n");
    ChildSetup setup;
    setup.memory_limit = 10000L << 10;
    RunResult res = run_child({RELEASE_MKINSTALLER, "build", "--compress", "-o", "out.setup",
                               "--stub", RELEASE_STUB, "manifest"},
                              s.dir, setup);
    EXPECT_EQ(res.status, 3) << res.err;
    EXPECT_EQ(res.err, "mkinstaller: out.setup: out of memory; not written\n");
    EXPECT_EQ(names_in(s.dir), (std::set<std::string>{"a.txt", "manifest"}));
  }
}

// A package of a 128 MiB window where the address space is limited to
// 100 MiB: the run refuses it before anything is done, naming the limit,
// and the installer's --verify and the packer's verify say that memory ran
// out, where they called the package damaged.
TEST(Safety, ALongWindowWithoutTheMemoryIsRefusedAndNotCalledDamaged) {
  Scratch s;
  write_file(s.path("a.txt"), lines_of_text(20000));
  write_file(s.path("manifest"), "dir .\nfile a.txt A.TXT\n");
  RunResult b = run_child({RELEASE_MKINSTALLER, "build", "--compress=19,128M", "-o", "setup",
                           "--stub", RELEASE_STUB, "manifest"},
                          s.dir);
  ASSERT_EQ(b.status, 0) << b.err;
  ChildSetup setup;
  setup.memory_limit = 100L << 20;
  RunResult run = run_child({s.path("setup")}, s.dir, setup);
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string prefix =
      "installer: " + s.path("setup") + ": needs 145 MiB of memory to unpack";
  EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << run.err;
  EXPECT_NE(run.err.find("MiB are available (RLIMIT_AS); " + s.path("setup") +
                         " is kept for another run\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(names_in(s.dir), (std::set<std::string>{"a.txt", "manifest", "setup"}));
  const std::string unpack = "cannot unpack at offset ";
  const std::string why = ": member \"A.TXT\": Cannot allocate memory\n";
  RunResult verify = run_child({s.path("setup"), "--verify"}, s.dir, setup);
  EXPECT_EQ(verify.status, 3) << verify.err;
  EXPECT_NE(verify.err.find(unpack), std::string::npos) << verify.err;
  EXPECT_NE(verify.err.find(why), std::string::npos) << verify.err;
  RunResult packer = run_child({RELEASE_MKINSTALLER, "verify", "setup"}, s.dir, setup);
  EXPECT_EQ(packer.status, 3) << packer.err;
  EXPECT_EQ(packer.err.find("mkinstaller: setup: " + unpack), 0u) << packer.err;
  EXPECT_NE(packer.err.find(why), std::string::npos) << packer.err;
}

// The system's limits: a process with few handles (beside the standard
// three, the two locks (the directory and the lock file in it), the
// installer's file, the directory a member goes to and the member's
// file), and a directory deeper than PATH_MAX, where the
// system cannot give the installer its own path.
// A run that carried out everything ends 0, and says why where it keeps
// the installer.
TEST(Safety, FewHandlesOrAPathTooLongNeitherFailACompleteRunNorKeepTheInstallerSilently) {
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "A.TXT", TIME, DATE, "a");
  put(&r, REC_FILE, "B.TXT", TIME, DATE, "b");
  put(&r, REC_DIR, "SUB");
  put(&r, REC_FILE, "C.TXT", TIME, DATE, "c");
  {
    SCOPED_TRACE("eight handles");
    Scratch s;
    write_installer(s.path("setup"), r);
    RunResult res = run_child({"/bin/sh", "-c", "ulimit -n 8 && exec ./setup"}, s.dir);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(s.path("SUB/C.TXT")), "c");
    EXPECT_EQ(names_in(s.dir), (std::set<std::string>{"A.TXT", "B.TXT", "SUB"}));
  }
  {
    SCOPED_TRACE("started by a link in a directory deeper than PATH_MAX");
    Scratch s;
    write_installer(s.path("setup"), r);
    const std::string level(200, 'd');
    std::string cd = "cd " + s.dir;
    int dir = open(s.dir.c_str(), O_DIRECTORY | O_RDONLY);
    for (int depth = 0; depth * (level.size() + 1) < PATH_MAX; depth++) {
      ASSERT_EQ(mkdirat(dir, level.c_str(), 0755), 0);
      int next = openat(dir, level.c_str(), O_DIRECTORY | O_RDONLY);
      close(dir);
      dir = next;
      cd += " && cd -P " + level;
    }
    ASSERT_EQ(renameat(AT_FDCWD, s.path("setup").c_str(), dir, "setup"), 0);
    ASSERT_EQ(symlinkat("setup", dir, "LINK"), 0);
    RunResult res = run_child({"/bin/sh", "-c", cd + " && exec ./LINK"}, s.dir);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(faccessat(dir, "SUB/C.TXT", F_OK, 0), 0);
    EXPECT_EQ(faccessat(dir, "setup", F_OK, 0), 0) << "the installer is kept";
    EXPECT_NE(res.err.find("installer: ./LINK is a symbolic link to the installer, whose own path "
                           "cannot be had (it may be longer than the system allows); the "
                           "installer is kept: delete it by hand\n"),
              std::string::npos)
        << res.err;
    close(dir);
  }
}

// A bind mount made for one case, and taken away in every outcome before
// the scratch directories go: their removal would cross into it.
struct BindMount {
  std::string at;
  bool made = false;
  BindMount(const std::string& from, const std::string& to) : at(to) {
    made = mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (made && umount2(at.c_str(), 0) != 0) umount2(at.c_str(), MNT_DETACH);
  }
};

// A deltree never leaves the mount of the directory that holds the tree,
// a bind mount of the same file system (the same device number) included:
// the mount point stays with what is on it, the rest of the tree goes, and
// the line names the mount point.
TEST(Safety, DeltreeLeavesABindMountInsideTheTreeAndWhatIsOnIt) {
  if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs the superuser";
  struct Case {
    const char* what;
    const char* mount_at;  // in the installation directory
    const char* line;
    bool tree_gone_but_mount;
  } cases[] = {
      {"a bind mount inside the tree", "OLD/SUB/mnt",
       "installer: OLD: not all of it could be removed: OLD/SUB/mnt is a mount point; it stays "
       "with all it holds\n",
       true},
      {"the tree itself a bind mount", "OLD",
       "installer: OLD: is a mount point; it stays with all it holds\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Place p;
    mkdir(p.outside("precious").c_str(), 0755);
    write_file(p.outside("precious/IMPORTANT.TXT"), "precious");
    mkdir(p.outside("precious/DEEP").c_str(), 0755);
    write_file(p.outside("precious/DEEP/ALSO.TXT"), "also");
    mkdir(p.at("OLD").c_str(), 0755);
    mkdir(p.at("OLD/SUB").c_str(), 0755);
    mkdir(p.at("OLD/SUB/mnt").c_str(), 0755);
    write_file(p.at("OLD/SUB/OBSOLETE.TXT"), "obsolete");
    write_file(p.at("OLD/OBSOLETE.TXT"), "obsolete");
    BindMount bound(p.outside("precious"), p.at(c.mount_at));
    ASSERT_TRUE(bound.made) << strerror(errno);
    Records r;
    put(&r, REC_DELTREE, "OLD");
    put(&r, REC_DIR, ".");
    put(&r, REC_FILE, "AFTER.TXT", TIME, DATE, "after");
    write_installer(p.at("setup"), r);
    RunResult res = run_installer(p.at("setup"), p.in.dir);
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_NE(res.err.find(c.line), std::string::npos) << res.err;
    EXPECT_EQ(read_file(p.at(std::string(c.mount_at) + "/IMPORTANT.TXT")), "precious");
    EXPECT_EQ(read_file(p.outside("precious/IMPORTANT.TXT")), "precious");
    EXPECT_EQ(read_file(p.outside("precious/DEEP/ALSO.TXT")), "also");
    EXPECT_EQ(read_file(p.at("AFTER.TXT")), "after");
    if (c.tree_gone_but_mount) {
      EXPECT_EQ(names_in(p.at("OLD")), (std::set<std::string>{"SUB"}));
      EXPECT_EQ(names_in(p.at("OLD/SUB")), (std::set<std::string>{"mnt"}));
    }
  }
}

// A tree deeper than the process has handles, and deeper than any cap on
// the depth: removed whole, with a bounded number of handles held.
TEST(Safety, DeltreeRemovesATreeDeeperThanTheHandlesOfTheProcess) {
  Scratch s;
  constexpr int DEPTH = 5000;
  int dir = open(s.dir.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_EQ(mkdirat(dir, "OLD", 0755), 0);
  int next = openat(dir, "OLD", O_DIRECTORY | O_RDONLY);
  close(dir);
  dir = next;
  for (int depth = 0; depth < DEPTH; depth++) {
    std::string name = depth % 100 == 0 ? "D" + std::to_string(depth) : "d";
    ASSERT_EQ(mkdirat(dir, name.c_str(), 0755), 0);
    int fd = openat(dir, "x", O_CREAT | O_WRONLY, 0644);
    close(fd);
    next = openat(dir, name.c_str(), O_DIRECTORY | O_RDONLY);
    close(dir);
    ASSERT_GE(next, 0);
    dir = next;
  }
  close(dir);
  Records r;
  put(&r, REC_DELTREE, "OLD");
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "AFTER.TXT", TIME, DATE, "after");
  write_installer(s.path("setup"), r);
  RunResult res = run_child({"/bin/sh", "-c", "ulimit -n 32 && exec ./setup --quiet"}, s.dir);
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.err.find("installer: OLD"), std::string::npos) << res.err;
  EXPECT_EQ(names_in(s.dir), (std::set<std::string>{"AFTER.TXT"}));
}

// A failure line keeps its reason however long its path is: the path
// gives way in the middle (every line was once cut at 1,023 bytes, and a
// member's path runs past that).
TEST(Safety, AFailureLineOfALongPathEndsWithItsReason) {
  Scratch s;
  write_file(s.path("F"), "a file where a directory is to be");
  std::string dir = "F";
  for (char c : std::string("abcd")) dir += "\\" + std::string(250, c);
  const std::string member(200, 'm');
  Records r;
  put_long(&r, dir);
  put(&r, REC_DIR, "LONGDIR");
  put_long(&r, member);
  put(&r, REC_FILE, "M.TXT", TIME, DATE, "m");
  write_installer(s.path("setup"), r);
  RunResult res = run_installer(s.path("setup"), s.dir);
  EXPECT_EQ(res.status, 1) << res.err;
  size_t at = res.err.find("installer: F/aaa");
  ASSERT_NE(at, std::string::npos) << res.err;
  for (size_t end; at < res.err.size(); at = end + 1) {
    end = res.err.find('\n', at);
    std::string line = res.err.substr(at, end - at);
    EXPECT_LT(line.size(), 600u) << line;
  }
  EXPECT_NE(res.err.find("/" + member + ": Not a directory\n"), std::string::npos) << res.err;
}

// A process of another user, started for one case and reaped in every
// outcome: killed when it has not ended by the time the case is over.
struct Attacker {
  pid_t pid = -1;
  ~Attacker() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Its exit status, waited for up to a few seconds; -1 when it did not end.
  int status() {
    for (int i = 0; i < 500 && pid > 0; i++) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(10000);
    }
    return -1;
  }
};

// In the child: watches sub, becomes the user OTHER, says so on ready,
// and at the first name made in sub exchanges it with swap, both in the
// directory data: what the installer resolved as a directory of its own
// is then a link that leads out. Only calls that are safe after a fork.
[[noreturn]] void swap_at_first_member(const std::string& data, int ready) {
  int dir = open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int watch = inotify_init1(IN_CLOEXEC);
  if (dir < 0 || watch < 0 || inotify_add_watch(watch, (data + "/SUB").c_str(), IN_CREATE) < 0 ||
      setgid(OTHER) != 0 || setuid(OTHER) != 0 || write(ready, "r", 1) != 1)
    _exit(2);
  char events[4096];
  if (read(watch, events, sizeof events) <= 0) _exit(3);
  _exit(renameat2(dir, "SUB", dir, "X", RENAME_EXCHANGE) == 0 ? 0 : 4);
}

// A root run into a directory whose DATA belongs to another user, who
// swaps DATA/SUB for a link of theirs to a directory only the superuser
// may enter as soon as the first member appears in it. The run acts
// through the directory it resolved once: every member lands in the
// directory that was DATA/SUB (DATA/X now), the delete and the stamp
// behind them act there too, and nothing outside is written, deleted or
// dated.
TEST(Safety, ADirectorySwappedForAnotherUsersLinkMidRunLeadsNothingOutside) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's directory needs the superuser";
  Place p;
  ASSERT_EQ(mkdir(p.outside("root").c_str(), 0700), 0);
  write_file(p.outside("root/IMPORTANT.CFG"), "root's");
  write_file(p.outside("root/OLD.CFG"), "root's old");
  set_mtime(p.outside("root/OLD.CFG"), 1000000000);
  for (const char* dir : {"DATA", "DATA/SUB"}) {
    ASSERT_EQ(mkdir(p.at(dir).c_str(), 0755), 0);
    ASSERT_EQ(chown(p.at(dir).c_str(), OTHER, OTHER), 0);
  }
  ASSERT_TRUE(link_as(p.outside("root"), p.at("DATA/X"), OTHER));
  constexpr int MEMBERS = 200;
  Records r;
  put(&r, REC_DIR, "DATA\\SUB");
  std::set<std::string> members;
  for (int i = 0; i < MEMBERS; i++) {
    std::string name = "F" + std::to_string(1000 + i) + ".DAT";
    put(&r, REC_FILE, name.c_str(), TIME, DATE, "member " + name);
    members.insert(name);
  }
  put(&r, REC_DELETE, "DATA\\SUB\\OLD.CFG");
  put(&r, REC_STAMP, "OLD.CFG", TIME, DATE);
  put(&r, REC_STAMP, "NEW.TAG", TIME, DATE);
  write_installer(p.at("setup"), r);

  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  Attacker attacker;
  attacker.pid = fork();
  ASSERT_GE(attacker.pid, 0);
  if (attacker.pid == 0) swap_at_first_member(p.at("DATA"), ready[1]);
  close(ready[1]);
  char said = 0;
  bool armed = read(ready[0], &said, 1) == 1;
  close(ready[0]);
  ASSERT_TRUE(armed) << "the other user's process could not watch DATA/SUB";
  RunResult res = run_installer(p.at("setup"), p.in.dir);
  ASSERT_EQ(attacker.status(), 0) << "DATA/SUB was not swapped";

  EXPECT_EQ(names_in(p.outside("root")), (std::set<std::string>{"IMPORTANT.CFG", "OLD.CFG"}));
  EXPECT_EQ(read_file(p.outside("root/OLD.CFG")), "root's old");
  EXPECT_EQ(mtime_of(p.outside("root/OLD.CFG")), 1000000000);
  EXPECT_EQ(res.status, 0) << res.err;
  std::set<std::string> landed = members;
  landed.insert({"OLD.CFG", "NEW.TAG"});
  EXPECT_EQ(names_in(p.at("DATA/X")), landed);
  for (const std::string& name : members)
    EXPECT_EQ(read_file(p.at("DATA/X/" + name)), "member " + name);
}

}  // namespace
