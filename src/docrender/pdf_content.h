#pragma once
// A reader of PDF content streams: the operators that describe a page or a form, each with
// the operands written before it. It knows the lexical forms (numbers, names, literal and
// hexadecimal strings, arrays, dictionaries, comments, inline images) and nothing of what the
// operators mean. It reads its input once, without recursion, and keeps at most
// `kStoredOperands` operands per operator, so any bytes take time and memory in proportion
// to their length.
//
// Anything that is not well formed (an unclosed string, array or dictionary, a closing
// bracket with nothing open, a stray ">", an inline image without its end) makes the whole
// stream unreadable: a caller that needs to see every text operator must not trust a part.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantiro::docrender {

enum class OperandKind { Number, Name, String, Array, Dictionary, Keyword };

struct Operand {
  OperandKind kind = OperandKind::Number;
  // A name without its slash and with its #xx escapes decoded; a string's bytes with its
  // escapes decoded; a number or a keyword (true, false, null) as written.
  std::string text;
  // An array's strings at its own level (not inside nested arrays), in order; empty for
  // every other kind.
  std::vector<std::string> strings;
};

// Operators with more operands than this are passed with only the first ones.
constexpr size_t kStoredOperands = 16;

class ContentHandler {
 public:
  virtual ~ContentHandler() = default;
  // One operator. `count` is how many operands preceded it; `operands` holds the first
  // min(count, kStoredOperands) of them. An inline image is passed as the operator "BI"
  // with no operands.
  virtual void op(std::string_view name, std::span<const Operand> operands, size_t count) = 0;
};

// Reads `content` from start to end, calling `handler` for each operator in order. Operands
// left at the end without an operator are ignored. An error sentence when the stream is not
// well formed; the operators before the fault have then been passed.
Status read_content(std::string_view content, ContentHandler& handler);

}  // namespace vantiro::docrender
