/*
 * Tokenises a PDF content stream in one pass: run scans byte by byte and pushes numbers, names,
 * strings, keywords and the outer array or dictionary onto a reused operand list. On each operator
 * word it hands that list to the handler and resets it. Nested brackets are tracked only by depth,
 * and inline images are read from BI through EI as one operator.
 */
#include "docrender/pdf_content.h"

#include <array>

namespace vantiro::docrender {

namespace {

constexpr std::array<bool, 256> make_table(std::string_view members) {
  std::array<bool, 256> t{};
  for (char c : members) t[static_cast<unsigned char>(c)] = true;
  return t;
}

// The literal holds an embedded NUL, so its length is given explicitly; the table marks NUL, tab,
// line feed, form feed, carriage return and space as white space.
constexpr auto kSpace = make_table(std::string_view("\0\t\n\f\r ", 6));
constexpr auto kDelimiter = make_table("()<>[]{}/%");

bool is_space(char c) { return kSpace[static_cast<unsigned char>(c)]; }
bool is_regular(char c) { return !kSpace[static_cast<unsigned char>(c)] && !kDelimiter[static_cast<unsigned char>(c)]; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An optional sign, digits and at most one point, with at least one digit: "+.5" and "3." pass,
// while "." and "1.2.3" do not.
bool is_number(std::string_view word) {
  size_t i = 0;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
  bool digits = false, point = false;
  for (; i < word.size(); ++i) {
    if (word[i] >= '0' && word[i] <= '9') {
      digits = true;
    } else if (word[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits;
}

class Reader {
 public:
  Reader(std::string_view s, ContentHandler& handler) : s_(s), handler_(handler) {
    operands_.reserve(kStoredOperands);  // never moves, so `array_` stays valid
  }

  Status run() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (is_space(c)) {
        ++i_;
      } else if (c == '%') {
        while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
      } else if (c == '(') {
        ++i_;
        std::string* out = string_slot();
        if (!literal(out)) return fail("A page's description has a string that does not end.");
      } else if (c == '<' && i_ + 1 < s_.size() && s_[i_ + 1] == '<') {
        i_ += 2;
        open(OperandKind::Dictionary);
      } else if (c == '<') {
        ++i_;
        std::string* out = string_slot();
        if (!hex(out)) return fail("A page's description has a hexadecimal string that is not one.");
      } else if (c == '>') {
        if (i_ + 1 >= s_.size() || s_[i_ + 1] != '>' || !close(OperandKind::Dictionary)) {
          return fail("A page's description closes a dictionary that it did not open.");
        }
        i_ += 2;
      } else if (c == '[') {
        ++i_;
        open(OperandKind::Array);
      } else if (c == ']') {
        if (!close(OperandKind::Array)) return fail("A page's description closes an array that it did not open.");
        ++i_;
      } else if (c == ')') {
        return fail("A page's description closes a string that it did not open.");
      } else if (c == '/') {
        ++i_;
        // Names inside an array or a dictionary are still parsed, to move past them, but they go
        // to scratch_ because nothing keeps them.
        std::string* out = depth_ == 0 ? &push(OperandKind::Name).text : &scratch_;
        name(out);
      } else if (c == '{' || c == '}') {
        ++i_;
        if (depth_ == 0) push(OperandKind::Keyword).text.assign(1, c);
      } else {
        const size_t start = i_;
        while (i_ < s_.size() && is_regular(s_[i_])) ++i_;
        const std::string_view word = s_.substr(start, i_ - start);
        // Numbers and the three keywords are operands, kept only at the top level; inside an array
        // or a dictionary they are read past.
        if (is_number(word) || word == "true" || word == "false" || word == "null") {
          if (depth_ == 0) push(is_number(word) ? OperandKind::Number : OperandKind::Keyword).text.assign(word);
        } else if (depth_ > 0) {
          return fail("A page's description has an operator inside an array or a dictionary.");
        } else if (word == "BI") {  // the image's dictionary follows, its keys and values, up to "ID"
          image_ = true;
          count_ = 0;
        } else if (image_) {
          // Between BI and ID the dictionary's names and numbers pile up as operands; the first
          // other word must be ID with data ending in EI, or the stream fails.
          if (word != "ID" || !image_data()) return fail("A page's description has an inline image that does not end.");
          image_ = false;
          count_ = 0;
          // The dictionary's entries are dropped, so the handler sees BI with an empty span and a
          // count of zero.
          handler_.op("BI", {}, 0);
        } else {
          // The handler gets the true count but a span of at most kStoredOperands; for example, 20
          // operands give a span of 16 and a count of 20.
          handler_.op(word, std::span<const Operand>(operands_.data(), std::min(count_, kStoredOperands)), count_);
          count_ = 0;
        }
      }
    }
    if (image_) return fail("A page's description has an inline image that does not end.");
    if (depth_ > 0) return fail("A page's description has an array or a dictionary that does not end.");
    return {};
  }

 private:
  // The next operand, its storage reused from earlier operators.
  Operand& push(OperandKind kind) {
    // count_ keeps rising past kStoredOperands so that the handler learns the real count; each
    // extra operand is parsed into overflow_, and the next one overwrites it.
    const size_t at = count_++;
    if (at >= kStoredOperands) {
      overflow_.kind = kind;
      overflow_.text.clear();
      overflow_.strings.clear();
      return overflow_;
    }
    // operands_ grows one element at a time, only up to kStoredOperands, which stays within the
    // reserved capacity.
    if (at == operands_.size()) operands_.emplace_back();
    Operand& o = operands_[at];
    o.kind = kind;
    o.text.clear();
    o.strings.clear();
    return o;
  }

  // Where a string's bytes go: an operand of its own, an array's list, or nowhere.
  std::string* string_slot() {
    if (depth_ == 0) return &push(OperandKind::String).text;
    // Only strings directly inside a top-level array are kept, in array_->strings; a string in a
    // nested array or in a dictionary (where array_ is null) goes to scratch_.
    if (depth_ == 1 && array_ != nullptr) return &array_->strings.emplace_back();
    return &scratch_;
  }

  void open(OperandKind kind) {
    if (depth_ == 0) {
      Operand& o = push(kind);
      array_ = kind == OperandKind::Array ? &o : nullptr;
    }
    // Only the first 64 levels record their kind; beyond that, close cannot tell a ']' from a '>>'
    // and accepts either.
    if (depth_ < kinds_.size()) kinds_[depth_] = kind;
    ++depth_;
  }

  bool close(OperandKind kind) {
    if (depth_ == 0) return false;
    --depth_;
    if (depth_ < kinds_.size() && kinds_[depth_] != kind) return false;
    if (depth_ == 0) array_ = nullptr;
    return true;
  }

  bool literal(std::string* out) {
    out->clear();
    // level counts unescaped parentheses, so balanced pairs such as "(a(b)c)" stay in the string,
    // and only the ')' that matches the opening one ends it.
    int level = 1;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        const char e = s_[i_++];
        switch (e) {
          case 'n': out->push_back('\n'); break;
          case 'r': out->push_back('\r'); break;
          case 't': out->push_back('\t'); break;
          case 'b': out->push_back('\b'); break;
          case 'f': out->push_back('\f'); break;
          case '\r':  // a line continued: the end of line is not part of the string
            if (i_ < s_.size() && s_[i_] == '\n') ++i_;
            break;
          case '\n': break;
          default:
            if (e >= '0' && e <= '7') {
              int value = e - '0';
              // Up to three octal digits form one byte, cut to eight bits: "\101" gives 65, and
              // "\777" gives 511 & 0xff = 255.
              for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k) value = value * 8 + (s_[i_++] - '0');
              out->push_back(static_cast<char>(value & 0xff));
            } else {
              out->push_back(e);
            }
        }
      } else if (c == '(') {
        ++level;
        out->push_back(c);
      } else if (c == ')') {
        if (--level == 0) return true;
        out->push_back(c);
      } else if (c == '\r') {  // every end of line in a string reads as a line feed
        if (i_ < s_.size() && s_[i_] == '\n') ++i_;
        out->push_back('\n');
      } else {
        out->push_back(c);
      }
    }
    return false;
  }

