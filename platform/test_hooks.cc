// The hook table of the test binaries: the definition of test_hooks() that
// the platform layer's weak reference finds once this library is linked.
#include "platform/test_hooks.h"

// The setters and the guards all write this one table, and test_hooks() hands out its address
// rather than a copy, so a change shows at once through a pointer taken earlier.
static TestHooks hooks_in_force;

const TestHooks* test_hooks() { return &hooks_in_force; }

// Each setter replaces one field and leaves the rest. Called within the life of a ScopedTestHooks,
// its change is undone when the guard ends, since the guard puts back the whole table.
void file_set_dir_open_fault(DirOpenFault fault) { hooks_in_force.dir_open_fault = fault; }
void file_set_read_fault(FileReadFault fault) { hooks_in_force.read_fault = fault; }
void file_set_write_fault(FileWriteFault fault) { hooks_in_force.write_fault = fault; }
void file_set_sync_fault(FileSyncFault fault) { hooks_in_force.sync_fault = fault; }
void file_set_system_sync_fault(FileSyncFault fault) { hooks_in_force.system_sync_fault = fault; }
void file_set_unwritten_source(UnwrittenSource source) { hooks_in_force.unwritten_source = source; }
void path_set_beneath_walk_only(bool only) { hooks_in_force.beneath_walk_only = only; }
void process_set_spawn_hook(SpawnHook hook) { hooks_in_force.spawn = hook; }
void file_set_file_system_type_source(FileSystemTypeSource source) {
  hooks_in_force.file_system_type = source;
}

void path_set_hard_link_fault(HardLinkFault fault) { hooks_in_force.hard_link_fault = fault; }
void file_set_attribute_fault(AttributeFault fault) { hooks_in_force.attribute_fault = fault; }
void path_set_change_fault(PathChangeFault fault) { hooks_in_force.change_fault = fault; }
void memory_set_source(MemorySource source) { hooks_in_force.memory_source = source; }
void thread_set_start_fault(ThreadStartFault fault) { hooks_in_force.thread_start_fault = fault; }
void decoder_set_read_hook(DecoderReadHook hook) { hooks_in_force.decoder_read = hook; }

// before_ is copied ahead of the first change. A null field means leave alone, not switch off:
// with read_fault set outside and a guard given only write_fault, both are in force inside, and
// read_fault alone afterwards.
ScopedTestHooks::ScopedTestHooks(const TestHooks& hooks) : before_(hooks_in_force) {
  if (hooks.dir_open_fault) hooks_in_force.dir_open_fault = hooks.dir_open_fault;
  if (hooks.read_fault) hooks_in_force.read_fault = hooks.read_fault;
  if (hooks.write_fault) hooks_in_force.write_fault = hooks.write_fault;
  if (hooks.sync_fault) hooks_in_force.sync_fault = hooks.sync_fault;
  if (hooks.system_sync_fault) hooks_in_force.system_sync_fault = hooks.system_sync_fault;
  if (hooks.unwritten_source) hooks_in_force.unwritten_source = hooks.unwritten_source;
  // False cannot be told from not given, so a guard can turn this on but not off.
  if (hooks.beneath_walk_only) hooks_in_force.beneath_walk_only = true;
  if (hooks.spawn) hooks_in_force.spawn = hooks.spawn;
  if (hooks.file_system_type) hooks_in_force.file_system_type = hooks.file_system_type;
  if (hooks.hard_link_fault) hooks_in_force.hard_link_fault = hooks.hard_link_fault;
  if (hooks.attribute_fault) hooks_in_force.attribute_fault = hooks.attribute_fault;
  if (hooks.change_fault) hooks_in_force.change_fault = hooks.change_fault;
  if (hooks.memory_source) hooks_in_force.memory_source = hooks.memory_source;
  if (hooks.thread_start_fault) hooks_in_force.thread_start_fault = hooks.thread_start_fault;
  if (hooks.decoder_read) hooks_in_force.decoder_read = hooks.decoder_read;
  if (hooks.gate_wake) hooks_in_force.gate_wake = hooks.gate_wake;
}

// Guards that overlap must end in the reverse order of their start: one that ended early would
// drop the hooks of a later one, which would then bring the early one's back.
ScopedTestHooks::~ScopedTestHooks() { hooks_in_force = before_; }
