// Tests only: the fault hooks of the platform layer (platform/hook_points.h
// says where each one is called) and a guard that sets them for one scope.
// A test binary links platform_test_hooks for them; no installer does.
#pragma once

#include "platform/hook_points.h"

// Each setter puts one hook in force until it is set again; null (false)
// for none.
void file_set_dir_open_fault(DirOpenFault fault);
void file_set_read_fault(FileReadFault fault);
void file_set_write_fault(FileWriteFault fault);
void file_set_sync_fault(FileSyncFault fault);
void file_set_system_sync_fault(FileSyncFault fault);
void file_set_unwritten_source(UnwrittenSource source);
void path_set_beneath_walk_only(bool only);
void process_set_spawn_hook(SpawnHook hook);
void file_set_file_system_type_source(FileSystemTypeSource source);
void path_set_hard_link_fault(HardLinkFault fault);
void file_set_attribute_fault(AttributeFault fault);
void path_set_change_fault(PathChangeFault fault);
void memory_set_source(MemorySource source);
void thread_set_start_fault(ThreadStartFault fault);
void decoder_set_read_hook(DecoderReadHook hook);

// Puts the hooks that hooks sets (its non-null ones, and the walk when
// true) in force beside those already set, for the life of the guard, and
// when it goes puts back every hook as it was before. A failed assertion
// leaves the test through the guard's end, so no hook outlives the test
// that set it:
//   ScopedTestHooks hooks({.read_fault = fail_at_bad_spot});
class ScopedTestHooks {
 public:
  explicit ScopedTestHooks(const TestHooks& hooks);
  ~ScopedTestHooks();
  ScopedTestHooks(const ScopedTestHooks&) = delete;
  ScopedTestHooks& operator=(const ScopedTestHooks&) = delete;

 private:
  TestHooks before_;
};
