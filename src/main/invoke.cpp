#include "main/invoke.h"

#include "docrender/render_document.h"
#include "main/commands.h"
#include "main/run_mode.h"
#include "main/setup.h"
#include "printing/print_job.h"
#include "printing/printers.h"
#include "tally/commands.h"
#include "updates/update_check.h"

namespace vantiro {

namespace {

// Decodes the call's arguments in table order; channel identifiers are then tied to the page
// that made the call, so a channel of another page is refused like any invalid value.
Result<fw::CallArgs> decode(const fw::Invoke& call, const Command& spec) {
  auto args = fw::decode_call(spec.shape(), call.raw, call.body);
  if (!args) return args;
  for (const auto& arg : spec.args) {
    if (arg.type != fw::ArgType::Channel) continue;
    auto channel = call.channel ? call.channel(args->channel(arg.key)) : Result<fw::Channel>(fail("no channels"));
    if (!channel) {
      return fail("Argument \"" + std::string(arg.key) + "\" of command " + std::string(spec.name) +
                  " is not valid: " + channel.error());
    }
  }
  return args;
}

// The app data folder, looked up when a sync command needs it.
tally::DataFolder data_folder(fw::App app) {
  return [app] { return app_data_dir(app); };
}

void answer_status(const fw::Responder& r, const Status& s) {
  if (s) {
    r.json("null");
  } else {
    r.error(s.error());
  }
}

void run_ui(fw::App app, const fw::Invoke& call, const Command& spec) {
  const fw::Responder& r = call.responder;
  auto args = decode(call, spec);
  if (!args) return r.error(args.error());
  const std::string_view name = spec.name;
  if (name == "check_for_updates") {
    updates::spawn_update_check(app);
    return r.json("null");
  }
  if (name == "desktop_mode") {
    auto info = desktop_mode(app);
    return info ? r.json(*info) : r.error(info.error());
  }
  if (name == "list_printers") {
    auto list = printing::list_printers_json();
    return list ? r.json(*list) : r.error(list.error());
  }
  if (name == "print_pdf") {
    return answer_status(r, printing::print_pdf(args->bytes("data"), args->opt_text("printer"), args->opt_text("jobName")));
  }
  if (name == "print_raw") {
    return answer_status(r, printing::print_raw(args->bytes("data"), args->opt_text("printer"), args->opt_text("jobName")));
  }
  if (name == "tally_import_cancel") return r.json(tally::tally_import_cancel(app) ? "true" : "false");
  if (name == "tally_sync_status") return tally::tally_sync_status(app, r);
  r.error("Command " + std::string(name) + " has no body in this build.");
}

void run_task(fw::App app, const fw::Invoke& call, const Command& spec) {
  const fw::Responder& r = call.responder;
  auto args = decode(call, spec);
  if (!args) return r.error(args.error());
  const std::string_view name = spec.name;
  if (name == "choose_mode") {
    // On success the application restarts and this call is never answered.
    auto chosen = choose_mode(app, args->text("mode"));
    return r.error(chosen ? std::string("The application did not restart.") : chosen.error());
  }
  if (name == "render_document") {
    docrender::RenderArgs render{args->text("html"), args->text("action"), args->opt_text("name"),
                                 args->opt_text("printer")};
    return docrender::render_document(app, std::move(render), [r](docrender::RenderAnswer answer) {
      if (!answer) return r.error(answer.error());
      r.bytes(std::string(answer->begin(), answer->end()));
    });
  }
  if (name == "tally_detect") return tally::tally_detect(app, args->opt_u16("port"), r);
  if (name == "tally_import") {
    auto channel = call.channel(args->channel("onEvent"));
    if (!channel) return r.error(channel.error());
    return answer_status(r, tally::tally_import(app, {.on_event = std::move(*channel),
                                                      .code = args->text("code"),
                                                      .map = args->any("map"),
                                                      .server = args->text("server"),
                                                      .port = args->opt_u16("port"),
                                                      .history = args->opt_bool("history")}));
  }
  if (name == "tally_sync_start") {
    return tally::tally_sync_start(app, args->text("token"), args->text("server"), args->opt_u16("port"),
                                   data_folder(app), r);
  }
  if (name == "tally_sync_stop") return tally::tally_sync_stop(app, data_folder(app), r);
  r.error("Command " + std::string(name) + " has no body in this build.");
}

}  // namespace

bool handle_invoke(fw::App app, std::shared_ptr<fw::Invoke> call) {
  const Command* spec = find_command(call->command);
  if (spec == nullptr) return false;
  if (spec->runs == Runs::Task) {
    app.runtime().spawn([app, call, spec] { run_task(app, *call, *spec); });
  } else {
    run_ui(app, *call, *spec);
  }
  return true;
}

}  // namespace vantiro
