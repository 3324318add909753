// Listing and choosing printers on the private cupsd.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "printing/printers.h"
#include "printing_support.h"

namespace vantiro::printing {
namespace {

class PrivateCupsd : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_private_cups(); }
};

TEST_F(PrivateCupsd, ListsEveryQueueWithItsLabelDefaultAndState) {
  // CUPS's order is by destination name: closed, noinfo, offline, pdf, raw, stopped.
  const std::string expected =
      R"([{"name":"Closed — test queue","label":"Closed — test queue","is_default":false,"state":"ready"},)"
      R"({"name":"","label":"","is_default":false,"state":"ready"},)"
      R"({"name":"Offline test queue","label":"Offline test queue","is_default":false,"state":"offline"},)"
      R"({"name":"PDF test queue","label":"PDF test queue","is_default":false,"state":"ready"},)"
      R"({"name":"Raw test queue","label":"Raw test queue","is_default":true,"state":"ready"},)"
      R"({"name":"Stopped \"test\" queue","label":"Stopped \"test\" queue","is_default":false,"state":"paused"}])";
  const Result<std::string> listed = list_printers_json();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, expected);
  for (const auto& printer : nlohmann::json::parse(*listed)) EXPECT_EQ(printer["label"], printer["name"]);
}

TEST_F(PrivateCupsd, ListsTheDestinationNames) {
  std::string names;
  for (const Printer& printer : list_printers()) names += printer.destination_name + " ";
  EXPECT_EQ(names, "closed noinfo offline pdf raw stopped ");
}

TEST_F(PrivateCupsd, InstancesOfOneQueueAreSeparatePrinters) {
  // An instance lives in the user's lpoptions; remove it again so later tests see none.
  const std::filesystem::path options = std::filesystem::path(std::getenv("HOME")) / ".cups/lpoptions";
  std::filesystem::create_directories(options.parent_path());
  std::ofstream(options) << "Dest raw/copies copies=2\n";
  const std::vector<Printer> printers = list_printers();
  std::filesystem::remove(options);
  std::string raws;
  for (const Printer& printer : printers) {
    if (printer.destination_name == "raw") raws += printer.name + ";";
  }
  // (Which of them is the default is the lpoptions file's business, not ours.)
  EXPECT_EQ(raws, "Raw test queue;Raw test queue;");
}

struct FindCase {
  std::optional<std::string> given;
  std::string expected;  // the queue chosen, or the error sentence
};

TEST_F(PrivateCupsd, ChoosesByDescriptionOrDestinationName) {
  const FindCase cases[] = {
      {"Raw test queue", "raw"},
      {"  Raw test queue\t\n", "raw"},
      {" pdf ", "pdf"},
      {"PDF test queue", "pdf"},
      {"\u00a0Closed — test queue\u3000", "closed"},  // the description is compared trimmed
      {"noinfo", "noinfo"},                           // no description: its name still works
      {"Stopped \"test\" queue", "stopped"},
      {std::nullopt, "raw"},
      {"", "raw"},
      {" \u2003\t", "raw"},
      {"RAW", "No printer called \"RAW\" is installed on this computer."},
      {"Raw test", "No printer called \"Raw test\" is installed on this computer."},
      {" a \"quoted\"\x01\x1b[2J name ",
       "No printer called \"a \"quoted\"\x01\x1b[2J name\" is installed on this computer."},
      {"raw\n", "raw"},
      {"ra w", "No printer called \"ra w\" is installed on this computer."},
  };
  for (const FindCase& c : cases) {
    const Result<Printer> found =
        find_printer(c.given ? std::optional<std::string_view>(*c.given) : std::nullopt);
    EXPECT_EQ(found ? found->queue : found.error(), c.expected) << c.given.value_or("(absent)");
  }
}

}  // namespace
}  // namespace vantiro::printing
