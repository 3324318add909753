// Imports with the stand-in connector: argument checks, events of every kind in order, the
// exit event, cancel, a second import, and connector output that misbehaves.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally/import.h"
#include "tally_test_util.h"

namespace vantiro::tally {
namespace {

using namespace testing;

// Wraps a shared Recorder as an ImportSink. The lambda keeps its own copy of the shared_ptr, so
// the recorder outlives the test's handle for as long as the output thread holds the sink.
// Whatever push returns is handed back to the forwarder.
ImportSink sink_of(const std::shared_ptr<Recorder>& r) {
  return [r](std::string text) { return r->push(std::move(text)); };
}

// The request most tests use. Its port and history flag reach the connector as "--port N" and,
// only when history is true, a trailing "--history".
ImportRequest request(uint16_t port = 9000, bool history = false) {
  return {.code = "AB-12", .server = "https://books.example/api", .port = port, .history = history};
}

// Keys are out of order at both levels. EveryEventInOrderExitLast expects the connector to receive
// them sorted ("a" before "z", and inner "a" before "b"), which is how nlohmann::json's default
// object orders keys.
const nlohmann::json kMap = nlohmann::json::parse(R"({"z":{"b":1,"a":2},"a":"Demo Traders"})");

TEST(ImportArgs, Table) {
  const auto object = nlohmann::json::object();
  // Rows show the order of the checks. A bad code wins over a null map and an ftp server, and a
  // null map wins over an ftp server, so the code is checked first, then the map, then the server.
  // Codes of 19 and 20 characters pass and 21 fails; a leading '-' fails while a trailing one
  // passes.
  struct Case {
    std::string code;
    nlohmann::json map;
    std::string server;
    std::string error;  // empty: accepted
  } cases[] = {
      {"aZ09-aZ09-aZ09-aZ09", object, "https://x.example", ""},  // 19
      {std::string(20, '7'), object, "http://localhost:3000/api", ""},
      {std::string(21, '7'), object, "https://x.example", "That pairing code is not valid."},
      {"", object, "https://x.example", "That pairing code is not valid."},
      {"ab_c", object, "https://x.example", "That pairing code is not valid."},
      {"ab c", object, "https://x.example", "That pairing code is not valid."},
      {"caf\xC3\xA9", object, "https://x.example", "That pairing code is not valid."},
      {"bad code", nullptr, "ftp://x", "That pairing code is not valid."},  // the code comes first
      {"--history", object, "https://x.example", "That pairing code is not valid."},  // an option
      {"-", object, "https://x.example", "That pairing code is not valid."},
      {"-AB12", object, "https://x.example", "That pairing code is not valid."},
      {"AB12-", object, "https://x.example", ""},
      {"ok", object, "https://user:pw@x.example/", "Vantiro's address is not one this app sends books to."},
      {"ok", object, " https://x.example/", "Vantiro's address is not one this app sends books to."},
      {"ok", object, "http://127.0.0.1\\@127.0.0.2:1/", "Vantiro's address is not one this app sends books to."},
      {"ok", nullptr, "https://x.example", "No company was chosen."},
      {"ok", nlohmann::json::array(), "https://x.example", "No company was chosen."},
      {"ok", "company", "https://x.example", "No company was chosen."},
      {"ok", nullptr, "ftp://x", "No company was chosen."},
      {"ok", object, "http://192.168.1.5/", "Vantiro's address is not one this app sends books to."},
      {"ok", object, "not an address", "Vantiro's address is not one this app sends books to."},
  };
  // answer converts to true on acceptance and carries error() otherwise. Mapping acceptance to an
  // empty string lets one column hold both outcomes.
  for (const auto& c : cases) {
    auto answer = check_import_args(c.code, c.map, c.server);
    EXPECT_EQ(answer ? std::string() : answer.error(), c.error) << c.code << " " << c.server;
  }
}

// The command's own arguments come first, then the fixed flags. The map is passed as "-" rather
// than inlined, and the server is kept exactly as given, case included.
TEST(ImportArguments, OrderAndHistory) {
  ConnectorCommand c{.program = "/x/vantiro-engine", .args = {"--tally-connector"}};
  EXPECT_EQ(import_arguments(c, {.code = "C1", .server = "HTTPS://Books.Example", .port = 0, .history = true}),
            (std::vector<std::string>{"--tally-connector", "--json", "--code", "C1", "--map", "-", "--server",
                                      "HTTPS://Books.Example", "--port", "0", "--history"}));
  // With history false nothing follows the port, so the port is the last argument.
  EXPECT_EQ(import_arguments(c, {.code = "C1", .server = "s", .port = 9000, .history = false}).back(), "9000");
}

// A line that parses whole as JSON is re-serialised compactly, with keys sorted and numbers
// normalised: "-1.5e3" becomes "-1500.0". Anything else, including JSON followed by extra text,
// becomes a log event with the text escaped. The 128-deep brackets are valid JSON yet come out as
// text, so the parser stops at a depth below that.
TEST(ImportEvents, LineKindsTable) {
  struct Case {
    std::string line;
    std::string event;
  } cases[] = {
      {"42", "42"},
      {"-1.5e3", "-1500.0"},
      {"null", "null"},
      {"true", "true"},
      {"\"text\"", "\"text\""},
      {"[1, {\"b\":1,\"a\":2}]", "[1,{\"a\":2,\"b\":1}]"},
      {"{\"z\":1,\"y\":2,\"x\":3}", "{\"x\":3,\"y\":2,\"z\":1}"},
      {"plain text", "{\"event\":\"log\",\"text\":\"plain text\"}"},
      {"{\"a\":1} more", "{\"event\":\"log\",\"text\":\"{\\\"a\\\":1} more\"}"},
      {"say \"hi\"\t\\", "{\"event\":\"log\",\"text\":\"say \\\"hi\\\"\\t\\\\\"}"},
      {std::string(128, '[') + std::string(128, ']'),
       "{\"event\":\"log\",\"text\":\"" + std::string(128, '[') + std::string(128, ']') + "\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(import_event_text(c.line), c.event) << c.line;
  // The exit event's keys are sorted. code is null when there is no exit status, as for a
  // cancelled connector.
  EXPECT_EQ(import_exit_text(false, 3, "e"), "{\"cancelled\":false,\"code\":3,\"event\":\"exit\",\"stderr\":\"e\"}");
  EXPECT_EQ(import_exit_text(true, std::nullopt, ""), "{\"cancelled\":true,\"code\":null,\"event\":\"exit\",\"stderr\":\"\"}");
}

// A whole import through the stand-in connector.
TEST(StartImport, EveryEventInOrderExitLast) {
  // The output mixes CRLF, blank and whitespace-only lines, padding with U+00A0, and a final line
  // without a newline. The expected events show blank lines dropped, CR and surrounding whitespace
  // (including U+00A0) trimmed, and the unterminated line still sent. Stderr is trimmed the same
  // way.
  TempDir dir;
  write_text(dir / "out",
           "{\"event\":\"start\",\"b\":1,\"a\":2}\r\n"
           "   \n"
           "\n"
           "reading ledgers\n"
           "7\n"
           "null\n"
           "[\"x\"]\n"
           "  \"s\"  \n"
           "\xC2\xA0 spaced \xC2\xA0\n"
           "last line without feed");
  write_text(dir / "err", "\n  something on stderr  \n");
  ScopedEnv env({{"VANTIRO_STANDIN_IMPORT_OUT_FILE", (dir / "out").string()},
                 {"VANTIRO_STANDIN_IMPORT_ERR_FILE", (dir / "err").string()},
                 {"VANTIRO_STANDIN_IMPORT_EXIT", "3"},
                 {"VANTIRO_STANDIN_IMPORT_RECORD", (dir / "record").string()}});
  auto import = std::make_shared<Import>();
  auto recorder = std::make_shared<Recorder>();
  // Port 0 and history true make the recorded arguments end in "--port|0|--history".
  ASSERT_TRUE(start_import(standin_connector(), request(0, true), kMap, import, sink_of(recorder)));
  auto events = recorder->wait_for_exit();
  EXPECT_EQ(events, (std::vector<std::string>{
                        "{\"a\":2,\"b\":1,\"event\":\"start\"}",
                        "{\"event\":\"log\",\"text\":\"reading ledgers\"}",
                        "7",
                        "null",
                        "[\"x\"]",
                        "\"s\"",
                        "{\"event\":\"log\",\"text\":\"spaced\"}",
                        "{\"event\":\"log\",\"text\":\"last line without feed\"}",
                        "{\"cancelled\":false,\"code\":3,\"event\":\"exit\",\"stderr\":\"something on stderr\"}",
                    }));
  const std::string record = read_text(dir / "record");
  // The record's first line is the "pid: N" line the other tests parse, which changes every run,
  // so the comparison starts after it.
  EXPECT_EQ(record.substr(record.find('\n') + 1),
            "args: --json|--code|AB-12|--map|-|--server|https://books.example/api|--port|0|--history\n"
            "map: {\"a\":\"Demo Traders\",\"z\":{\"a\":2,\"b\":1}}\n");
  // Once the exit event has been delivered the child slot is empty, which is what lets a later
  // start_import on the same Import succeed.
  EXPECT_FALSE(import->child.has_value());
}

TEST(StartImport, TheConnectorGetsNoSyncKeyFromTheApplicationsEnvironment) {
  TempDir dir;
  ScopedEnv env({{"VANTIRO_SYNC_TOKEN", "vtsk_LeakedKey"},
                 {"VANTIRO_STANDIN_IMPORT_TOKEN_FILE", (dir / "token").string()}});
  auto import = std::make_shared<Import>();
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(start_import(standin_connector(), request(), kMap, import, sink_of(recorder)));
  recorder->wait_for_exit();
  EXPECT_EQ(read_text(dir / "token"), "unset\n");
}

TEST(StartImport, ThousandsOfLinesKeepTheirOrder) {
  ScopedEnv env({{"VANTIRO_STANDIN_IMPORT_LINES", "20000"}});
  auto import = std::make_shared<Import>();
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(start_import(standin_connector(), request(), kMap, import, sink_of(recorder)));
  auto events = recorder->wait_for_exit();
  // 20000 rows plus the exit event. Each row's n must equal its index, so nothing is lost or
  // reordered across the many pipe reads.
  ASSERT_EQ(events.size(), 20001u);
  for (size_t i = 0; i < 20000; ++i) {
    ASSERT_EQ(events[i], "{\"event\":\"row\",\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(events.back(), "{\"cancelled\":false,\"code\":0,\"event\":\"exit\",\"stderr\":\"\"}");
}

// One Import object is shared by all three starts. Its state decides refusal while an import runs
// and acceptance once it has ended.
TEST(StartImport, CancelMidImportAndSecondImportRefused) {
  TempDir dir;
  ScopedEnv env({{"VANTIRO_STANDIN_IMPORT_ENDLESS", "1"}});
  auto import = std::make_shared<Import>();
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(start_import(standin_connector(), request(), kMap, import, sink_of(recorder)));
  ASSERT_TRUE(recorder->wait_for_count(500));

  auto other = std::make_shared<Recorder>();
  // Same Import while the endless connector runs. The start is refused and the new sink is never
  // called.
  auto second = start_import(standin_connector(), request(), kMap, import, sink_of(other));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "An import from Tally is already running.");

  EXPECT_TRUE(cancel_import(*import));
  auto events = recorder->wait_for_exit();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "{\"cancelled\":true,\"code\":null,\"event\":\"exit\",\"stderr\":\"\"}");
  // Every event before the exit is a consecutive row from 0, so a cancel cuts the stream short
  // without skipping anything.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i], "{\"event\":\"row\",\"n\":" + std::to_string(i) + "}");
  }
  // Once the output has ended there is nothing to cancel; a refused call sent nothing.
  EXPECT_FALSE(cancel_import(*import));
  EXPECT_TRUE(other->events().empty());

  // The next import starts with the flag cleared.
  ScopedEnv quiet({{"VANTIRO_STANDIN_IMPORT_ENDLESS", "0"}});
  auto third = std::make_shared<Recorder>();
  // ENDLESS is now "0", so this connector ends by itself. The cancelled run left nothing behind
  // that blocks a new start.
  ASSERT_TRUE(start_import(standin_connector(), request(), kMap, import, sink_of(third)));
  EXPECT_EQ(third->wait_for_exit().back(), "{\"cancelled\":false,\"code\":0,\"event\":\"exit\",\"stderr\":\"\"}");
}

// A sink that waits while the page is slow (a full channel) holds the output thread up; a
// cancel releases it, so the import still ends at once with every event in order.
TEST(StartImport, CancelWhileTheSinkWaitsForRoomEndsTheImport) {
  ScopedEnv env({{"VANTIRO_STANDIN_IMPORT_ENDLESS", "1"}});
  // sent counts sink calls. From the 101st call on, each call blocks until released is set.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    size_t sent = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto recorder = std::make_shared<Recorder>();
  ImportSink sink = [gate, recorder](std::string text) {
    {
      std::unique_lock lock(gate->mutex);
      // Room for 100 events, then none until released.
      if (++gate->sent > 100) gate->changed.wait(lock, [&] { return gate->released; });
    }
    return recorder->push(std::move(text));
  };
  // This is handed to start_import as the way to wake a waiting sink. Only it sets released, so
  // the events after the cancel show cancel_import calls it; without that the 101st call would
  // block forever.
  ImportSinkRelease release = [gate] {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
    gate->changed.notify_all();
  };
  auto import = std::make_shared<Import>();
  ASSERT_TRUE(start_import(standin_connector(), request(), kMap, import, sink, release));
  ASSERT_TRUE(recorder->wait_for_count(100));
  // Waits until the 101st call is parked in the gate, not merely until 100 events have been
  // recorded.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(gate->mutex);
    return gate->sent > 100;
  }, 60s));
  // Held up: nothing more arrives until the cancel.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder->events().size(), 100u);
  EXPECT_TRUE(cancel_import(*import));
  auto events = recorder->wait_for_exit();
  // At least 102: the 100 events, the held 101st, and the exit. The held event is delivered, not
  // dropped.
  ASSERT_GT(events.size(), 101u);
  EXPECT_EQ(events.back(), "{\"cancelled\":true,\"code\":null,\"event\":\"exit\",\"stderr\":\"\"}");
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i], "{\"event\":\"row\",\"n\":" + std::to_string(i) + "}");
  }
}

