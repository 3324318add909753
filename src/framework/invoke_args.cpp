#include "framework/invoke_args.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <memory>

#include <simdjson.h>

#include "base/fatal.h"

namespace vantiro::fw {

namespace {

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

std::string missing(const CallShape& c, std::string_view key) {
  return "Command " + std::string(c.command) + " is missing its required argument \"" + std::string(key) + "\".";
}

std::string invalid(const CallShape& c, std::string_view key, std::string_view expected, const std::string& got) {
  return "Argument \"" + std::string(key) + "\" of command " + std::string(c.command) + " is not valid: expected " +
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

// An integer element in [0, max]. "1.0" and "1e2" are floating-point elements and fail
// get_int64; values beyond INT64_MAX fail it too, and are out of range anyway.
std::optional<uint64_t> small_unsigned(simdjson::dom::element e, uint64_t max) {
  int64_t v = 0;
  if (e.get_int64().get(v) || v < 0 || static_cast<uint64_t>(v) > max) return std::nullopt;
  return static_cast<uint64_t>(v);
}

using Element = std::optional<simdjson::dom::element>;

// ---- Byte arrays at memory speed -------------------------------------------------------
//
// A byte array of a print job is megabytes of "12,255,0,..." that a DOM parser turns into
// one tape entry per element before we copy each into a byte. The scanner below reads the
// top level of an object payload itself: each value of a byte-array key that is an array of
// plain integers 0..255 (no sign, fraction, exponent or leading zero) is decoded straight
// into bytes and replaced by "[]" in a copy of the payload that simdjson then reads. An
// array holding anything else is left in place, so simdjson reads it and the refusal names
// the same element as before. Replacing a well-formed array by "[]" keeps the payload
// exactly as valid as it was (the same tokens around it, one value either way, the same
// depth), so the answer never depends on which reader read the array.

bool json_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

const char* skip_space(const char* p, const char* end) {
  while (p < end && json_space(*p)) ++p;
  return p;
}

// From the opening quote; the position after the closing one, or nullptr when the text ends
// first. `escaped` tells whether a backslash occurred.
const char* skip_string(const char* p, const char* end, bool& escaped) {
  escaped = false;
  for (++p; p < end; ++p) {
    if (*p == '\\') {
      escaped = true;
      ++p;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return nullptr;
}

// One value from its first character, without checking it (simdjson checks what stays): the
// position after it, or nullptr when the text ends first.
const char* skip_value(const char* p, const char* end) {
  size_t depth = 0;
  bool escaped = false;
  while (p < end) {
    const char ch = *p;
    if (ch == '"') {
      p = skip_string(p, end, escaped);
      if (p == nullptr) return nullptr;
      if (depth == 0) return p;
      continue;
    }
    if (ch == '[' || ch == '{') {
      ++depth;
    } else if (ch == ']' || ch == '}') {
      if (depth == 0) return p;  // the end of the enclosing object: the value was empty
      if (--depth == 0) return p + 1;
    } else if (depth == 0 && (ch == ',' || json_space(ch))) {
      return p;
    }
    ++p;
  }
  return depth == 0 ? p : nullptr;
}

#if defined(__SSE2__)
// Sixteen characters at once while they are all digits and commas (the usual form): the
// commas' positions come from one comparison, and each element between two of them is summed
// from its digits, so no step waits on the length of the element before it. Moves `p` past the
// elements read and writes their bytes at `w`; answers false when one of them is not a plain
// integer 0..255 (the array is then not plain). Stops early enough that the rest of the array,
// its "]" included, is left to the reader of one element at a time.
bool read_plain_blocks(const char*& p, const char* close, const char* end, uint8_t*& w) {
  while (close - p >= 16 && end - p >= 20) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i comma = _mm_cmpeq_epi8(chunk, _mm_set1_epi8(','));
    const __m128i t = _mm_sub_epi8(chunk, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_max_epu8(t, _mm_set1_epi8(9)), _mm_set1_epi8(9));
    if (_mm_movemask_epi8(_mm_or_si128(comma, digit)) != 0xffff) return true;
    unsigned commas = static_cast<unsigned>(_mm_movemask_epi8(comma));
    if (commas == 0) return false;  // sixteen digits in a row
    unsigned start = 0;
    do {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(commas));
      const unsigned n = at - start;  // the element's digits
      if (n - 1 > 2) return false;    // none, or more than three
      uint32_t x = 0;
      std::memcpy(&x, p + start, 4);
      const uint32_t d = x - 0x30303030u;
      const uint32_t y = d << (8 * (4 - n));
      const unsigned v = ((y >> 8) & 0xffu) * 100 + ((y >> 16) & 0xffu) * 10 + (y >> 24);
      if ((v > 255) | ((n > 1) & ((d & 0xffu) == 0))) return false;
      *w++ = static_cast<uint8_t>(v);
      start = at + 1;
      commas &= commas - 1;
    } while (commas != 0);
    p += start;
  }
  return true;
}
#endif

// An array of plain integers 0..255 from its "[": the bytes and the position after "]", or
// nothing when the array holds anything else. A plain array holds no "]" before its end, so
// the first "]" bounds it and stops every digit run without a bounds check of its own.
std::optional<std::pair<std::vector<uint8_t>, const char*>> plain_byte_array(const char* p, const char* end) {
  ++p;  // "["
  const auto* close = static_cast<const char*>(std::memchr(p, ']', static_cast<size_t>(end - p)));
  if (close == nullptr) return std::nullopt;
  std::vector<uint8_t> out;
  p = skip_space(p, close);
  if (p == close) return std::pair{std::move(out), close + 1};
  // Every element takes at least two characters with its comma (the last one, one).
  out.resize(static_cast<size_t>(close - p) / 2 + 1);
  uint8_t* w = out.data();
  uint8_t* const last = w + out.size();
  for (;;) {
#if defined(__SSE2__)
    if (!read_plain_blocks(p, close, end, w)) return std::nullopt;
#endif
    unsigned v = 0;
    if (end - p >= 4) {
      // Four characters at once: the digits run up to the first byte that is not a digit
      // (a byte b is one when b - '0' < 10), and are summed without a branch on their count.
      uint32_t x = 0;
      std::memcpy(&x, p, 4);
      const uint32_t d = x - 0x30303030u;
      const uint32_t not_digit = ((((d & 0x7f7f7f7fu) + 0x76767676u) | d) & 0x80808080u) | 0x80000000u;
      const unsigned n = static_cast<unsigned>(__builtin_ctz(not_digit)) >> 3;  // digits, 0..3
      const uint32_t y = d << ((8 * (4 - n)) & 31);  // the digits in the top bytes
      v = ((y >> 8) & 0xffu) * 100 + ((y >> 16) & 0xffu) * 10 + (y >> 24);
      // No digit, a leading zero or more than 255; a fourth digit fails at the separator.
      if ((n == 0) | (v > 255) | ((n > 1) & ((d & 0xffu) == 0))) return std::nullopt;
      p += n;
    } else {
      v = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (v > 9) return std::nullopt;
      ++p;
      unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (d <= 9) {
        if (v == 0) return std::nullopt;  // a leading zero
        v = v * 10 + d;
        ++p;
        d = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (d <= 9) {
          v = v * 10 + d;
          ++p;
          if (v > 255) return std::nullopt;
        }
      }
    }
    if (w == last) return std::nullopt;
    *w++ = static_cast<uint8_t>(v);
    char ch = *p++;
    if (ch == ',') {
      if (json_space(*p)) p = skip_space(p, close);
      continue;
    }
    if (json_space(ch)) {
      p = skip_space(p, close);
      ch = *p++;
      if (ch == ',') {
        if (json_space(*p)) p = skip_space(p, close);
        continue;
      }
    }
    if (ch == ']' && p == close + 1) {
      out.resize(static_cast<size_t>(w - out.data()));
      return std::pair{std::move(out), p};
    }
    return std::nullopt;  // a fraction, an exponent, a fourth digit, a sign, a stray ","...
  }
}

// The byte arrays read ahead, by argument and occurrence of its key at the top level.
struct FastBytes {
  std::string rest;  // the payload with those arrays replaced by "[]"
  // per argument index: per occurrence of its key, the bytes when that occurrence was read
  std::vector<std::vector<std::optional<std::vector<uint8_t>>>> values;
};

std::optional<FastBytes> read_byte_arrays(const CallShape& c, std::string_view body) {
  bool any = false;
  for (const auto& a : c.args) any = any || a.type == ArgType::Bytes;
  if (!any) return std::nullopt;
  const char* const begin = body.data();
  const char* const end = begin + body.size();
  const char* p = skip_space(begin, end);
  if (p >= end || *p != '{') return std::nullopt;
  ++p;

  FastBytes fast;
  fast.values.resize(c.args.size());
  const char* copied = begin;  // body up to here is in fast.rest
  bool read_any = false;
  for (;;) {
    p = skip_space(p, end);
    if (p >= end || *p != '"') break;  // "}" or something simdjson will refuse
    bool escaped = false;
    const char* key_end = skip_string(p, end, escaped);
    if (key_end == nullptr) break;
    // A key spelled with escapes may still name an argument: leave the payload to simdjson.
    if (escaped) return std::nullopt;
    const std::string_view key(p + 1, static_cast<size_t>(key_end - p - 2));
    p = skip_space(key_end, end);
    if (p >= end || *p != ':') break;
    p = skip_space(p + 1, end);
    if (p >= end) break;
    const char* value_end = nullptr;
    for (size_t i = 0; i < c.args.size(); ++i) {
      if (c.args[i].type != ArgType::Bytes || c.args[i].key != key) continue;
      std::optional<std::vector<uint8_t>> bytes;
      if (*p == '[') {
        if (auto read = plain_byte_array(p, end)) {
          bytes = std::move(read->first);
          value_end = read->second;
          fast.rest.append(copied, p);
          fast.rest += "[]";
          copied = value_end;
          read_any = true;
        }
      }
      fast.values[i].push_back(std::move(bytes));
    }
    if (value_end == nullptr) value_end = skip_value(p, end);
    if (value_end == nullptr) break;
    p = skip_space(value_end, end);
    if (p >= end || *p != ',') break;
    ++p;
  }
  if (!read_any) return std::nullopt;
  fast.rest.append(copied, end);
  return fast;
}


Result<ArgValue> decode_one(const CallShape& c, const ArgSpec& arg, const Element& v,
                            std::optional<std::vector<uint8_t>> read_ahead) {
  using T = simdjson::dom::element_type;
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
      if (read_ahead) return ArgValue(std::move(*read_ahead));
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
      if (!valid_channel_id(s)) return fail(invalid(c, arg.key, "a channel identifier", "another string"));
      return ArgValue(std::string(s));
    }
  }
  return fail(invalid(c, arg.key, "a known argument type", "an unknown one"));
}

}  // namespace

