#pragma once
// The async task runtime: a multi-threaded worker pool for short tasks and a separate
// blocking pool for slow one-shot work (a detection, a render wait), so that blocking jobs
// never starve the workers. Tasks are plain callables; a task that needs a blocking job's
// answer waits on the future `spawn_blocking` gives it.
//
// Built on standalone Asio's thread pools (Debian's libasio-dev): well kept, header-only,
// and its io_context later serves the single-instance listener's sockets as well.

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace asio {
class thread_pool;
class io_context;
}  // namespace asio

namespace vantiro::fw {

class TaskRuntime {
 public:
  TaskRuntime(unsigned workers, unsigned blocking);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs the task on a worker thread.
  void spawn(std::function<void()> task);
  // Runs the job on the blocking pool and answers its future.
  template <class F>
  auto spawn_blocking(F job) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post_blocking([promise, job = std::move(job)]() mutable {
      if constexpr (std::is_void_v<R>) {
        job();
        promise->set_value();
      } else {
        promise->set_value(job());
      }
    });
    return future;
  }
  // Runs an asynchronous flow to its end on the calling (dedicated) thread: the flow is
  // started on a worker and the caller waits for its answer. Never call it from a worker.
  template <class F>
  auto block_on(F flow) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    spawn([promise, flow = std::move(flow)]() mutable {
      if constexpr (std::is_void_v<R>) {
        flow();
        promise->set_value();
      } else {
        promise->set_value(flow());
      }
    });
    return future.get();
  }

  // The I/O context that the workers also serve (sockets, timers).
  asio::io_context& io();

  // Stops accepting work and joins the pools.
  void shutdown();

 private:
  void post_blocking(std::function<void()> job);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantiro::fw