TEST(StartImport, CancelAfterTheConnectorExitedKeepsItsStatus) {
  TempDir dir;
  // The connector prints, then waits for a file; the page's cancel comes after it exited
  // on its own but before its output was read to the end.
  ScopedEnv env({{"VANTIRO_STANDIN_IMPORT_LINES", "3"},
                 {"VANTIRO_STANDIN_IMPORT_WAIT_FILE", (dir / "go").string()},
                 {"VANTIRO_STANDIN_IMPORT_EXIT", "5"}});
  auto import = std::make_shared<Import>();
  // The sink holds the forwarder at its first event until the connector has exited.
  auto recorder = std::make_shared<Recorder>();
  std::mutex gate;
  // Locked by the test thread. The sink's first call blocks on this lock, so the forwarder stalls
  // while the connector prints its 3 lines, waits for "go", and exits with 5.
  gate.lock();
  bool first = true;
  ImportSink sink = [&, recorder](std::string text) {
    if (first) {
      first = false;
      std::lock_guard wait(gate);
    }
    return recorder->push(std::move(text));
  };
  ASSERT_TRUE(start_import(standin_connector(), request(), kMap, import, sink));
  write_text(dir / "go", "");
  // The connector has exited (a zombie, not yet waited for) once kill -0 still works but it
  // has written everything; wait for its state to be 'Z'.
  pid_t pid;
  {
    // The child is read under the Import's mutex because the output thread clears it when the
    // import ends.
    std::lock_guard lock(import->mutex);
    ASSERT_TRUE(import->child);
    pid = import->child->pid();
  }
  ASSERT_TRUE(testing::wait_for_zombie(pid, 30s));
  // The cancel lands after the connector exited but before it was reaped. The exit event then
  // shows cancelled true together with the real code 5, not null. The 4 events are 3 rows plus the
  // exit.
  EXPECT_TRUE(cancel_import(*import));
  gate.unlock();
  auto events = recorder->wait_for_exit();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back(), "{\"cancelled\":true,\"code\":5,\"event\":\"exit\",\"stderr\":\"\"}");
}

