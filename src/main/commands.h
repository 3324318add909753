#pragma once
// The application's page commands, one row each: its name, where it runs and the arguments
// it takes, in decoding order.

#include <string_view>
#include <vector>

#include "framework/invoke_args.h"

namespace vantiro {

// Where a command runs.
enum class Runs {
  UI,    // on the UI thread: decoded, run and answered before the dispatcher returns
  Task,  // on a worker of the task runtime, which decodes, runs and answers
};

struct Command {
  std::string_view name;
  Runs runs;
  std::vector<fw::ArgSpec> args;

  fw::CallShape shape() const { return {name, args}; }
};

// The thirteen commands, in ascending order of their names.
const std::vector<Command>& command_table();
// The command of exactly this name (byte for byte); nullptr for any other.
const Command* find_command(std::string_view name);

}  // namespace vantiro
