/*
 * Builds the table that decides whether a page in a given window may call a command. The
 * constructor maps each application page command and each granted framework command to one shared
 * list of grant entries, and records every framework command as known, granted or not. A check
 * refuses unknown commands as not found, then walks the command's entries: an entry fits when its
 * window labels include the window and the page address matches the entry's context. The loopback
 * port is read from the shared LoopbackPort at each call, so a port set after construction still
 * takes effect. The opener check is separate and matches the parsed address against fixed glob
 * patterns.
 */
#include "config/permissions.h"

#include <algorithm>

#include "base/url.h"

namespace vantiro::config {

namespace {

// Used for manifest identifiers: "print_pdf" becomes "print-pdf", and every other character is
// kept.
std::string hyphenated(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// A remote pattern written as an origin: scheme, host and an optional port, "*" for any.
struct OriginPattern {
  std::string scheme;
  std::string host;
  bool any_port = false;
  std::string port;  // empty: the scheme's default port
};

std::optional<OriginPattern> parse_pattern(std::string_view text) {
  OriginPattern p;
  std::string rest(text);
  if (rest.size() >= 2 && rest.ends_with(":*")) {
    p.any_port = true;
    rest.resize(rest.size() - 2);
  }
  auto url = parse_url(rest);
  if (!url || !url->has_host()) return std::nullopt;
  p.scheme = url->scheme();
  p.host = url->hostname();
  p.port = url->port();
  return p;
}

}  // namespace

// A page with no explicit port on https is served on 443; a scheme other than http or https
// without a port gives nothing, so that page never equals the loopback port of a "*" entry.
std::optional<uint16_t> served_port(const Url& url) {
  if (url.port_number()) return url.port_number();
  if (url.scheme() == "http") return 80;
  if (url.scheme() == "https") return 443;
  return std::nullopt;
}

const std::shared_ptr<LoopbackPort>& main_loopback_port() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads, so every caller shares one object and a port set through it reaches tables built with
  // the two-argument constructor.
  static const std::shared_ptr<LoopbackPort> port = std::make_shared<LoopbackPort>();
  return port;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The parser writes every IPv4 address in dotted decimal form.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// Each command gives two permissions, allow before deny, in input order; a repeated name gives
// repeated permissions.
std::vector<Permission> app_manifest(const std::vector<std::string_view>& page_commands) {
  std::vector<Permission> out;
  for (auto name : page_commands) {
    out.push_back(Permission{"allow-" + hyphenated(name), {std::string(name)}, {}});
    out.push_back(Permission{"deny-" + hyphenated(name), {}, {std::string(name)}});
  }
  return out;
}

const std::vector<CommandFamily>& framework_families() {
  // Families marked false still reach known_, so their commands are refused as not allowed rather
  // than not found.
  static const std::vector<CommandFamily> families = {
      {"app",
       {"bundle_type", "identifier", "name", "version", "framework_version", "supports_multiple_windows",
        "register_listener", "remove_listener"},
       true},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, true},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, true},
      {"menu",
       {"new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "get", "items", "popup",
        "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
        "text", "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator",
        "set_icon"},
       true},
      {"opener", {"open_url", "reveal_item_in_dir"}, true},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       true},
      {"resources", {"close"}, true},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"},
       true},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "print", "internal_toggle_devtools"},
       true},
      {"window",
       {"title", "theme", "inner_position", "outer_position", "inner_size", "outer_size", "scale_factor",
        "cursor_position", "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point",
        "get_all_windows", "activity_name", "scene_identifier", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "start_dragging", "toggle_maximize"},
       true},
      // Facilities that serve native code only: their page functions exist in the global page
      // scripts, and the table grants none of them.
      {"dialog", {"open", "save", "message", "ask", "confirm"}, false},
      {"process", {"exit", "restart"}, false},
      {"updater", {"check", "download", "install", "download_and_install"}, false},
  };
  return families;
}

// The order is the app pages, then each https origin as given, then the two loopback origins with
// any port; every entry is limited to window "main". With two origins the list has five entries.
std::vector<GrantEntry> grant_entries(const std::vector<std::string>& https_origins) {
  std::vector<GrantEntry> out;
  out.push_back(GrantEntry{GrantEntry::Context::AppPages, "", {"main"}, {}});
  for (const auto& origin : https_origins) {
    out.push_back(GrantEntry{GrantEntry::Context::Remote, origin, {"main"}, {}});
  }
  out.push_back(GrantEntry{GrantEntry::Context::Remote, "http://localhost:*", {"main"}, {}});
  out.push_back(GrantEntry{GrantEntry::Context::Remote, "http://127.0.0.1:*", {"main"}, {}});
  return out;
}

const std::vector<std::string_view>& opener_scope() {
  static const std::vector<std::string_view> scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return scope;
}

