/*
 * Tests the permission layer that decides whether a page in a window may call a command.
 * app_manifest turns page command names into allow and deny permissions. PermissionTable grants
 * the page commands and the granted framework families to the application's own pages, the
 * configured origins and loopback pages, then checks each call by command name, window label and
 * page address. A shared LoopbackPort limits loopback pages to one port. The opener's scheme
 * filter, is_loopback_host and glob_matches are tested too.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vantiro::config {
namespace {

// Each origin becomes one grant entry, in this order, after the application-pages entry.
const std::vector<std::string> kOrigins = {"https://app.vantiro.example", "https://books.vantiro.example",
                                           "https://dash.partner.example"};

// Page commands of the application's kind, as its command table would hand them in; the
// table's real names are checked in tests/main/commands_test.cpp.
const std::vector<std::string_view> kPageCommands = {"check_for_updates", "desktop_mode", "tally_import",
                                                     "tally_import_cancel"};

// Each command yields two permissions in a row, allow then deny, whose identifiers take an allow-
// or deny- prefix with underscores turned into hyphens. Four commands give eight permissions, and
// none give none.
TEST(PermissionManifest, AllowAndDenyForEachOwnCommand) {
  auto manifest = app_manifest(kPageCommands);
  ASSERT_EQ(manifest.size(), 8u);
  EXPECT_EQ(manifest[0].identifier, "allow-check-for-updates");
  EXPECT_EQ(manifest[0].allow, std::vector<std::string>{"check_for_updates"});
  EXPECT_TRUE(manifest[0].deny.empty());
  EXPECT_EQ(manifest[1].identifier, "deny-check-for-updates");
  EXPECT_EQ(manifest[1].deny, std::vector<std::string>{"check_for_updates"});
  EXPECT_TRUE(manifest[1].allow.empty());
  auto it = std::find_if(manifest.begin(), manifest.end(),
                         [](const Permission& p) { return p.identifier == "allow-tally-import-cancel"; });
  ASSERT_NE(it, manifest.end());
  EXPECT_EQ(it->allow, std::vector<std::string>{"tally_import_cancel"});
  EXPECT_TRUE(app_manifest({}).empty());
}

TEST(PermissionTable, GrantsTheGivenCommandsAndTheGrantedFamiliesWithSixEntriesEach) {
  PermissionTable table(kPageCommands, kOrigins);
  auto granted = table.granted();
  EXPECT_EQ(granted.size(), kPageCommands.size() + 96u);
  size_t framework = 0;
  for (const auto& key : granted) {
    if (key.starts_with("plugin:")) ++framework;
    const auto* entries = table.entries(key);
    ASSERT_NE(entries, nullptr);
    ASSERT_EQ(entries->size(), 6u) << key;
    EXPECT_EQ((*entries)[0].context, GrantEntry::Context::AppPages);
    EXPECT_EQ((*entries)[1].pattern, kOrigins[0]);
    EXPECT_EQ((*entries)[2].pattern, kOrigins[1]);
    EXPECT_EQ((*entries)[3].pattern, kOrigins[2]);
    EXPECT_EQ((*entries)[4].pattern, "http://localhost:*");
    EXPECT_EQ((*entries)[5].pattern, "http://127.0.0.1:*");
    for (const auto& e : *entries) {
      EXPECT_EQ(e.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(e.webviews.empty());
    }
  }
  EXPECT_EQ(framework, 96u);
  for (auto name : kPageCommands) {
    EXPECT_NE(table.entries(name), nullptr) << name;
    EXPECT_TRUE(table.known(name)) << name;
  }
  // Framework keys read plugin:family|command. Only granted families get entries, but every
  // family's commands are known, which lets check answer "not allowed" rather than "not found".
  for (const auto& family : framework_families()) {
    for (auto c : family.commands) {
      std::string key = "plugin:" + std::string(family.name) + "|" + std::string(c);
      EXPECT_EQ(table.entries(key) != nullptr, family.granted) << key;
      EXPECT_TRUE(table.known(key));
    }
  }
  // Without page commands of its own only the framework's are granted.
  PermissionTable framework_only({}, kOrigins);
  EXPECT_EQ(framework_only.granted().size(), 96u);
  // Page commands come only from the constructor argument, so desktop_mode is unknown here.
  EXPECT_FALSE(framework_only.known("desktop_mode"));
}

// The application's loopback port in these cases.
std::shared_ptr<LoopbackPort> port_8080() {
  // A fresh port per call keeps tests from sharing state.
  auto port = std::make_shared<LoopbackPort>();
  port->set(8080);
  return port;
}

// One matrix row: the page address, the window label, and whether every tested command is allowed
// there.
struct OriginCase {
  std::string page;
  std::string window;
  bool allowed;
};

TEST(PermissionTable, OriginMatrix) {
  PermissionTable table(kPageCommands, kOrigins, port_8080());
  const std::vector<OriginCase> cases = {
      {"vantiro://app.invalid", "main", true},
      {"vantiro://app.invalid/starting.html", "main", true},
      {"vantiro://app.invalid/index.html?x=1#y", "main", true},
      {"vantiro://other.invalid/", "main", false},
      {"vantiro://app.invalid:81/", "main", false},
      {"https://app.vantiro.example", "main", true},
      {"https://app.vantiro.example/", "main", true},
      {"https://app.vantiro.example/invoices/42?tab=lines#top", "main", true},
      {"https://app.vantiro.example:443/x", "main", true},
      {"https://books.vantiro.example/reports", "main", true},
      {"https://dash.partner.example/a/b/c", "main", true},
      // Loopback pages on the application's own port only.
      {"http://127.0.0.1:8080/app", "main", true},
      {"http://127.0.0.1:8080", "main", true},
      {"http://localhost:8080/x", "main", true},
      {"http://LOCALHOST:8080/", "main", true},
      // Refused pages: other programs on other loopback ports (the default port included).
      {"http://127.0.0.1", "main", false},
      {"http://127.0.0.1:1", "main", false},
      {"http://127.0.0.1:8081/app", "main", false},
      {"http://127.0.0.1:65535/", "main", false},
      {"http://localhost:3000/x", "main", false},
      {"http://localhost", "main", false},
      {"https://127.0.0.1:8443/", "main", false},
      {"https://localhost/", "main", false},
      {"http://[::1]:8080/", "main", false},
      {"http://127.0.0.2:8080/", "main", false},
      {"http://app.vantiro.example/", "main", false},
      {"https://app.vantiro.example:8443/", "main", false},
      {"https://evil.example/", "main", false},
      {"https://app.vantiro.example.evil.example/", "main", false},
      {"https://sub.app.vantiro.example/", "main", false},
      {"file:///home/user/page.html", "main", false},
      {"null", "main", false},
      {"", "main", false},
      {"data:text/html,hi", "main", false},
      // Another window label.
      {"vantiro://app.invalid", "second", false},
      {"https://app.vantiro.example/", "Main", false},
      {"http://127.0.0.1:8080/", "", false},
  };
  for (const auto& c : cases) {
    // A page that may call nothing is known before any command is named.
    EXPECT_EQ(table.grants_any(c.window, c.page), c.allowed) << c.window << " at " << c.page;
    for (auto command : {"desktop_mode", "tally_import", "plugin:app|version", "plugin:window|is_maximized",
                         "plugin:opener|open_url"}) {
      // check returns no value when allowed, and the refusal text otherwise. Page and framework
      // commands must agree, since every granted key has the same entries.
      auto refusal = table.check(command, c.window, c.page);
      EXPECT_EQ(!refusal.has_value(), c.allowed) << command << " on " << c.window << " at " << c.page;
      if (refusal) {
        EXPECT_EQ(*refusal, "Command " + std::string(command) + " not allowed on window \"" + c.window +
                                "\" for this page.");
      }
    }
  }
}

TEST(PermissionTable, LoopbackPagesFollowTheApplicationsPort) {
  // Unset (a cloud run on a remote address, a local run before its engine is up): no loopback
  // page is granted; once set, that port alone; the table reads it at each call.
  auto port = std::make_shared<LoopbackPort>();
  PermissionTable table(kPageCommands, kOrigins, port);
  for (auto page : {"http://127.0.0.1:41000/", "http://localhost:41000/", "http://127.0.0.1:41001/"}) {
    EXPECT_TRUE(table.check("desktop_mode", "main", page).has_value()) << page;
  }
  // The application-pages entry does not depend on the port.
  EXPECT_FALSE(table.check("desktop_mode", "main", "vantiro://app.invalid").has_value());
  EXPECT_FALSE(table.grants_any("main", "http://127.0.0.1:41000/"));
  port->set(41000);
  EXPECT_TRUE(table.grants_any("main", "http://127.0.0.1:41000/"));
  EXPECT_FALSE(table.grants_any("main", "http://127.0.0.1:41001/"));
  EXPECT_FALSE(table.check("desktop_mode", "main", "http://127.0.0.1:41000/").has_value());
  // Framework commands follow the same port rule.
  EXPECT_FALSE(table.check("plugin:event|listen", "main", "http://localhost:41000/x").has_value());
  EXPECT_TRUE(table.check("desktop_mode", "main", "http://127.0.0.1:41001/").has_value());
  // The right port alone is not enough; the scheme must be http.
  EXPECT_TRUE(table.check("desktop_mode", "main", "https://127.0.0.1:41000/").has_value());
  EXPECT_FALSE(table.check("desktop_mode", "main", "https://app.vantiro.example/").has_value());
}

TEST(PermissionTable, LoopbackHosts) {
  for (auto host : {"localhost", "127.0.0.1", "127.255.0.9", "[::1]"}) EXPECT_TRUE(is_loopback_host(host)) << host;
  for (auto host : {"", "localhost.example", "127.0.0", "128.0.0.1", "127.0.0.1.example", "[::2]", "0.0.0.0",
                    "app.vantiro.example"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

// Families not granted have no entries, so their commands are refused even on pages where granted
// commands pass, with "not allowed" rather than "not found".
TEST(PermissionTable, NativeOnlyFacilitiesAreRefusedEverywhere) {
  PermissionTable table(kPageCommands, kOrigins, port_8080());
  for (const auto& family : framework_families()) {
    if (family.granted) continue;
    for (auto c : family.commands) {
      std::string key = "plugin:" + std::string(family.name) + "|" + std::string(c);
      for (auto page : {"vantiro://app.invalid", "https://app.vantiro.example/", "http://127.0.0.1:8080/"}) {
        auto refusal = table.check(key, "main", page);
        ASSERT_TRUE(refusal.has_value()) << key;
        EXPECT_EQ(*refusal, "Command " + key + " not allowed on window \"main\" for this page.");
      }
    }
  }
}

TEST(PermissionTable, UnknownNamesAreNotFound) {
  PermissionTable table(kPageCommands, kOrigins);
  // Names resembling object-property keys, empty and very long names, an embedded NUL (14 bytes,
  // so the NUL is kept), case and space variants, and plugin keys with an empty or unknown command
  // must all fail to match exactly.
  const std::vector<std::string> names = {"__proto__", "constructor", "", std::string(65536, 'a'),
                                          std::string("desktop_mode\0x", 14), "Desktop_mode", "desktop_mode ",
                                          "plugin:app|", "plugin:app|version2", "hasOwnProperty"};
  for (const auto& name : names) {
    auto refusal = table.check(name, "main", "vantiro://app.invalid");
    ASSERT_TRUE(refusal.has_value()) << name.substr(0, 40);
    // The message carries the whole name; only the failure output above shortens it to 40 bytes.
    EXPECT_EQ(*refusal, "Command " + name + " not found.");
  }
}

TEST(OpenerScope, Table) {
  PermissionTable table(kPageCommands, kOrigins);
  // mailto, tel, http and https are accepted, with the scheme in any case and even with nothing
  // after mailto:. Other schemes, including file, javascript and the application's own, and text
  // that does not parse are refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"mailto:someone@example.com", true},
      {"mailto:", true},
      {"tel:+911234567890", true},
      {"http://example.com/", true},
      {"https://example.com/a?b#c", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"file:///etc/passwd", false},
      {"file://host/share", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"vantiro://app.invalid/", false},
      {"smb://server/share", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(table.opener_allows(url), allowed) << url;
}

TEST(Glob, StarMatchesAnyText) {
  EXPECT_TRUE(glob_matches("a*", "a"));
  EXPECT_TRUE(glob_matches("a*c", "abbbc"));
  EXPECT_FALSE(glob_matches("a*c", "abbb"));
  EXPECT_TRUE(glob_matches("*", ""));
  EXPECT_FALSE(glob_matches("http://*", "https://x"));
  const std::string many_a(10000, 'a');
  // A subject of 10000 a's gives a two-star pattern many split points to try, and it must still
  // match.
  EXPECT_TRUE(glob_matches("a*b*c", many_a + "bc"));
}

}  // namespace
}  // namespace vantiro::config