  bool hex(std::string* out) {
    out->clear();
    int high = -1;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '>') {
        // An odd number of digits ends with the last one as a high nibble: "<901>" gives the bytes
        // 0x90 and 0x10.
        if (high >= 0) out->push_back(static_cast<char>(high << 4));
        return true;
      }
      if (is_space(c)) continue;
      const int v = hex_value(c);
      if (v < 0) return false;
      if (high < 0) {
        high = v;
      } else {
        out->push_back(static_cast<char>(high << 4 | v));
        high = -1;
      }
    }
    return false;
  }

  void name(std::string* out) {
    out->clear();
    while (i_ < s_.size() && is_regular(s_[i_])) {
      const char c = s_[i_];
      // A "#xx" escape is decoded only when two hex digits follow it, so "/A#20B" gives "A B"; a
      // '#' without them is kept as written.
      if (c == '#' && i_ + 2 < s_.size() && hex_value(s_[i_ + 1]) >= 0 && hex_value(s_[i_ + 2]) >= 0) {
        out->push_back(static_cast<char>(hex_value(s_[i_ + 1]) << 4 | hex_value(s_[i_ + 2])));
        i_ += 3;
      } else {
        out->push_back(c);
        ++i_;
      }
    }
  }

  // The image's data, from after the one white-space byte that follows "ID" to an "EI" with
  // white space before it and white space, a delimiter or the end after it.
  bool image_data() {
    // Skips exactly one byte after ID, whatever it is, before the data starts.
    if (i_ < s_.size()) ++i_;
    // Each "EI" is tried in turn, since binary data may contain those bytes; only one with white
    // space before it and a non-regular byte or the end after it counts, and at > 0 keeps s_[at -
    // 1] in range.
    for (size_t at = s_.find("EI", i_); at != std::string_view::npos; at = s_.find("EI", at + 1)) {
      if (at > 0 && is_space(s_[at - 1]) && (at + 2 == s_.size() || !is_regular(s_[at + 2]))) {
        i_ = at + 2;
        return true;
      }
    }
    return false;
  }

  std::string_view s_;
  ContentHandler& handler_;
  size_t i_ = 0;
  std::vector<Operand> operands_;  // reused; the first `count_` are this operator's
  size_t count_ = 0;
  Operand overflow_;               // operands past kStoredOperands land here
  std::string scratch_;            // strings and names that nothing keeps
  Operand* array_ = nullptr;       // the array operand being read, at depth 1
  size_t depth_ = 0;
  bool image_ = false;             // between "BI" and "ID"
  std::array<OperandKind, 64> kinds_{};  // what each open level is, for the first 64 levels
};

}  // namespace

// Each call builds a fresh Reader, so no operands or open brackets carry over from one stream to
// the next.
Status read_content(std::string_view content, ContentHandler& handler) {
  return Reader(content, handler).run();
}

}  // namespace vantiro::docrender
