#pragma once
// The application's page commands, one row each: its name, where it runs, the arguments it
// takes in decoding order, and the function that carries it out. The dispatcher
// (main/invoke.h) and the permission table's grants of the application's own commands both
// come from this table, so a new command is one row and one function in commands.cpp.

#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/invoke.h"
#include "framework/invoke_args.h"

namespace vantiro {

// Where a command runs.
enum class Runs {
  UI,    // on the UI thread: decoded, run and answered before the dispatcher returns
  Task,  // on a worker of the task runtime, which decodes, runs and answers
};

// What a command's function is given: the application, the call as the page made it (its
// responder and its channels) and its arguments, decoded and checked. The function answers
// through the responder, before it returns or later from any thread.
struct CommandCall {
  fw::App app;
  const fw::Invoke& invoke;
  const fw::CallArgs& args;

  const fw::Responder& responder() const { return invoke.responder; }
};

struct PageCommand {
  std::string_view name;
  Runs runs;
  std::vector<fw::ArgSpec> args;
  void (*run)(const CommandCall& call);

  fw::CallShape shape() const { return {name, args}; }
};

// The thirteen commands, in ascending order of their names.
const std::vector<PageCommand>& command_table();
// The command of exactly this name (byte for byte); nullptr for any other.
const PageCommand* find_command(std::string_view name);
// The commands' names in table order: what the permission table grants the application's
// pages besides the framework's commands.
std::vector<std::string_view> command_names();

}  // namespace vantiro
