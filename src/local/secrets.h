#pragma once
// The file "secrets.env" of the local data folder: five generated secrets, one
// "KEY=value" entry a line, made once and read back at every start.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vantiro::local {

// The parsed file: (key, value) pairs in the order of its lines.
struct Secrets {
  std::vector<std::pair<std::string, std::string>> entries;
};

// The keys in the order a new file holds them.
inline constexpr std::string_view kSecretKeys[] = {
    "DB_ROOT_PASSWORD", "DB_PASSWORD", "ACCESS_TOKEN_SECRET", "JWT_SECRET",
    "REFRESH_TOKEN_SECRET"};

// "<key>=<48 lower-case hex digits of 24 random bytes>\n". No randomness from the
// operating system is fatal ("no randomness").
std::string generate_secret_line(std::string_view key);

// Reads "secrets.env" in the folder, first creating it when it cannot be found. A new
// file appears complete or not at all (written to a 0600 temporary file beside it and
// moved into place); an existing file is never rewritten.
Result<Secrets> load_secrets(const std::filesystem::path& data_dir);

// Lines end at "\n"; a "\r" right before it goes with it; a last line may lack its end.
std::vector<std::string_view> split_env_lines(std::string_view text);

// "key=value" at the first "="; nothing is trimmed or unquoted. None without "=".
std::optional<std::pair<std::string, std::string>> split_env_line(std::string_view line);

// The whole parse of a file's text.
Secrets parse_secrets(std::string_view text);

// The value of the first entry with exactly this key; the empty text when there is none.
std::string secret_value(const Secrets& secrets, std::string_view key);

}  // namespace vantiro::local
