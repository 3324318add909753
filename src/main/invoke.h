#pragma once
// The page command dispatcher that app_main installs.

#include <memory>

#include "framework/app.h"
#include "framework/invoke.h"

namespace vantiro {

// Takes a call of one of the commands of the command table (main/commands.h; names compared
// byte for byte) and answers false for any other name. UI commands are decoded, run and
// answered before it returns; task commands are handed whole to a task of the runtime, which
// decodes, runs and answers. UI thread.
bool handle_invoke(fw::App app, std::shared_ptr<fw::Invoke> call);

}  // namespace vantiro
