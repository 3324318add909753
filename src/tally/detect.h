#pragma once
// Tally detection: is Tally reachable on this computer, and what does the connector list.
// Every outcome is an answer object for the page; nothing is kept between detections.

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "tally/connector.h"

namespace vantiro::fw {
class App;
}

namespace vantiro::tally {

inline constexpr std::chrono::nanoseconds kProbeLimit{1'500'000'000};

// Whether a TCP connection to 127.0.0.1 on the port opens within the limit (IPv4 only). An
// opened connection is closed at once, with nothing sent.
bool probe_tally_port(uint16_t port, std::chrono::nanoseconds limit = kProbeLimit);

// The whole detection after the connector lookup: the lookup's error ("unavailable"), the
// probe ("tally-not-running"), the listing run ("connector-failed" when it cannot run or
// prints no object), else the connector's last object line as it printed it (keys sorted).
nlohmann::json detect_tally(const Result<ConnectorCommand>& connector, uint16_t port,
                            std::chrono::nanoseconds probe_limit = kProbeLimit);

// The lookup in the application's resource folder, then detect_tally. Blocking.
nlohmann::json tally_detect_blocking(const fw::App& app, uint16_t port);

}  // namespace vantiro::tally
