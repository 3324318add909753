#pragma once
// The page command `render_document`: an HTML document, handed over as text, becomes an A4
// PDF; then, by `action`, its bytes are answered ("open" and "print" aside), it is opened
// with the default PDF application ("open"), or it is printed ("print").

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/render_view.h"

namespace vantiro::docrender {

struct RenderArgs {
  std::string html;                    // the whole document
  std::string action;                  // "open", "print" or anything else (exact match)
  std::optional<std::string> name;     // "open": the file name; "print": the job name
  std::optional<std::string> printer;  // "print" only; passed on to print_pdf unchanged
};

// Bytes of HTML accepted (12 MiB, counted in UTF-8 bytes).
inline constexpr size_t kMaxHtmlBytes = 12582912;
// How long the blocking pool waits for the view's reply.
inline constexpr std::chrono::seconds kRenderWait{20};

// The PDF's bytes for any action but "open" and "print"; an empty answer for those two.
using RenderAnswer = Result<std::vector<uint8_t>>;
using RenderReplyFn = std::function<void(RenderAnswer)>;

// Starts the command from any thread but the UI thread (the dispatcher calls it on a runtime
// worker). It checks the size, prepares the output file and queues the render to the UI
// thread, then returns: the wait runs on the blocking pool and the delivery on a runtime
// worker, which calls `reply` exactly once. Neither the UI thread nor a worker waits while
// the page is drawn.
void render_document(fw::App app, RenderArgs args, RenderReplyFn reply);

// The same, waiting for the answer on the calling thread. Never call it on the UI thread or
// on a runtime worker.
RenderAnswer render_document_wait(fw::App app, RenderArgs args);

// The documents folder: "Vantiro" in the application's private temporary folder (not made
// here); an error when the temporary folder cannot be used.
Result<std::string> documents_dir(fw::App app);

// The next render key that the process would take (the counter starts at 1).
uint64_t peek_render_key();

// The blocking wait for the view's one reply: the view's outcome, or "The document took too
// long to draw." when `limit` passes or the channel closes without a value.
Status wait_for_render(fw::RenderReplyReceiver receiver, std::chrono::steady_clock::duration limit = kRenderWait);

}  // namespace vantiro::docrender
