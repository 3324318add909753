/*
 * Checks that StateStore keeps one shared object per type and lets threads share it, and that
 * TaskRuntime runs plain jobs, blocking jobs and block_on flows. A second manage for a type is
 * refused, find answers null for an absent type, and get ends the process. The runtime section
 * checks that a job parked on the blocking pool does not stop worker jobs from finishing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/state_store.h"
#include "framework/task_runtime.h"

namespace vantiro::fw {
namespace {

struct Counter {
  std::atomic<int> n{0};
};
struct NeverRegistered {};

TEST(StateStore, OneObjectPerTypeRegisteredOnce) {
  StateStore store;
  auto first = std::make_shared<Counter>();
  EXPECT_TRUE(store.manage(first));
  // The duplicate is refused and the first object stays, so get below must still return `first`.
  EXPECT_FALSE(store.manage(std::make_shared<Counter>()));
  EXPECT_EQ(store.get<Counter>(), first);
  EXPECT_EQ(store.find<NeverRegistered>(), nullptr);
}

TEST(StateStoreDeathTest, LookingUpAnUnregisteredTypeIsFatal) {
  StateStore store;
  // The death test runs get in a child process, which must exit with code 1 and print text
  // matching "state not managed".
  EXPECT_EXIT(store.get<NeverRegistered>(), ::testing::ExitedWithCode(1), "state not managed");
}

TEST(StateStore, SharedAcrossThreads) {
  StateStore store;
  store.manage(std::make_shared<Counter>());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Eight threads times 1000 increments give 8000 only if every thread reaches the same
      // Counter through get.
      for (int j = 0; j < 1000; ++j) store.get<Counter>()->n++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.get<Counter>()->n.load(), 8000);
}

TEST(TaskRuntime, WorkersBlockingPoolAndBlockOn) {
  TaskRuntime runtime(4, 2);
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < 500; ++i) {
    runtime.spawn([&] {
      // Only the 500th increment sees 500, so set_value runs once.
      if (++done == 500) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // A blocking job does not hold up the workers.
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto slow = runtime.spawn_blocking([gate] {
    gate.wait();
    return 7;
  });
  std::promise<int> quick;
  // `slow` is still waiting on `gate` here, so `quick` finishes within five seconds only if worker
  // jobs are not held up by the blocking job.
  runtime.spawn([&] { quick.set_value(3); });
  auto q = quick.get_future();
  ASSERT_EQ(q.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(q.get(), 3);
  release.set_value();
  EXPECT_EQ(slow.get(), 7);

  // A dedicated thread runs a flow to its end.
  int answer = 0;
  // block_on is called from a thread the runtime does not own, and it waits for a blocking job
  // nested inside the flow.
  std::thread dedicated([&] { answer = runtime.block_on([&] { return runtime.spawn_blocking([] { return 42; }).get(); }); });
  dedicated.join();
  EXPECT_EQ(answer, 42);
}

}  // namespace
}  // namespace vantiro::fw
