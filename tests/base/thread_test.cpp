// Threads started by name: their names, stacks, bodies, joins, and the answer when none can
// be started.
#include "base/thread.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace vantiro {
namespace {

// Records where it was destroyed and whether it was called.
struct Probe {
  std::atomic<int> runs{0};
  std::atomic<int> destroyed{0};
  std::promise<std::thread::id> destroyed_on;
};

ThreadBody probe_body(const std::shared_ptr<Probe>& probe) {
  struct Marker {
    std::shared_ptr<Probe> probe;
    Marker(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
    Marker(Marker&& other) noexcept : probe(std::move(other.probe)) {}
    ~Marker() {
      if (!probe) return;
      if (probe->destroyed.fetch_add(1) == 0) probe->destroyed_on.set_value(std::this_thread::get_id());
    }
  };
  return [marker = Marker(probe)] { ++marker.probe->runs; };
}

std::string own_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(StartThread, TheThreadCarriesItsNameCutToFifteenBytes) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"job queue", "job queue"},
      {"sync supervisor", "sync supervisor"},             // 15 bytes: whole
      {"background update check", "background upda"},  // cut
  };
  for (const auto& c : cases) {
    std::string seen;
    auto thread = start_thread(c.name, [&seen] { seen = own_name(); });
    ASSERT_TRUE(thread) << thread.error();
    thread->join();
    EXPECT_EQ(seen, c.shown);
  }
}

TEST(StartThread, TheBodyRunsOnceAndIsDestroyedOnItsThread) {
  auto probe = std::make_shared<Probe>();
  std::future<std::thread::id> destroyed_on = probe->destroyed_on.get_future();
  std::promise<std::thread::id> ran_on;
  auto thread = start_thread("probe", [body = probe_body(probe), &ran_on]() mutable {
    body();
    ran_on.set_value(std::this_thread::get_id());
  });
  ASSERT_TRUE(thread) << thread.error();
  EXPECT_TRUE(thread->joinable());
  thread->join();
  EXPECT_FALSE(thread->joinable());
  thread->join();  // again: nothing
  EXPECT_EQ(probe->runs.load(), 1);
  EXPECT_EQ(probe->destroyed.load(), 1);
  EXPECT_EQ(destroyed_on.get(), ran_on.get_future().get());
}

TEST(StartThread, ADetachedThreadRunsOnByItself) {
  auto probe = std::make_shared<Probe>();
  std::future<std::thread::id> destroyed_on = probe->destroyed_on.get_future();
  ASSERT_TRUE(start_detached("detached", probe_body(probe)));
  EXPECT_NE(destroyed_on.get(), std::this_thread::get_id());
  EXPECT_EQ(probe->runs.load(), 1);

  auto thread = start_thread("let go", [] {});
  ASSERT_TRUE(thread);
  thread->detach();
  EXPECT_FALSE(thread->joinable());
}

TEST(StartThread, AThreadLeftJoinableIsJoinedWhenItGoes) {
  std::promise<void> go;
  std::atomic<bool> ended{false};
  {
    auto thread = start_thread("joined", [&ended, f = go.get_future()]() mutable {
      f.wait();
      ended = true;
    });
    ASSERT_TRUE(thread);
    Thread moved = std::move(*thread);
    EXPECT_FALSE(thread->joinable());
    EXPECT_TRUE(moved.joinable());
    go.set_value();
  }
  EXPECT_TRUE(ended.load());

  // One moved over another: the one held before is joined first.
  std::atomic<int> count{0};
  auto first = start_thread("first", [&count] { ++count; });
  auto second = start_thread("second", [&count] { ++count; });
  ASSERT_TRUE(first && second);
  *first = std::move(*second);
  EXPECT_GE(count.load(), 1);
  first->join();
  EXPECT_EQ(count.load(), 2);
}

TEST(StartThread, TheStackHasTheSizeAsked) {
  constexpr size_t kStack = 8 * 1024 * 1024;
  size_t size = 0;
  auto thread = start_thread("big stack", [&size] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &size), 0);
    pthread_attr_destroy(&attr);
  }, kStack);
  ASSERT_TRUE(thread) << thread.error();
  thread->join();
  EXPECT_GE(size, kStack);
}

// A thread that cannot be started answers why, and its body is destroyed on the calling
// thread without having run.
TEST(StartThread, AThreadThatCannotStartAnswersWhyAndItsBodyNeverRuns) {
  auto probe = std::make_shared<Probe>();
  std::future<std::thread::id> destroyed_on = probe->destroyed_on.get_future();
  auto thread = start_thread("tiny stack", probe_body(probe), 1);
  ASSERT_FALSE(thread);
  EXPECT_EQ(thread.error(), "The tiny stack thread could not be started: Invalid argument.");
  EXPECT_EQ(probe->runs.load(), 0);
  EXPECT_EQ(destroyed_on.get(), std::this_thread::get_id());

  auto detached = start_detached("tiny stack", [] {}, 1);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error(), "The tiny stack thread could not be started: Invalid argument.");
}

// In a child process: becomes the user (unless 0), may start no more threads, and starts one.
[[noreturn]] void start_with_no_threads_left(uid_t uid, gid_t gid) {
  if (uid != 0 && (::setgid(gid) != 0 || ::setuid(uid) != 0)) std::_Exit(2);
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(3);
  auto probe = std::make_shared<Probe>();
  auto thread = start_thread("update check", probe_body(probe));
  if (thread) std::_Exit(4);
  std::fprintf(stderr, "%s\n", thread.error().c_str());
  std::_Exit(probe->runs == 0 && probe->destroyed == 1 ? 0 : 5);
}

// Out of threads: a process whose user may start no more. Root is exempt from the limit, so
// as root the child becomes the unprivileged test user first.
TEST(StartThread, WithNoThreadsLeftTheAnswerIsTheSystemsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const passwd* user = ::geteuid() == 0 ? ::getpwnam("vantiro-test") : nullptr;
  if (::geteuid() == 0 && user == nullptr) GTEST_SKIP() << "the test user vantiro-test is missing";
  const uid_t uid = user ? user->pw_uid : 0;
  const gid_t gid = user ? user->pw_gid : 0;
  EXPECT_EXIT(start_with_no_threads_left(uid, gid), ::testing::ExitedWithCode(0),
              "The update check thread could not be started: Resource temporarily unavailable\\.");
}

}  // namespace
}  // namespace vantiro
