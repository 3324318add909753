// The reply channel between the UI thread and the waiting blocking-pool thread.

#include <gtest/gtest.h>

#include <thread>

#include "docrender/render_document.h"
#include "framework/render_view.h"

namespace vantiro::docrender {
namespace {

using namespace std::chrono_literals;

TEST(RenderReply, AValueSentFromAnotherThreadArrives) {
  auto [sender, receiver] = fw::make_render_reply();
  // send is called from a second thread; its true result means the waiting receiver took the
  // value.
  std::thread ui([s = std::move(sender)]() mutable { EXPECT_TRUE(std::move(s).send(fail("The document could not be drawn."))); });
  Status result = wait_for_render(std::move(receiver), 10s);
  ui.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The document could not be drawn.");
}

TEST(RenderReply, ADroppedSenderEndsTheWaitWithTheTimeoutSentence) {
  auto [sender, receiver] = fw::make_render_reply();
  // The sender is moved into a local and destroyed at the end of the lambda without sending; the
  // wait then ends with the timeout sentence, and 60s is only an upper bound.
  std::thread ui([s = std::move(sender)]() mutable { auto gone = std::move(s); });
  Status result = wait_for_render(std::move(receiver), 60s);
  ui.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The document took too long to draw.");
}

TEST(RenderReply, NoValueInTimeIsTheTimeoutAndALateSendIsDropped) {
  auto [sender, receiver] = fw::make_render_reply();
  // Nothing is sent, so the 10ms wait expires.
  Status result = wait_for_render(std::move(receiver), 10ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The document took too long to draw.");
  // Once the receiver has given up, send has nowhere to deliver and returns false.
  EXPECT_FALSE(std::move(sender).send({}));
}

TEST(RenderReply, SuccessArrives) {
  auto [sender, receiver] = fw::make_render_reply();
  // An empty Status is a success; it is sent before the wait and still arrives.
  EXPECT_TRUE(std::move(sender).send({}));
  EXPECT_TRUE(wait_for_render(std::move(receiver), 1s));
}

}  // namespace
}  // namespace vantiro::docrender
