/*
 * Checks decode_call, which reads a command's JSON body, or its raw bytes, against that command's
 * argument list. It either yields typed accessors by argument name or refuses with a sentence
 * naming the command and the argument. A local table gives each command's CallShape by name. Case
 * tables pin the exact refusal text for every argument type and the decoded values. Further tests
 * cover raw-byte calls and agreement between decode_call and detail::decode_call_general on byte
 * arrays. The last tests check the depth and NUL rules of json_depth and parse_json_text.
 */
#include "framework/invoke_args.h"

#include "base/json_text.h"

#include <gtest/gtest.h>

namespace vantiro::fw {
namespace {

// One body decoded against the named command's argument list; rejection is the exact sentence
// expected, and empty means decoding must succeed.
struct Case {
  std::string command;
  std::string body;  // JSON text
  std::string rejection;  // empty: decodes
};

// Argument lists of the shapes the application's page commands have, under their names, so
// that each refusal reads as a page would receive it. The command table's own rows are
// checked against these lists in tests/main/commands_test.cpp.
struct Shape {
  // Matched exactly, case included, against the command name a case gives.
  std::string_view name;
  // Argument specs in decoding order; the first refusal met in this order is the one reported.
  std::vector<ArgSpec> args;
};

// Linear search by name over the static table; the returned name and arguments refer to entries
// that live for the whole run.
CallShape shape(std::string_view name) {
  using enum ArgType;
  // Built once, on the first call.
  static const std::vector<Shape> shapes = {
      {"choose_mode", {{"mode", Text}}},
      {"desktop_mode", {}},
      {"print_pdf", {{"printer", OptText}, {"data", Bytes}, {"jobName", OptText}}},
      {"print_raw", {{"printer", OptText}, {"data", Bytes}, {"jobName", OptText}}},
      {"render_document", {{"html", Text}, {"action", Text}, {"name", OptText}, {"printer", OptText}}},
      {"tally_detect", {{"port", OptU16}}},
      {"tally_import",
       {{"onEvent", Channel}, {"code", Text}, {"map", AnyJson}, {"server", Text}, {"port", OptU16}, {"history", OptBool}}},
      {"tally_sync_stop", {}},
  };
  for (const auto& s : shapes) {
    if (s.name == name) return {s.name, s.args};
  }
  // An unknown name records a test failure but goes on with no arguments, so that case then
  // decodes as a command without page arguments.
  ADD_FAILURE() << "no argument list for " << name;
  return {name, {}};
}

TEST(InvokeArgs, DecodingTable) {
  // Shared tails of the refusal sentences, so each case reads as the full text a page receives.
  const std::string port_any = "an integer from 0 to 65535 or null";
  const std::string bytes = "an array of integers from 0 to 255";
  // Traced from the expectations: 65535 passes and 70000 or -1 are refused; numbers written with a
  // fraction or exponent count as non-integers, so 9000.0 is refused and 1e3 is shown as 1000.0.
  // Key names are case-sensitive, so "Port" is ignored. A repeated key keeps its last value. A
  // body that is not an object, such as [1,2,3], has no keys. Depth 128 passes and 129 is refused.
  // 100000 unclosed brackets are reported as invalid JSON, not as too deep.
  const std::vector<Case> cases = {
      // Optional 16-bit unsigned.
      {"tally_detect", R"({})", ""},
      {"tally_detect", R"({"port":null})", ""},
      {"tally_detect", R"({"port":0})", ""},
      {"tally_detect", R"({"port":65535})", ""},
      {"tally_detect", R"({"port":70000})",
       "Argument \"port\" of command tally_detect is not valid: expected " + port_any + ", got the number 70000."},
      {"tally_detect", R"({"port":-1})",
       "Argument \"port\" of command tally_detect is not valid: expected " + port_any + ", got the number -1."},
      {"tally_detect", R"({"port":9000.5})",
       "Argument \"port\" of command tally_detect is not valid: expected " + port_any + ", got the number 9000.5."},
      {"tally_detect", R"({"port":9000.0})",
       "Argument \"port\" of command tally_detect is not valid: expected " + port_any + ", got the number 9000.0."},
      {"tally_detect", R"({"port":"9000"})",
       "Argument \"port\" of command tally_detect is not valid: expected " + port_any + ", got a string."},
      {"tally_detect", R"({"Port":"x","extra":[1,2,{}]})", ""},
      {"tally_detect", R"([1,2,3])", ""},
      {"tally_detect", R"({"port":1,"port":"last one wins"})",
       "Argument \"port\" of command tally_detect is not valid: expected " + port_any + ", got a string."},
      {"tally_detect", R"({"port":"x","port":7})", ""},
      {"tally_detect", R"({"port":1e3})",
       "Argument \"port\" of command tally_detect is not valid: expected " + port_any + ", got the number 1000.0."},
      {"tally_detect", R"({"port":18446744073709551615})",
       "Argument \"port\" of command tally_detect is not valid: expected " + port_any + ", got the number 18446744073709551615."},  // not an object: no keys, and the only one is optional
      // Bytes.
      {"print_pdf", R"({"data":[]})", ""},
      {"print_pdf", R"({"data":[0,1,255]})", ""},
      {"print_pdf", R"({})", "Command print_pdf is missing its required argument \"data\"."},
      {"print_pdf", R"({"data":null})",
       "Argument \"data\" of command print_pdf is not valid: expected " + bytes + ", got null."},
      {"print_pdf", R"({"data":"JVBERi0xLjQ="})",
       "Argument \"data\" of command print_pdf is not valid: expected " + bytes + ", got a string."},
      {"print_pdf", R"({"data":[1,256]})",
       "Argument \"data\" of command print_pdf is not valid: expected " + bytes + ", got the number 256 at index 1."},
      {"print_pdf", R"({"data":[-1]})",
       "Argument \"data\" of command print_pdf is not valid: expected " + bytes + ", got the number -1 at index 0."},
      {"print_pdf", R"({"data":[1.0]})",
       "Argument \"data\" of command print_pdf is not valid: expected " + bytes + ", got the number 1.0 at index 0."},
      {"print_pdf", R"({"data":["1"]})",
       "Argument \"data\" of command print_pdf is not valid: expected " + bytes + ", got a string at index 0."},
      {"print_pdf", R"({"data":{"0":1}})",
       "Argument \"data\" of command print_pdf is not valid: expected " + bytes + ", got an object."},
      {"print_pdf", R"("data")", "Command print_pdf is missing its required argument \"data\"."},
      {"print_pdf", R"(null)", "Command print_pdf is missing its required argument \"data\"."},
      // Optional text, decoded in table order: "printer" comes before "data".
      {"print_pdf", R"({"printer":null,"data":[],"jobName":null})", ""},
      {"print_pdf", R"({"printer":5,"data":"x"})",
       "Argument \"printer\" of command print_pdf is not valid: expected a string or null, got the number 5."},
      {"print_raw", R"({"data":[1],"jobName":false})",
       "Argument \"jobName\" of command print_raw is not valid: expected a string or null, got a boolean."},
      {"print_raw", R"({"data":[1],"jobname":false})", ""},  // another key: ignored
      // Text.
      {"choose_mode", R"({"mode":"cloud"})", ""},
      {"choose_mode", R"({"mode":""})", ""},
      {"choose_mode", R"({})", "Command choose_mode is missing its required argument \"mode\"."},
      {"choose_mode", R"({"mode":null})",
       "Argument \"mode\" of command choose_mode is not valid: expected a string, got null."},
      {"choose_mode", R"({"mode":["cloud"]})",
       "Argument \"mode\" of command choose_mode is not valid: expected a string, got an array."},
      {"render_document", R"({"html":"<p>","action":"open","name":"a.pdf","printer":null})", ""},
      {"render_document", R"({"action":"open"})",
       "Command render_document is missing its required argument \"html\"."},
      // Channel, any JSON value, optional boolean.
      {"tally_import", R"({"onEvent":"__CHANNEL__:abc-1","code":"c","map":null,"server":"s"})", ""},
      {"tally_import", R"({"onEvent":"__CHANNEL__:abc","code":"c","map":{"a":[1]},"server":"s","port":null,"history":true})", ""},
      {"tally_import", R"({"onEvent":"__CHANNEL__:abc","code":"c","server":"s"})",
       "Command tally_import is missing its required argument \"map\"."},
      {"tally_import", R"({"code":"c","map":1,"server":"s"})",
       "Command tally_import is missing its required argument \"onEvent\"."},
      {"tally_import", R"({"onEvent":"abc","code":"c","map":1,"server":"s"})",
       "Argument \"onEvent\" of command tally_import is not valid: expected a channel identifier, got another string."},
      {"tally_import", R"({"onEvent":42,"code":"c","map":1,"server":"s"})",
       "Argument \"onEvent\" of command tally_import is not valid: expected a channel identifier, got the number 42."},
      {"tally_import", R"({"onEvent":"__CHANNEL__:a","code":"c","map":1,"server":"s","history":"yes"})",
       "Argument \"history\" of command tally_import is not valid: expected a boolean or null, got a string."},
      {"tally_import", R"({"onEvent":"__CHANNEL__:a","code":"c","map":1,"server":"s","history":0})",
       "Argument \"history\" of command tally_import is not valid: expected a boolean or null, got the number 0."},
      // Commands without page arguments take anything that parses.
      {"desktop_mode", R"({"anything":1})", ""},
      {"desktop_mode", R"(42)", ""},
      // Bad JSON.
      {"desktop_mode", R"({)", "The arguments of command desktop_mode could not be read: The arguments are not valid JSON."},
      {"tally_detect", R"({"port":1} x)",
       "The arguments of command tally_detect could not be read: The arguments are not valid JSON."},
      {"tally_detect", "",
       "The arguments of command tally_detect could not be read: The arguments are not valid JSON."},
      {"tally_detect", std::string(200, '[') + std::string(200, ']'),
       "The arguments of command tally_detect could not be read: The arguments nest deeper than 128 levels."},
      {"tally_detect", std::string(129, '[') + std::string(129, ']'),
       "The arguments of command tally_detect could not be read: The arguments nest deeper than 128 levels."},
      {"tally_detect", R"({"a":)" + std::string(127, '[') + std::string(127, ']') + "}", ""},
      {"tally_detect", std::string(100000, '[') + std::string(100000, ']'),
       "The arguments of command tally_detect could not be read: The arguments nest deeper than 128 levels."},
      {"tally_detect", std::string(100000, '['),
       "The arguments of command tally_detect could not be read: The arguments are not valid JSON."},
  };
  // Every case is decoded as JSON text, since the second argument is false.
  for (const auto& c : cases) {
    auto decoded = decode_call(shape(c.command), false, c.body);
    if (c.rejection.empty()) {
      EXPECT_TRUE(decoded.has_value()) << c.command << " " << c.body << ": " << decoded.error();
    } else {
      // ASSERT ends the whole test at the first body that decodes when it should not, so error()
      // is never read from a value.
      ASSERT_FALSE(decoded.has_value()) << c.command << " " << c.body;
      EXPECT_EQ(decoded.error(), c.rejection) << c.body;
    }
  }
}

TEST(InvokeArgs, DecodedValues) {
  // "jobname" differs from "jobName" only in case, so it is ignored and jobName reads as nullopt;
  // the order of keys in the body does not matter.
  auto a = decode_call(shape("print_pdf"), false, R"({"data":[37,80,68,70],"jobname":"x","printer":"P"})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->opt_text("printer"), "P");
  EXPECT_EQ(a->opt_text("jobName"), std::nullopt);
  // bytes gives a range over the decoded array; copying it into a vector compares 37, 80, 68, 70
  // in order.
  auto data = a->bytes("data");
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), (std::vector<uint8_t>{37, 80, 68, 70}));

