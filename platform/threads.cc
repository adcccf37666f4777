/*
 * Splits one job among POSIX threads: run_parallel starts the helpers, does worker 0's share on
 * the calling thread and joins the helpers before it returns, so context need only live as long as
 * the call.
 */
#include "platform/threads.h"

#include <pthread.h>

#include <vector>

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
  // Sized once and not grown afterwards, because each thread is handed a pointer to its own
  // element.
  std::vector<Worker> each(workers > 1 ? workers - 1 : 0);
  std::vector<pthread_t> threads;
  threads.reserve(each.size());
  for (unsigned i = 0; i < each.size(); i++) {
    each[i] = Worker{work, context, i + 1};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, start_worker, &each[i]) != 0) break;
    threads.push_back(thread);
  }
  work(context, 0);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  return (unsigned)threads.size() + 1;
}
