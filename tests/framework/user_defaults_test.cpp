#include "framework/user_defaults.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantiro::fw {
namespace {

namespace fs = std::filesystem;

using vantiro::testing::TempDir;

TEST(UserDefaults, SetsKeysAndKeepsTheRest) {
  TempDir dir("vantiro-defaults");
  fs::path file = dir / "app" / "defaults.json";  // the folder is made when missing
  UserDefaults defaults(file.string());
  ASSERT_TRUE(defaults.set_bools({{"A", true}, {"Other", true}}));
  ASSERT_TRUE(defaults.set_bools({{"A", false}, {"B", false}}));
  EXPECT_EQ(defaults.get_bool("A").value(), false);
  EXPECT_EQ(defaults.get_bool("B").value(), false);
  EXPECT_EQ(defaults.get_bool("Other").value(), true);
  EXPECT_FALSE(defaults.get_bool("Missing").has_value());
  // The store is written beside itself under a name of its own and moved into place: the
  // folder holds the store alone afterwards, no temporary file of a write.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"defaults.json"});
}

TEST(UserDefaults, ACorruptStoreIsReplacedAndAnUnwritableOneFails) {
  TempDir dir("vantiro-defaults");
  fs::path file = dir / "defaults.json";
  std::ofstream(file) << "{not json";
  UserDefaults defaults(file.string());
  ASSERT_TRUE(defaults.set_bools({{"A", false}}));
  EXPECT_EQ(defaults.get_bool("A").value(), false);

  std::ofstream(dir / "blocker") << "a file";
  UserDefaults blocked((dir / "blocker" / "defaults.json").string());
  auto r = blocked.set_bools({{"A", false}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("cannot be written"), std::string::npos);

  UserDefaults nowhere("");
  EXPECT_FALSE(nowhere.set_bools({{"A", false}}).has_value());
}

}  // namespace
}  // namespace vantiro::fw
