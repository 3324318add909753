#pragma once
// Web addresses parsed the way the web engine parses them (the WHATWG URL rules), so that
// an origin or host compared here is the same one the engine compares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantiro {

// One parsed, normalised address. Made only by `parse_url`; every accessor answers the
// component as the browser's URL object shows it, except that `protocol()` and `scheme()`
// carry no trailing ':'.
struct Url {
  // The whole address, serialised.
  std::string href() const;
  // "https", "file", "mailto", ... (lower case, without ':').
  const std::string& scheme() const { return scheme_; }
  const std::string& protocol() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The host with ":port" when a port is set; empty when there is no host.
  std::string host() const;
  // The serialised host alone: a lower-case ASCII domain, dotted IPv4, "[v6]" in its
  // shortest form, or an opaque host; empty when there is none.
  std::string hostname() const { return host_.value_or(std::string()); }
  // The port in decimal, empty when none (a scheme's default port is never kept).
  std::string port() const;
  std::optional<uint16_t> port_number() const { return port_; }
  // "/a/b" for hierarchical paths, the opaque text for "mailto:a@b" and the like.
  std::string pathname() const;
  // "?query" or empty (also empty for a present but empty query).
  std::string search() const;
  // "#fragment" or empty (also empty for a present but empty fragment).
  std::string hash() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp, the inner address's origin
  // for blob: of http(s), "null" for every opaque origin.
  std::string origin() const;

  bool has_host() const { return host_.has_value(); }
  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend struct UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised; nullopt: no host, "": empty host
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;              // the path when opaque_path_
  std::vector<std::string> path_;  // the segments otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` (UTF-8; ill-formed bytes count as U+FFFD) against an optional base.
// A failure is one sentence such as "The address is not valid."
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// A domain (UTF-8) to its ASCII form by UTS #46 as the URL rules use it: lower case,
// Unicode labels in punycode. `be_strict` adds the STD3 and DNS length rules.
Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace vantiro
