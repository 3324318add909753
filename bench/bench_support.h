#pragma once
// What the page benchmarks share: the program's window "main" on the application's own page,
// and scripts run in that page from a thread of the benchmark. Their private home and the
// event loop beside the benchmark thread are the tests' runner (tests/support/runner.h).

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/app.h"

namespace vantiro::bench {

// Builds `builder`'s application with window "main" on the application's own page, titled
// `title`; `prepare`, when given, runs on the built application before it starts. Once the
// page and its API are up, `body` runs on a thread of its own and the application exits
// after it. Answers 0, or 2 when the application could not be built or prepared.
int run_page(fw::AppBuilder& builder, const std::string& title, const char* argv0, std::function<void()> body,
             std::function<Status(fw::App&)> prepare = {});

// Evaluates `script` in window "main" of the running page application.
Result<std::string> eval(const std::string& script);

// Runs an async function body in the page and answers its outcome as {"ok": value} or
// {"err": text}, polling every `poll`.
nlohmann::json js(const std::string& body, std::chrono::milliseconds poll = std::chrono::milliseconds(5));

}  // namespace vantiro::bench
