/*
 * Parses, prints and orders semantic versions. parse_semver first takes off the build part at the
 * first '+', then the pre-release at the first '-', then reads three numbers. compare_semver
 * orders by the three numbers, then by the pre-release through compare_pre, and never looks at the
 * build part.
 */
#include "framework/update_facility/semver.h"

#include <charconv>

namespace vantiro::fw {

namespace {

// Refuses empty text, leading zeros such as "01" (a lone "0" passes), values too large for
// uint64_t and any trailing non-digit.
bool parse_number(std::string_view text, uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool all_digits(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Each dot-separated identifier must be non-empty and made of ASCII letters, digits or '-', so
// "a..b" or a trailing dot fails. With numeric_no_leading_zero an all-digit "01" is refused;
// pre-release parts pass true and build parts false.
bool valid_identifiers(std::string_view text, bool numeric_no_leading_zero) {
  if (text.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
    }
    if (numeric_no_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Compares two dot-separated pre-release parts identifier by identifier.
int compare_pre(std::string_view a, std::string_view b) {
  // For example, "alpha.1" against "alpha.beta": alpha ties, then numeric 1 ranks below beta,
  // giving -1. "rc.1" against "rc.1.1" ties twice, and the shorter set gives -1.
  while (true) {
    size_t da = a.find('.'), db = b.find('.');
    std::string_view pa = a.substr(0, da), pb = b.substr(0, db);
    bool na = all_digits(pa), nb = all_digits(pb);
    int c = 0;
    // For example, "10" against "9": lengths 2 and 1 give 1, where a plain text compare would give
    // -1.
    if (na && nb) {
      // No leading zeros, so the longer number is the larger one.
      c = pa.size() != pb.size() ? (pa.size() < pb.size() ? -1 : 1) : pa.compare(pb);
    } else if (na != nb) {
      c = na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      c = pa.compare(pb);  // ASCII order
    }
    if (c != 0) return c < 0 ? -1 : 1;
    bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);  // a shorter set ranks lower
    a = a.substr(da + 1);
    b = b.substr(db + 1);
  }
}

}  // namespace

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut first so that a '-' inside it is not taken for a pre-release.
  // "1.2.3-rc.1+build-5" gives build "build-5" and pre "rc.1".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  // Exactly three numbers must remain: a missing dot fails, and an extra one leaves "3.4" as the
  // patch, which parse_number refuses.
  size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release ranks above a pre-release with the same numbers: 1.0.0 comes after 1.0.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;  // a release ranks above its pre-releases
  }
  return compare_pre(a.pre, b.pre);
}

}  // namespace vantiro::fw
