#pragma once
// What window "main" does when its page tries to leave its host, to open a new window or to
// download a file. Platform-neutral: the web view's backend calls these through the window's
// policy callbacks, on the UI thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "config/permissions.h"
#include "framework/app.h"
#include "framework/window.h"

namespace vantiro {

// The opener operations the policies use. `system_opener()` hands them to the framework's
// opener; tests put a recorder in its place.
struct PolicyOpener {
  std::function<Status(std::string_view url)> open_url;
  std::function<Status(std::string_view path, std::string_view content_type)> open_path_as;
  std::function<Status(std::string_view path)> reveal_path;
  // Tells the user one sentence (a message dialog); how a failed download is reported.
  std::function<void(std::string sentence)> tell_user;
};

// The framework's opener; `tell_user` shows a message dialog of `app`.
PolicyOpener system_opener(const fw::App& app);

// The navigation policy's inputs: the host the page is kept on, the framework's own asset
// scheme and host (the start page lives there), and, when the allowed host is a loopback
// host, the one port of it that is the application's (read at each navigation: a local run
// learns it once the engine is up). Without a port set, no port of a loopback host is ours.
struct NavigationScope {
  std::string allowed_host;
  std::string asset_scheme;
  std::string asset_host;
  std::shared_ptr<const config::LoopbackPort> loopback_port;
};

// True when the address stays in the window: the asset origin, about:, blob: and data:, and
// the allowed host (on its one port when it is a loopback host).
bool stays_in_window(const NavigationScope& scope, const Url& url);

// True to let the web view go on. A web address off the allowed host goes to the system's
// default browser and the page stays where it is; every other scheme is refused silently.
bool allow_navigation(const PolicyOpener& opener, const NavigationScope& scope, const Url& url);
// The same for an address the web view reports as text; text that does not parse is refused.
bool allow_navigation(const PolicyOpener& opener, const NavigationScope& scope, std::string_view url);

// The policy as the web view asks it, knowing who navigates. The page's own navigation off
// its host goes to the browser, as above. A frame's own load or navigation off the host is
// stopped and opens nothing, unless the user's click or key caused it, which opens it in the
// browser like a click in the page. While the web view cannot yet tell the frame, a
// navigation that no click caused goes on, and is judged again once it can, before anything
// of it is shown; except one that carries a body or is a redirect, which is judged before it
// leaves: it goes to the browser (without its body) unless it is known to be a frame's.
bool allow_navigation(const PolicyOpener& opener, const NavigationScope& scope, const fw::NavigationRequest& request);

// Never creates a window: an http or https address goes to the system's default browser,
// anything else is dropped.
void handle_new_window(const PolicyOpener& opener, std::string_view url);

// Download address (full text) to destination path, one per window "main".
struct DownloadMap {
  std::mutex mutex;
  std::map<std::string, std::string> destinations;
};

// Requested: a PDF is steered into `documents_dir` (made private to this user: mode 0700,
// refused when another user's or open to others' writes; empty: none) under its file name
// (replacing an older file of that name); every download is allowed. A PDF that arrived
// there is made readable by this user only before it is opened. Finished: a PDF is opened with the
// application/pdf handler, anything else revealed in the file manager; a download that failed
// is told to the user with `download_failed_sentence`. Always answers true.
bool handle_download_event(const PolicyOpener& opener, DownloadMap& map, const std::string& documents_dir,
                           fw::DownloadEvent& event);

// The sentence that tells the user a download failed: its file name and the reason.
std::string download_failed_sentence(const fw::DownloadEvent& event);

// True when the last component of the path has the extension "pdf" in any ASCII case.
bool is_pdf_path(std::string_view path);

// The folder that receives downloaded and rendered PDFs: "Vantiro" in the temporary folder.
std::string documents_dir(std::string_view temp_dir);

}  // namespace vantiro
