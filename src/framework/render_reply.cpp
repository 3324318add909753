// The one-value reply channel of a render: the UI thread sends, a blocking-pool thread waits.

#include <condition_variable>
#include <mutex>

#include "framework/render_view.h"

namespace vantiro::fw {

namespace detail {
// Shared by exactly one sender and one receiver. value holds at most one Status, and the two flags
// let each end see that the other has gone.
struct RenderReplyState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Status> value;  // guarded by mutex
  bool sender_open = true;      // guarded by mutex
  bool receiver_open = true;    // guarded by mutex
};
}  // namespace detail

RenderReplySender::RenderReplySender(std::shared_ptr<detail::RenderReplyState> state) : state_(std::move(state)) {}
RenderReplySender::RenderReplySender(RenderReplySender&&) noexcept = default;
// Closing the held state first wakes a receiver waiting on it, which then returns with no value.
RenderReplySender& RenderReplySender::operator=(RenderReplySender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
RenderReplySender::~RenderReplySender() { close(); }

// Notifying after the lock is released lets the waiter's predicate see sender_open false and
// return at once.
void RenderReplySender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_open = false;
  }
  state_->changed.notify_all();
  state_.reset();
}

// Delivers only while the receiver is open and nothing has been sent, then always closes, so a
// sender works once. Returns false when the receiver has already closed.
bool RenderReplySender::send(Status result) && {
  if (!state_) return false;
  bool delivered = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_open && !state_->value) {
      state_->value = std::move(result);
      delivered = true;
    }
  }
  close();
  return delivered;
}

RenderReplyReceiver::RenderReplyReceiver(std::shared_ptr<detail::RenderReplyState> state) : state_(std::move(state)) {}
RenderReplyReceiver::RenderReplyReceiver(RenderReplyReceiver&&) noexcept = default;
RenderReplyReceiver& RenderReplyReceiver::operator=(RenderReplyReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
RenderReplyReceiver::~RenderReplyReceiver() { close(); }

// Moving state_ out first makes any later call on this receiver a no-op; a result that was never
// taken is dropped.
void RenderReplyReceiver::close() {
  std::shared_ptr<detail::RenderReplyState> state = std::move(state_);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->receiver_open = false;
  state->value.reset();
}

// Returns the value once it arrives. It returns nullopt at the deadline, or when the sender closed
// without sending. The value is taken, so a second call returns nullopt.
std::optional<Status> RenderReplyReceiver::wait_for(std::chrono::steady_clock::duration limit) {
  if (!state_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, deadline, [&] { return state_->value.has_value() || !state_->sender_open; });
  std::optional<Status> value = std::move(state_->value);
  state_->value.reset();
  return value;
}

std::pair<RenderReplySender, RenderReplyReceiver> make_render_reply() {
  auto state = std::make_shared<detail::RenderReplyState>();
  return {RenderReplySender(state), RenderReplyReceiver(state)};
}

}  // namespace vantiro::fw
