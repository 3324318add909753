// Writing JSON values as compact text, whatever bytes their strings hold.
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vantiro {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(CompactJson, WritesCompactTextAndNeverThrows) {
  // R is the three bytes written in place of bytes that are not valid UTF-8; the cases show one R
  // for a cut sequence and one per byte for an invalid pair.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    json value;
    std::string text;
  } cases[] = {
      {"null", nullptr, "null"},
      {"numbers", json::array({0, -1, 2.5, 18446744073709551615u}), "[0,-1,2.5,18446744073709551615]"},
      {"keys in byte order", json{{"z", 1}, {"a", json{{"y", true}, {"b", false}}}}, R"({"a":{"b":false,"y":true},"z":1})"},
      {"quotes and controls escaped", json("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")"},
      {"UTF-8 kept", json("caf\xC3\xA9 \xE2\x80\x94"), "\"caf\xC3\xA9 \xE2\x80\x94\""},
      {"a stray byte", json("bad \xFF"), "\"bad " + R + "\""},
      {"a cut sequence", json("cut \xE2\x82"), "\"cut " + R + "\""},
      {"bad bytes in a key and deep inside", json{{"k\xFF", json::array({json{{"v", "\xC0\xAF"}}})}},
       "{\"k" + R + "\":[{\"v\":\"" + R + R + "\"}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    // The value is assigned inside EXPECT_NO_THROW, so a throw fails the case instead of ending
    // the test.
    EXPECT_NO_THROW(text = compact_json(c.value));
    EXPECT_EQ(text, c.text);
  }
}

// Unlike json, whose keys come out sorted, ordered_json keeps insertion order, and its bad bytes
// are still replaced.
TEST(CompactJson, AnOrderedValueKeepsItsKeysInTheOrderTheyWereSet) {
  ordered_json record;
  record["token"] = "t";
  record["server"] = "s\xFF";
  record["port"] = 9000;
  EXPECT_EQ(compact_json(record), "{\"token\":\"t\",\"server\":\"s\xEF\xBF\xBD\",\"port\":9000}");
}

}  // namespace
}  // namespace vantiro