const ArgValue& CallArgs::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  fatal("The command has no argument \"" + std::string(key) + "\".");
}

const std::string& CallArgs::text(std::string_view key) const { return std::get<std::string>(find(key)); }

std::optional<std::string> CallArgs::opt_text(std::string_view key) const {
  const auto& v = find(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::string>(v);
}

std::span<const uint8_t> CallArgs::bytes(std::string_view key) const { return std::get<std::vector<uint8_t>>(find(key)); }

std::optional<uint16_t> CallArgs::opt_u16(std::string_view key) const {
  const auto& v = find(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<uint16_t>(v);
}

std::optional<bool> CallArgs::opt_bool(std::string_view key) const {
  const auto& v = find(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<bool>(v);
}

const nlohmann::json& CallArgs::any(std::string_view key) const { return std::get<nlohmann::json>(find(key)); }

namespace {

Result<CallArgs> decode(const CallShape& shape, bool raw, std::string_view body, bool fast_bytes) {
  CallArgs out;
  if (raw) {
    if (!shape.args.empty()) {
      return fail("Argument \"" + std::string(shape.args.front().key) + "\" of command " + std::string(shape.command) +
                  " expected a value, but the call carried raw bytes.");
    }
    return out;
  }
  auto unreadable = [&](std::string_view why) {
    return fail("The arguments of command " + std::string(shape.command) + " could not be read: " + std::string(why));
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
      if (p->capacity() > kKeepParserBytes) p.reset();
    }
  } trim{kept};
  std::optional<FastBytes> fast;
  if (fast_bytes) fast = read_byte_arrays(shape, body);
  const std::string_view text = fast ? std::string_view(fast->rest) : body;
  simdjson::dom::element root;
  if (auto error = kept->parse(text.data(), text.size(), true).get(root)) {
    if (error == simdjson::DEPTH_ERROR) {
      return unreadable("The arguments nest deeper than " + std::to_string(kMaxPayloadDepth) + " levels.");
    }
    return unreadable("The arguments are not valid JSON.");
  }

  // The command's keys, exactly as spelled; a repeated key keeps its last value.
  std::vector<Element> found(shape.args.size());
  std::vector<size_t> seen(shape.args.size(), 0);  // occurrences of each key so far
  simdjson::dom::object object;
  if (!root.get_object().get(object)) {
    for (auto field : object) {
      for (size_t i = 0; i < shape.args.size(); ++i) {
        if (field.key == shape.args[i].key) {
          found[i] = field.value;
          ++seen[i];
        }
      }
    }
  }
  for (size_t i = 0; i < shape.args.size(); ++i) {
    std::optional<std::vector<uint8_t>> read_ahead;
    if (fast && found[i] && seen[i] <= fast->values[i].size()) {
      read_ahead = std::move(fast->values[i][seen[i] - 1]);
    }
    auto decoded = decode_one(shape, shape.args[i], found[i], std::move(read_ahead));
    if (!decoded) return fail(std::move(decoded.error()));
    out.add(shape.args[i].key, std::move(*decoded));
  }
  return out;
}

}  // namespace

Result<CallArgs> decode_call(const CallShape& shape, bool raw, std::string_view body) {
  return decode(shape, raw, body, true);
}

Result<CallArgs> detail::decode_call_general(const CallShape& shape, bool raw, std::string_view body) {
  return decode(shape, raw, body, false);
}

}  // namespace vantiro::fw
