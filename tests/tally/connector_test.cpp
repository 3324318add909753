// The connector lookup, the sync-key and server-address checks, the checks of a sync's
// settings, and the error tail.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "local/runtime_layout.h"
#include "tally/connector.h"
#include "fixtures.h"

namespace vantiro::tally {
namespace {
using vantiro::testing::TempDir;
using vantiro::testing::write_text;

namespace fs = std::filesystem;

TEST(SyncKey, Table) {
  const std::string p = "abcd_";
  struct Case {
    std::string key;
    bool valid;
  } cases[] = {
      {p, true},                                   // the prefix alone, 5 bytes
      {p + "Key_09az", true},
      {p + std::string(195, 'x'), true},           // 200 bytes
      {p + std::string(196, 'x'), false},          // 201 bytes
      {"abcd", false},                             // shorter than the prefix
      {"", false},
      {"ABCD_xyz", false},                         // prefix letters in upper case
      {"abce_xyz", false},                         // another prefix
      {p + "a-b", false},
      {p + "a b", false},
      {p + "caf\xC3\xA9", false},                  // a letter outside ASCII
      {p + std::string("a\0b", 3), false},
      {"xabcd_", false},                           // the prefix not at the start
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_sync_key(c.key, p), c.valid) << c.key;
  }
}

TEST(SyncKey, BuildPrefixHasItsFixedForm) {
  const std::string_view prefix = sync_key_prefix();
  ASSERT_EQ(prefix.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(prefix[i] >= 'a' && prefix[i] <= 'z') << prefix;
  EXPECT_EQ(prefix[4], '_');
  EXPECT_TRUE(is_valid_sync_key(std::string(prefix) + "abc"));
}

TEST(ServerAddress, Table) {
  struct Case {
    std::string address;
    bool allowed;
  } cases[] = {
      {"http://localhost:3000/api/books", true},
      {"HTTP://LOCALHOST:3000/API", true},            // scheme and host lower-cased
      {"http://127.0.0.1/", true},
      {"http://127.1:8080/x", true},                  // IPv4 shorthand
      {"http://[0:0:0:0:0:0:0:1]:9/", true},          // unabridged IPv6 loopback
      {"http://[::1]/", true},
      {"  http://localhost/  ", false},               // the parser would strip outer spaces
      {"https://books.example/ ", false},
      {"\thttps://books.example/", false},
      {"https://books.example/\n", false},
      {"\xC2\xA0https://books.example/", false},       // no-break space
      {"https://books.example/\xE2\x80\x83", false},   // em space
      {"https://books.ex ample/", false},
      {"https://books.example/a b", true},            // white space inside a path is sent as given
      {"http://127.0.0.2/", false},
      {"http://localhost./", false},                  // trailing dot
      {"http://localhost.example/", false},
      {"http://0x7f000001/", true},                   // hex IPv4 is 127.0.0.1
      {"http://[::ffff:127.0.0.1]/", false},          // a mapped address is another host
      {"http://user@localhost/", false},              // credentials would stand on a command line
      {"https://user:secret@books.example/", false},
      {"https://:secret@books.example/", false},
      {"https://@books.example/", true},              // an empty user part is no credential
      {"http://127.0.0.1\\@127.0.0.2:1/", false},      // other readers take 127.0.0.2 as the host
      {"https://books.example\\path", false},
      {"https://books.example/p\\q", false},
      {std::string("\0https://books.example/", 23), false},
      {"https://books.example/\x01", false},
      {"https://books.example/\x7F", false},          // DEL
      {"https://books.example/\xC2\x85", false},      // a C1 control (NEL)
      {"https://books.example/a\nb", false},          // the parser would drop the line break
      {"https://books.example/\xC2\xA9", true},       // U+00A9 is no control
      {"https://books.example.com/", true},
      {"https://10.0.0.1:1/any/path?q#f", true},
      {"HTTPS://anything.invalid", true},
      {"ftp://localhost/", false},
      {"ws://localhost/", false},
      {"file:///etc/passwd", false},
      {"localhost:3000", false},                      // parses with "localhost" as its scheme
      {"//localhost/", false},                        // not absolute
      {"", false},
      {"http://", false},
      {"https://exa mple.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_server_url(c.address), c.allowed) << c.address;
  }
}

// A start and the resume at launch share these checks: the first that fails answers, key
// before server before port.
TEST(SyncSettings, CheckedInOrderKeyServerPort) {
  const std::string key = std::string(sync_key_prefix()) + "Key1";
  const std::string key_text(kBadSyncKeyText), server_text(kSyncServerRefusedText), port_text(kBadTallyPortText);
  struct Case {
    std::string key;
    std::string server;
    uint16_t port;
    std::string refusal;  // empty: passes
  } cases[] = {
      {key, "https://books.example/", 9000, ""},
      {key, "http://127.0.0.1:8123/api", 1, ""},
      {key, "https://books.example/", 65535, ""},
      {"nope", "ftp://books.example/", 0, key_text},
      {"", "https://books.example/", 9000, key_text},
      {key, "http://books.example/", 0, server_text},
      {key, " https://books.example/", 9000, server_text},
      {key, "https://user:pw@books.example/", 9000, server_text},
      {key, "https://books.example/", 0, port_text},
  };
  for (const auto& c : cases) {
    auto checked = check_sync_settings(c.key, c.server, c.port);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.key << " " << c.server << " " << c.port << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.key << " " << c.server << " " << c.port;
      EXPECT_EQ(checked.error(), c.refusal) << c.key << " " << c.server << " " << c.port;
    }
  }
  EXPECT_EQ(key_text, "That Tally sync key is not valid. Press Start again.");
  EXPECT_EQ(server_text, "Vantiro's address is not one this app sends to.");
  EXPECT_EQ(port_text, "Tally's port is not valid.");
}

TEST(TailChars, Table) {
  const std::string letters700(700, 'k');
  const std::string exact601(601, 'q');
  std::string accented;  // 700 two-byte characters
  for (int i = 0; i < 700; ++i) accented += "\xC3\xA9";
  struct Case {
    std::string text;
    std::string tail;
  } cases[] = {
      {"\n\n" + letters700 + "\n\n", std::string(601, 'k')},
      {" \t" + exact601 + "\r\n", exact601},
      {" \n\t \xE2\x80\x83", ""},                          // white space only (EM SPACE too)
      {"", ""},
      {"ab" + std::string(600, 'z'), "b" + std::string(600, 'z')},
      {accented, accented.substr(accented.size() - 2 * 601)},
      {"\xF0\x9F\x98\x80" + std::string(600, 'x'), "\xF0\x9F\x98\x80" + std::string(600, 'x')},
      {"y\xF0\x9F\x98\x80" + std::string(600, 'x'), "\xF0\x9F\x98\x80" + std::string(600, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tail_chars(c.text), c.tail) << c.text.size();
  }
}

// A check that counts its runs and answers like the real one would for the given file.
struct CountingCheck {
  std::atomic<int> runs{0};
  Status answer;
  EngineCheck fn() {
    return [this](const fs::path&) {
      ++runs;
      return answer;
    };
  }
};

TEST(FindConnector, EngineWithoutDatabaseServerIsEnough) {
  TempDir dir;
  write_text(local::engine_program_path(dir.path()), "engine");
  CountingCheck check;
  auto found = find_connector_in(dir.path().string(), check.fn());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->program, local::engine_program_path(dir.path()));
  EXPECT_EQ(found->args, std::vector<std::string>{"--tally-connector"});
  EXPECT_EQ(check.runs, 1);
}

TEST(FindConnector, Failures) {
  TempDir dir;
  CountingCheck check;
  // Missing engine: the sentence, and the check does not run.
  auto missing = find_connector_in(dir.path().string(), check.fn());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kNoConnectorText);
  EXPECT_EQ(check.runs, 0);
  // The resolver's own error passes through.
  auto unresolved = find_connector_in(std::unexpected<std::string>("unknown path"), check.fn());
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "unknown path");
  EXPECT_EQ(check.runs, 0);
  // The check's message.
  write_text(local::engine_program_path(dir.path()), "engine");
  check.answer = std::unexpected<std::string>(std::string(local::kEngineChangedText));
  auto changed = find_connector_in(dir.path().string(), check.fn());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), local::kEngineChangedText);
  EXPECT_EQ(check.runs, 1);
}

// The lookup the application makes: the process-wide kept check. This test must be the
// first lookup of its process (ctest runs every test in a process of its own).
TEST(FindConnectorKept, MissingFirstThenChangedStaysChangedAfterRepair) {
  TempDir dir;
  const fs::path engine = local::engine_program_path(dir.path());
  auto lookup = [&] {
    return find_connector_in(dir.path().string(), [](const fs::path& e) {
      return local::check_engine_digest_once(e, "0000000000000000000000000000000000000000000000000000000000000000");
    });
  };
  auto missing = lookup();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kNoConnectorText);
  write_text(engine, "changed");
  std::vector<std::thread> threads;
  std::vector<std::string> answers(6);
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] {
      auto a = lookup();
      answers[i] = a ? "found" : a.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, local::kEngineChangedText);
  write_text(engine, "repaired");
  auto later = lookup();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), local::kEngineChangedText);
}

}  // namespace
}  // namespace vantiro::tally
