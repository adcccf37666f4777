/*
 * Starts POSIX threads in two ways and pairs a mutex with a condition variable as a Gate.
 * run_parallel keeps its threads' data in its own vectors and joins them before it returns, while
 * thread_start hands back a heap object that the caller owns until thread_join waits and frees it.
 * A thread that cannot be started shows in the return value.
 */
#include "platform/threads.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <vector>

#include "platform/hook_points.h"

namespace {

struct Worker {
  ParallelWork work;
  void* context;
  unsigned number;
};

void* start_worker(void* argument) {
  Worker* w = static_cast<Worker*>(argument);
  w->work(w->context, w->number);
  return nullptr;
}

}  // namespace

unsigned run_parallel(unsigned workers, ParallelWork work, void* context) {
  // Sized once and not grown, since each started thread holds a pointer into it. The test for
  // workers > 1 keeps 0 from wrapping round in the unsigned subtraction.
  std::vector<Worker> each(workers > 1 ? workers - 1 : 0);
  std::vector<pthread_t> threads;
  threads.reserve(each.size());
  for (unsigned i = 0; i < each.size(); i++) {
    each[i] = Worker{work, context, i + 1};
    pthread_t thread;
    // The workers that run are still numbered without gaps: with workers 4 and the third creation
    // failing, 0, 1 and 2 run and the result is 3.
    if (pthread_create(&thread, nullptr, start_worker, &each[i]) != 0) break;
    threads.push_back(thread);
  }
  work(context, 0);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  return (unsigned)threads.size() + 1;
}

struct Thread {
  pthread_t thread;
  ThreadMain main;
  void* context;
};

static void* start_thread(void* argument) {
  Thread* t = static_cast<Thread*>(argument);
  t->main(t->context);
  return nullptr;
}

Thread* thread_start(ThreadMain main, void* context) {
  // Asked before anything is allocated, so a refusal leaves nothing to free.
  if (ThreadStartFault fault = thread_start_fault_hook())
    if (fault()) return nullptr;
  Thread* t = static_cast<Thread*>(calloc(1, sizeof(Thread)));
  if (!t) return nullptr;
  t->main = main;
  t->context = context;
  // The new thread takes the creator's mask: every signal is blocked
  // while it is made, and the creator's own mask is put back at once.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int rc = pthread_create(&t->thread, nullptr, start_thread, t);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    free(t);
    return nullptr;
  }
  return t;
}

void thread_join(Thread* t) {
  if (!t) return;
  pthread_join(t->thread, nullptr);
  free(t);
}

struct Gate {
  pthread_mutex_t lock;
  pthread_cond_t changed;
};

Gate* gate_create() {
  Gate* g = static_cast<Gate*>(calloc(1, sizeof(Gate)));
  if (!g) return nullptr;
  if (pthread_mutex_init(&g->lock, nullptr) != 0) {
    free(g);
    return nullptr;
  }
  if (pthread_cond_init(&g->changed, nullptr) != 0) {
    pthread_mutex_destroy(&g->lock);
    free(g);
    return nullptr;
  }
  return g;
}

void gate_free(Gate* g) {
  if (!g) return;
  pthread_cond_destroy(&g->changed);
  pthread_mutex_destroy(&g->lock);
  free(g);
}

void gate_lock(Gate* g) { pthread_mutex_lock(&g->lock); }
void gate_unlock(Gate* g) { pthread_mutex_unlock(&g->lock); }
void gate_wait(Gate* g) { pthread_cond_wait(&g->changed, &g->lock); }
void gate_wake(Gate* g) {
  // The hook runs ahead of the broadcast, so a test can act before this wake reaches the waiting
  // threads.
  if (GateWakeHook hook = gate_wake_hook()) hook();
  pthread_cond_broadcast(&g->changed);
}

int decoder_read_point(uint64_t offset) {
  DecoderReadHook hook = decoder_read_hook();
  return hook ? hook(offset) : 0;
}
