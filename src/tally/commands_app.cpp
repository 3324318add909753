#include "tally/commands.h"

#include "framework/app.h"
#include "tally/detect.h"
#include "tally/import.h"
#include "tally/state.h"

namespace vantiro::tally {

void tally_detect(const fw::App& app, std::optional<uint16_t> port, fw::Responder responder) {
  // The detection answers the call itself, so the worker is not held while it runs; one that
  // never completes leaves the responder to reject the call.
  tally_detect_shared(app, port.value_or(kDefaultTallyPort), [responder](const nlohmann::json& answer) {
    responder.json(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
}

Status tally_import(const fw::App& app, ImportArgs args) {
  if (auto checked = check_import_args(args.code, args.map, args.server); !checked) return checked;
  ImportRequest request{
      .code = std::move(args.code),
      .server = std::move(args.server),
      .port = args.port.value_or(kDefaultTallyPort),
      .history = args.history.value_or(false),
  };
  auto connector = find_connector(app);
  if (!connector) return fail(connector.error());
  fw::Channel channel = std::move(args.on_event);
  // A page slow to take the events holds the output thread up (and the connector on its full
  // pipe) rather than the events piling up in memory.
  return start_import(*connector, request, args.map, app.state().get<Import>(),
                      [channel](std::string text) { return channel.send_text_waiting(std::move(text)); },
                      [channel] { channel.release(); });
}

bool tally_import_cancel(const fw::App& app) { return cancel_import(*app.state().get<Import>()); }

}  // namespace vantiro::tally
