/*
 * Decodes the JSON arguments of page commands against a fixed command table. Each rejection is
 * worded to name the command, the argument, the expected type and what was sent. decode_call
 * parses the body with a per-thread simdjson parser, picks out the keys in the spec and turns each
 * into an ArgValue through decode_one; the Args accessors then read those values back by key and
 * type. Every spec key is added to the result, with an empty value for an absent optional one, so
 * asking for a key outside the spec ends the process.
 */
#include "config/invoke_args.h"

#include <algorithm>
#include <memory>

#include <simdjson.h>

#include "base/fatal.h"

namespace vantiro::ipc {

namespace {

// Numbers are shown with their value, so a message reads "got the number 256" and not just "a
// number".
std::string kind_of(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "the number " + v.dump();
    default: return "a value of another type";
  }
}

// A simdjson element as an nlohmann value: for "any JSON value" arguments and for the
// wording of a rejection. The payload's depth is already bounded.
nlohmann::json to_nlohmann(simdjson::dom::element e) {
  // Reparsing the minified text copies the element out of the parser's buffers, so the value stays
  // good after the parser is reused or reset.
  return nlohmann::json::parse(simdjson::minify(e), nullptr, false);
}

std::string kind_of(simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::NULL_VALUE: return "null";
    case T::BOOL: return "a boolean";
    case T::STRING: return "a string";
    case T::ARRAY: return "an array";
    case T::OBJECT: return "an object";
    default: return kind_of(to_nlohmann(e));
  }
}

std::string missing(const CommandSpec& c, std::string_view key) {
  return "Command " + std::string(c.name) + " is missing its required argument \"" + std::string(key) + "\".";
}

std::string invalid(const CommandSpec& c, std::string_view key, std::string_view expected, const std::string& got) {
  return "Argument \"" + std::string(key) + "\" of command " + std::string(c.name) + " is not valid: expected " +
         std::string(expected) + ", got " + got + ".";
}

// Accepts the prefix followed by 1 to 64 ASCII letters, digits or hyphens; an empty suffix, 65
// characters or an underscore all fail.
bool valid_channel_id(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return false;
  auto id = text.substr(kChannelPrefix.size());
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '-';
  });
}

// An integer element in [0, max]. "1.0" and "1e2" are floating-point elements and fail
// get_int64; values beyond INT64_MAX fail it too, and are out of range anyway.
std::optional<uint64_t> small_unsigned(simdjson::dom::element e, uint64_t max) {
  int64_t v = 0;
  // For max 255, the value 255 passes, while 256, -1 and 2.0 all return nothing.
  if (e.get_int64().get(v) || v < 0 || static_cast<uint64_t>(v) > max) return std::nullopt;
  return static_cast<uint64_t>(v);
}

using Element = std::optional<simdjson::dom::element>;

Result<ArgValue> decode_one(const CommandSpec& c, const ArgSpec& arg, const Element& v) {
  using T = simdjson::dom::element_type;
  // "absent" covers both a missing key and an explicit null. The required types test !v instead,
  // so for them a null counts as present and fails its type check; AnyJson accepts it as a JSON
  // null.
  bool absent = !v || v->type() == T::NULL_VALUE;
  switch (arg.type) {
    case ArgType::Text: {
      if (!v) return fail(missing(c, arg.key));
      std::string_view s;
      if (v->get_string().get(s)) return fail(invalid(c, arg.key, "a string", kind_of(*v)));
      return ArgValue(std::string(s));
    }
    case ArgType::OptText: {
      if (absent) return ArgValue();
      std::string_view s;
      if (v->get_string().get(s)) return fail(invalid(c, arg.key, "a string or null", kind_of(*v)));
      return ArgValue(std::string(s));
    }
    case ArgType::Bytes: {
      if (!v) return fail(missing(c, arg.key));
      simdjson::dom::array array;
      if (v->get_array().get(array)) {
        return fail(invalid(c, arg.key, "an array of integers from 0 to 255", kind_of(*v)));
      }
      std::vector<uint8_t> out;
      out.reserve(array.size());
      size_t i = 0;
      for (simdjson::dom::element e : array) {
        auto b = small_unsigned(e, 255);
        if (!b) {
          // For example, [1, 256] fails with "got the number 256 at index 1"; the first bad
          // element ends decoding.
          return fail(invalid(c, arg.key, "an array of integers from 0 to 255", kind_of(e) + " at index " + std::to_string(i)));
        }
        out.push_back(static_cast<uint8_t>(*b));
        ++i;
      }
      return ArgValue(std::move(out));
    }
    case ArgType::OptU16: {
      if (absent) return ArgValue();
      auto n = small_unsigned(*v, 65535);
      if (!n) return fail(invalid(c, arg.key, "an integer from 0 to 65535 or null", kind_of(*v)));
      return ArgValue(static_cast<uint16_t>(*n));
    }
    case ArgType::OptBool: {
      if (absent) return ArgValue();
      bool b = false;
      if (v->get_bool().get(b)) return fail(invalid(c, arg.key, "a boolean or null", kind_of(*v)));
      return ArgValue(b);
    }
    case ArgType::AnyJson:
      if (!v) return fail(missing(c, arg.key));
      return ArgValue(to_nlohmann(*v));
    case ArgType::Channel: {
      if (!v) return fail(missing(c, arg.key));
      std::string_view s;
      if (v->get_string().get(s)) return fail(invalid(c, arg.key, "a channel identifier", kind_of(*v)));
      // This second check separates a string that is not a channel identifier from a value of the
      // wrong type.
      if (!valid_channel_id(s)) return fail(invalid(c, arg.key, "a channel identifier", "another string"));
      return ArgValue(std::string(s));
    }
  }
  // Reached only for an ArgType value outside the cases above.
  return fail(invalid(c, arg.key, "a known argument type", "an unknown one"));
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  using enum ArgType;
  // The table is built once, on first use, and never changed, so pointers returned by find_command
  // stay valid for the life of the process. Arguments are decoded in the order listed here.
  static const std::vector<CommandSpec> table = {
      {"check_for_updates", Runs::UI, {}},
      {"choose_mode", Runs::Task, {{"mode", Text}}},
      {"desktop_mode", Runs::UI, {}},
      {"list_printers", Runs::UI, {}},
      {"print_pdf", Runs::UI, {{"printer", OptText}, {"data", Bytes}, {"jobName", OptText}}},
      {"print_raw", Runs::UI, {{"printer", OptText}, {"data", Bytes}, {"jobName", OptText}}},
      {"render_document", Runs::Task, {{"html", Text}, {"action", Text}, {"name", OptText}, {"printer", OptText}}},
      {"tally_detect", Runs::Task, {{"port", OptU16}}},
      {"tally_import",
       Runs::Task,
       {{"onEvent", Channel}, {"code", Text}, {"map", AnyJson}, {"server", Text}, {"port", OptU16}, {"history", OptBool}}},
      {"tally_import_cancel", Runs::UI, {}},
      {"tally_sync_start", Runs::Task, {{"token", Text}, {"server", Text}, {"port", OptU16}}},
      {"tally_sync_status", Runs::UI, {}},
      {"tally_sync_stop", Runs::Task, {}},
  };
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : command_table()) {
    if (c.name == name) return &c;  // std::string_view equality: byte for byte, length included
  }
  return nullptr;
}

