// Argument decoding of page command calls: the first byte picks an argument list (and whether
// the payload counts as raw bytes), the rest is the payload as the page would send it. The
// fast reading of byte arrays must answer exactly what the general reader answers.
//
// The lists are those of the application's commands, in the order of its command table
// (src/main/commands.cpp), so that the seeds keep their meaning. The table itself is not
// linked here: its rows carry the commands' bodies, which need the whole application.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "framework/invoke_args.h"

namespace {

struct Shape {
  std::string_view name;
  std::vector<vantiro::fw::ArgSpec> args;
};

const std::vector<Shape>& shapes() {
  using enum vantiro::fw::ArgType;
  static const std::vector<Shape> list = {
      {"check_for_updates", {}},
      {"choose_mode", {{"mode", Text}}},
      {"desktop_mode", {}},
      {"list_printers", {}},
      {"print_pdf", {{"printer", OptText}, {"data", Bytes}, {"jobName", OptText}}},
      {"print_raw", {{"printer", OptText}, {"data", Bytes}, {"jobName", OptText}}},
      {"render_document", {{"html", Text}, {"action", Text}, {"name", OptText}, {"printer", OptText}}},
      {"tally_detect", {{"port", OptU16}}},
      {"tally_import",
       {{"onEvent", Channel}, {"code", Text}, {"map", AnyJson}, {"server", Text}, {"port", OptU16}, {"history", OptBool}}},
      {"tally_import_cancel", {}},
      {"tally_sync_start", {{"token", Text}, {"server", Text}, {"port", OptU16}}},
      {"tally_sync_status", {}},
      {"tally_sync_stop", {}},
  };
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& list = shapes();
  const Shape& picked = list[data[0] % list.size()];
  const vantiro::fw::CallShape command{picked.name, picked.args};
  bool raw = (data[0] & 0x80) != 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto decoded = vantiro::fw::decode_call(command, raw, body);
  auto general = vantiro::fw::detail::decode_call_general(command, raw, body);
  if (decoded.has_value() != general.has_value()) std::abort();
  if (!decoded && decoded.error() != general.error()) std::abort();
  if (decoded) {
    for (const auto& arg : command.args) {
      switch (arg.type) {
        case vantiro::fw::ArgType::Bytes: {
          auto a = decoded->bytes(arg.key);
          auto b = general->bytes(arg.key);
          if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) std::abort();
          break;
        }
        case vantiro::fw::ArgType::AnyJson: (void)decoded->any(arg.key).dump(); break;
        default: break;
      }
    }
  }
  return 0;
}
