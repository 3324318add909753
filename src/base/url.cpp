#include "base/url.h"

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

// The parser walks bytes rather than code points. That is exact because the input is first
// made well-formed UTF-8, every rule that looks at a character looks at an ASCII one, and
// every percent-encode set contains all non-ASCII code points, whose UTF-8 bytes are then
// encoded one by one exactly as encoding the code point would.

namespace vantiro {

namespace {

constexpr const char* kInvalid = "The address is not valid.";
constexpr const char* kInvalidHost = "The address has a host that is not valid.";
constexpr const char* kInvalidPort = "The address has a port that is not valid.";
constexpr const char* kNoBase = "The address is relative and has no base address.";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

// --- Percent-encode sets -------------------------------------------------------------

enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::kPath:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
             c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
             c == '`' || c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || c == '[' || c == '\\' || c == ']' || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, char ch, EncodeSet set) {
  const auto c = static_cast<unsigned char>(ch);
  if (!in_set(c, set)) {
    out.push_back(ch);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Well-formed UTF-8, each ill-formed sequence replaced by U+FFFD (maximal subparts, as the
// Encoding Standard's decoder does).
std::string to_well_formed_utf8(std::string_view in) {
  const auto* s = reinterpret_cast<const uint8_t*>(in.data());
  const auto length = static_cast<int64_t>(in.size());
  // Fast check: most addresses are already well formed.
  bool ok = true;
  for (int64_t i = 0; i < length;) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    int32_t j = 0;
    const int32_t rest = static_cast<int32_t>(std::min<int64_t>(length - i, 4));
    U8_NEXT(s + i, j, rest, c);
    if (c < 0) {
      ok = false;
      break;
    }
    i += j;
  }
  if (ok) return std::string(in);
  std::string out;
  out.reserve(in.size() + 8);
  for (int64_t i = 0; i < length;) {
    if (s[i] < 0x80) {
      out.push_back(static_cast<char>(s[i]));
      ++i;
      continue;
    }
    UChar32 c;
    int32_t j = 0;
    const int32_t rest = static_cast<int32_t>(std::min<int64_t>(length - i, 4));
    U8_NEXT_OR_FFFD(s + i, j, rest, c);
    uint8_t buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    i += j;
  }
  return out;
}

// --- Schemes --------------------------------------------------------------------------

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

// --- Hosts ----------------------------------------------------------------------------

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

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
  if (in.empty()) return 0;
  uint64_t value = 0;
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

bool ends_in_a_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kInvalidHost);
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail(kInvalidHost);
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(kInvalidHost);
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

Result<std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kInvalidHost);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail(kInvalidHost);
    if (at(p) == ':') {
      if (compress != -1) return fail(kInvalidHost);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail(kInvalidHost);
      p -= length;
      if (piece > 6) return fail(kInvalidHost);
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail(kInvalidHost);
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return fail(kInvalidHost);
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail(kInvalidHost);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail(kInvalidHost);
          ++p;
        }
        address[static_cast<size_t>(piece)] =
            static_cast<uint16_t>(address[static_cast<size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail(kInvalidHost);
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail(kInvalidHost);
    } else if (at(p) != -1) {
      return fail(kInvalidHost);
    }
    address[static_cast<size_t>(piece)] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<size_t>(piece)], address[static_cast<size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(kInvalidHost);
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1;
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
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const unsigned v = address[static_cast<size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (v >> shift) & 0xF;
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
    if (U_FAILURE(status)) p.reset();
    return p;
  };
  static const uint32_t base_options =
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;
  static const std::unique_ptr<UIDNA, Closer> lax = make(base_options);
  static const std::unique_ptr<UIDNA, Closer> std3 = make(base_options | UIDNA_USE_STD3_RULES);
  return strict ? std3.get() : lax.get();
}

bool has_ace_label(std::string_view domain) {
  for (auto label : split_dots(domain))
    if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) return true;
  return false;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain_in, bool be_strict) {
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
    if (processor == nullptr || domain.size() > static_cast<size_t>(INT32_MAX / 4))
      return fail(kInvalidHost);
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
    if ((info.errors & ~ignored) != 0) return fail(kInvalidHost);
    out.resize(static_cast<size_t>(n));
    result = std::move(out);
  }
  if (result.empty()) return fail(kInvalidHost);
  for (char c : result)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return fail(kInvalidHost);
  return result;
}

namespace {

Result<std::string> parse_host(std::string_view in, bool is_opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return fail(kInvalidHost);
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(in);
  auto ascii = domain_to_ascii(percent_decode(in), false);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// The basic URL parser's state machine, without the state override that only the URL
// object's setters need.
struct UrlParser {
  enum class State {
    kSchemeStart, kScheme, kNoScheme, kSpecialRelativeOrAuthority, kPathOrAuthority, kRelative,
    kRelativeSlash, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes, kAuthority, kHost,
    kPort, kFile, kFileSlash, kFileHost, kPathStart, kPath, kOpaquePath, kQuery, kFragment,
  };

  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.path_.size() == 1 &&
        is_normalized_windows_drive_letter(url.path_[0]))
      return;
    if (!url.path_.empty()) url.path_.pop_back();
  }

