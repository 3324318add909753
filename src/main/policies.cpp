#include "main/policies.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "framework/app.h"
#include "framework/dialogs.h"
#include "framework/opener.h"

namespace vantiro {

namespace {

namespace fs = std::filesystem;

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The last component of a path, as a file name: trailing separators and "." components do
// not count; nothing when the path ends in ".." or has no component at all.
std::optional<std::string_view> file_name(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      path = path.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return last;
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool on_requested(DownloadMap& map, const std::string& documents, fw::DownloadEvent& event) {
  if (event.destination && is_pdf_path(*event.destination) && !documents.empty()) {
    std::error_code ec;
    // Private to this user (0700); another user's folder, or one that others can write to,
    // is refused, and the download keeps the destination that the framework proposed.
    if (make_private_folder(documents)) {
      if (auto name = file_name(*event.destination)) {
        std::string target = (fs::path(documents) / std::string(*name)).string();
        fs::remove(target, ec);  // an older file of the same name is replaced; an error is ignored
        event.destination = std::move(target);
      }
    }
  }
  if (event.destination) {
    std::lock_guard lock(map.mutex);
    map.destinations[event.url] = *event.destination;
  }
  return true;
}

bool on_finished(const PolicyOpener& opener, DownloadMap& map, const std::string& documents,
                 const fw::DownloadEvent& event) {
  std::optional<std::string> recorded;
  {
    std::lock_guard lock(map.mutex);
    if (auto it = map.destinations.find(event.url); it != map.destinations.end()) {
      recorded = std::move(it->second);
      map.destinations.erase(it);
    }
  }
  if (!event.success) {
    if (opener.tell_user) opener.tell_user(download_failed_sentence(event));
    return true;
  }
  std::optional<std::string> file = event.destination ? event.destination : recorded;
  if (!file) return true;
  if (is_pdf_path(*file)) {
    // A document that was steered into the documents folder is this user's alone.
    if (!documents.empty() && fs::path(*file).parent_path() == fs::path(documents)) ::chmod(file->c_str(), 0600);
    // Opened as a PDF document whatever its bytes look like, so that a program or a desktop
    // entry that calls itself .pdf is handed to the PDF viewer and never run.
    if (opener.open_path_as) (void)opener.open_path_as(lossy_utf8(*file), "application/pdf");
    return true;
  }
  std::error_code ec;
  fs::path real = fs::canonical(*file, ec);
  if (ec) return true;
  if (opener.reveal_path) (void)opener.reveal_path(real.string());
  return true;
}

}  // namespace

PolicyOpener system_opener(const fw::App& app) {
  return PolicyOpener{
      [](std::string_view url) { return fw::open_url(url); },
      [](std::string_view path, std::string_view type) { return fw::open_path_as(path, type); },
      [](std::string_view path) { return fw::reveal_path(path); },
      [app](std::string sentence) {
        fw::show_message(app, fw::MessageDialog{"Download Failed", std::move(sentence), fw::MessageLevel::Error});
      },
  };
}

std::string download_failed_sentence(const fw::DownloadEvent& event) {
  std::string name = lossy_utf8(event.suggested_name);
  std::string why = lossy_utf8(event.error);
  while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
  std::string sentence = name.empty() ? "A download could not be completed" : "\u201C" + name + "\u201D could not be downloaded";
  if (!why.empty()) sentence += ": " + why;
  return sentence + ".";
}

bool stays_in_window(const NavigationScope& scope, const Url& url) {
  const std::string& scheme = url.scheme();
  if (scheme == "about" || scheme == "blob" || scheme == "data" || scheme == scope.asset_scheme) return true;
  std::string host = url.hostname();
  if (url.has_host() && !host.empty() && host == scope.asset_host) return true;
  // An empty host never matches: an empty allowed host (a start address without a host)
  // would otherwise let every "file:///..." address in.
  if (!url.has_host() || host.empty() || host != scope.allowed_host) return false;
  // Every port of a remote host is that host's; a loopback host's other ports belong to other
  // programs of this computer.
  if (!config::is_loopback_host(host)) return true;
  auto ours = scope.loopback_port ? scope.loopback_port->get() : std::nullopt;
  return ours.has_value() && config::served_port(url) == ours;
}

bool allow_navigation(const PolicyOpener& opener, const NavigationScope& scope, const Url& url) {
  if (stays_in_window(scope, url)) return true;
  if (is_web_scheme(url.scheme())) {
    if (opener.open_url) (void)opener.open_url(url.href());
    return false;
  }
  return false;
}

bool allow_navigation(const PolicyOpener& opener, const NavigationScope& scope, std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  return allow_navigation(opener, scope, *parsed);
}

bool allow_navigation(const PolicyOpener& opener, const NavigationScope& scope, const fw::NavigationRequest& request) {
  auto parsed = parse_url(request.url);
  if (!parsed) return false;
  if (stays_in_window(scope, *parsed)) return true;
  if (!is_web_scheme(parsed->scheme())) return false;
  // The user asked for it, in the page or in one of its frames: the browser shows it.
  if (request.user_gesture) return allow_navigation(opener, scope, *parsed);
  // A form's post, or a redirect, would reach the other host before its response could be
  // judged: it is stopped here. The page's goes to the browser, its address only (the body
  // stays behind); so does one whose frame cannot be told yet. A frame's opens nothing.
  if (request.carries_body || request.redirect) {
    if (request.frame_known && !request.main_frame) return false;
    return allow_navigation(opener, scope, *parsed);
  }
  // Asked again with the frame known, when the response is in and before it is shown.
  if (!request.frame_known) return true;
  if (request.main_frame) return allow_navigation(opener, scope, *parsed);
  // A frame that loads or moves itself elsewhere: stopped, and nothing opens.
  return false;
}

void handle_new_window(const PolicyOpener& opener, std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || !is_web_scheme(parsed->scheme())) return;
  if (opener.open_url) (void)opener.open_url(parsed->href());
}

bool handle_download_event(const PolicyOpener& opener, DownloadMap& map, const std::string& documents_dir,
                           fw::DownloadEvent& event) {
  if (event.kind == fw::DownloadEvent::Kind::Requested) return on_requested(map, documents_dir, event);
  return on_finished(opener, map, documents_dir, event);
}

bool is_pdf_path(std::string_view path) {
  auto name = file_name(path);
  if (!name) return false;
  size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return ascii_iequals(name->substr(dot + 1), "pdf");
}

std::string documents_dir(std::string_view temp_dir) { return (fs::path(std::string(temp_dir)) / "Vantiro").string(); }

}  // namespace vantiro