// Only '*' is special, and an empty pattern matches only empty text. For "*b" against "ab": the
// star is recorded at 0, 'b' fails against 'a', the retry moves the text to 1, 'b' matches and
// both ends are reached, so the result is true.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative matching with one back-tracking point per '*': linear in practice and never
  // recursive, whatever the address holds.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool entry_matches_page(const GrantEntry& entry, std::string_view page_url,
                        std::optional<uint16_t> loopback_port) {
  auto page = parse_url(page_url);
  if (!page) return false;
  if (entry.context == GrantEntry::Context::AppPages) {
    // The asset origin is parsed once, on the first app-page check.
    static const auto own = parse_url(kAssetOrigin);
    // A page carrying a username or password is refused even on the asset origin.
    return own && page->scheme() == own->scheme() && page->hostname() == own->hostname() &&
           page->port() == own->port() && page->username().empty() && page->password().empty();
  }
  auto pattern = parse_pattern(entry.pattern);
  if (!pattern) return false;
  // Only the origin is compared: the pattern has no path, query or fragment, which reads as
  // "any" for each of them.
  if (page->scheme() != pattern->scheme || page->hostname() != pattern->host) return false;
  // "Any port" on a loopback host is the port window "main" was opened on: another port of
  // this computer belongs to another program, possibly another user's.
  if (pattern->any_port) return loopback_port.has_value() && served_port(*page) == loopback_port;
  // Without ":*" the port strings must be equal, an empty one included.
  return page->port() == pattern->port;
}

// Delegates with the process-wide port, so the table and the window policies see the same value.
PermissionTable::PermissionTable(const std::vector<std::string_view>& page_commands,
                                 std::vector<std::string> https_origins)
    : PermissionTable(page_commands, std::move(https_origins), main_loopback_port()) {}

PermissionTable::PermissionTable(const std::vector<std::string_view>& page_commands,
                                 std::vector<std::string> https_origins, std::shared_ptr<const LoopbackPort> loopback)
    : loopback_(std::move(loopback)) {
  auto entries = grant_entries(https_origins);
  for (auto name : page_commands) {
    known_.emplace(name);
    grants_.emplace(std::string(name), entries);
  }
  for (const auto& family : framework_families()) {
    for (auto command : family.commands) {
      // For example "plugin:window|title".
      std::string key = "plugin:" + std::string(family.name) + "|" + std::string(command);
      known_.insert(key);
      // emplace keeps the first list when a key repeats.
      if (family.granted) grants_.emplace(std::move(key), entries);
    }
  }
  // Deduplicated with GrantEntry's equality so grants_any scans each distinct list once instead of
  // once per command; with no granted command it stays empty and grants_any answers false.
  for (const auto& [key, list] : grants_) {
    if (std::find(distinct_entries_.begin(), distinct_entries_.end(), list) == distinct_entries_.end()) {
      distinct_entries_.push_back(list);
    }
  }
}

// The transparent comparator lets a string_view look up the map without building a string. The
// pointer refers into grants_, which the shown methods change only in the constructor.
const std::vector<GrantEntry>* PermissionTable::entries(std::string_view command) const {
  auto it = grants_.find(command);
  return it == grants_.end() ? nullptr : &it->second;
}

// Keys come out in the map's sorted order.
std::vector<std::string> PermissionTable::granted() const {
  std::vector<std::string> out;
  for (const auto& [key, _] : grants_) out.push_back(key);
  return out;
}

bool PermissionTable::known(std::string_view command) const { return known_.contains(command); }

namespace {

// Labels are compared as plain text, and the entry's web-view labels are not consulted.
bool entry_fits(const GrantEntry& entry, std::string_view window, std::string_view page_url,
                std::optional<uint16_t> loopback_port) {
  bool window_fits = false;
  for (const auto& label : entry.windows) {
    if (label == window) window_fits = true;
  }
  return window_fits && entry_matches_page(entry, page_url, loopback_port);
}

}  // namespace

bool PermissionTable::grants_any(std::string_view window, std::string_view page_url) const {
  // The port is read once per call so every entry sees the same value; without a LoopbackPort no
  // "*" entry matches.
  const auto port = loopback_ ? loopback_->get() : std::nullopt;
  for (const auto& list : distinct_entries_) {
    for (const auto& entry : list) {
      if (entry_fits(entry, window, page_url, port)) return true;
    }
  }
  return false;
}

std::optional<std::string> PermissionTable::check(std::string_view command, std::string_view window,
                                                  std::string_view page_url) const {
  // Unknown keys and known but ungranted keys, such as the dialog family's, get different
  // sentences.
  if (!known(command)) return "Command " + std::string(command) + " not found.";
  std::string refusal = "Command " + std::string(command) + " not allowed on window \"" + std::string(window) +
                        "\" for this page.";
  const auto* list = entries(command);
  if (list == nullptr) return refusal;
  const auto port = loopback_ ? loopback_->get() : std::nullopt;
  for (const auto& entry : *list) {
    if (entry_fits(entry, window, page_url, port)) return std::nullopt;  // no deny entries exist
  }
  return refusal;
}

bool PermissionTable::opener_allows(std::string_view url) const {
  // An address that does not parse is refused; the patterns are matched against the parsed href
  // rather than the raw text.
  auto parsed = parse_url(url);
  if (!parsed) return false;
  std::string href = parsed->href();
  for (auto pattern : opener_scope()) {
    if (glob_matches(pattern, href)) return true;
  }
  return false;
}

std::shared_ptr<const PermissionTable> make_permission_table(const std::vector<std::string_view>& page_commands,
                                                             std::vector<std::string> https_origins) {
  return std::make_shared<const PermissionTable>(page_commands, std::move(https_origins));
}

}  // namespace vantiro::config
