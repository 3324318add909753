#pragma once
// A native window that hosts one web view, known by its label.
//
// Every method may be called from any thread: off the UI thread the request is queued to the
// event loop and answers success at once; on the UI thread it acts at once and answers an
// error when the window has been closed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantiro::fw {

struct NavigationRequest {
  std::string url;
  bool main_frame = true;   // false for a navigation inside a frame of the page
  bool user_gesture = false;  // the user's click or key press caused it
  // Whether `main_frame` is known. The web view can tell a frame's navigation from the page's
  // only once the response has come: a navigation is first asked about with the frame
  // unknown, and one that goes on is asked about again with the frame known, before anything
  // of it is shown (`user_gesture` is then false).
  bool frame_known = true;
  // The request would send a body (a form's POST), or it is a server's redirect of an earlier
  // request. Either must be judged before it leaves: the body, or where the redirect goes, is
  // not the page's to send to another host.
  bool carries_body = false;
  bool redirect = false;
};

struct NewWindowRequest {
  std::string url;
};

struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;
  // Requested: the name the server or page suggests (may hold separators; never trusted).
  // Finished: the file name the download was to have.
  std::string suggested_name;
  // Requested: the handler sets the destination file; Finished: where the file was written.
  std::optional<std::string> destination;
  // Finished: whether the download completed, and when not, why (a system error's text).
  bool success = false;
  std::string error;
};

struct WindowSpec {
  std::string label;
  std::string url;                 // absolute address to load first
  std::string title;
  bool title_hidden = false;       // macOS: title not drawn; no counterpart on Linux
  bool transparent_titlebar = false;  // macOS: full-size content view; no counterpart on Linux
  std::optional<std::pair<double, double>> buttons_inset;  // macOS traffic lights
  int width = 800, height = 600;   // inner size, logical pixels
  std::optional<std::pair<int, int>> min_size;
  bool centered = false;
  bool file_drop_handler = true;   // false: drops reach the page as ordinary DOM events
  std::optional<std::string> init_script;  // top-level document only, before the page's scripts
  // Policies, called on the UI thread. A missing policy allows everything / creates nothing.
  std::function<bool(const NavigationRequest&)> on_navigation;
  std::function<void(const NewWindowRequest&)> on_new_window;
  // Requested: answer false to cancel. Finished: the answer is not used.
  std::function<bool(DownloadEvent&)> on_download;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // A script sent while the page is still loading (the first page included) is held and run
  // once that load has finished, in the order sent, so that it finds the page's own
  // functions; nothing sent is dropped while the window is open.
  virtual Status eval(std::string script) = 0;
  // Evaluates and hands the result, as JSON text (or an error), to `done` on the UI thread.
  virtual void eval_with_result(std::string script, std::function<void(Result<std::string>)> done) = 0;
  virtual Status navigate(std::string url) = 0;
  virtual Status reload() = 0;
  virtual Status close() = 0;
  virtual Status unminimize() = 0;
  virtual Status show() = 0;
  virtual Status set_focus() = 0;
  // The current address of the page (UI thread only; empty when closed).
  virtual std::string url() const = 0;
  virtual bool is_closed() const = 0;
  // Draws the visible part of the page into a PNG file; `done` runs on the UI thread.
  virtual void snapshot_png(std::string path, std::function<void(Status)> done) = 0;
};

}  // namespace vantiro::fw
