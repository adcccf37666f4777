// What a stub linked against musl needs beyond that C library, and the
// error texts as the glibc stub words them. The C++
// runtime (libstdc++, libgcc_eh) and Debian's static zstd, libsodium and
// liburing were compiled against glibc, and the objects of theirs that the
// stub takes ask for a few glibc names besides the standard ones; the
// platform layer calls statx and renameat2, which this musl has no wrapper
// for. Each is defined here over the system call or as what the caller
// falls back on. Only the musl build of the stub compiles this file.
#include <errno.h>
#include <link.h>
#include <string.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

extern "C" {

int statx(int dir, const char* path, int flags, unsigned mask, struct statx* out) {
  return (int)syscall(SYS_statx, dir, path, flags, mask, out);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return (int)syscall(SYS_renameat2, from_dir, from, to_dir, to, flags);
}

// libstdc++ skips its atomic reference counts when this says the process
// has one thread; zero keeps them always.
char __libc_single_threaded = 0;

// std::random_device's default source in this libstdc++.
uint32_t arc4random(void) {
  uint32_t value = 0;
  while (getrandom(&value, sizeof value, 0) != (ssize_t)sizeof value && errno == EINTR) {
  }
  return value;
}

// The fortified explicit_bzero libsodium was compiled to call.
void __explicit_bzero_chk(void* p, size_t length, size_t room) {
  (void)room;
  explicit_bzero(p, length);
}

// The unwinder asks the dynamic loader for the frame table of the code at
// an address. A static program has none to ask; the start files registered
// the program's one table at start-up, where the unwinder has looked
// already before it asks, so failing here is the answer glibc would give
// for an address outside the program.
struct dl_find_object;
int _dl_find_object(void* address, struct dl_find_object* result) {
  (void)address;
  (void)result;
  return -1;
}

// The system's error texts in glibc's words, errno 0 to 133, so that every
// message of this stub that names an error reads as the glibc stub's:
// musl words a few of them otherwise ("I/O error" for "Input/output
// error", "Out of memory" for "Cannot allocate memory"). Defined here, this
// strerror stands in front of the C library's.
static const char* const error_texts[] = {
    "Success",
    "Operation not permitted",
    "No such file or directory",
    "No such process",
    "Interrupted system call",
    "Input/output error",
    "No such device or address",
    "Argument list too long",
    "Exec format error",
    "Bad file descriptor",
    "No child processes",
    "Resource temporarily unavailable",
    "Cannot allocate memory",
    "Permission denied",
    "Bad address",
    "Block device required",
    "Device or resource busy",
    "File exists",
    "Invalid cross-device link",
    "No such device",
    "Not a directory",
    "Is a directory",
    "Invalid argument",
    "Too many open files in system",
    "Too many open files",
    "Inappropriate ioctl for device",
    "Text file busy",
    "File too large",
    "No space left on device",
    "Illegal seek",
    "Read-only file system",
    "Too many links",
    "Broken pipe",
    "Numerical argument out of domain",
    "Numerical result out of range",
    "Resource deadlock avoided",
    "File name too long",
    "No locks available",
    "Function not implemented",
    "Directory not empty",
    "Too many levels of symbolic links",
    "Unknown error 41",
    "No message of desired type",
    "Identifier removed",
    "Channel number out of range",
    "Level 2 not synchronized",
    "Level 3 halted",
    "Level 3 reset",
    "Link number out of range",
    "Protocol driver not attached",
    "No CSI structure available",
    "Level 2 halted",
    "Invalid exchange",
    "Invalid request descriptor",
    "Exchange full",
    "No anode",
    "Invalid request code",
    "Invalid slot",
    "Unknown error 58",
    "Bad font file format",
    "Device not a stream",
    "No data available",
    "Timer expired",
    "Out of streams resources",
    "Machine is not on the network",
    "Package not installed",
    "Object is remote",
    "Link has been severed",
    "Advertise error",
    "Srmount error",
    "Communication error on send",
    "Protocol error",
    "Multihop attempted",
    "RFS specific error",
    "Bad message",
    "Value too large for defined data type",
    "Name not unique on network",
    "File descriptor in bad state",
    "Remote address changed",
    "Can not access a needed shared library",
    "Accessing a corrupted shared library",
    ".lib section in a.out corrupted",
    "Attempting to link in too many shared libraries",
    "Cannot exec a shared library directly",
    "Invalid or incomplete multibyte or wide character",
    "Interrupted system call should be restarted",
    "Streams pipe error",
    "Too many users",
    "Socket operation on non-socket",
    "Destination address required",
    "Message too long",
    "Protocol wrong type for socket",
    "Protocol not available",
    "Protocol not supported",
    "Socket type not supported",
    "Operation not supported",
    "Protocol family not supported",
    "Address family not supported by protocol",
    "Address already in use",
    "Cannot assign requested address",
    "Network is down",
    "Network is unreachable",
    "Network dropped connection on reset",
    "Software caused connection abort",
    "Connection reset by peer",
    "No buffer space available",
    "Transport endpoint is already connected",
    "Transport endpoint is not connected",
    "Cannot send after transport endpoint shutdown",
    "Too many references: cannot splice",
    "Connection timed out",
    "Connection refused",
    "Host is down",
    "No route to host",
    "Operation already in progress",
    "Operation now in progress",
    "Stale file handle",
    "Structure needs cleaning",
    "Not a XENIX named type file",
    "No XENIX semaphores available",
    "Is a named type file",
    "Remote I/O error",
    "Disk quota exceeded",
    "No medium found",
    "Wrong medium type",
    "Operation canceled",
    "Required key not available",
    "Key has expired",
    "Key has been revoked",
    "Key was rejected by service",
    "Owner died",
    "State not recoverable",
    "Operation not possible due to RF-kill",
    "Memory page has hardware error",
};

char* strerror(int error) {
  static char unknown[32];
  if (error >= 0 && error < (int)(sizeof error_texts / sizeof *error_texts))
    return const_cast<char*>(error_texts[error]);
  snprintf(unknown, sizeof unknown, "Unknown error %d", error);
  return unknown;
}
}
