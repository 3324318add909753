#include "base/thread.h"

#include <memory>
#include <utility>

#include "base/fd.h"

namespace vantiro {

namespace {

constexpr size_t kMaxNameBytes = 15;  // without the NUL; the system refuses longer names

struct Start {
  std::string name;
  ThreadBody body;
};

// noexcept: a body that throws ends the process here rather than unwinding into the system's
// thread start.
void run_body(Start& start) noexcept {
  ::pthread_setname_np(::pthread_self(), start.name.c_str());
  start.body();
  start.body = nullptr;  // what the body holds goes on this thread
}

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  run_body(*start);
  return nullptr;
}

// A pthread attribute object, destroyed with its scope.
struct Attributes {
  pthread_attr_t attr;
  int init = ::pthread_attr_init(&attr);
  ~Attributes() {
    if (init == 0) ::pthread_attr_destroy(&attr);
  }
};

}  // namespace

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (!std::exchange(joinable_, false)) return;
  ::pthread_join(handle_, nullptr);
}

void Thread::detach() {
  if (!std::exchange(joinable_, false)) return;
  ::pthread_detach(handle_);
}

Result<Thread> start_thread(std::string name, ThreadBody body, size_t stack_bytes) {
  auto refused = [&name](int err) {
    return fail("The " + name + " thread could not be started: " + errno_text(err) + ".");
  };
  Attributes attributes;
  if (attributes.init != 0) return refused(attributes.init);
  if (stack_bytes != 0) {
    if (int rc = ::pthread_attr_setstacksize(&attributes.attr, stack_bytes); rc != 0) return refused(rc);
  }
  auto start = std::make_unique<Start>(Start{name.substr(0, kMaxNameBytes), std::move(body)});
  pthread_t handle;
  if (int rc = ::pthread_create(&handle, &attributes.attr, thread_main, start.get()); rc != 0) return refused(rc);
  start.release();  // the thread owns it now
  return Thread(handle);
}

Status start_detached(std::string name, ThreadBody body, size_t stack_bytes) {
  auto thread = start_thread(std::move(name), std::move(body), stack_bytes);
  if (!thread) return fail(thread.error());
  thread->detach();
  return {};
}

}  // namespace vantiro
