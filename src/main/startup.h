#pragma once
// Process start-up and exit.

#include <string>
#include <utility>
#include <vector>

#include "framework/app.h"

namespace vantiro {

// The ten text-system defaults that are set to NO at every start, in order.
const std::vector<std::string>& text_system_defaults();

// The process entry's body: start-up, then the event loop until the application ends.
int app_main(int argc, char** argv);

// The body of the context builder thread.
void run_context_thread(fw::AppContext* out);

void handle_run_event(fw::App app, fw::RunEvent event);
void handle_second_instance(fw::App app, std::vector<std::string> args, std::string cwd);

}  // namespace vantiro
