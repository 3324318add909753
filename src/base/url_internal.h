#pragma once
// The pieces that the URL parser's two files share: character classes, percent-encoding,
// well-formed UTF-8 and the host parser. Only src/base/url*.cpp include this.

#include <string>
#include <string_view>

#include "base/result.h"

namespace vantiro::url_internal {

inline constexpr const char* kInvalidHost = "The address has a host that is not valid.";

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Appends the byte, percent-encoded when it is in the set (every non-ASCII byte is).
void append_encoded(std::string& out, char ch, EncodeSet set);

// Every "%XX" with two hex digits becomes its byte; any other '%' stays.
std::string percent_decode(std::string_view in);

// Well-formed UTF-8, each ill-formed sequence replaced by U+FFFD (maximal subparts, as the
// Encoding Standard's decoder does).
std::string to_well_formed_utf8(std::string_view in);

// The host parser: "[v6]" as an IPv6 address, an opaque host (of a scheme that is not
// special) percent-encoded, anything else as a domain to ASCII, then as IPv4 when it ends in
// a number. Answers the serialised host.
Result<std::string> parse_host(std::string_view in, bool is_opaque);

}  // namespace vantiro::url_internal