// A connector that closes its output but runs on is still the running import: a second
// import is refused until it has ended, and a cancel (as the exit does) ends it, after which
// the exit event comes and the next import starts.
TEST(StartImport, AConnectorThatClosesItsOutputButRunsOnIsEndedByACancel) {
  TempDir dir;
  // It waits for a file that never comes (or for its parent's end).
  ScopedEnv env({{"VANTIRO_STANDIN_IMPORT_LINES", "3"},
                 {"VANTIRO_STANDIN_IMPORT_CLOSE_OUTPUT", "1"},
                 {"VANTIRO_STANDIN_IMPORT_WAIT_FILE", (dir / "never").string()},
                 {"VANTIRO_STANDIN_IMPORT_RECORD", (dir / "record").string()}});
  auto import = std::make_shared<Import>();
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(start_import(standin_connector(), request(), kMap, import, sink_of(recorder)));
  ASSERT_TRUE(recorder->wait_for_count(3));
  pid_t pid = 0;
  ASSERT_TRUE(wait_until([&] {
    const std::string record = read_text(dir / "record");
    if (record.rfind("pid: ", 0) != 0) return false;
    pid = static_cast<pid_t>(std::stol(record.substr(5)));
    return true;
  }, 30s));
  // Its output has ended; the forwarder has read to that end.
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid) + "/fd/1"); }, 30s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder->events().size(), 3u);
  EXPECT_EQ(::kill(pid, 0), 0) << "the connector ended by itself";

  auto other = std::make_shared<Recorder>();
  {
    // The environment would let a second connector run normally, so only the running import can
    // cause the refusal. The scope restores the environment afterwards.
    ScopedEnv quiet({{"VANTIRO_STANDIN_IMPORT_CLOSE_OUTPUT", "0"}, {"VANTIRO_STANDIN_IMPORT_WAIT_FILE", ""}});
    auto second = start_import(standin_connector(), request(), kMap, import, sink_of(other));
    ASSERT_FALSE(second) << "a second import started while the first connector still runs";
    EXPECT_EQ(second.error(), "An import from Tally is already running.");
  }

  // The cancel kills the still-running connector. The exit event follows with a null code, and the
  // child slot is cleared.
  EXPECT_TRUE(cancel_import(*import));
  const auto events = recorder->wait_for_exit();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back(), "{\"cancelled\":true,\"code\":null,\"event\":\"exit\",\"stderr\":\"\"}");
  {
    std::lock_guard lock(import->mutex);
    EXPECT_FALSE(import->child.has_value());
  }
  EXPECT_FALSE(cancel_import(*import));
  EXPECT_TRUE(other->events().empty());

  // After the cancel the same Import takes a new, ordinary import.
  ScopedEnv quiet({{"VANTIRO_STANDIN_IMPORT_CLOSE_OUTPUT", "0"}, {"VANTIRO_STANDIN_IMPORT_WAIT_FILE", ""}});
  auto third = std::make_shared<Recorder>();
  ASSERT_TRUE(start_import(standin_connector(), request(), kMap, import, sink_of(third)));
  EXPECT_EQ(third->wait_for_exit().back(), "{\"cancelled\":false,\"code\":0,\"event\":\"exit\",\"stderr\":\"\"}");
}

