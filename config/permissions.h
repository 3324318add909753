#pragma once
// The permission table: which page may call which command. The framework asks it before any
// command code runs; the program's own code never reads it.
//
// Written down as data in code rather than a capability file: the table is small, fixed at
// build time, and a test can walk it directly. The application's own page commands are those
// of its command table (src/main/commands.h), handed in by name; the framework's command
// families are listed here.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "framework/context.h"

namespace vantiro::config {

// The origin of the application's own pages (the asset scheme).
inline constexpr std::string_view kAssetOrigin = "vantiro://app.invalid";

// The port of the loopback address that window "main" was opened on: the engine's in a local
// run, the cloud address's when that is a loopback address. The loopback entries of the table
// ("http://127.0.0.1:*", "http://localhost:*") grant their commands on this port alone, and the
// navigation policy keeps the page on it: any other program listening on a loopback port is
// another host. Unset (a cloud run on a remote address, or a local run before its engine is
// up), no loopback page is granted anything. Set by the setup step and the local start; read
// from any thread.
class LoopbackPort {
 public:
  void set(uint16_t port) { port_.store(port, std::memory_order_release); }
  std::optional<uint16_t> get() const {
    int p = port_.load(std::memory_order_acquire);
    return p < 0 ? std::nullopt : std::optional<uint16_t>(static_cast<uint16_t>(p));
  }

 private:
  std::atomic<int> port_{-1};
};

// The process's one such port, shared by the permission table and the window's policies.
const std::shared_ptr<LoopbackPort>& main_loopback_port();

// True for a host of this computer's loopback interface: "localhost",
// 127.0.0.0/8 and [::1].
bool is_loopback_host(std::string_view host);

// The port an address is served on: its own, else its scheme's default (http 80, https 443);
// nothing for other schemes without a port.
std::optional<uint16_t> served_port(const Url& url);

// One permission of a manifest: it allows or denies exactly the listed commands.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The application's own manifest: "allow-" and "deny-" for each of its page commands, in the
// order given, with every "_" of the command name written as "-". No descriptions, scopes,
// platforms or default set.
std::vector<Permission> app_manifest(const std::vector<std::string_view>& page_commands);

// The framework's command keys ("plugin:<family>|<command>") of one family.
struct CommandFamily {
  std::string_view name;
  std::vector<std::string_view> commands;
  bool granted = false;  // whether the table grants the family's commands to pages
};
const std::vector<CommandFamily>& framework_families();

// Where a grant entry applies.
struct GrantEntry {
  enum class Context { AppPages, Remote };
  Context context = Context::AppPages;
  std::string pattern;                  // Remote: an origin, "*" allowed as the port
  std::vector<std::string> windows;     // window label patterns
  std::vector<std::string> webviews;    // web-view label patterns (none here)
  bool operator==(const GrantEntry&) const = default;
};

// The six entries every granted command carries, in order.
std::vector<GrantEntry> grant_entries(const std::vector<std::string>& https_origins);

// The opener's global scope, in order.
const std::vector<std::string_view>& opener_scope();

class PermissionTable final : public fw::PermissionAuthority {
 public:
  // Grants the application's page commands and the granted framework families with the
  // entries of `grant_entries`; with the process's loopback port (`main_loopback_port`), or
  // with the one given.
  PermissionTable(const std::vector<std::string_view>& page_commands, std::vector<std::string> https_origins);
  PermissionTable(const std::vector<std::string_view>& page_commands, std::vector<std::string> https_origins,
                  std::shared_ptr<const LoopbackPort> loopback);

  std::optional<std::string> check(std::string_view command, std::string_view window,
                                   std::string_view page_url) const override;
  bool grants_any(std::string_view window, std::string_view page_url) const override;
  bool opener_allows(std::string_view url) const override;

  // The entries of a granted command; nullptr when the command is not granted.
  const std::vector<GrantEntry>* entries(std::string_view command) const;
  // Every granted command key.
  std::vector<std::string> granted() const;
  // Whether the key names a command of any manifest (granted or not).
  bool known(std::string_view command) const;

 private:
  std::map<std::string, std::vector<GrantEntry>, std::less<>> grants_;
  std::set<std::string, std::less<>> known_;
  // The different entry lists of the granted commands (every one carries the same today).
  std::vector<std::vector<GrantEntry>> distinct_entries_;
  std::shared_ptr<const LoopbackPort> loopback_;
};

// The table of the application's page commands with the configured https origins.
std::shared_ptr<const PermissionTable> make_permission_table(const std::vector<std::string_view>& page_commands,
                                                             std::vector<std::string> https_origins);

// Whether a page address matches one entry's context (exposed for the table's tests). A "*"
// port matches `loopback_port` alone, and nothing when that is not given.
bool entry_matches_page(const GrantEntry& entry, std::string_view page_url,
                        std::optional<uint16_t> loopback_port);

// Whether an address matches a glob pattern of the opener's scope ("*" matches any text).
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace vantiro::config
