/*
 * Runs short tasks on worker threads that each call io.run() on one shared io_context, and runs
 * slow jobs on a separate asio::thread_pool. Both thread counts are raised to at least one.
 * shutdown runs only once, including when called from the destructor. It stops the context and
 * joins the workers, then stops and joins the blocking pool.
 */
#include "framework/task_runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <thread>
#include <vector>

namespace vantiro::fw {

struct TaskRuntime::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no work is queued, so the workers stay up until shutdown.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  asio::thread_pool blocking;
  bool stopped = false;

  Impl(unsigned n_workers, unsigned n_blocking) : blocking(n_blocking) {
    for (unsigned i = 0; i < n_workers; ++i) {
      workers.emplace_back([this] { io.run(); });
    }
  }
};

TaskRuntime::TaskRuntime(unsigned workers, unsigned blocking)
    : impl_(std::make_unique<Impl>(workers == 0 ? 1 : workers, blocking == 0 ? 1 : blocking)) {}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(std::function<void()> task) {
  asio::post(impl_->io, std::move(task));
}

void TaskRuntime::post_blocking(std::function<void()> job) {
  asio::post(impl_->blocking, std::move(job));
}

asio::io_context& TaskRuntime::io() { return impl_->io; }

void TaskRuntime::shutdown() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) {
    if (t.joinable()) t.join();
  }
  impl_->blocking.stop();
  impl_->blocking.join();
}

}  // namespace vantiro::fw