  auto t = decode_call(shape("tally_import"), false,
                       R"({"onEvent":"__CHANNEL__:x","code":"c","map":null,"server":"s","port":65535,"history":false})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->channel("onEvent"), "__CHANNEL__:x");
  // AnyJson keeps an explicit null as a null value rather than refusing it.
  EXPECT_TRUE(t->any("map").is_null());
  EXPECT_EQ(t->opt_u16("port"), 65535);
  EXPECT_EQ(t->opt_bool("history"), false);

  // An explicit null for an optional 16-bit argument reads as nullopt, the same as a missing key.
  auto d = decode_call(shape("tally_detect"), false, R"({"port":null})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->opt_u16("port"), std::nullopt);
}

TEST(InvokeArgs, RawBytesPayload) {
  // Commands with page arguments refuse raw bytes at their first key; the others run.
  auto pdf = decode_call(shape("print_pdf"), true, "%PDF-1.4");
  ASSERT_FALSE(pdf.has_value());
  EXPECT_EQ(pdf.error(), "Argument \"printer\" of command print_pdf expected a value, but the call carried raw bytes.");
  auto detect = decode_call(shape("tally_detect"), true, "");
  ASSERT_FALSE(detect.has_value());
  EXPECT_EQ(detect.error(), "Argument \"port\" of command tally_detect expected a value, but the call carried raw bytes.");
  EXPECT_TRUE(decode_call(shape("desktop_mode"), true, "\x01\x02").has_value());
  EXPECT_TRUE(decode_call(shape("tally_sync_stop"), true, "").has_value());
}

// Byte arrays: the scanner that reads plain arrays ahead and the general reader give the same
// answer for every case, and these are the answers.
TEST(InvokeArgs, ByteArrayTable) {
  // Same expected-phrase tail as in DecodingTable, here for print_raw's "data".
  const std::string bytes = "an array of integers from 0 to 255";
  auto refusal = [&](const std::string& got) {
    return "Argument \"data\" of command print_raw is not valid: expected " + bytes + ", got " + got + ".";
  };
  // 1 << 20 = 1048576 elements, each (i * 37) & 255; for example i = 7 gives 259 & 255 = 3. huge
  // has no closing "]}", so it is used three ways: closed it decodes, with ",256]}" appended the
  // bad element sits at index 1048576, and left open it is invalid JSON.
  std::string huge = R"({"data":[)";
  std::vector<uint8_t> huge_bytes;
  for (int i = 0; i < 1 << 20; ++i) {
    if (i) huge += ',';
    huge += std::to_string((i * 37) & 255);
    huge_bytes.push_back(static_cast<uint8_t>((i * 37) & 255));
  }
  const std::string huge_ok = huge + "]}";
  struct ByteCase {
    std::string body;
    std::string rejection;         // empty: decodes
    std::vector<uint8_t> decoded;  // when it decodes
  };
  const std::vector<ByteCase> cases = {
      // Bounds and the plain form.
      {R"({"data":[0,9,10,99,100,199,200,249,250,255]})", "", {0, 9, 10, 99, 100, 199, 200, 249, 250, 255}},
      {R"({"data":[256]})", refusal("the number 256 at index 0"), {}},
      {R"({"data":[1,2,1000]})", refusal("the number 1000 at index 2"), {}},
      {R"({"data":[-1]})", refusal("the number -1 at index 0"), {}},
      {R"({"data":[-0]})", "", {0}},
      {R"({"data":[00]})", "The arguments of command print_raw could not be read: The arguments are not valid JSON.", {}},
      {R"({"data":[012]})", "The arguments of command print_raw could not be read: The arguments are not valid JSON.", {}},
      {R"({"data":[18446744073709551616]})", "The arguments of command print_raw could not be read: The arguments are not valid JSON.", {}},
      // Non-integers.
      {R"({"data":[1.0]})", refusal("the number 1.0 at index 0"), {}},
      {R"({"data":[1,2e0]})", refusal("the number 2.0 at index 1"), {}},
      {R"({"data":[1,"2"]})", refusal("a string at index 1"), {}},
      {R"({"data":[true]})", refusal("a boolean at index 0"), {}},
      {R"({"data":[null]})", refusal("null at index 0"), {}},
      {R"({"data":[1,]})", "The arguments of command print_raw could not be read: The arguments are not valid JSON.", {}},
      {R"({"data":[,1]})", "The arguments of command print_raw could not be read: The arguments are not valid JSON.", {}},
      {R"({"data":[1 2]})", "The arguments of command print_raw could not be read: The arguments are not valid JSON.", {}},
      {R"({"data":[1)", "The arguments of command print_raw could not be read: The arguments are not valid JSON.", {}},
      {R"({"data":[1]} x)", "The arguments of command print_raw could not be read: The arguments are not valid JSON.", {}},
      {R"({"data":[1] "x":2})", "The arguments of command print_raw could not be read: The arguments are not valid JSON.", {}},
      {R"({"a":[}, "data":[1]]})", "The arguments of command print_raw could not be read: The arguments are not valid JSON.", {}},
      // Nesting.
      {R"({"data":[[1]]})", refusal("an array at index 0"), {}},
      {R"({"data":[{"0":1}]})", refusal("an object at index 0"), {}},
      {R"({"x":{"data":[1]},"data":[2]})", "", {2}},
      {R"({"x":{"data":[1]}})", "Command print_raw is missing its required argument \"data\".", {}},
      {R"([{"data":[1]}])", "Command print_raw is missing its required argument \"data\".", {}},
      {R"({"x":")" + std::string("\\\"data\\\":[1]") + R"(","data":[3]})", "", {3}},
      {R"({"d\u0061ta":[5]})", "", {5}},
      {"{\"data\":" + std::string(127, '[') + std::string(127, ']') + "}", refusal("an array at index 0"), {}},
      {"{\"data\":[1],\"x\":" + std::string(130, '[') + std::string(130, ']') + "}",
       "The arguments of command print_raw could not be read: The arguments nest deeper than 128 levels.", {}},
      // Empty, white space and repeated keys (the last one wins).
      {R"({"data":[]})", "", {}},
      {" {\t\"data\" :\n[ 1 ,\r2\t, 3 ] } ", "", {1, 2, 3}},
      {R"({"data":[1],"data":[2,3]})", "", {2, 3}},
      {R"({"data":[1],"data":[2.5]})", refusal("the number 2.5 at index 0"), {}},
      {R"({"data":[2.5],"data":[4]})", "", {4}},
      {R"({"data":"x","data":[7]})", "", {7}},
      {R"({"data":[7],"data":"x"})", refusal("a string"), {}},
      {R"({"printer":"P","data":[9],"jobName":"J"})", "", {9}},
      // Huge.
      {huge_ok, "", huge_bytes},
      {huge + ",256]}", refusal("the number 256 at index 1048576"), {}},
      {huge, "The arguments of command print_raw could not be read: The arguments are not valid JSON.", {}},
  };
  // print_raw's list, whose only required argument is the byte array "data".
  const CallShape spec = shape("print_raw");
  for (const auto& c : cases) {
    // Bodies run to megabytes, so failure messages show only their first 80 characters.
    const std::string shown = c.body.substr(0, 80);
    // decode_call may take its array scanner; decode_call_general always takes the general reader.
    // Both must give the same answer.
    auto fast = decode_call(spec, false, c.body);
    auto general = detail::decode_call_general(spec, false, c.body);
    // Checked first so that reading general's value or error below matches what fast holds.
    ASSERT_EQ(fast.has_value(), general.has_value()) << shown;
    if (c.rejection.empty()) {
      ASSERT_TRUE(fast.has_value()) << shown << ": " << fast.error();
      auto got = fast->bytes("data");
      auto reference = general->bytes("data");
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), c.decoded) << shown;
      // On success the bytes must equal both the expected list and the general reader's, element
      // by element.
      EXPECT_TRUE(std::equal(got.begin(), got.end(), reference.begin(), reference.end())) << shown;
    } else {
      ASSERT_FALSE(fast.has_value()) << shown;
      EXPECT_EQ(fast.error(), c.rejection) << shown;
      // On failure both readers must give the same sentence.
      EXPECT_EQ(general.error(), c.rejection) << shown;
    }
  }
}