const ArgValue& Args::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  // Reached only for a key that is not in the command's spec, since decode_call adds every spec
  // key; that is a programming error, so the process ends.
  fatal("The command has no argument \"" + std::string(key) + "\".");
}

// Each accessor must match the spec's type for the key; asking for another alternative makes
// std::get throw std::bad_variant_access.
const std::string& Args::text(std::string_view key) const { return std::get<std::string>(find(key)); }

std::optional<std::string> Args::opt_text(std::string_view key) const {
  const auto& v = find(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::string>(v);
}

std::span<const uint8_t> Args::bytes(std::string_view key) const { return std::get<std::vector<uint8_t>>(find(key)); }

std::optional<uint16_t> Args::opt_u16(std::string_view key) const {
  const auto& v = find(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<uint16_t>(v);
}

std::optional<bool> Args::opt_bool(std::string_view key) const {
  const auto& v = find(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<bool>(v);
}

const nlohmann::json& Args::any(std::string_view key) const { return std::get<nlohmann::json>(find(key)); }

Result<Args> decode_call(const CommandSpec& command, bool raw, std::string_view body) {
  Args out;
  if (raw) {
    // Raw bytes suit only commands without arguments; for any other command, the error names the
    // first declared argument.
    if (!command.args.empty()) {
      return fail("Argument \"" + std::string(command.args.front().key) + "\" of command " + std::string(command.name) +
                  " expected a value, but the call carried raw bytes.");
    }
    return out;
  }
  auto unreadable = [&](std::string_view why) {
    return fail("The arguments of command " + std::string(command.name) + " could not be read: " + std::string(why));
  };
  // One parser per thread, kept between calls: its buffers run to several times the size of
  // the payload, and mapping them afresh for every print job costs more than the parse. A
  // thread drops buffers beyond kKeepParserBytes once it is done with them.
  constexpr size_t kKeepParserBytes = 4u << 20;  // a 1 MiB byte array is about 3.7 MB of JSON
  thread_local std::unique_ptr<simdjson::dom::parser> kept;
  if (!kept) {
    kept = std::make_unique<simdjson::dom::parser>();
    // The parser refuses deeper documents itself (DEPTH_ERROR), so no separate scan is needed.
    if (kept->allocate(4096, kMaxPayloadDepth)) {
      kept.reset();
      return unreadable("The arguments could not be read for lack of memory.");
    }
  }
  struct Trim {
    std::unique_ptr<simdjson::dom::parser>& p;
    ~Trim() {
      // Runs on every return after this point, once the decoded values have been copied into Args,
      // so resetting the parser leaves nothing dangling. For example, after a 5 MiB body the next
      // call starts with a fresh parser.
      if (p->capacity() > kKeepParserBytes) p.reset();
    }
  } trim{kept};
  simdjson::dom::element root;
  // Passing true lets simdjson copy the body into its own padded buffer, since a string_view
  // carries no guaranteed padding past its end.
  if (auto error = kept->parse(body.data(), body.size(), true).get(root)) {
    if (error == simdjson::DEPTH_ERROR) {
      return unreadable("The arguments nest deeper than " + std::to_string(kMaxPayloadDepth) + " levels.");
    }
    return unreadable("The arguments are not valid JSON.");
  }

  // The command's keys, exactly as spelled; a repeated key keeps its last value.
  std::vector<Element> found(command.args.size());
  simdjson::dom::object object;
  // A root that is not an object leaves every entry empty, so required arguments are reported as
  // missing and optional ones decode as empty. Keys that are not in the spec are ignored.
  if (!root.get_object().get(object)) {
    for (auto field : object) {
      for (size_t i = 0; i < command.args.size(); ++i) {
        if (field.key == command.args[i].key) found[i] = field.value;
      }
    }
  }
  for (size_t i = 0; i < command.args.size(); ++i) {
    auto decoded = decode_one(command, command.args[i], found[i]);
    // Decoding stops at the first argument that fails, in spec order, so only that argument is
    // reported.
    if (!decoded) return fail(std::move(decoded.error()));
    out.add(command.args[i].key, std::move(*decoded));
  }
  return out;
}

}  // namespace vantiro::ipc
