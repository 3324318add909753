/*
 * Unit tests of the startup decisions, each calling a function with fixed inputs and checking its
 * answer: where application data lives, whether the local engine is turned off, which address the
 * main window first loads with the host and loopback port it may reach, the cloud text handed to
 * the engine, the built application context, version parsing, the main window's attributes and the
 * text-system defaults list. ScopedEnv sets or unsets one environment variable until the end of
 * its block, so a test can vary one variable while another stays pinned.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "config/app_config.h"
#include "framework/gtk/paths.h"
#include "main/commands.h"
#include "main/setup.h"
#include "main/startup.h"
#include "fixtures.h"

namespace vantiro {
namespace {
using vantiro::testing::ScopedEnv;

// XDG_DATA_HOME stays pinned for the whole test while each inner block sets VANTIRO_APP_DATA only
// inside its braces, so no case leaks into the next; the fallback joins the identifier onto
// XDG_DATA_HOME, "/srv/data" giving "/srv/data/com.norvale.vantiro".
TEST(AppDataDir, FollowsVantiroAppDataThenXdg) {
  fw::gtk::XdgPaths paths("com.norvale.vantiro");
  ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
  {
    ScopedEnv e("VANTIRO_APP_DATA", "/books/here");
    EXPECT_EQ(app_data_dir(paths).value(), "/books/here");
  }
  {
    ScopedEnv e("VANTIRO_APP_DATA", "");  // set but empty: the empty path, relative to the working folder
    EXPECT_EQ(app_data_dir(paths).value(), "");
  }
  {
    ScopedEnv e("VANTIRO_APP_DATA", "relative/dir");  // used unchanged, not made absolute
    EXPECT_EQ(app_data_dir(paths).value(), "relative/dir");
  }
  {
    ScopedEnv e("VANTIRO_APP_DATA", "bad\xFF");  // not Unicode: as if unset
    EXPECT_EQ(app_data_dir(paths).value(), "/srv/data/com.norvale.vantiro");
  }
  {
    ScopedEnv e("VANTIRO_APP_DATA", std::nullopt);
    EXPECT_EQ(app_data_dir(paths).value(), "/srv/data/com.norvale.vantiro");
  }
}

// With VANTIRO_APP_DATA unset and XDG_DATA_HOME skipped as relative, the path is HOME plus
// ".local/share" plus the identifier: "/home/shop" gives
// "/home/shop/.local/share/com.norvale.vantiro".
TEST(AppDataDir, HomeWhenNoXdgDataHome) {
  fw::gtk::XdgPaths paths("com.norvale.vantiro");
  ScopedEnv e("VANTIRO_APP_DATA", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", "not/absolute");  // the base folder rules ignore relative values
  ScopedEnv home("HOME", "/home/shop");
  EXPECT_EQ(app_data_dir(paths).value(), "/home/shop/.local/share/com.norvale.vantiro");
}

// Only the exact text "0" answers true; padding, a repeated zero, other words, the empty string
// and an unset variable all leave local on.
TEST(RunDecision, OnlyTheSingleCharacterZeroTurnsLocalOff) {
  struct Case { std::optional<std::string> value; bool off; };
  const Case cases[] = {
      {"0", true}, {"00", false}, {" 0", false}, {"0 ", false}, {"1", false},
      {"", false}, {"no", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(local_turned_off(c.value), c.off) << c.value.value_or("<unset>");
}

// The default is used only when the value is unset; a set value, even empty or not a URL, passes
// through unchanged, and start_target decides later what it is worth.
TEST(RunDecision, CloudText) {
  EXPECT_EQ(cloud_text(std::nullopt, "https://d.example/"), "https://d.example/");
  EXPECT_EQ(cloud_text(std::string(""), "https://d.example/"), "");
  EXPECT_EQ(cloud_text(std::string("not a url"), "https://d.example/"), "not a url");
}

TEST(RunDecision, StartAddressAllowedHostAndLoopbackPort) {
  const std::string def = "https://app.vantiro.example/";
  const std::string starting = "vantiro://app.invalid/starting.html";
  const std::optional<uint16_t> none;
  struct Case { bool local; std::string text; std::string url; std::string host; std::optional<uint16_t> port; };
  const Case cases[] = {
      // A local run learns its loopback port (the engine's) only once the engine is up.
      {true, "https://anything.example/", starting, "127.0.0.1", none},
      {true, "http://127.0.0.1:8123/", starting, "127.0.0.1", none},
      {false, "http://127.0.0.1:8123/shop", "http://127.0.0.1:8123/shop", "127.0.0.1", 8123},
      {false, "http://LocalHost:9000", "http://localhost:9000/", "localhost", 9000},
      {false, "http://localhost/", "http://localhost/", "localhost", 80},
      {false, "https://127.0.0.1/", "https://127.0.0.1/", "127.0.0.1", 443},
      {false, "https://Books.Example.com///", "https://books.example.com///", "books.example.com", none},
      {false, "https://books.example.com:8443/", "https://books.example.com:8443/", "books.example.com", none},
      {false, "not a url", def, "app.vantiro.example", none},
      {false, "", def, "app.vantiro.example", none},
      {false, "/relative/path", def, "app.vantiro.example", none},
      {false, "data:text/html,<p>x</p>", "data:text/html,<p>x</p>", "", none},
      {false, "http://[::1]:8080/", "http://[::1]:8080/", "[::1]", 8080},
      {false, "http://127.1:8080/", "http://127.0.0.1:8080/", "127.0.0.1", 8080},
      {false, "http://127.9.8.7:81/", "http://127.9.8.7:81/", "127.9.8.7", 81},
      {false, "http://128.0.0.1:81/", "http://128.0.0.1:81/", "128.0.0.1", none},
  };
  // Streaming the input text into each expectation lets a failure name its case.
  for (const auto& c : cases) {
    auto t = start_target(c.local, c.text, def, starting);
    EXPECT_EQ(t.url, c.url) << c.text;
    EXPECT_EQ(t.allowed_host, c.host) << c.text;
    EXPECT_EQ(t.loopback_port, c.port) << c.text;
  }
}

// Every trailing '/' goes, not just one, and the text need not be a URL: "///" becomes empty.
TEST(RunDecision, CloudTextForTheEngineLosesEveryTrailingSlash) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"https://app.example/x///", "https://app.example/x"},
      {"https://app.example/", "https://app.example"},
      {"https://app.example", "https://app.example"},
      {"not a url/", "not a url"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_text_for_engine(c.in), c.out) << c.in;
}

// The context is built from the command names; the second endpoint must also appear mirrored in
// the plugin settings, and the assets must be exactly the two pages in that order.
TEST(Context, IdentityAndSettings) {
  fw::AppContext ctx = config::build_context(command_names());
  EXPECT_EQ(ctx.package.version.text(), "0.5.77");
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 5u);
  EXPECT_EQ(ctx.package.version.patch, 77u);
  EXPECT_EQ(ctx.config.identifier, "com.norvale.vantiro");
  EXPECT_EQ(ctx.package.name, "Vantiro");
  EXPECT_EQ(ctx.package.short_name, "vantiro");
  EXPECT_EQ(ctx.package.description, "Vantiro \xE2\x80\x94 billing, stock and books");
  ASSERT_EQ(ctx.config.updater.endpoints.size(), 2u);
  EXPECT_TRUE(ctx.config.updater.endpoints[0].ends_with("/download/latest.json"));
  EXPECT_TRUE(ctx.config.updater.endpoints[1].ends_with("/vantiro/download/latest.json"));
  EXPECT_EQ(ctx.config.updater.pubkey.size(), 152u);
  EXPECT_EQ(ctx.config.plugins["updater"]["windows"]["installMode"], "passive");
  EXPECT_EQ(ctx.config.plugins["updater"]["endpoints"][0], ctx.config.updater.endpoints[0]);
  EXPECT_FALSE(ctx.config.content_security_policy.has_value());
  EXPECT_FALSE(ctx.config.freeze_prototype);
  EXPECT_FALSE(ctx.tray_icon);
  EXPECT_EQ(ctx.default_window_icon.size(), 4096u);
  ASSERT_EQ(ctx.config.bundle_icons.size(), 5u);
  EXPECT_EQ(ctx.config.bundle_icons[0], "icons/32x32.png");
  EXPECT_EQ(ctx.config.bundle_icons[4], "icons/icon.ico");
  std::vector<std::string> paths;
  for (const auto& a : ctx.assets) paths.push_back(a.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/index.html", "/starting.html"}));
}

// Parsing rejects leading zeros in numeric parts, including a numeric pre-release part
// ("1.2.3-01"), an empty pre-release after '-', a missing patch, a "v" prefix and empty text;
// text() gives back accepted input unchanged, pre-release and build parts included.
TEST(Context, SemanticVersionParsing) {
  struct Case { std::string text; bool ok; std::string shown; };
  const Case cases[] = {
      {"0.5.77", true, "0.5.77"}, {"1.2.3-beta.1+build.5", true, "1.2.3-beta.1+build.5"},
      {"01.2.3", false, ""},      {"1.2", false, ""}, {"1.2.3-", false, ""}, {"1.2.3-01", false, ""},
      {"v1.2.3", false, ""},      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto v = fw::parse_semver(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(v->text(), c.shown);
    }
  }
}

// The target is built by hand; the init script is checked only for containing "cf-error-details".
TEST(MainWindow, Attributes) {
  StartTarget t{"http://127.0.0.1:1/", "127.0.0.1"};
  fw::WindowSpec spec = main_window_attributes(t);
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.title, "Vantiro");
  EXPECT_EQ(spec.width, 1440);
  EXPECT_EQ(spec.height, 900);
  EXPECT_EQ(spec.min_size, (std::pair{1024, 640}));
  EXPECT_TRUE(spec.centered);
  EXPECT_FALSE(spec.file_drop_handler);
  ASSERT_TRUE(spec.init_script.has_value());
  EXPECT_NE(spec.init_script->find("cf-error-details"), std::string::npos);
}

// Only the count and the first, fourth and last keys are checked, so a change of order at those
// positions fails the test.
TEST(Defaults, TheTenKeysInOrder) {
  const auto& keys = text_system_defaults();
  ASSERT_EQ(keys.size(), 10u);
  EXPECT_EQ(keys.front(), "NSAutomaticCapitalizationEnabled");
  EXPECT_EQ(keys[3], "NSAutomaticInlinePredictionEnabled");
  EXPECT_EQ(keys.back(), "WebAutomaticTextReplacementEnabled");
}

}  // namespace
}  // namespace vantiro
