// The pure rules: printer states, printer names, and the records' JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "printing/printers.h"

namespace vantiro::printing {
namespace {

// Either attribute may be absent, which reaches printer_state as nullptr; that is distinct from an
// empty string.
struct StateCase {
  std::optional<std::string> state;
  std::optional<std::string> reasons;
  std::string expected;
};

// The rows fix the rule. The state value is unsigned decimal with at most one leading plus sign
// and no spaces, and only 3, 4 and 5 map to ready, printing and paused; every other value gives
// unknown. A reasons text that contains offline-report anywhere, even inside another word or list
// item, gives offline whatever the number. Plain offline, or offline-report split by a comma, does
// not.
TEST(PrinterStateRule, FromTheAttributeValues) {
  const StateCase cases[] = {
      {"3", std::nullopt, "ready"},
      {"4", std::nullopt, "printing"},
      {"5", std::nullopt, "paused"},
      {"+3", "none", "ready"},
      {"003", "", "ready"},
      {"5", "paused", "paused"},
      {std::nullopt, std::nullopt, "unknown"},
      {"", std::nullopt, "unknown"},
      {"+", std::nullopt, "unknown"},
      {"++3", std::nullopt, "unknown"},
      {"-3", std::nullopt, "unknown"},
      {" 3", std::nullopt, "unknown"},
      {"3 ", std::nullopt, "unknown"},
      {"3.0", std::nullopt, "unknown"},
      {"0", std::nullopt, "unknown"},
      {"6", std::nullopt, "unknown"},
      {"idle", std::nullopt, "unknown"},
      {"18446744073709551619", std::nullopt, "unknown"},  // 2^64 + 3 must not wrap to 3
      {"3", "offline-report", "offline"},
      {"5", "paused,offline-report", "offline"},
      {"4", ",,media-empty-warning,,offline-report-error,", "offline"},
      {std::nullopt, "offline-report", "offline"},
      {"garbage", "xoffline-reportx", "offline"},
      {"3", "offline", "ready"},
      {"3", "offline-repor,t", "ready"},
      {"4", "media-empty-warning,toner-low-report", "printing"},
  };
  // Absent values become nullptr, and the message names both inputs so that a failing row can be
  // found.
  for (const StateCase& c : cases) {
    const PrinterState state = printer_state(c.state ? c.state->c_str() : nullptr,
                                             c.reasons ? c.reasons->c_str() : nullptr);
    EXPECT_EQ(state_text(state), c.expected)
        << "printer-state " << c.state.value_or("(none)") << ", reasons "
        << c.reasons.value_or("(none)");
  }
}

// nullptr and all-blank descriptions give empty names. ASCII and Unicode white space is trimmed
// from both ends only. Invalid UTF-8 becomes U+FFFD: an overlong pair gives two, and an encoded
// surrogate gives three.
TEST(PrinterName, IsTheTrimmedDescriptionAsUtf8) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {" \t\r\n ", ""},
      {"  Front desk  ", "Front desk"},
      {"\u00a0\u2003Kasse 1\u3000\u2028", "Kasse 1"},  // Unicode spaces go as well
      {"Caf\u00e9 \u0915\u093e\u0909\u0902\u091f\u0930 \U0001F5A8", "Caf\u00e9 \u0915\u093e\u0909\u0902\u091f\u0930 \U0001F5A8"},
      {"Bad \xff byte", "Bad \uFFFD byte"},
      {"Cut \xe2\x82", "Cut \uFFFD"},                     // a truncated sequence is one U+FFFD
      {"\xc0\xaf overlong", "\uFFFD\uFFFD overlong"},
      {"\xed\xa0\x80 surrogate", "\uFFFD\uFFFD\uFFFD surrogate"},
      {"\x01Quoted \"name\"\x7f", "\x01Quoted \"name\"\x7f"},  // controls are not white space
  };
  // info is passed as nullptr when the row has no description.
  for (const auto& [info, expected] : cases) {
    EXPECT_EQ(printer_name_from_info(info ? info->c_str() : nullptr), expected)
        << info.value_or("(none)");
  }
}

// printer_info_from_printer copies name into label. The JSON keys come out as name, label,
// is_default, state, with no spaces, and an empty list serializes as [].
TEST(PrinterInfoJson, CompactInDeclaredKeyOrder) {
  const Printer printer{.name = "Front desk", .destination_name = "front", .queue = "front",
                        .is_default = true, .state = PrinterState::paused};
  const PrinterInfo info = printer_info_from_printer(printer);
  EXPECT_EQ(info.label, info.name);
  EXPECT_EQ(serialize_printer_info(info),
            R"({"name":"Front desk","label":"Front desk","is_default":true,"state":"paused"})");
  EXPECT_EQ(respond_printer_list({}), "[]");
  EXPECT_EQ(respond_printer_list({info, PrinterInfo{"", "", false, "unknown"}}),
            R"([{"name":"Front desk","label":"Front desk","is_default":true,"state":"paused"},)"
            R"({"name":"","label":"","is_default":false,"state":"unknown"}])");
}

TEST(PrinterInfoJson, QuotesAndControlCharactersStayInsideTheString) {
  const std::string name = "Kasse \"1\", {x}\\\n\x01\x1f\u00e9";
  const Printer printer{.name = name, .state = PrinterState::ready};
  const std::string text = serialize_printer_info(printer_info_from_printer(printer));
  EXPECT_EQ(text, R"({"name":"Kasse \"1\", {x}\\\n\u0001\u001f)"
                  "\u00e9"
                  R"(","label":"Kasse \"1\", {x}\\\n\u0001\u001f)"
                  "\u00e9"
                  R"(","is_default":false,"state":"ready"})");
  const nlohmann::json parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed["name"], name);
}

}  // namespace
}  // namespace vantiro::printing
