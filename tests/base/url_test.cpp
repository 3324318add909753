/*
 * Tests the URL parser in base/url.h against the shared browser conformance table read from the
 * test data directory. Further tests cover the addresses the application compares, inputs that
 * must be refused, resolution against a base, ill-formed UTF-8, domain_to_ascii in lax and strict
 * modes, and concurrent parsing. The table test compares each parsed component with the table's
 * values. It keeps the list of expected failures exact in both directions.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantiro {
namespace {

// Cases of the shared browser conformance table that this parser is known to get wrong,
// keyed by input, each with the reason. The table test fails when any other case fails,
// and also when one of these starts passing, so that the list stays exact.
const std::map<std::string, std::string>& known_failures() {
  // Empty, so every case of the table must pass; an entry would map an input to its reason.
  static const std::map<std::string, std::string> cases = {
      // (none)
  };
  return cases;
}

// Builds one message naming each component whose value differs from the table entry. Components
// absent from the entry are skipped, and an empty result means everything matched.
std::string component_mismatch(const nlohmann::json& expected, const Url& url) {
  std::ostringstream out;
  const auto check = [&](const char* name, const std::string& actual) {
    if (!expected.contains(name)) return;
    const std::string want = expected[name].get<std::string>();
    if (want != actual) out << name << ": got \"" << actual << "\", want \"" << want << "\"; ";
  };
  check("href", url.href());
  // The table's protocol field ends in a colon and the parser's does not, so one is appended
  // before comparing.
  check("protocol", url.protocol() + ":");
  check("username", url.username());
  check("password", url.password());
  check("host", url.host());
  check("hostname", url.hostname());
  check("port", url.port());
  check("pathname", url.pathname());
  check("search", url.search());
  check("hash", url.hash());
  check("origin", url.origin());
  return out.str();
}

TEST(UrlConformance, WholeBrowserTable) {
  const std::string path = VANTIRO_TEST_DATA_DIR "/wpt-url/urltestdata.json";
  std::ifstream file(path);
  ASSERT_TRUE(file) << "cannot open " << path;
  // parse throws on malformed JSON, which gtest reports as a failure of this test.
  const auto table = nlohmann::json::parse(file);

  int total = 0;
  int passed = 0;
  std::set<std::string> failed_inputs;
  std::vector<std::string> unexpected;
  for (const auto& test : table) {
    if (!test.is_object()) continue;  // comment lines
    ++total;
    const std::string input = test["input"].get<std::string>();
    // An entry without a failure key is expected to parse.
    const bool want_failure = test.value("failure", false);

    // This preset failure is what remains when the base does not parse.
    Result<Url> url = fail("no base");
    // A null base is treated like no base, and the input is parsed on its own.
    if (test.contains("base") && !test["base"].is_null()) {
      const auto base = parse_url(test["base"].get<std::string>());
      // The browser throws for an unparsable base, which the table counts as a failure.
      if (base) url = parse_url(input, &*base);
    } else {
      url = parse_url(input);
    }

    std::string problem;
    // Three outcomes are problems: success where failure was wanted, failure where success was
    // wanted (showing the parser's reason and the wanted href), or success with differing
    // components. A wanted failure that does fail passes.
    if (want_failure && url) {
      problem = "parsed as \"" + url->href() + "\" but should fail";
    } else if (!want_failure && !url) {
      problem = "failed (" + url.error() + ") but should give \"" +
                test["href"].get<std::string>() + "\"";
    } else if (url) {
      problem = component_mismatch(test, *url);
    }
    if (problem.empty()) {
      ++passed;
      continue;
    }
    // Every failing input is recorded so the check after the loop can see whether each listed
    // known failure still fails.
    failed_inputs.insert(input);
    // Only unlisted failures are reported. The base is dumped as JSON, null when absent, to tell
    // apart cases that share an input.
    if (!known_failures().contains(input))
      unexpected.push_back("\"" + input + "\" (base " + test.value("base", nlohmann::json()).dump() +
                           "): " + problem);
  }
  std::cout << "wpt-url: " << passed << "/" << total << " passed\n";
  // The exact count of object entries catches a truncated or altered data file.
  EXPECT_EQ(total, 869);
  for (const auto& line : unexpected) ADD_FAILURE() << line;
  for (const auto& [input, reason] : known_failures())
    EXPECT_TRUE(failed_inputs.contains(input))
        << "\"" << input << "\" now passes; remove it from the known failures (" << reason << ")";
}

// The addresses the application itself compares: loopback checks, origins, the cloud
// address and the hostless pages.
TEST(Url, CasesTheApplicationReliesOn) {
  struct Case {
    const char* input;
    const char* href;
    const char* hostname;
    const char* port;
    const char* origin;
  };
  const Case cases[] = {
      {"http://127.1/", "http://127.0.0.1/", "127.0.0.1", "", "http://127.0.0.1"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", "", "http://127.0.0.1"},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1", "", "http://127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", "", "http://127.0.0.1"},
      {"http://[::1]:80/", "http://[::1]/", "[::1]", "", "http://[::1]"},
      {"http://[0:0:0:0:0:0:0:1]:8080/x", "http://[::1]:8080/x", "[::1]", "8080", "http://[::1]:8080"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", "", "http://[::ffff:7f00:1]"},
      {"http://LOCALHOST:9000", "http://localhost:9000/", "localhost", "9000", "http://localhost:9000"},
      {"HTTPS://App.Vantiro.Example:443/", "https://app.vantiro.example/", "app.vantiro.example", "",
       "https://app.vantiro.example"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example", "",
       "https://xn--bcher-kva.example"},
      {"https://B\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example", "",
       "https://xn--bcher-kva.example"},
      {"http://a%2Eb/", "http://a.b/", "a.b", "", "http://a.b"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b", "example.com", "", "https://example.com"},
      {"data:text/html,x", "data:text/html,x", "", "", "null"},
      {"mailto:a@b", "mailto:a@b", "", "", "null"},
      {"file:///etc/passwd", "file:///etc/passwd", "", "", "null"},
      {"blob:https://app.vantiro.example/1234", "blob:https://app.vantiro.example/1234", "", "",
       "https://app.vantiro.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->hostname(), c.hostname);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->origin(), c.origin);
  }

  // These flags show what href alone does not: data has an opaque path and no host, while file has
  // a host that is the empty string.
  const auto data = parse_url("data:text/html,x");
  EXPECT_FALSE(data->has_host());
  EXPECT_TRUE(data->has_opaque_path());
  EXPECT_FALSE(data->is_special());
  const auto mail = parse_url("mailto:a@b");
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->pathname(), "a@b");
  const auto file = parse_url("file:///etc/passwd");
  EXPECT_TRUE(file->has_host());
  EXPECT_EQ(file->host(), "");
  EXPECT_EQ(file->pathname(), "/etc/passwd");
  const auto local = parse_url("http://127.0.0.1:8123/api");
  ASSERT_TRUE(local);
  // port_number has a value only when a port is written in the URL.
  EXPECT_EQ(local->port_number(), std::optional<uint16_t>(8123));
  EXPECT_EQ(parse_url("http://[::1]/")->port_number(), std::nullopt);
}

TEST(Url, RefusesWhatTheEngineRefuses) {
  const char* const cases[] = {
      "",                        // nothing
      "127.0.0.1",               // no scheme and no base
      "http://",                 // special scheme without host
      "http://1.2.3.4.5/",       // last part is a number, too many parts
      "http://256.256.256.256/", // parts out of range
      "http://0x100000000/",     // above 32 bits
      "http://[::1/",            // unclosed bracket
      "http://[1::2::3]/",       // two compressions
      "http://a b/",             // forbidden code point
      "http://a%20b/",           // ... also when percent-encoded
      "http://example.com:65536/",
      "http://example.com:8o/",
      "https://xn--pokxncvks/",  // broken punycode
      "http://\xE2\x80\x8D/",    // a lone zero-width joiner (CheckJoiners)
      "http://ex\xFF" "ample/",  // an ill-formed byte becomes U+FFFD, which IDNA refuses
  };
  for (const char* input : cases) {
    const auto url = parse_url(input);
    // gtest evaluates the streamed message only when the expectation fails, so url->href() is
    // touched only when url holds a value.
    EXPECT_FALSE(url) << "\"" << input << "\" parsed as " << url->href();
    // The reason is checked only when parsing failed, so a case that wrongly succeeded is reported
    // once.
    if (!url) {
      EXPECT_FALSE(url.error().empty());
    }
  }
}

TEST(Url, ResolvesAgainstABase) {
  const auto base = parse_url("https://app.vantiro.example/books/list?page=2#top");
  ASSERT_TRUE(base);
  struct Case { const char* input; const char* href; };
  // Relative paths replace the last segment, and dot segments are resolved. A query alone keeps
  // the base path but drops the fragment, while a fragment alone keeps path and query. A
  // scheme-relative input, with slashes or backslashes, takes only the base's scheme.
  const Case cases[] = {
      {"detail", "https://app.vantiro.example/books/detail"},
      {"../api", "https://app.vantiro.example/api"},
      {"/a/./b/../c", "https://app.vantiro.example/a/c"},
      {"?page=3", "https://app.vantiro.example/books/list?page=3"},
      {"#end", "https://app.vantiro.example/books/list?page=2#end"},
      {"//other.example/x", "https://other.example/x"},
      {"\\\\other.example\\x", "https://other.example/x"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000/"},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input, &*base);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

TEST(Url, IllFormedUtf8ReadsAsReplacementCharacter) {
  // In the path and query the byte is replaced, then percent-encoded.
  const auto url = parse_url("http://h/\xC0?\xFF#\xE2\x82");
  ASSERT_TRUE(url);
  // Each ill-formed piece, one byte or a truncated sequence, becomes one replacement character,
  // which appears as its three UTF-8 bytes percent-encoded, in the fragment too.
  EXPECT_EQ(url->href(), "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
}

TEST(DomainToAscii, LaxAndStrict) {
  // value_or("?") makes a failed conversion show up as "?" in the message.
  EXPECT_EQ(domain_to_ascii("B\xC3\xBC" "cher.Example").value_or("?"), "xn--bcher-kva.example");
  EXPECT_EQ(domain_to_ascii("EXAMPLE.com").value_or("?"), "example.com");
  EXPECT_EQ(domain_to_ascii("a_b.example").value_or("?"), "a_b.example");
  // The second argument turns on strict checks. Underscores and a 64-byte label, one over the DNS
  // limit of 63, are refused only then. Empty input and a percent sign fail even in lax mode.
  EXPECT_FALSE(domain_to_ascii("a_b.example", true));  // STD3 refuses "_"
  EXPECT_FALSE(domain_to_ascii(""));
  EXPECT_FALSE(domain_to_ascii("a%b"));
  EXPECT_FALSE(domain_to_ascii(std::string(64, 'a') + ".example", true));  // label too long
  EXPECT_TRUE(domain_to_ascii(std::string(64, 'a') + ".example", false));
}

// The IDNA processor is shared; parsing from several threads at once must be safe.
TEST(Url, ParsesFromManyThreads) {
  std::vector<std::string> inputs;
  std::vector<std::string> expected;
  // Expected hostnames come from a sequential parse first, so the threaded run checks agreement
  // with it. Entry 7 is pinned to a literal, so the baseline itself is known to be right.
  for (int i = 0; i < 200; ++i) {
    inputs.push_back("https://b\xC3\xBC" "cher" + std::to_string(i) + ".example/");
    expected.push_back(parse_url(inputs.back()).value().hostname());
  }
  ASSERT_EQ(expected[7], "xn--bcher7-3ya.example");
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, so no two threads write the same element; join makes the
  // counts visible to the main thread.
  std::vector<int> ok(4, 0);
  for (size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([t, &ok, &inputs, &expected] {
      for (size_t i = 0; i < inputs.size(); ++i) {
        const auto url = parse_url(inputs[i]);
        if (url && url->hostname() == expected[i]) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  // All four threads must have matched all 200 inputs.
  for (int n : ok) EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace vantiro
