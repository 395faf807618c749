// The process-wide worker pool behind pool::run.
#include "core/pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace pool {
namespace {

// How often a waiting caller runs its check while helpers finish their last units.
constexpr std::chrono::milliseconds check_interval{20};

// One call of run: its units, who works on it, and its first error.
struct Job {
  const std::function<void(size_t)>& work;
  size_t units;
  int wanted;  // helpers it may take
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  // Guarded by the pool's mutex.
  int joined = 0;
  int active = 0;
  std::condition_variable idle;  // active fell to 0

  Job(const std::function<void(size_t)>& w, size_t u, int helpers)
      : work(w), units(u), wanted(helpers) {}

  void fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> guard(error_mutex);
    if (!error) error = e;
    failed.store(true);
  }
  // Runs units until none is left or the job failed; between units, check (if any).
  void work_on(const std::function<void()>* check) {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const size_t u = next.fetch_add(1);
      if (u >= units) return;
      try {
        work(u);
        if (check != nullptr && *check) (*check)();
      } catch (...) {
        fail(std::current_exception());
        return;
      }
    }
  }
};

class Pool {
 public:
  // Never destroyed (see shared()): the helpers wait here until the process ends.
  void run(int threads, size_t units, const std::function<void(size_t)>& work,
           const std::function<void()>& check) {
    if (units == 0) return;
    const int helpers =
        static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), units)) - 1;
    Job job(work, units, helpers);
    if (helpers > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      grow(helpers);  // may throw std::system_error before anything has run
      queue_.push_back(&job);
    }
    if (helpers > 0) ready_.notify_all();
    if (check) {
      try {
        check();
      } catch (...) {
        job.fail(std::current_exception());
      }
    }
    job.work_on(&check);
    if (helpers > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      withdraw(&job);  // no helper joins from now on
      while (job.active > 0) {
        if (!check || job.failed.load()) {
          job.idle.wait(lock, [&] { return job.active == 0; });
          break;
        }
        if (job.idle.wait_for(lock, check_interval, [&] { return job.active == 0; })) break;
        lock.unlock();
        try {
          check();
        } catch (...) {
          job.fail(std::current_exception());
        }
        lock.lock();
      }
    }
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  // Caller holds mutex_.
  void grow(int helpers) {
    while (static_cast<int>(threads_.size()) < helpers) threads_.emplace_back([this] { serve(); });
  }
  void withdraw(Job* job) {
    const auto at = std::find(queue_.begin(), queue_.end(), job);
    if (at != queue_.end()) queue_.erase(at);
  }
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !queue_.empty(); });
      Job* job = queue_.front();
      ++job->active;
      if (++job->joined >= job->wanted) queue_.pop_front();
      lock.unlock();
      job->work_on(nullptr);
      lock.lock();
      if (--job->active == 0) job->idle.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job*> queue_;  // calls that may take more helpers, oldest first
  std::vector<std::thread> threads_;
};

std::atomic<Pool*> current{nullptr};

// A forked child has none of the parent's helpers, and the pool's mutex may have been held at the
// fork: the child leaves that pool alone and starts a fresh one when it first needs one.
void forget_after_fork() { current.store(nullptr); }

// Created on first use and never destroyed: at process exit a helper may still be inside a call
// from a thread the interpreter abandoned, and joining it there could wait for ever.
Pool& shared() {
  Pool* p = current.load();
  if (p != nullptr) return *p;
  static const int registered = ::pthread_atfork(nullptr, nullptr, forget_after_fork);
  (void)registered;
  Pool* fresh = new Pool;
  if (current.compare_exchange_strong(p, fresh)) return *fresh;
  delete fresh;  // another thread's pool won; ours never started a thread
  return *p;
}

}  // namespace

int cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void run(int threads, size_t units, const std::function<void(size_t)>& work,
         const std::function<void()>& check) {
  if (units == 0) return;
  if (threads <= 1 || units == 1) {
    for (size_t u = 0; u < units; ++u) {
      if (check) check();
      work(u);
    }
    return;
  }
  shared().run(threads, units, work, check);
}

}  // namespace pool