  static Result<Url> run(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go, then every tab and newline.
    size_t begin = 0;
    size_t end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    std::string cleaned;
    cleaned.reserve(end - begin);
    for (size_t i = begin; i < end; ++i)
      if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') cleaned.push_back(raw[i]);
    const std::string input = to_well_formed_utf8(cleaned);
    const auto n = static_cast<ptrdiff_t>(input.size());
    constexpr int kEof = -1;
    const auto at = [&](ptrdiff_t i) -> int {
      return (i >= 0 && i < n) ? static_cast<unsigned char>(input[static_cast<size_t>(i)]) : kEof;
    };
    const auto from = [&](ptrdiff_t i) -> std::string_view {
      return (i < n) ? std::string_view(input).substr(static_cast<size_t>(i)) : std::string_view();
    };

    Url url;
    State state = State::kSchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    bool special = false;

    for (ptrdiff_t p = 0;; ++p) {
      const int c = at(p);
      switch (state) {
        case State::kSchemeStart:
          if (c != kEof && is_alpha(static_cast<char>(c))) {
            buffer.push_back(to_lower(static_cast<char>(c)));
            state = State::kScheme;
          } else {
            state = State::kNoScheme;
            --p;
          }
          break;

        case State::kScheme:
          if (c != kEof && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) ||
                            c == '+' || c == '-' || c == '.')) {
            buffer.push_back(to_lower(static_cast<char>(c)));
          } else if (c == ':') {
            url.scheme_ = std::move(buffer);
            buffer.clear();
            special = is_special_scheme(url.scheme_);
            if (url.scheme_ == "file") {
              state = State::kFile;
            } else if (special && base != nullptr && base->scheme_ == url.scheme_) {
              state = State::kSpecialRelativeOrAuthority;
            } else if (special) {
              state = State::kSpecialAuthoritySlashes;
            } else if (at(p + 1) == '/') {
              state = State::kPathOrAuthority;
              ++p;
            } else {
              url.opaque_path_ = true;
              state = State::kOpaquePath;
            }
          } else {
            buffer.clear();
            state = State::kNoScheme;
            p = -1;
          }
          break;

        case State::kNoScheme:
          if (base == nullptr) return fail(kNoBase);
          if (base->opaque_path_ && c != '#') return fail(kInvalid);
          if (base->opaque_path_ && c == '#') {
            url.scheme_ = base->scheme_;
            url.opaque_path_ = true;
            url.opaque_ = base->opaque_;
            url.query_ = base->query_;
            url.fragment_ = std::string();
            state = State::kFragment;
          } else if (base->scheme_ != "file") {
            state = State::kRelative;
            --p;
          } else {
            state = State::kFile;
            --p;
          }
          special = is_special_scheme(base->scheme_);
          break;

        case State::kSpecialRelativeOrAuthority:
          if (c == '/' && at(p + 1) == '/') {
            state = State::kSpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::kRelative;
            --p;
          }
          break;

        case State::kPathOrAuthority:
          if (c == '/') {
            state = State::kAuthority;
          } else {
            state = State::kPath;
            --p;
          }
          break;

        case State::kRelative:
          url.scheme_ = base->scheme_;
          special = is_special_scheme(url.scheme_);
          if (c == '/') {
            state = State::kRelativeSlash;
          } else if (special && c == '\\') {
            state = State::kRelativeSlash;
          } else {
            url.username_ = base->username_;
            url.password_ = base->password_;
            url.host_ = base->host_;
            url.port_ = base->port_;
            url.path_ = base->path_;
            url.query_ = base->query_;
            if (c == '?') {
              url.query_ = std::string();
              state = State::kQuery;
            } else if (c == '#') {
              url.fragment_ = std::string();
              state = State::kFragment;
            } else if (c != kEof) {
              url.query_.reset();
              shorten_path(url);
              state = State::kPath;
              --p;
            }
          }
          break;

        case State::kRelativeSlash:
          if (special && (c == '/' || c == '\\')) {
            state = State::kSpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::kAuthority;
          } else {
            url.username_ = base->username_;
            url.password_ = base->password_;
            url.host_ = base->host_;
            url.port_ = base->port_;
            state = State::kPath;
            --p;
          }
          break;

        case State::kSpecialAuthoritySlashes:
          if (c == '/' && at(p + 1) == '/') {
            state = State::kSpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::kSpecialAuthorityIgnoreSlashes;
            --p;
          }
          break;

        case State::kSpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::kAuthority;
            --p;
          }
          break;

        case State::kAuthority:
          if (c == '@') {
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url.password_ : url.username_, b,
                             EncodeSet::kUserinfo);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return fail(kInvalidHost);
            p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::kHost;
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;

