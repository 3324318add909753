#pragma once
// The page commands of Tally detection and import, as the dispatcher calls them.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/invoke.h"

namespace vantiro::fw {
class App;
}

namespace vantiro::tally {

// On a task worker: a detection of the same port under way answers this call too; otherwise
// the lookup and the probe run on the blocking pool and the listing on a thread of its own.
void tally_detect(const fw::App& app, std::optional<uint16_t> port, fw::Responder responder);

struct ImportArgs {
  fw::Channel on_event;
  std::string code;
  nlohmann::json map;
  std::string server;
  std::optional<uint16_t> port;
  std::optional<bool> history;
};

// On a task worker: the argument checks, the lookup and the start. A refusal sends nothing
// on the channel.
Status tally_import(const fw::App& app, ImportArgs args);

// On the UI thread: whether a running import's connector was found and killed.
bool tally_import_cancel(const fw::App& app);

}  // namespace vantiro::tally
