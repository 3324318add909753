// Page descriptions as the font subsetter reads them: any bytes are read through or refused
// with a sentence, each operator gets exactly the operands it says it kept, and a refused
// stream was refused at a fault, so reading it again gives the same operators.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "docrender/pdf_content.h"

namespace {

class Check : public vantiro::docrender::ContentHandler {
 public:
  void op(std::string_view name, std::span<const vantiro::docrender::Operand> operands, size_t count) override {
    if (name.empty() || operands.size() != std::min(count, vantiro::docrender::kStoredOperands)) std::abort();
    for (const auto& o : operands) {
      if (o.kind != vantiro::docrender::OperandKind::Array && !o.strings.empty()) std::abort();
      seen += o.text.size() + o.strings.size();
    }
    seen += name.size();
    ++ops;
  }
  size_t ops = 0;
  size_t seen = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  Check first, second;
  auto a = vantiro::docrender::read_content(content, first);
  auto b = vantiro::docrender::read_content(content, second);
  if (a.has_value() != b.has_value() || first.ops != second.ops || first.seen != second.seen) std::abort();
  if (!a && a.error().empty()) std::abort();
  // What an operator is handed comes out of its input: never more bytes than there were.
  if (first.seen > 2 * size + first.ops) std::abort();
  return 0;
}