        case State::kHost:
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail(kInvalidHost);
            auto host = parse_host(buffer, !special);
            if (!host) return fail(host.error());
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::kPort;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            --p;
            if (special && buffer.empty()) return fail(kInvalidHost);
            auto host = parse_host(buffer, !special);
            if (!host) return fail(host.error());
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer.push_back(static_cast<char>(c));
          }
          break;

        case State::kPort:
          if (c != kEof && is_digit(static_cast<char>(c))) {
            buffer.push_back(static_cast<char>(c));
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (!buffer.empty()) {
              uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<uint32_t>(d - '0');
                if (port > 65535) return fail(kInvalidPort);
              }
              const auto dflt = default_port(url.scheme_);
              if (dflt && *dflt == port) {
                url.port_.reset();
              } else {
                url.port_ = static_cast<uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::kPathStart;
            --p;
          } else {
            return fail(kInvalidPort);
          }
          break;

        case State::kFile:
          url.scheme_ = "file";
          special = true;
          url.host_ = std::string();
          if (c == '/' || c == '\\') {
            state = State::kFileSlash;
          } else if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            url.path_ = base->path_;
            url.query_ = base->query_;
            if (c == '?') {
              url.query_ = std::string();
              state = State::kQuery;
            } else if (c == '#') {
              url.fragment_ = std::string();
              state = State::kFragment;
            } else if (c != kEof) {
              url.query_.reset();
              if (!starts_with_windows_drive_letter(from(p))) {
                shorten_path(url);
              } else {
                url.path_.clear();
              }
              state = State::kPath;
              --p;
            }
          } else {
            state = State::kPath;
            --p;
          }
          break;

        case State::kFileSlash:
          if (c == '/' || c == '\\') {
            state = State::kFileHost;
          } else {
            if (base != nullptr && base->scheme_ == "file") {
              url.host_ = base->host_;
              if (!starts_with_windows_drive_letter(from(p)) && !base->path_.empty() &&
                  is_normalized_windows_drive_letter(base->path_[0]))
                url.path_.push_back(base->path_[0]);
            }
            state = State::kPath;
            --p;
          }
          break;

        case State::kFileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (is_windows_drive_letter(buffer)) {
              // The drive letter stays in the buffer and becomes the first path segment.
              state = State::kPath;
            } else if (buffer.empty()) {
              url.host_ = std::string();
              state = State::kPathStart;
            } else {
              auto host = parse_host(buffer, false);
              if (!host) return fail(host.error());
              if (*host == "localhost") host->clear();
              url.host_ = std::move(*host);
              buffer.clear();
              state = State::kPathStart;
            }
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;

        case State::kPathStart:
          if (special) {
            state = State::kPath;
            if (c != '/' && c != '\\') --p;
          } else if (c == '?') {
            url.query_ = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            state = State::kPath;
            if (c != '/') --p;
          }
          break;

        case State::kPath:
          if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special && c == '\\');
            if (is_double_dot(buffer)) {
              shorten_path(url);
              if (!slash) url.path_.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url.path_.emplace_back();
            } else if (!is_single_dot(buffer)) {
              if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer))
                buffer[1] = ':';
              url.path_.push_back(std::move(buffer));
            }
            buffer.clear();
            if (c == '?') {
              url.query_ = std::string();
              state = State::kQuery;
            } else if (c == '#') {
              url.fragment_ = std::string();
              state = State::kFragment;
            }
          } else {
            append_encoded(buffer, static_cast<char>(c), EncodeSet::kPath);
          }
          break;

        case State::kOpaquePath:
          if (c == '?') {
            url.query_ = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::kFragment;
          } else if (c == ' ') {
            // A space just before the query or fragment is encoded, so that serialising
            // and parsing again cannot lose it.
            const int next = at(p + 1);
            if (next == '?' || next == '#') {
              url.opaque_ += "%20";
            } else {
              url.opaque_.push_back(' ');
            }
          } else if (c != kEof) {
            append_encoded(url.opaque_, static_cast<char>(c), EncodeSet::kC0Control);
          }
          break;

        case State::kQuery:
          if (c == '#' || c == kEof) {
            const EncodeSet set = special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
            for (char b : buffer) append_encoded(*url.query_, b, set);
            buffer.clear();
            if (c == '#') {
              url.fragment_ = std::string();
              state = State::kFragment;
            }
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;

        case State::kFragment:
          if (c != kEof) append_encoded(*url.fragment_, static_cast<char>(c), EncodeSet::kFragment);
          break;
      }
      if (c == kEof && p >= n) break;
    }
    return url;
  }
};

Result<Url> parse_url(std::string_view input, const Url* base) { return UrlParser::run(input, base); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::host() const {
  if (!host_) return std::string();
  std::string out = *host_;
  if (port_) {
    out.push_back(':');
    out += std::to_string(*port_);
  }
  return out;
}

std::string Url::pathname() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  if (!query_ || query_->empty()) return std::string();
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return std::string();
  return "#" + *fragment_;
}

std::string Url::href() const {
  std::string out = scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without this, "//" at the start of the path would read back as an authority.
    out += "/.";
  }
  out += pathname();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp")
    return scheme_ + "://" + host();
  return "null";
}

}  // namespace vantiro
