// Work shared among threads, over POSIX threads.
#pragma once

#include <cstdint>

// Runs work(context, worker) on workers threads at once, the calling
// thread one of them (worker 0), and returns once every one has returned.
// The work is to be taken from a counter the workers share, so that a
// thread that cannot be started leaves its part to the others: where the
// system starts none, the calling thread does it all. Returns the number
// of threads that ran, at least 1.
typedef void (*ParallelWork)(void* context, unsigned worker);
unsigned run_parallel(unsigned workers, ParallelWork work, void* context);

// One thread beside the caller's, which runs main(context) with every
// signal blocked: an interrupt, a stop or a fatal signal always reaches a
// thread of the run itself, never this one. nullptr when the system starts
// none (or a test says so); the caller then does the work itself.
struct Thread;
typedef void (*ThreadMain)(void* context);
Thread* thread_start(ThreadMain main, void* context);
// Waits for the thread's main to return, and frees it.
void thread_join(Thread* t);

// A lock and one condition on it, for a queue that two threads share.
// nullptr from gate_create when memory is short.
struct Gate;
Gate* gate_create();
void gate_free(Gate* g);
void gate_lock(Gate* g);
void gate_unlock(Gate* g);
// With the lock held: lets it go until the gate is woken, and takes it
// again. A wake may come without a change: the caller looks again.
void gate_wait(Gate* g);
void gate_wake(Gate* g);

// Called by a thread that decodes ahead of the run before each piece of a
// member's data that it reads, with the offset: 0, or an errno with which
// that read fails. Only a test's hook (platform/hook_points.h) answers
// anything but 0, or makes the thread wait.
int decoder_read_point(uint64_t offset);
