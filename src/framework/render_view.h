#pragma once
// Off-screen rendering of HTML documents into A4 PDF files. A render job is queued to the UI
// thread, where a view that is never shown on any screen loads the HTML and prints the loaded
// page into a file; the outcome travels back over a one-value reply channel, so the thread
// that waits for it is never the UI thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "framework/app.h"

namespace vantiro::fw {

namespace detail {
struct RenderReplyState;
}

// The sending end of a render's reply channel. Move-only; it carries at most one value.
// Dropping it unsent closes the channel, which the waiting side sees at once.
class RenderReplySender {
 public:
  explicit RenderReplySender(std::shared_ptr<detail::RenderReplyState> state);
  RenderReplySender(RenderReplySender&&) noexcept;
  RenderReplySender& operator=(RenderReplySender&&) noexcept;
  RenderReplySender(const RenderReplySender&) = delete;
  RenderReplySender& operator=(const RenderReplySender&) = delete;
  ~RenderReplySender();

  // Sends the one value and closes this end. False when the waiting side has already given
  // up (the value is then dropped).
  bool send(Status result) &&;

 private:
  void close();
  std::shared_ptr<detail::RenderReplyState> state_;
};

// The receiving end. Dropping it makes a later send fail, so a late result is discarded.
class RenderReplyReceiver {
 public:
  explicit RenderReplyReceiver(std::shared_ptr<detail::RenderReplyState> state);
  RenderReplyReceiver(RenderReplyReceiver&&) noexcept;
  RenderReplyReceiver& operator=(RenderReplyReceiver&&) noexcept;
  RenderReplyReceiver(const RenderReplyReceiver&) = delete;
  RenderReplyReceiver& operator=(const RenderReplyReceiver&) = delete;
  ~RenderReplyReceiver();

  // Waits at most `limit` (monotonic clock) for the value. Nothing when the time passes or
  // the sending end was dropped without a value.
  std::optional<Status> wait_for(std::chrono::steady_clock::duration limit);

 private:
  void close();
  std::shared_ptr<detail::RenderReplyState> state_;
};

std::pair<RenderReplySender, RenderReplyReceiver> make_render_reply();

// One document to render.
struct RenderJob {
  RenderReplySender reply;
  std::string html;         // the whole document; loaded without a base address
  std::string output_path;  // absolute path of the PDF file to write
  uint64_t key = 0;         // unique within the process; how close_render_job finds the render
};

// The page that every render prints on: A4 in points.
inline constexpr double kRenderPageWidthPt = 595.28;
inline constexpr double kRenderPageHeightPt = 841.89;
// The view's size in CSS pixels (A4 at 96 per inch); the page is laid out at this width and
// scaled to the printable width.
inline constexpr int kRenderViewWidth = 794;
inline constexpr int kRenderViewHeight = 1123;

// UI thread, through App::post. Builds the render's view and starts loading; the outcome
// reaches the caller only through the job's reply. Off the UI thread it answers
// "Not on the main thread." and creates nothing.
void start_render_job(App app, RenderJob job);

// UI thread, through App::post. Tears down the render of that key (its signals first); a key
// with no live render is ignored. Queued once for every render whose job was queued.
void close_render_job(App app, uint64_t key);

// What the UI thread holds for renders, for tests and measurements. UI thread only.
struct RenderViewStats {
  size_t live_renders = 0;   // render delegates not yet closed
  uint64_t hosts_made = 0;   // hidden host views created so far in this process
  unsigned host_renders = 0; // renders started on the current host
  uint64_t renders_isolated = 0;  // renders moved off a stuck host into a process of their own
  // Where the last render that printed spent its time on the UI side, in microseconds: from
  // its start to the loaded page, and from there to the print operation's end.
  int64_t last_load_us = 0;
  int64_t last_print_us = 0;
};
RenderViewStats render_view_stats();

}  // namespace vantiro::fw
