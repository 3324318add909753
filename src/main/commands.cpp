/*
 * Holds the table of page commands and one function for each. Each function reads its arguments by
 * name from CommandCall, calls into the printing, rendering, Tally, update or mode code, and
 * answers through the call's responder. Short results are turned into JSON: success as null and
 * failure as the error text. command_table builds its static vector on first use. find_command and
 * command_names both walk that vector, so the dispatcher and the permission grants see the same
 * rows.
 */
#include "main/commands.h"

#include "docrender/render_document.h"
#include "main/run_mode.h"
#include "main/setup.h"
#include "printing/print_job.h"
#include "printing/printers.h"
#include "tally/commands.h"
#include "updates/update_check.h"

namespace vantiro {

namespace {

// A successful Status carries no value, so the page gets JSON null.
void answer_status(const fw::Responder& r, const Status& s) {
  if (s) {
    r.json("null");
  } else {
    r.error(s.error());
  }
}

void answer_text(const fw::Responder& r, const Result<std::string>& json_text) {
  json_text ? r.json(*json_text) : r.error(json_text.error());
}

// The app data folder, looked up when a sync command needs it.
tally::DataFolder data_folder(fw::App app) {
  // The callable looks the folder up each time the sync code calls it, not once when the command
  // starts.
  return [app] { return app_data_dir(app); };
}

// The commands' functions, one each, in the order of the table.

void run_check_for_updates(const CommandCall& c) {
  updates::spawn_update_check(c.app);
  // The answer is sent at once; the update check goes on without being awaited.
  c.responder().json("null");
}

void run_choose_mode(const CommandCall& c) {
  // On success the application restarts and this call is never answered.
  auto chosen = choose_mode(c.app, c.args.text("mode"));
  // If this line runs after a success, no restart took place, so success is reported to the page
  // as an error.
  c.responder().error(chosen ? std::string("The application did not restart.") : chosen.error());
}

void run_desktop_mode(const CommandCall& c) { answer_text(c.responder(), desktop_mode(c.app)); }

void run_list_printers(const CommandCall& c) { answer_text(c.responder(), printing::list_printers_json()); }

void run_print_pdf(const CommandCall& c) {
  answer_status(c.responder(),
                printing::print_pdf(c.args.bytes("data"), c.args.opt_text("printer"), c.args.opt_text("jobName")));
}

void run_print_raw(const CommandCall& c) {
  answer_status(c.responder(),
                printing::print_raw(c.args.bytes("data"), c.args.opt_text("printer"), c.args.opt_text("jobName")));
}

void run_render_document(const CommandCall& c) {
  docrender::RenderArgs render{c.args.text("html"), c.args.text("action"), c.args.opt_text("name"),
                               c.args.opt_text("printer")};
  // The responder is captured by copy because rendering answers later from its callback. The
  // answer's bytes are copied into a std::string for the reply.
  docrender::render_document(c.app, std::move(render), [r = c.responder()](docrender::RenderAnswer&& answer) {
    if (!answer) return r.error(answer.error());
    r.bytes(std::string(answer->begin(), answer->end()));
  });
}

void run_tally_detect(const CommandCall& c) { tally::tally_detect(c.app, c.args.opt_u16("port"), c.responder()); }

void run_tally_import(const CommandCall& c) {
  // If the page's channel cannot be found, the call is answered with an error and no import
  // starts.
  auto channel = c.invoke.channel(c.args.channel("onEvent"));
  if (!channel) return c.responder().error(channel.error());
  answer_status(c.responder(), tally::tally_import(c.app, {.on_event = std::move(*channel),
                                                           .code = c.args.text("code"),
                                                           .map = c.args.any("map"),
                                                           .server = c.args.text("server"),
                                                           .port = c.args.opt_u16("port"),
                                                           .history = c.args.opt_bool("history")}));
}

void run_tally_import_cancel(const CommandCall& c) {
  // The cancel result is sent as the JSON literal true or false.
  c.responder().json(tally::tally_import_cancel(c.app) ? "true" : "false");
}

void run_tally_sync_start(const CommandCall& c) {
  tally::tally_sync_start(c.app, c.args.text("token"), c.args.text("server"), c.args.opt_u16("port"),
                          data_folder(c.app), c.responder());
}

void run_tally_sync_status(const CommandCall& c) { tally::tally_sync_status(c.app, c.responder()); }

void run_tally_sync_stop(const CommandCall& c) { tally::tally_sync_stop(c.app, data_folder(c.app), c.responder()); }

}  // namespace

const std::vector<PageCommand>& command_table() {
  using enum fw::ArgType;
  // The order of each row's arguments is the decoding order. The functions read arguments by name,
  // so print_pdf can list printer before data.
  static const std::vector<PageCommand> table = {
      {"check_for_updates", Runs::UI, {}, run_check_for_updates},
      {"choose_mode", Runs::Task, {{"mode", Text}}, run_choose_mode},
      {"desktop_mode", Runs::UI, {}, run_desktop_mode},
      {"list_printers", Runs::UI, {}, run_list_printers},
      {"print_pdf", Runs::UI, {{"printer", OptText}, {"data", Bytes}, {"jobName", OptText}}, run_print_pdf},
      {"print_raw", Runs::UI, {{"printer", OptText}, {"data", Bytes}, {"jobName", OptText}}, run_print_raw},
      {"render_document",
       Runs::Task,
       {{"html", Text}, {"action", Text}, {"name", OptText}, {"printer", OptText}},
       run_render_document},
      {"tally_detect", Runs::Task, {{"port", OptU16}}, run_tally_detect},
      {"tally_import",
       Runs::Task,
       {{"onEvent", Channel}, {"code", Text}, {"map", AnyJson}, {"server", Text}, {"port", OptU16}, {"history", OptBool}},
       run_tally_import},
      {"tally_import_cancel", Runs::UI, {}, run_tally_import_cancel},
      {"tally_sync_start", Runs::Task, {{"token", Text}, {"server", Text}, {"port", OptU16}}, run_tally_sync_start},
      {"tally_sync_status", Runs::UI, {}, run_tally_sync_status},
      {"tally_sync_stop", Runs::Task, {}, run_tally_sync_stop},
  };
  return table;
}

const PageCommand* find_command(std::string_view name) {
  for (const auto& c : command_table()) {
    if (c.name == name) return &c;  // std::string_view equality: byte for byte, length included
  }
  return nullptr;
}

std::vector<std::string_view> command_names() {
  // The names are views into the static table's literals, so they stay valid after the vector is
  // returned.
  std::vector<std::string_view> names;
  for (const auto& c : command_table()) names.push_back(c.name);
  return names;
}

}  // namespace vantiro
