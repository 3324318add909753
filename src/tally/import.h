#pragma once
// One import from Tally at a time: the connector started with the pairing code, the server
// address and the port, the company map written to its standard input, every line it
// prints sent to the page as an event, and a last "exit" event when it has ended.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/result.h"
#include "tally/connector.h"
#include "tally/state.h"

namespace vantiro::tally {

struct ImportRequest {
  std::string code;    // the pairing code
  std::string server;  // the Vantiro address, exactly as the page gave it
  uint16_t port = kDefaultTallyPort;
  bool history = false;
};

// Delivers one event (compact JSON text) to the page; answers false when it was dropped.
// Called from the import's output thread only, in order. It may wait while the page is slow
// to take the events; the connector then waits on its full pipe.
using ImportSink = std::function<bool(std::string json_text)>;
// Makes a sink that waits stop waiting; a cancel calls it, so that the output thread soon
// reaches the connector's end whatever the page does.
using ImportSinkRelease = std::function<void()>;

inline constexpr std::string_view kBadCodeText = "That pairing code is not valid.";
inline constexpr std::string_view kNoCompanyText = "No company was chosen.";
inline constexpr std::string_view kServerRefusedText =
    "Vantiro's address is not one this app sends books to.";
inline constexpr std::string_view kImportRunningText = "An import from Tally is already running.";

// The checks on what the page gave, in order: the pairing code (1 to 20 bytes of ASCII
// letters, digits and "-", not beginning with "-"), the map (a JSON object), the server
// address.
Status check_import_args(std::string_view code, const nlohmann::json& map, std::string_view server);

// The connector's command line for an import, after its program.
std::vector<std::string> import_arguments(const ConnectorCommand& connector,
                                          const ImportRequest& request);

// Starts the import (refused while the connector of the one before still runs, even when its
// output has ended) and answers once its threads are started. When one of them cannot be
// started, the connector is killed at once and the answer says why; no event is sent.
Status start_import(const ConnectorCommand& connector, const ImportRequest& request,
                    const nlohmann::json& map, const std::shared_ptr<Import>& import,
                    ImportSink sink, ImportSinkRelease release = {});

// Kills (SIGKILL, at once) the running import's connector and releases its sink; answers
// whether there was one. A connector that has closed its output but runs on is still one.
bool cancel_import(Import& import);

// The thread bodies, open for tests.
inline constexpr size_t kImportStderrCap = 1 << 20;
// A line longer than this ends the reading like a read error: a connector that never ends
// its line cannot exhaust the application's memory.
inline constexpr size_t kMaxImportLine = size_t{256} << 20;

void write_import_map(UniqueFd in, const std::string& text);
// At most 1 MiB, then the pipe is closed; the text when valid UTF-8 (else empty), tailed.
std::string read_import_stderr(UniqueFd err);
// The event a trimmed, non-empty, valid UTF-8 line becomes, as compact JSON text.
std::string import_event_text(std::string_view trimmed);
// The log event sent in place of a line longer than `max_line` bytes.
std::string import_event_text_overlong(size_t max_line);
// Reads the output line by line and sends each event; answers at the end of the output, a
// read error, a line that is not valid UTF-8 or one longer than `max_line` (after sending
// the event above for it).
void forward_import_lines(int out, const ImportSink& sink, size_t max_line = kMaxImportLine);
// The exit event: {"cancelled","code","event":"exit","stderr"}.
std::string import_exit_text(bool cancelled, std::optional<int> code, const std::string& stderr_text);

}  // namespace vantiro::tally
