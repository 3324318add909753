// Parses arbitrary bytes as an address, optionally against a base given before the first
// newline, and checks that a parsed address serialises to text that parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/url.h"

namespace {

// Prints the failed check with both texts and aborts, which the fuzzer records as a crash for this
// input.
[[noreturn]] void die(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n  first:  %s\n  second: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

// Calls every accessor on each parsed address; the sum only feeds the volatile sink so the calls
// have a use.
size_t touch_all(const vantiro::Url& url) {
  size_t n = url.href().size() + url.scheme().size() + url.protocol().size() +
             url.username().size() + url.password().size() + url.host().size() +
             url.hostname().size() + url.port().size() + url.pathname().size() +
             url.search().size() + url.hash().size() + url.origin().size();
  n += url.port_number().value_or(0);
  n += url.has_host() + url.is_special() + url.has_opaque_path();
  // A port number must exist exactly when the port text is non-empty, e.g. "8080" with 8080, or ""
  // with none.
  if (url.port_number().has_value() != !url.port().empty()) die("port mismatch", url.href(), url.port());
  if (!url.has_host() && !url.hostname().empty()) die("host without has_host", url.href(), url.hostname());
  return n;
}

// Re-parses the serialised form without a base; it is compared with href, not the input, so any
// normalisation on the first parse passes, but a second parse must change nothing, origin
// included.
void check_round_trip(const vantiro::Url& url) {
  const std::string href = url.href();
  const auto again = vantiro::parse_url(href);
  if (!again) die("serialised address does not parse", href, again.error());
  if (again->href() != href) die("serialisation is not stable", href, again->href());
  if (again->origin() != url.origin()) die("origin changed on re-parse", url.origin(), again->origin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  volatile size_t sink = 0;

  if (const auto url = vantiro::parse_url(text)) {
    sink = sink + touch_all(*url);
    check_round_trip(*url);
  }

  const size_t newline = text.find('\n');
  if (newline != std::string_view::npos) {
    const auto base = vantiro::parse_url(text.substr(0, newline));
    if (base) {
      if (const auto url = vantiro::parse_url(text.substr(newline + 1), &*base)) {
        sink = sink + touch_all(*url);
        check_round_trip(*url);
      }
    }
  }

  // Only inputs under 256 bytes go to domain_to_ascii, keeping each run cheap; the answer of the
  // second-mode call is not checked.
  if (size < 256) {
    if (const auto ascii = vantiro::domain_to_ascii(text)) {
      // An ASCII domain is its own ASCII form.
      const auto twice = vantiro::domain_to_ascii(*ascii);
      if (!twice || *twice != *ascii) die("domain_to_ascii is not stable", *ascii, twice ? *twice : twice.error());
    }
    (void)vantiro::domain_to_ascii(text, true);
  }
  return 0;
}
