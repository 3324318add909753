#include "base/url.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/url_internal.h"

// The parser walks bytes rather than code points. That is exact because the input is first
// made well-formed UTF-8, every rule that looks at a character looks at an ASCII one, and
// every percent-encode set contains all non-ASCII code points, whose UTF-8 bytes are then
// encoded one by one exactly as encoding the code point would.

namespace vantiro {

namespace url_internal {

// --- Percent-encode sets -------------------------------------------------------------

namespace {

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

}  // namespace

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

}  // namespace url_internal

using url_internal::append_encoded;
using url_internal::EncodeSet;
using url_internal::iequals;
using url_internal::is_alpha;
using url_internal::is_digit;
using url_internal::kInvalidHost;
using url_internal::parse_host;
using url_internal::to_lower;
using url_internal::to_well_formed_utf8;

namespace {

constexpr const char* kInvalid = "The address is not valid.";
constexpr const char* kInvalidPort = "The address has a port that is not valid.";
constexpr const char* kNoBase = "The address is relative and has no base address.";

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
// object's setters need. Each group of states has a member function that reads one code
// point in those states; `p` is that code point's position, and a state that hands it on to
// the next state steps `p` back by one.
struct UrlParser {
  static Result<Url> run(std::string_view raw, const Url* base) {
    UrlParser parser(cleaned(raw), base);
    return parser.parse();
  }

 private:
  enum class State {
    kSchemeStart, kScheme, kNoScheme, kSpecialRelativeOrAuthority, kPathOrAuthority, kRelative,
    kRelativeSlash, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes, kAuthority, kHost,
    kPort, kFile, kFileSlash, kFileHost, kPathStart, kPath, kOpaquePath, kQuery, kFragment,
  };
  static constexpr int kEof = -1;

  UrlParser(std::string cleaned_input, const Url* base_url)
      : input(std::move(cleaned_input)), n(static_cast<ptrdiff_t>(input.size())), base(base_url) {}

  // Leading and trailing C0 controls and spaces go, then every tab and newline; the rest is
  // made well-formed UTF-8.
  static std::string cleaned(std::string_view raw) {
    size_t begin = 0;
    size_t end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i)
      if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out.push_back(raw[i]);
    return to_well_formed_utf8(out);
  }

  Result<Url> parse() {
    for (p = 0;; ++p) {
      const int c = at(p);
      if (auto read = step(c); !read) return fail(read.error());
      if (c == kEof && p >= n) break;
    }
    return std::move(url);
  }

  Status step(int c) {
    switch (state) {
      case State::kSchemeStart:
      case State::kScheme:
      case State::kNoScheme:
        return scheme_states(c);
      case State::kSpecialRelativeOrAuthority:
      case State::kRelative:
      case State::kRelativeSlash:
        relative_states(c);
        return {};
      case State::kPathOrAuthority:
      case State::kSpecialAuthoritySlashes:
      case State::kSpecialAuthorityIgnoreSlashes:
      case State::kAuthority:
        return authority_states(c);
      case State::kHost:
      case State::kPort:
        return host_states(c);
      case State::kFile:
      case State::kFileSlash:
      case State::kFileHost:
        return file_states(c);
      case State::kPathStart:
      case State::kPath:
      case State::kOpaquePath:
        path_states(c);
        return {};
      case State::kQuery:
      case State::kFragment:
        query_and_fragment_states(c);
        return {};
    }
    return {};
  }

  // The scheme, or none: then the address is relative to the base.
  Status scheme_states(int c) {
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
          end_scheme();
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
          start_fragment();
        } else if (base->scheme_ != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        special = is_special_scheme(base->scheme_);
        break;

      default:
        break;
    }
    return {};
  }

  // The scheme has ended at ':'; it and what follows decide the next state.
  void end_scheme() {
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
  }

  // "//" here: both slashes are taken and the authority's slashes are passed over; anything
  // else is read again in `otherwise`.
  void take_two_slashes_or(int c, State otherwise) {
    if (c == '/' && at(p + 1) == '/') {
      state = State::kSpecialAuthorityIgnoreSlashes;
      ++p;
    } else {
      state = otherwise;
      --p;
    }
  }

  // An address relative to the base, whose scheme it takes.
  void relative_states(int c) {
    switch (state) {
      case State::kSpecialRelativeOrAuthority:
        take_two_slashes_or(c, State::kRelative);
        break;

      case State::kRelative:
        url.scheme_ = base->scheme_;
        special = is_special_scheme(url.scheme_);
        if (c == '/') {
          state = State::kRelativeSlash;
        } else if (special && c == '\\') {
          state = State::kRelativeSlash;
        } else {
          copy_base_authority();
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path();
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
          copy_base_authority();
          state = State::kPath;
          --p;
        }
        break;

      default:
        break;
    }
  }

  // The slashes before an authority, then its user information up to the host.
  Status authority_states(int c) {
    switch (state) {
      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        take_two_slashes_or(c, State::kSpecialAuthorityIgnoreSlashes);
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          take_userinfo();
        } else if (ends_host(c)) {
          // No '@' came, or the host follows the last one: it is read again from its start.
          if (at_sign_seen && buffer.empty()) return fail(kInvalidHost);
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      default:
        break;
    }
    return {};
  }

