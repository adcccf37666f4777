// Where a test may step in before the platform layer asks the system: the
// faults a real disk or process cannot be made to show on demand (a read
// that fails at one offset, a full disk, a refused sync, no handle to
// spare), the system's answer replaced, a program not started. Included by
// the platform sources that hold a hook point, and by the test-only library
// that sets the hooks (platform/test_hooks.h); nothing else names a hook.
//
// The hooks are reached through test_hooks(), declared weak: a program
// that does not link the test-only library (every installer, mkinstaller)
// has no definition of it, the reference reads as null, and neither the
// table nor a setter is linked into it. A program that links the library
// takes its definition, and the table's hooks are null until a test sets
// one.
#pragma once

#include <cstddef>
#include <cstdint>

// A non-zero answer of a fault fails the call with that errno.
typedef int (*DirOpenFault)(const char* path);
typedef int (*FileReadFault)(int handle, uint64_t offset, size_t count);
typedef int (*FileWriteFault)(int handle, size_t count);
typedef int (*FileSyncFault)(int handle);
typedef int (*HardLinkFault)(const char* from, const char* to);
// change: what the call is about to change of the file open at handle.
typedef int (*AttributeFault)(int handle, int change);
constexpr int CHANGE_OWNER = 1;
constexpr int CHANGE_MODE = 2;
constexpr int CHANGE_DATE = 3;
typedef int (*PathChangeFault)(const char* name);
typedef int (*UnwrittenSource)(uint64_t* bytes);
typedef int (*SpawnHook)(const char* program, char* const argv[]);
struct FileSystemType;
typedef int (*FileSystemTypeSource)(int handle, FileSystemType* type);
struct MemoryRoom;
typedef int (*MemorySource)(MemoryRoom* room);
typedef int (*ThreadStartFault)();
typedef int (*DecoderReadHook)(uint64_t offset);
typedef void (*GateWakeHook)();

struct TestHooks {
  // Called with the path before dir_open and dir_open_beneath open, as a
  // process without a handle to spare would fail.
  DirOpenFault dir_open_fault = nullptr;
  // Called before every read system call of file_read and file_read_at,
  // and before every in-kernel copy of file_copy_range, with the handle
  // read, the offset the read starts at and its count: a bad sector.
  FileReadFault read_fault = nullptr;
  // Called before every write system call of file_write and every
  // in-kernel copy of file_copy and file_copy_range, with the handle
  // written and the count still to write: a full disk.
  FileWriteFault write_fault = nullptr;
  // Called for each handle files_sync is given, and for the handle of each
  // file_sync, before it is synced: a disk that refuses the write.
  FileSyncFault sync_fault = nullptr;
  // Called with the handle before file_system_sync syncs.
  FileSyncFault system_sync_fault = nullptr;
  // Answers system_unwritten in place of the system.
  UnwrittenSource unwritten_source = nullptr;
  // True makes dir_open_beneath walk the components itself, as on a
  // system without openat2.
  bool beneath_walk_only = false;
  // While set, run_program_wait starts nothing and returns what the hook
  // returns for the same arguments.
  SpawnHook spawn = nullptr;
  // Answers file_system_type in place of the system: a FUSE mount, which
  // a test cannot make here.
  FileSystemTypeSource file_system_type = nullptr;
  // Called with the two names before path_hard_link_at links them: a file
  // system without hard links (EPERM), or a second one (EXDEV), which a
  // test's scratch directory cannot be.
  HardLinkFault hard_link_fault = nullptr;
  // Called with the handle and the change before file_set_owner,
  // file_set_mode and file_set_mtime make it: a file system that keeps no
  // owners or modes of its own, which a test's scratch directory is not.
  AttributeFault attribute_fault = nullptr;
  // Called with the name a change of the tree works on before each
  // delete, rename (the name it goes to), symbolic or hard link, and
  // directory made or removed, beneath a directory handle: the points at
  // which a kill leaves the tree between two of its states.
  PathChangeFault change_fault = nullptr;
  // Answers memory_available in place of the system: a machine, or a
  // control group, with less memory than a package needs.
  MemorySource memory_source = nullptr;
  // Called before thread_start makes a thread: non-zero, and none is made,
  // as on a system that has no thread to spare.
  ThreadStartFault thread_start_fault = nullptr;
  // Called by the decoder that runs ahead of the run, on its own thread,
  // before each piece of a member's data it reads, with the offset: it may
  // hold that thread back (a slow decoder), or fail the read with the errno
  // it returns (a bad sector that only the decoder's read meets).
  DecoderReadHook decoder_read = nullptr;
  // Called by gate_wake before it wakes the threads that wait on a gate:
  // a test counts how often one side of a queue wakes the other.
  GateWakeHook gate_wake = nullptr;
};

// The hooks in force; defined by the test-only library alone.
const TestHooks* test_hooks() __attribute__((weak));

// Each hook in force, or null (false) where none is set or the program
// carries no hooks at all.
static inline DirOpenFault dir_open_fault_hook() {
  return test_hooks ? test_hooks()->dir_open_fault : nullptr;
}
static inline FileReadFault read_fault_hook() {
  return test_hooks ? test_hooks()->read_fault : nullptr;
}
static inline FileWriteFault write_fault_hook() {
  return test_hooks ? test_hooks()->write_fault : nullptr;
}
static inline FileSyncFault sync_fault_hook() {
  return test_hooks ? test_hooks()->sync_fault : nullptr;
}
static inline FileSyncFault system_sync_fault_hook() {
  return test_hooks ? test_hooks()->system_sync_fault : nullptr;
}
static inline UnwrittenSource unwritten_source_hook() {
  return test_hooks ? test_hooks()->unwritten_source : nullptr;
}
static inline bool beneath_walk_only_hook() {
  return test_hooks ? test_hooks()->beneath_walk_only : false;
}
static inline SpawnHook spawn_hook() { return test_hooks ? test_hooks()->spawn : nullptr; }
static inline FileSystemTypeSource file_system_type_hook() {
  return test_hooks ? test_hooks()->file_system_type : nullptr;
}
static inline HardLinkFault hard_link_fault_hook() {
  return test_hooks ? test_hooks()->hard_link_fault : nullptr;
}
static inline AttributeFault attribute_fault_hook() {
  return test_hooks ? test_hooks()->attribute_fault : nullptr;
}
static inline PathChangeFault change_fault_hook() {
  return test_hooks ? test_hooks()->change_fault : nullptr;
}
static inline MemorySource memory_source_hook() {
  return test_hooks ? test_hooks()->memory_source : nullptr;
}
static inline ThreadStartFault thread_start_fault_hook() {
  return test_hooks ? test_hooks()->thread_start_fault : nullptr;
}
static inline DecoderReadHook decoder_read_hook() {
  return test_hooks ? test_hooks()->decoder_read : nullptr;
}
static inline GateWakeHook gate_wake_hook() {
  return test_hooks ? test_hooks()->gate_wake : nullptr;
}
