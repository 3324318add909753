/*
 * Manages secrets.env. When the file is missing it is created from random hex secrets, one for
 * each kSecretKeys entry. It is then read, checked as UTF-8, and parsed into key/value pairs that
 * keep the file's order. Parsing splits the text into lines and each line at its first "=";
 * lookups return the first matching key.
 */
#include "local/secrets.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fatal.h"
#include "base/files.h"
#include "base/unicode.h"

namespace vantiro::local {

namespace fs = std::filesystem;

std::string generate_secret_line(std::string_view key) {
  unsigned char bytes[24];
  size_t got = 0;
  // getrandom may fill fewer bytes than asked, so the loop continues until all 24 are set; EINTR
  // is retried.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("no randomness");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string line(key);
  line.push_back('=');
  // The 24 bytes give 48 hex digits, so each line is "<key>=" followed by 48 digits and "\n".
  for (unsigned char b : bytes) {
    line.push_back(digits[b >> 4]);
    line.push_back(digits[b & 0x0F]);
  }
  line.push_back('\n');
  return line;
}

std::vector<std::string_view> split_env_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);  // a last line without its end keeps a trailing "\r"
      break;
    }
    std::string_view line = text.substr(0, end);
    // Only lines ended by "\n" lose a trailing "\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::pair<std::string, std::string>> split_env_line(std::string_view line) {
  size_t eq = line.find('=');
  // parse_secrets drops lines with no "=", blank lines among them. Repeated keys are kept, and
  // secret_value returns the first.
  if (eq == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))};
}

Secrets parse_secrets(std::string_view text) {
  Secrets secrets;
  for (std::string_view line : split_env_lines(text)) {
    if (auto entry = split_env_line(line)) secrets.entries.push_back(std::move(*entry));
  }
  return secrets;
}

std::string secret_value(const Secrets& secrets, std::string_view key) {
  for (const auto& [k, v] : secrets.entries) {
    if (k == key) return v;
  }
  return {};
}

Result<Secrets> load_secrets(const fs::path& data_dir) {
  const fs::path file = data_dir / "secrets.env";
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    std::string content;
    for (std::string_view key : kSecretKeys) content += generate_secret_line(key);
    // Keep: a file that appeared meanwhile is the one to read, never replaced.
    auto written = write_file_atomic(file, content, 0600, IfExists::Keep);
    // If the write fails but the file now exists, made by someone else in the meantime, that file
    // is read; failure is reported only when it is still missing.
    if (!written && ::stat(file.c_str(), &st) != 0) return fail(written.error());
  }
  auto text = read_file(file);
  if (!text) return fail(text.error());
  // Invalid UTF-8 is rejected before parsing, so no pair holds broken text.
  if (!is_valid_utf8(*text)) return fail("secrets.env is not valid UTF-8 text");
  return parse_secrets(*text);
}

}  // namespace vantiro::local
