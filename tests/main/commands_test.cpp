// The command table: the names pages call, where each command runs and the arguments it
// takes, as pages rely on them, and the grants that come from it.
#include "main/commands.h"

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/permissions.h"

namespace vantiro {
namespace {

TEST(CommandTable, CommandNamesAreMatchedByteForByte) {
  EXPECT_EQ(command_table().size(), 13u);
  EXPECT_NE(find_command("print_pdf"), nullptr);
  for (std::string name : {"Print_pdf", "PRINT_PDF", "print_pdf ", "print-pdf", "", "__proto__", "constructor"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  EXPECT_EQ(find_command(std::string("print_pdf\0", 10)), nullptr);
  EXPECT_EQ(find_command(std::string(65536, 'x')), nullptr);
}

std::string describe(const std::vector<fw::ArgSpec>& args) {
  static const char* const kTypes[] = {"Text", "OptText", "Bytes", "OptU16", "OptBool", "AnyJson", "Channel"};
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ", ";
    out += std::string(a.key) + ":" + kTypes[static_cast<int>(a.type)];
  }
  return out;
}

TEST(CommandTable, EachCommandRunsWhereItDidAndTakesTheArgumentsPagesSend) {
  struct Row {
    std::string_view name;
    Runs runs;
    std::string args;  // key:type in decoding order
  };
  const std::vector<Row> rows = {
      {"check_for_updates", Runs::UI, ""},
      {"choose_mode", Runs::Task, "mode:Text"},
      {"desktop_mode", Runs::UI, ""},
      {"list_printers", Runs::UI, ""},
      {"print_pdf", Runs::UI, "printer:OptText, data:Bytes, jobName:OptText"},
      {"print_raw", Runs::UI, "printer:OptText, data:Bytes, jobName:OptText"},
      {"render_document", Runs::Task, "html:Text, action:Text, name:OptText, printer:OptText"},
      {"tally_detect", Runs::Task, "port:OptU16"},
      {"tally_import", Runs::Task, "onEvent:Channel, code:Text, map:AnyJson, server:Text, port:OptU16, history:OptBool"},
      {"tally_import_cancel", Runs::UI, ""},
      {"tally_sync_start", Runs::Task, "token:Text, server:Text, port:OptU16"},
      {"tally_sync_status", Runs::UI, ""},
      {"tally_sync_stop", Runs::Task, ""},
  };
  const auto& table = command_table();
  ASSERT_EQ(table.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(table[i].name, rows[i].name) << i;
    EXPECT_EQ(table[i].runs, rows[i].runs) << rows[i].name;
    EXPECT_EQ(describe(table[i].args), rows[i].args) << rows[i].name;
    EXPECT_EQ(find_command(rows[i].name), &table[i]) << rows[i].name;
  }
}

// The permission table grants exactly the table's commands besides the framework's 96, each
// with the same six entries as every other granted command.
TEST(CommandTable, ThePermissionTableGrantsEveryCommandOfTheTable) {
  const std::vector<std::string> origins = {"https://app.vantiro.example", "https://books.vantiro.example",
                                            "https://dash.partner.example"};
  const auto names = command_names();
  ASSERT_EQ(names.size(), command_table().size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], command_table()[i].name);

  config::PermissionTable table(names, origins);
  auto granted = table.granted();
  EXPECT_EQ(granted.size(), 109u);
  size_t own = 0;
  for (const auto& key : granted) {
    if (!key.starts_with("plugin:")) {
      ++own;
      EXPECT_NE(find_command(key), nullptr) << key;
    }
  }
  EXPECT_EQ(own, 13u);
  const auto* framework_entries = table.entries("plugin:app|version");
  ASSERT_NE(framework_entries, nullptr);
  for (auto name : names) {
    const auto* entries = table.entries(name);
    ASSERT_NE(entries, nullptr) << name;
    EXPECT_EQ(*entries, *framework_entries) << name;
  }

  auto manifest = config::app_manifest(names);
  ASSERT_EQ(manifest.size(), 26u);
  EXPECT_EQ(manifest[0].identifier, "allow-check-for-updates");
  EXPECT_EQ(manifest[1].identifier, "deny-check-for-updates");
  EXPECT_EQ(manifest[25].identifier, "deny-tally-sync-stop");
}

// The application's context carries those grants: every command of the table is allowed on
// window "main" for the application's own pages, and a name outside the table is not found.
TEST(CommandTable, TheApplicationContextGrantsTheTablesCommands) {
  fw::AppContext ctx = config::build_context(command_names());
  ASSERT_NE(ctx.authority, nullptr);
  for (const auto& c : command_table()) {
    EXPECT_EQ(ctx.authority->check(c.name, "main", "vantiro://app.invalid/index.html"), std::nullopt) << c.name;
    EXPECT_TRUE(ctx.authority->check(c.name, "second", "vantiro://app.invalid/index.html").has_value()) << c.name;
  }
  EXPECT_EQ(ctx.authority->check("print_pdf2", "main", "vantiro://app.invalid/"), "Command print_pdf2 not found.");
}

}  // namespace
}  // namespace vantiro
