// Work shared among threads, over POSIX threads.
#pragma once

// Runs work(context, worker) on workers threads at once, the calling
// thread one of them (worker 0), and returns once every one has returned.
// The work is to be taken from a counter the workers share, so that a
// thread that cannot be started leaves its part to the others: where the
// system starts none, the calling thread does it all. Returns the number
// of threads that ran, at least 1.
typedef void (*ParallelWork)(void* context, unsigned worker);
unsigned run_parallel(unsigned workers, ParallelWork work, void* context);
