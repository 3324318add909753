// The command table: the names pages call, where each command runs and the arguments it
// takes, as pages rely on them.
#include "main/commands.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantiro
