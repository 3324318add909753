/*
 * Tests the rule that a Responder delivers exactly one Answer. When copies race, only the first
 * send reaches the callback. A responder whose last copy is dropped unanswered delivers an error
 * carrying kDropped. One answered before being dropped delivers nothing more.
 */
#include "framework/invoke.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vantiro::fw {
namespace {

TEST(Responder, ManyThreadsAnswerOnceAndTheFirstWins) {
  // 200 rounds give the eight-thread race many chances to show a second delivery.
  for (int round = 0; round < 200; ++round) {
    std::mutex m;
    std::vector<Answer> delivered;
    {
      Responder r([&](Answer a) {
        std::lock_guard lock(m);
        delivered.push_back(std::move(a));
      });
      std::vector<std::thread> threads;
      std::atomic<int> won{0};
      for (int t = 0; t < 8; ++t) {
        // Each thread holds its own copy of the responder. send returns true only for the thread
        // whose answer was delivered, and the following error("late") must deliver nothing in any
        // thread.
        threads.emplace_back([r, t, &won] {
          if (r.send(Answer{Answer::Kind::Json, std::to_string(t)})) won.fetch_add(1);
          r.error("late");
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(won.load(), 1);
      EXPECT_TRUE(r.answered());
    }
    // Checked after the scope, so destroying the last copy of an answered responder is shown to
    // add no error.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].kind, Answer::Kind::Json);
  }
}

TEST(Responder, DroppedWithoutAnswerRejects) {
  std::vector<Answer> delivered;
  {
    Responder r([&](Answer a) { delivered.push_back(std::move(a)); });
    Responder copy = r;
    // The moved copy dies inside the thread while r still lives, so dropping one copy alone
    // delivers nothing.
    std::thread([moved = std::move(copy)] { (void)moved.answered(); }).join();
    EXPECT_TRUE(delivered.empty());  // one copy is still held
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].kind, Answer::Kind::Error);
  EXPECT_EQ(delivered[0].body, Responder::kDropped);
}

TEST(Responder, AnsweredThenDroppedSendsNothingMore) {
  std::vector<Answer> delivered;
  {
    Responder r([&](Answer a) { delivered.push_back(std::move(a)); });
    r.bytes(std::string("\x00\x01", 2));
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].kind, Answer::Kind::Bytes);
  EXPECT_EQ(delivered[0].body.size(), 2u);
}

}  // namespace
}  // namespace vantiro::fw
