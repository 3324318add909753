// Argument decoding of the page commands: the first byte picks the command (and whether the
// payload counts as raw bytes), the rest is the payload as the page would send it. The fast
// reading of byte arrays must answer exactly what the general reader answers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/invoke_args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& table = vantiro::ipc::command_table();
  const auto& command = table[data[0] % table.size()];
  bool raw = (data[0] & 0x80) != 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto decoded = vantiro::ipc::decode_call(command, raw, body);
  auto general = vantiro::ipc::detail::decode_call_general(command, raw, body);
  if (decoded.has_value() != general.has_value()) std::abort();
  if (!decoded && decoded.error() != general.error()) std::abort();
  if (decoded) {
    for (const auto& arg : command.args) {
      switch (arg.type) {
        case vantiro::ipc::ArgType::Bytes: {
          auto a = decoded->bytes(arg.key);
          auto b = general->bytes(arg.key);
          if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) std::abort();
          break;
        }
        case vantiro::ipc::ArgType::AnyJson: (void)decoded->any(arg.key).dump(); break;
        default: break;
      }
    }
  }
  return 0;
}
