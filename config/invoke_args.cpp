#include "config/invoke_args.h"

#include <algorithm>

#include "base/fatal.h"
#include "base/json_text.h"

namespace vantiro::ipc {

namespace {

std::string kind_of(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_float: return "the number " + v.dump();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "the number " + v.dump();
    default: return "a value of another type";
  }
}

std::string missing(const CommandSpec& c, std::string_view key) {
  return "Command " + std::string(c.name) + " is missing its required argument \"" + std::string(key) + "\".";
}

std::string invalid(const CommandSpec& c, std::string_view key, std::string_view expected, const std::string& got) {
  return "Argument \"" + std::string(key) + "\" of command " + std::string(c.name) + " is not valid: expected " +
         std::string(expected) + ", got " + got + ".";
}

bool valid_channel_id(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return false;
  auto id = text.substr(kChannelPrefix.size());
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '-';
  });
}

Result<ArgValue> decode_one(const CommandSpec& c, const ArgSpec& arg, const nlohmann::json* v) {
  bool absent = v == nullptr || v->is_null();
  switch (arg.type) {
    case ArgType::Text:
      if (v == nullptr) return fail(missing(c, arg.key));
      if (!v->is_string()) return fail(invalid(c, arg.key, "a string", kind_of(*v)));
      return ArgValue(v->get<std::string>());
    case ArgType::OptText:
      if (absent) return ArgValue();
      if (!v->is_string()) return fail(invalid(c, arg.key, "a string or null", kind_of(*v)));
      return ArgValue(v->get<std::string>());
    case ArgType::Bytes: {
      if (v == nullptr) return fail(missing(c, arg.key));
      if (!v->is_array()) return fail(invalid(c, arg.key, "an array of integers from 0 to 255", kind_of(*v)));
      const auto& array = v->get_ref<const nlohmann::json::array_t&>();
      std::vector<uint8_t> out;
      out.reserve(array.size());
      for (size_t i = 0; i < array.size(); ++i) {
        const auto& e = array[i];
        // Only integers count: 1.0 and 1e2 arrive as floating-point numbers and are refused.
        if (!e.is_number_unsigned() || e.get<uint64_t>() > 255) {
          return fail(invalid(c, arg.key, "an array of integers from 0 to 255",
                              kind_of(e) + " at index " + std::to_string(i)));
        }
        out.push_back(static_cast<uint8_t>(e.get<uint64_t>()));
      }
      return ArgValue(std::move(out));
    }
    case ArgType::OptU16:
      if (absent) return ArgValue();
      if (!v->is_number_unsigned() || v->get<uint64_t>() > 65535) {
        return fail(invalid(c, arg.key, "an integer from 0 to 65535 or null", kind_of(*v)));
      }
      return ArgValue(static_cast<uint16_t>(v->get<uint64_t>()));
    case ArgType::OptBool:
      if (absent) return ArgValue();
      if (!v->is_boolean()) return fail(invalid(c, arg.key, "a boolean or null", kind_of(*v)));
      return ArgValue(v->get<bool>());
    case ArgType::AnyJson:
      if (v == nullptr) return fail(missing(c, arg.key));
      return ArgValue(*v);
    case ArgType::Channel:
      if (v == nullptr) return fail(missing(c, arg.key));
      if (!v->is_string() || !valid_channel_id(v->get_ref<const std::string&>())) {
        return fail(invalid(c, arg.key, "a channel identifier", v->is_string() ? "another string" : kind_of(*v)));
      }
      return ArgValue(v->get<std::string>());
  }
  return fail(invalid(c, arg.key, "a known argument type", "an unknown one"));
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  using enum ArgType;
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

size_t json_depth(std::string_view text, size_t limit) { return vantiro::json_depth(text, limit); }

Result<nlohmann::json> parse_payload(std::string_view text) { return parse_json_text(text, kMaxPayloadDepth); }

const ArgValue& Args::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  fatal("The command has no argument \"" + std::string(key) + "\".");
}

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

Result<Args> decode_args(const CommandSpec& command, const Payload& payload) {
  Args out;
  for (const auto& arg : command.args) {
    if (payload.raw) {
      return fail("Argument \"" + std::string(arg.key) + "\" of command " + std::string(command.name) +
                  " expected a value, but the call carried raw bytes.");
    }
    const nlohmann::json* value = nullptr;
    if (payload.value != nullptr && payload.value->is_object()) {
      auto it = payload.value->find(arg.key);  // exact key, no case or spelling conversion
      if (it != payload.value->end()) value = &*it;
    }
    auto decoded = decode_one(command, arg, value);
    if (!decoded) return fail(std::move(decoded.error()));
    out.add(arg.key, std::move(*decoded));
  }
  return out;
}

Result<Args> decode_call(const CommandSpec& command, bool raw, std::string_view body) {
  if (raw) return decode_args(command, Payload{true, nullptr});
  auto parsed = parse_payload(body);
  if (!parsed) {
    return fail("The arguments of command " + std::string(command.name) + " could not be read: " + parsed.error());
  }
  return decode_args(command, Payload{false, &*parsed});
}

}  // namespace vantiro::ipc
