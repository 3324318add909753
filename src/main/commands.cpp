#include "main/commands.h"

namespace vantiro {

const std::vector<Command>& command_table() {
  using enum fw::ArgType;
  static const std::vector<Command> table = {
      {"check_for_updates", Runs::UI, {}},
      {"choose_mode", Runs::Task, {{"mode", Text}}},
      {"desktop_mode", Runs::UI, {}},
      {"list_printers", Runs::UI, {}},
      {"print_pdf", Runs::UI, {{"printer", OptText}, {"data", Bytes}, {"jobName", OptText}}},
      {"print_raw", Runs::UI, {{"printer", OptText}, {"data", Bytes}, {"jobName", OptText}}},
      {"render_document", Runs::Task, {{"html", Text}, {"action", Text}, {"name", OptText}, {"printer", OptText}}},
      {"tally_detect", Runs::Task, {{"port", OptU16}}},
      {"tally_import",
       Runs::Task,
       {{"onEvent", Channel}, {"code", Text}, {"map", AnyJson}, {"server", Text}, {"port", OptU16}, {"history", OptBool}}},
      {"tally_import_cancel", Runs::UI, {}},
      {"tally_sync_start", Runs::Task, {{"token", Text}, {"server", Text}, {"port", OptU16}}},
      {"tally_sync_status", Runs::UI, {}},
      {"tally_sync_stop", Runs::Task, {}},
  };
  return table;
}

const Command* find_command(std::string_view name) {
  for (const auto& c : command_table()) {
    if (c.name == name) return &c;  // std::string_view equality: byte for byte, length included
  }
  return nullptr;
}

}  // namespace vantiro
