#include "base/serial_queue.h"

#include <deque>
#include <mutex>
#include <utility>

#include "base/fatal.h"
#include "base/thread.h"

namespace vantiro {

struct SerialQueue::Impl {
  std::mutex mutex;  // guards jobs and running
  std::deque<std::function<void()>> jobs;
  bool running = false;  // a thread is taking jobs

  static void run(const std::shared_ptr<Impl>& self) {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(self->mutex);
        if (self->jobs.empty()) {
          self->running = false;
          return;
        }
        job = std::move(self->jobs.front());
        self->jobs.pop_front();
      }
      job();
      // What the job held goes here, outside the lock.
      job = nullptr;
    }
  }
};

SerialQueue::SerialQueue() : impl_(std::make_shared<Impl>()) {}

SerialQueue::~SerialQueue() = default;

void SerialQueue::post(std::function<void()> job) {
  std::lock_guard lock(impl_->mutex);
  impl_->jobs.push_back(std::move(job));
  if (impl_->running) return;
  impl_->running = true;
  // Posted jobs must run (their callers wait for what they do), so a queue without its
  // thread cannot go on.
  if (auto started = start_detached("job queue", [self = impl_] { Impl::run(self); }); !started) {
    fatal(started.error());
  }
}

}  // namespace vantiro