TEST(StartImport, StandardErrorIsCappedAndTailed) {
  // 2 << 20 is 2 MiB of stderr. By the test's comment the reader stops at 1 MiB, so the connector
  // dies writing and has no exit code. Only a 601-character tail of the written 'e' and newline
  // pattern reaches the exit event.
  ScopedEnv env({{"VANTIRO_STANDIN_IMPORT_ERR_BYTES", std::to_string(2 << 20)},
                 {"VANTIRO_STANDIN_IMPORT_LINES", "2"}});
  auto import = std::make_shared<Import>();
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(start_import(standin_connector(), request(), kMap, import, sink_of(recorder)));
  auto events = recorder->wait_for_exit();
  ASSERT_EQ(events.size(), 3u);
  auto exit = nlohmann::json::parse(events.back());
  // The reader stopped after 1 MiB and closed its end: the connector died writing more.
  EXPECT_TRUE(exit["code"].is_null()) << events.back();
  const std::string tail = exit["stderr"];
  EXPECT_EQ(tail.size(), 601u);
  EXPECT_EQ(tail.find_first_not_of("e\n"), std::string::npos);
}

// The rows cover several behaviours. Invalid UTF-8 on stdout ends the reading, so even the valid
// line after it is lost. Control bytes are kept as escaped log text. Non-UTF-8 stderr yields an
// empty stderr field. 100000 brackets become log text, and a cut-off final line still arrives as
// log text. None of them counts as cancelled.
TEST(StartImport, MisbehavingOutputTable) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    std::vector<std::string> events;  // the exit event excluded
    std::string stderr_text;
  } cases[] = {
      {"invalid UTF-8 ends the reading", "{\"n\":1}\nbad \xFF byte\n{\"n\":2}\n", "", {"{\"n\":1}"}, ""},
      {"binary", std::string("\x00\x01\x02\n\x7f\n", 6), "",
       {"{\"event\":\"log\",\"text\":\"\\u0000\\u0001\\u0002\"}", "{\"event\":\"log\",\"text\":\"\x7f\"}"}, ""},
      {"stderr not UTF-8", "1\n", "bad \xC3 error", {"1"}, ""},
      {"deeply nested", std::string(100000, '[') + "\n2\n", "", {"{\"event\":\"log\",\"text\":\"" + std::string(100000, '[') + "\"}", "2"}, ""},
      {"stops mid-line", "{\"n\":1}\n{\"n\":", "", {"{\"n\":1}", "{\"event\":\"log\",\"text\":\"{\\\"n\\\":\"}"}, ""},
  };
  // Each case rewrites the same files and uses a fresh Import and Recorder, so cases cannot see
  // each other's events.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "out", c.out);
    write_text(dir / "err", c.err);
    ScopedEnv env({{"VANTIRO_STANDIN_IMPORT_OUT_FILE", (dir / "out").string()},
                   {"VANTIRO_STANDIN_IMPORT_ERR_FILE", (dir / "err").string()}});
    auto import = std::make_shared<Import>();
    auto recorder = std::make_shared<Recorder>();
    ASSERT_TRUE(start_import(standin_connector(), request(), kMap, import, sink_of(recorder)));
    auto events = recorder->wait_for_exit();
    ASSERT_FALSE(events.empty());
    auto exit = nlohmann::json::parse(events.back());
    events.pop_back();
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(exit["stderr"], c.stderr_text);
    EXPECT_EQ(exit["cancelled"], false);
  }
}

