#pragma once
// Threads started by name. A thread that cannot be started (the system is out of threads or
// memory) is an answer, not an exception: each caller decides whether it can go on without
// it, and only one that cannot ends the process with fatal().
//
// The name (its first 15 bytes: the system keeps no more) is the thread's own from its first
// instruction on, so debuggers, `top -H` and crash reports tell the threads apart. A body that
// throws ends the process (std::terminate), as with std::thread. The body is destroyed on the
// thread when it has run, so what it holds goes there too.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace vantiro {

using ThreadBody = std::move_only_function<void()>;

// A started thread, for its owner to join or let go of.
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Thread(Thread&& other) noexcept;
  // A thread held here before is joined first.
  Thread& operator=(Thread&& other) noexcept;
  // A thread neither joined nor detached is joined: nothing it uses of its owner's can go
  // before it has ended.
  ~Thread();

  bool joinable() const { return joinable_; }
  // Waits until the thread has ended. Does nothing when it was joined or detached already.
  void join();
  // Lets the thread run on by itself.
  void detach();

 private:
  friend Result<Thread> start_thread(std::string name, ThreadBody body, size_t stack_bytes);
  explicit Thread(pthread_t handle) : handle_(handle), joinable_(true) {}

  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts `body` on a new thread named `name`, with a stack of `stack_bytes` (0: the system's
// default). A thread that cannot be started answers "The <name> thread could not be started:
// <the system error's text>." and its body is destroyed on the calling thread, unrun.
Result<Thread> start_thread(std::string name, ThreadBody body, size_t stack_bytes = 0);

// The same, and the thread is let go of at once: it runs on by itself.
Status start_detached(std::string name, ThreadBody body, size_t stack_bytes = 0);

}  // namespace vantiro
