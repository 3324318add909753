/*
 * Turns the host part of an address into its serialised form and rejects hosts that cannot be one.
 * `parse_host` picks a path by shape: bracketed text is read into eight IPv6 pieces and written
 * back in shortest form, an opaque host is checked for forbidden bytes and percent-encoded, and
 * anything else is percent-decoded, mapped to ASCII by `domain_to_ascii`, then reparsed as IPv4
 * when its last label is numeric. Plain ASCII domains are only lower-cased, while other input goes
 * through one of two ICU UTS #46 processors that are built once and shared. Every failure is the
 * single `kInvalidHost` message.
 */
#include "base/url_internal.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/url.h"

namespace vantiro {

using url_internal::append_encoded;
using url_internal::EncodeSet;
using url_internal::hex_value;
using url_internal::iequals;
using url_internal::is_digit;
using url_internal::is_hex;
using url_internal::kInvalidHost;
using url_internal::percent_decode;
using url_internal::to_lower;
using url_internal::to_well_formed_utf8;

namespace {

// Bytes that no host may hold, opaque or not; `parse_opaque_host` rejects on any of them.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter set for domains: adds every C0 control, '%' and DEL, and is checked on the ASCII result
// after IDNA.
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Always yields at least one part: "" gives {""}, and a trailing dot gives an empty last part, so
// "a.b." is {"a", "b", ""}.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x"); values above
// 2^32 are clamped, which fails the range checks just as the exact value would.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // A bare prefix reads as zero: "0x" is 0. A lone "0" keeps radix 10 because of the size check,
  // and "08" fails as octal.
  if (in.empty()) return 0;
  uint64_t value = 0;
  // The cap lies above 2^32, so a clamped value still fails every range check in `parse_ipv4`, and
  // cap*16+15 cannot overflow 64 bits.
  constexpr uint64_t kCap = uint64_t{1} << 40;
  for (char c : in) {
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

// Decides whether a host goes to the IPv4 parser. One trailing dot is ignored, but "" and "." are
// never numbers.
bool ends_in_a_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone mean a number even when octal parsing would fail ("09"); `parse_ipv4` then
  // rejects the host rather than treating it as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  // Otherwise a valid hex or octal part such as "0x1f" also counts.
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  // Only one trailing empty part is dropped, so "1.2.3.4.." still fails on its empty last part.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kInvalidHost);
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail(kInvalidHost);
    numbers.push_back(*n);
  }
  // Every part but the last must fit one byte.
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(kInvalidHost);
  // The last part fills the remaining bytes: with n parts it must be below 256^(5-n), so 2^32 for
  // one part and 2^16 for three.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(kInvalidHost);
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

using Ipv6Pieces = std::array<uint16_t, 8>;

// The byte at `i` of the text between an IPv6 address's brackets, -1 past its end.
int ipv6_char(std::string_view in, size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; }

// The dotted IPv4 address that may end an IPv6 one ("::ffff:192.0.2.1"), read from `p` to the
// end into the two pieces from `piece` on, which moves past them. False unless it is four
// decimal numbers of at most 255, none with a leading zero.
bool read_embedded_ipv4(std::string_view in, size_t p, Ipv6Pieces& address, int& piece) {
  const auto at = [&](size_t i) { return ipv6_char(in, i); };
  int numbers_seen = 0;
  while (at(p) != -1) {
    int ipv4_piece = -1;
    // Dots come only between numbers, and at most three of them.
    if (numbers_seen > 0) {
      if (at(p) == '.' && numbers_seen < 4) {
        ++p;
      } else {
        return false;
      }
    }
    if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return false;
    while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
      const int number = at(p) - '0';
      if (ipv4_piece == -1) {
        ipv4_piece = number;
      } else if (ipv4_piece == 0) {
        return false;
      } else {
        ipv4_piece = ipv4_piece * 10 + number;
      }
      if (ipv4_piece > 255) return false;
      ++p;
    }
    // Each number shifts into the current piece, so two fill one 16-bit piece: "192.0" gives
    // 0xc000. The piece starts at zero because it has not been written yet.
    address[static_cast<size_t>(piece)] =
        static_cast<uint16_t>(address[static_cast<size_t>(piece)] * 0x100 + ipv4_piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece;
  }
  return numbers_seen == 4;
}

// The eight pieces of an IPv6 address, the run that "::" stands for filled with zeros.
std::optional<Ipv6Pieces> read_ipv6_pieces(std::string_view in) {
  Ipv6Pieces address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const auto at = [&](size_t i) { return ipv6_char(in, i); };
  // A leading ':' is only allowed as "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // Advancing the piece before marking `compress` reserves a zero piece, so "::" always stands
    // for at least one; "1:2:3:4:5:6:7::8" therefore fails on the piece-count check.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // At most four hex digits; a fifth leaves a hex byte here and fails the separator checks
    // below.
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // A dot means the digits just read were the start of an embedded IPv4 address: rewind and
    // reread them as decimal, which needs two free pieces.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      if (!read_embedded_ipv4(in, p, address, piece)) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' may not end the address.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<size_t>(piece)] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // The pieces after "::" move to the end.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<size_t>(piece)], address[static_cast<size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// "[...]" in the shortest form: lower-case hex without leading zeros, and the first longest
// run of two or more zero pieces as "::".
std::string serialize_ipv6(const Ipv6Pieces& address) {
  int best = -1;
  // Starting at 1 means a single zero piece is never compressed, and the strict '>' keeps the
  // first of equal runs.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // Inside the address the previous piece already added a ':', so only one more is needed; a
      // run at the end leaves no trailing ':' and gives "[1::]".
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const unsigned v = address[static_cast<size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (v >> shift) & 0xF;
      // Leading zero nibbles are dropped, but a zero piece still prints "0".
      if (nibble || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

Result<std::string> parse_ipv6(std::string_view in) {
  auto address = read_ipv6_pieces(in);
  if (!address) return fail(kInvalidHost);
  return serialize_ipv6(*address);
}

// '%' is not forbidden here, so existing escapes pass through; other bytes are percent-encoded by
// the C0-control set.
Result<std::string> parse_opaque_host(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (is_forbidden_host(static_cast<unsigned char>(c))) return fail(kInvalidHost);
    append_encoded(out, c, EncodeSet::kC0Control);
  }
  return out;
}

// UTS #46 processors with the options the URL rules name: CheckBidi, CheckJoiners,
// nontransitional; UseSTD3ASCIIRules only when strict. ICU keeps no per-call state in the
// object, so one instance serves every thread.
const UIDNA* idna(bool strict) {
  struct Closer {
    void operator()(UIDNA* p) const { uidna_close(p); }
  };
  static const auto make = [](uint32_t options) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, Closer> p(uidna_openUTS46(options, &status));
    // A processor that fails to open stays null, and `domain_to_ascii` then fails the host.
    if (U_FAILURE(status)) p.reset();
    return p;
  };
  static const uint32_t base_options =
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;
  // Function-local statics are built once, on the first call, and C++ makes that initialisation
  // thread-safe.
  static const std::unique_ptr<UIDNA, Closer> lax = make(base_options);
  static const std::unique_ptr<UIDNA, Closer> std3 = make(base_options | UIDNA_USE_STD3_RULES);
  return strict ? std3.get() : lax.get();
}

// A label starting "xn--" in any case is punycode, so even ASCII input then needs ICU to validate
// it.
bool has_ace_label(std::string_view domain) {
  for (auto label : split_dots(domain))
    if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) return true;
  return false;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain_in, bool be_strict) {
  // Ill-formed bytes become U+FFFD before anything else looks at the text.
  const std::string domain = to_well_formed_utf8(domain_in);
  std::string result;
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!be_strict && ascii && !has_ace_label(domain)) {
    // For such input UTS #46 only lower-cases; ICU is not needed.
    result.reserve(domain.size());
    for (char c : domain) result.push_back(to_lower(c));
  } else {
    const UIDNA* processor = idna(be_strict);
    // The size cap keeps the `int32_t` casts and the buffer size below within range.
    if (processor == nullptr || domain.size() > static_cast<size_t>(INT32_MAX / 4))
      return fail(kInvalidHost);
    // The first buffer is a guess; on overflow ICU reports the needed length in `n` and the call
    // runs again with a buffer of that size.
    std::string out(domain.size() * 2 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = uidna_nameToASCII_UTF8(processor, domain.data(), static_cast<int32_t>(domain.size()),
                                       out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      info = UIDNA_INFO_INITIALIZER;
      status = U_ZERO_ERROR;
      n = uidna_nameToASCII_UTF8(processor, domain.data(), static_cast<int32_t>(domain.size()),
                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return fail(kInvalidHost);
    // CheckHyphens is off for the web, and VerifyDnsLength is only on when strict.
    uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (!be_strict)
      ignored |= UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // Any error not on the ignore list, such as a bidi or joiner violation, fails the host.
    if ((info.errors & ~ignored) != 0) return fail(kInvalidHost);
    out.resize(static_cast<size_t>(n));
    result = std::move(out);
  }
  // An empty result fails, so "" is never a domain.
  if (result.empty()) return fail(kInvalidHost);
  // Mapping can produce forbidden ASCII, so the check runs after IDNA, not before.
  for (char c : result)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return fail(kInvalidHost);
  return result;
}

namespace url_internal {

Result<std::string> parse_host(std::string_view in, bool is_opaque) {
  if (!in.empty() && in.front() == '[') {
    // An opening '[' needs a closing ']', so "[" alone fails.
    if (in.size() < 2 || in.back() != ']') return fail(kInvalidHost);
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  // Opaque hosts skip decoding and IDNA, keeping their escapes.
  if (is_opaque) return parse_opaque_host(in);
  // Decoding comes first, so an escaped letter is mapped like a literal one.
  auto ascii = domain_to_ascii(percent_decode(in), false);
  if (!ascii) return ascii;
  // The IPv4 check runs on the ASCII result.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace url_internal

}  // namespace vantiro
