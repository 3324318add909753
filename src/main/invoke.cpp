#include "main/invoke.h"

#include "main/commands.h"

namespace vantiro {

namespace {

// Decodes the call's arguments in the command's order; channel identifiers are then tied to
// the page that made the call, so a channel of another page is refused like any invalid value.
Result<fw::CallArgs> decode(const fw::Invoke& call, const PageCommand& command) {
  auto args = fw::decode_call(command.shape(), call.raw, call.body);
  if (!args) return args;
  for (const auto& arg : command.args) {
    if (arg.type != fw::ArgType::Channel) continue;
    auto channel = call.channel ? call.channel(args->channel(arg.key)) : Result<fw::Channel>(fail("no channels"));
    if (!channel) {
      return fail("Argument \"" + std::string(arg.key) + "\" of command " + std::string(command.name) +
                  " is not valid: " + channel.error());
    }
  }
  return args;
}

// A call whose arguments do not decode is refused with the decoder's sentence; otherwise the
// command's function runs and answers.
void decode_and_run(fw::App app, const fw::Invoke& call, const PageCommand& command) {
  auto args = decode(call, command);
  if (!args) return call.responder.error(args.error());
  command.run(CommandCall{app, call, *args});
}

}  // namespace

bool handle_invoke(fw::App app, std::shared_ptr<fw::Invoke> call) {
  const PageCommand* command = find_command(call->command);
  if (command == nullptr) return false;
  if (command->runs == Runs::Task) {
    app.runtime().spawn([app, call, command] { decode_and_run(app, *call, *command); });
  } else {
    decode_and_run(app, *call, *command);
  }
  return true;
}

}  // namespace vantiro