  // The buffer before an '@' is user information: the name, then after its first ':' the
  // password. An earlier '@' stays in it, encoded.
  void take_userinfo() {
    if (at_sign_seen) buffer.insert(0, "%40");
    at_sign_seen = true;
    for (char b : buffer) {
      if (b == ':' && !password_token_seen) {
        password_token_seen = true;
        continue;
      }
      append_encoded(password_token_seen ? url.password_ : url.username_, b, EncodeSet::kUserinfo);
    }
    buffer.clear();
  }

  // The host, then the port.
  Status host_states(int c) {
    switch (state) {
      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(kInvalidHost);
          if (auto host = take_host(); !host) return host;
          state = State::kPort;
        } else if (ends_host(c)) {
          --p;
          if (special && buffer.empty()) return fail(kInvalidHost);
          if (auto host = take_host(); !host) return host;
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
        } else if (ends_host(c)) {
          if (auto port = take_port(); !port) return port;
          state = State::kPathStart;
          --p;
        } else {
          return fail(kInvalidPort);
        }
        break;

      default:
        break;
    }
    return {};
  }

  // Whether the code point ends the authority's host (or port).
  bool ends_host(int c) const { return c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\'); }

  // The buffer as the host: a special scheme's domain or address, any other scheme's opaque host.
  Status take_host() {
    auto host = parse_host(buffer, !special);
    if (!host) return fail(host.error());
    url.host_ = std::move(*host);
    buffer.clear();
    return {};
  }

  // The buffer's digits, when there are any, as the port; the scheme's default port is not kept.
  Status take_port() {
    if (buffer.empty()) return {};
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
    return {};
  }

  // A "file" address: its slashes and host, and what it takes from a "file" base.
  Status file_states(int c) {
    switch (state) {
      case State::kFile:
        url.scheme_ = "file";
        special = true;
        url.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme_ == "file") {
          relative_to_file_base(c);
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

      default:
        break;
    }
    return {};
  }

  // No slash after "file:", with a "file" base: the base's host, path and query, then what
  // follows replaces them from the query, the fragment or the path's last segment on (or the
  // whole path, when it starts with a drive letter).
  void relative_to_file_base(int c) {
    url.host_ = base->host_;
    url.path_ = base->path_;
    url.query_ = base->query_;
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      url.query_.reset();
      if (!starts_with_windows_drive_letter(from(p))) {
        shorten_path();
      } else {
        url.path_.clear();
      }
      state = State::kPath;
      --p;
    }
  }

  // The path: its start, its segments, or an opaque path.
  void path_states(int c) {
    switch (state) {
      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          end_segment(c == '/' || (special && c == '\\'));
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          }
        } else {
          append_encoded(buffer, static_cast<char>(c), EncodeSet::kPath);
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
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

      default:
        break;
    }
  }

  // The buffer as the path's next segment, at the slash (or the end) after it: ".." goes up
  // one and "." stays where it is, each leaving an empty last segment when no slash follows.
  void end_segment(bool slash) {
    if (is_double_dot(buffer)) {
      shorten_path();
      if (!slash) url.path_.emplace_back();
    } else if (is_single_dot(buffer) && !slash) {
      url.path_.emplace_back();
    } else if (!is_single_dot(buffer)) {
      if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer))
        buffer[1] = ':';
      url.path_.push_back(std::move(buffer));
    }
    buffer.clear();
  }

  void query_and_fragment_states(int c) {
    switch (state) {
      case State::kQuery:
        if (c == '#' || c == kEof) {
          const EncodeSet set = special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
          for (char b : buffer) append_encoded(*url.query_, b, set);
          buffer.clear();
          if (c == '#') start_fragment();
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kFragment:
        if (c != kEof) append_encoded(*url.fragment_, static_cast<char>(c), EncodeSet::kFragment);
        break;

      default:
        break;
    }
  }

  void start_query() {
    url.query_ = std::string();
    state = State::kQuery;
  }

  void start_fragment() {
    url.fragment_ = std::string();
    state = State::kFragment;
  }

  void copy_base_authority() {
    url.username_ = base->username_;
    url.password_ = base->password_;
    url.host_ = base->host_;
    url.port_ = base->port_;
  }

  // The last path segment goes, except a "file" path's only one when it is a drive letter.
  void shorten_path() {
    if (url.scheme_ == "file" && url.path_.size() == 1 &&
        is_normalized_windows_drive_letter(url.path_[0]))
      return;
    if (!url.path_.empty()) url.path_.pop_back();
  }

  int at(ptrdiff_t i) const {
    return (i >= 0 && i < n) ? static_cast<unsigned char>(input[static_cast<size_t>(i)]) : kEof;
  }

  std::string_view from(ptrdiff_t i) const {
    return (i < n) ? std::string_view(input).substr(static_cast<size_t>(i)) : std::string_view();
  }

  const std::string input;
  const ptrdiff_t n;
  const Url* const base;
  Url url;
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  bool special = false;
  ptrdiff_t p = 0;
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
