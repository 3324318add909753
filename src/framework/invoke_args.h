#pragma once
// The decoding of one page command call's arguments: the argument keys and types a command
// takes, in decoding order, and the values a call carries for them. The application's
// command table (src/main/commands.h) gives each command its list.
// Platform-neutral: no GUI dependency, so the fuzz build exercises it directly.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vantiro::fw {

enum class ArgType {
  Text,     // a JSON string, required
  OptText,  // missing or null: none; otherwise a JSON string
  Bytes,    // a JSON array of integers 0..255, required
  OptU16,   // missing or null: none; otherwise an integer 0..65535
  OptBool,  // missing or null: none; otherwise true or false
  AnyJson,  // must be present; any JSON value, null included
  Channel,  // the page's channel identifier text, required
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// What the decoder needs of a command: its name (for the wording of a refusal) and its
// arguments in decoding order.
struct CallShape {
  std::string_view command;
  std::span<const ArgSpec> args;
};

// The deepest nesting of arrays and objects a payload may have. Deeper payloads are refused:
// writing or freeing a value recurses once per level.
inline constexpr size_t kMaxPayloadDepth = 128;

// The prefix of a channel identifier as the page script writes it.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

using ArgValue = std::variant<std::monostate, std::string, std::vector<uint8_t>, uint16_t, bool, nlohmann::json>;

// The decoded arguments of one call, in the order of the command's arguments.
class CallArgs {
 public:
  void add(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }
  // Accessors for decoded keys; a key the command does not have is a programming error.
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::span<const uint8_t> bytes(std::string_view key) const;
  std::optional<uint16_t> opt_u16(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  const nlohmann::json& any(std::string_view key) const;
  // The channel identifier text (the prefix included).
  const std::string& channel(std::string_view key) const { return text(key); }
  size_t size() const { return values_.size(); }

 private:
  const ArgValue& find(std::string_view key) const;
  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// Decodes a call's payload (`raw`: bytes rather than JSON text) for the command, in the order
// of its arguments; the first argument that fails rejects the call with a sentence naming the
// command, the key and the reason. Keys the command does not know are ignored, a key given twice keeps
// its last value, and a payload that is not an object counts as having no keys. A payload of
// raw bytes is refused by every command that has a page argument.
//
// The JSON text is read with simdjson: the byte arrays of print jobs run to megabytes, and a
// general DOM parser that builds one value per element is several times slower than the
// transport that carries them.
//
// Byte arrays in the usual form (plain integers 0..255 separated by commas, as
// JSON.stringify writes them) at the top level of the payload are read by a scanner of our
// own at memory speed and the rest of the payload by simdjson; anything else about an array
// leaves it to simdjson, so the answers are the same either way.
Result<CallArgs> decode_call(const CallShape& shape, bool raw, std::string_view body);

namespace detail {
// The same decoding with every value read by simdjson: the reference that the fast byte
// arrays are checked against.
Result<CallArgs> decode_call_general(const CallShape& shape, bool raw, std::string_view body);
}  // namespace detail

}  // namespace vantiro::fw