// The bounded reader the framework's own commands use.
TEST(JsonText, DepthScanSkipsStrings) {
  // Brackets inside strings, escaped quotes included, are not counted. In "[]]]]][[[" the depth
  // goes to 1, back to 0, stays at 0 through the unmatched closers, then rises to 3; so closers
  // never take it below zero.
  EXPECT_EQ(json_depth(R"({"a":"[[[[[[","b":[{}]})", 100), 3u);
  EXPECT_EQ(json_depth(R"(["\"[[[",[]])", 100), 2u);
  EXPECT_EQ(json_depth("[]]]]][[[", 100), 3u);
  // Exactly 128 levels parses under a limit of 128.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_json_text(deep, 128).has_value());
  // Unlike decode_call in DecodingTable, which reports this body as invalid JSON, parse_json_text
  // refuses it for depth rather than as unfinished text.
  auto deeper = parse_json_text(std::string(100000, '['), 128);
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error(), "The arguments nest deeper than 128 levels.");
}

// The JSON library's reader stops at a NUL; a text holding one must not pass as what comes
// before it.
TEST(JsonText, UnfinishedTextsAndRawNulsAreNotJson) {
  using namespace std::string_view_literals;
  // The sv literals keep each embedded NUL inside the view; a plain const char* would end at the
  // first NUL. Every text is unfinished or holds a raw NUL, and all get the same sentence.
  for (std::string_view text : {"{"sv, "{\"a\":1}\0junk"sv, "[1,\0 2]"sv, "\0"sv, "\"a\0b\""sv}) {
    auto bad = parse_json_text(text, 128);
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_EQ(bad.error(), "The arguments are not valid JSON.");
  }
  EXPECT_EQ(parse_json_text("{\"a\":\"\\u0000\"}", 128).value()["a"], std::string(1, '\0'));
}

}  // namespace
}  // namespace vantiro::fw