TEST(StartImport, OneHundredMegabyteLine) {
  ScopedEnv env({{"VANTIRO_STANDIN_IMPORT_LONG_LINE", "100000000"}});
  auto import = std::make_shared<Import>();
  auto sizes = std::make_shared<std::vector<size_t>>();
  auto recorder = std::make_shared<Recorder>();
  // The sink records the real size but stores "big" for anything over 1000 bytes, so the recorder
  // never holds the 100 MB text.
  ImportSink sink = [sizes, recorder](std::string text) {
    sizes->push_back(text.size());
    return recorder->push(text.size() > 1000 ? std::string("big") : std::move(text));
  };
  ASSERT_TRUE(start_import(standin_connector(), request(), kMap, import, sink));
  auto events = recorder->wait_for_exit(120s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "big");
  // The wrapper adds 25 bytes, so the event is 100000025 bytes. start_import therefore accepts a
  // line of that size, above the 4 MiB cap passed explicitly in the next test.
  EXPECT_EQ((*sizes)[0], 100000000u + std::string("{\"event\":\"log\",\"text\":\"\"}").size());
  EXPECT_EQ(events[1], "{\"cancelled\":false,\"code\":0,\"event\":\"exit\",\"stderr\":\"\"}");
}

TEST(StartImport, ALineOverTheCapEndsTheReadingWithAnEventSayingSo) {
  // A line that never ends, and one over the cap followed by more: the forwarder gives up
  // past its cap, tells the page why, and closes the output; the writer ends on the broken
  // pipe.
  struct Case {
    const char* name;
    size_t line;  // 0: without end
  } cases[] = {{"endless", 0}, {"five MiB then more", 5 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd read_end(fds[0]);
    // The writer thread blocks SIGPIPE for itself, so writing after the reader closes fails with
    // an error instead of ending the test process. put then returns false and the writer stops.
    std::thread writer([w = fds[1], size = c.line] {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      UniqueFd write_end(w);
      auto put = [&](std::string_view bytes) {
        while (!bytes.empty()) {
          const ssize_t n = ::write(write_end.get(), bytes.data(), bytes.size());
          if (n <= 0) return false;
          bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
      };
      const std::string block(65536, 'a');
      if (size == 0) {
        while (put(block)) {
        }
        return;
      }
      // The five MiB case writes 5242880 bytes in 64 KiB blocks, then "\n1\n2\n". The expected
      // result drops lines "1" and "2": reading stops at the cap and does not resume.
      for (size_t left = size; left > 0; left -= std::min(left, block.size())) {
        if (!put(std::string_view(block).substr(0, std::min(left, block.size())))) return;
      }
      put("\n1\n2\n");
    });
    std::vector<std::string> got;
    // A cap of 4 << 20 is 4194304 bytes. The sink always returns true, so only the cap ends the
    // reading.
    forward_import_lines(read_end.get(), [&](std::string t) { got.push_back(t); return true; }, 4 << 20);
    // The read end must be closed before join. The endless writer stops only when a write fails,
    // so joining first would hang.
    read_end.reset();
    writer.join();
    EXPECT_EQ(got, (std::vector<std::string>{
                       "{\"event\":\"log\",\"text\":\"Tally's output held a line longer than 4 MiB, so the rest of it "
                       "was not read.\"}"}));
  }
}

TEST(StartImport, ConnectorThatCannotStart) {
  auto import = std::make_shared<Import>();
  auto recorder = std::make_shared<Recorder>();
  ConnectorCommand missing{.program = "/nonexistent/engine", .args = {"--tally-connector"}};
  auto started = start_import(missing, request(), kMap, import, sink_of(recorder));
  ASSERT_FALSE(started);
  // The message carries the system error text. No child is recorded and no event is sent, not even
  // an exit event.
  EXPECT_EQ(started.error(), "Could not start reading Tally: No such file or directory");
  EXPECT_FALSE(import->child.has_value());
  EXPECT_TRUE(recorder->events().empty());
}

TEST(StartImport, DroppedChannelStillRunsToTheEnd) {
  TempDir dir;
  ScopedEnv env({{"VANTIRO_STANDIN_IMPORT_LINES", "1000"},
                 {"VANTIRO_STANDIN_IMPORT_RECORD", (dir / "record").string()}});
  auto import = std::make_shared<Import>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The sink reports false every time. The 1001 calls (1000 rows plus the exit) and the cleared
  // child show the import still runs to its end and is reaped.
  ASSERT_TRUE(start_import(standin_connector(), request(), kMap, import, [calls](std::string) {
    ++*calls;
    return false;
  }));
  ASSERT_TRUE(wait_until([&] { return calls->load() == 1001; }, 60s));
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(import->mutex);
    return !import->child.has_value();
  }, 60s));
}

}  // namespace
}  // namespace vantiro::tally
