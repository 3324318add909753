// The run mode: reading and writing the mode file, desktop_mode's answer, the checks of
// choose_mode, and the start page's failure call.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "framework/app.h"
#include "main/local_start.h"
#include "main/run_mode.h"
#include "fixtures.h"

namespace vantiro {
namespace {
using vantiro::testing::TempDir;
using vantiro::testing::ScopedEnv;

namespace fs = std::filesystem;

// Paths whose resource folder and app data folder each test chooses.
class TestPaths : public fw::Paths {
 public:
  // Both folders start as failures; a test stores a path string to make one succeed, or a failure
  // again to take it away, and the data failure's text "unknown path" is the error later tests
  // expect to see passed through.
  Result<std::string> resource = fail("The resource folder cannot be found.");
  Result<std::string> data = fail("unknown path");
  // Each override hands back the stored Result as it stands, so changing resource or data between
  // calls changes the next answer at once.
  Result<std::string> resource_dir() const override { return resource; }
  Result<std::string> app_data_dir() const override { return data; }
  Result<std::string> app_config_dir() const override { return fail("unknown path"); }
  Result<std::string> temp_dir() const override { return std::string("/tmp"); }
};

// The two files that make a resource folder carry the local runtime.
void put_runtime(const fs::path& resources) {
  // An ASSERT in this helper returns only from the helper, not from the calling test, which goes
  // on with whatever was made.
  ASSERT_TRUE(create_folders(resources / "local-runtime/engine"));
  ASSERT_TRUE(create_folders(resources / "local-runtime/mariadb/bin"));
  // Empty files are enough: the tests show that these two paths existing is what turns
  // localAvailable to true.
  ASSERT_TRUE(write_file(resources / "local-runtime/engine/vantiro-engine", ""));
  ASSERT_TRUE(write_file(resources / "local-runtime/mariadb/bin/mariadbd", ""));
}

// A case gives VANTIRO_LOCAL and the mode file's text, either possibly absent, and the mode
// read_mode should answer, with none meaning no mode at all.
struct ReadCase {
  const char* name;
  std::optional<std::string> vantiro_local;
  std::optional<std::string> file;  // none: no file
  std::optional<std::string> expected;
};

// gtest prints a parameter with this, so a failing row shows its name rather than the struct's
// bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadMode : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadMode, Table) {
  const ReadCase& c = GetParam();
  ::unsetenv("VANTIRO_APP_DATA");
  // Per the table, only "1" forces local and only "0" forces cloud; "00", " 1" and "true" leave
  // the answer to the file.
  ScopedEnv local("VANTIRO_LOCAL", c.vantiro_local);
  TempDir dir;
  if (c.file) {
    ASSERT_TRUE(write_file(dir / "mode", *c.file));
  }
  EXPECT_EQ(read_mode(dir.path()), c.expected);
}

// The file's text is trimmed of white space, Unicode spaces and CR LF included, but is otherwise
// matched exactly: case counts, a byte order mark or a second word spoils it, and bytes that are
// not UTF-8 give no mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadMode,
    ::testing::Values(
        ReadCase{"Local0OverridesTheFile", "0", "local", "cloud"},
        ReadCase{"Local1WithoutAFile", "1", std::nullopt, "local"},
        ReadCase{"Local1OverridesTheFile", "1", "copy", "local"},
        ReadCase{"TwoZerosLeaveItToTheFile", "00", "copy", "copy"},
        ReadCase{"ASpaceBeforeOneLeavesItToTheFile", " 1", "cloud", "cloud"},
        ReadCase{"TrueLeavesItToTheFile", "true", std::nullopt, std::nullopt},
        ReadCase{"ALineEndAddedByHand", std::nullopt, "local\n", "local"},
        ReadCase{"UnicodeWhiteSpaceAround", std::nullopt, "\xC2\xA0 copy\r\n\xE2\x80\x83", "copy"},
        ReadCase{"CapitalInitial", std::nullopt, "Local", std::nullopt},
        ReadCase{"UpperCase", std::nullopt, "LOCAL", std::nullopt},
        ReadCase{"Empty", std::nullopt, "", std::nullopt},
        ReadCase{"Missing", std::nullopt, std::nullopt, std::nullopt},
        ReadCase{"NotUtf8", std::nullopt, "local\xFF", std::nullopt},
        ReadCase{"TwoWords", std::nullopt, "local cloud", std::nullopt},
        ReadCase{"ByteOrderMark", std::nullopt, "\xEF\xBB\xBF" "cloud", std::nullopt}));

// A folder named mode reads as no mode, not as an error.
TEST(ReadModeFile, AFolderInPlaceOfTheFileIsNoMode) {
  ::unsetenv("VANTIRO_LOCAL");
  TempDir dir;
  ASSERT_TRUE(create_folders(dir / "mode"));
  EXPECT_EQ(read_mode(dir.path()), std::nullopt);
}

TEST(WriteMode, WritesExactlyTheModeAndCreatesTheFolder) {
  TempDir dir;
  const fs::path folder = dir / "a" / "b";
  ASSERT_TRUE(write_mode(folder, "cloud"));
  EXPECT_EQ(read_file(folder / "mode").value_or("?"), "cloud");
  // A second write replaces the first instead of appending.
  ASSERT_TRUE(write_mode(folder, "copy"));  // truncated and rewritten
  EXPECT_EQ(read_file(folder / "mode").value_or("?"), "copy");
  // An unknown mode is refused before the file is touched, so "copy" is still there afterwards.
  EXPECT_EQ(write_mode(folder, "Local").error(), "unknown mode Local");
  EXPECT_EQ(write_mode(folder, "").error(), "unknown mode ");
  EXPECT_EQ(read_file(folder / "mode").value_or("?"), "copy");
  ASSERT_TRUE(create_folders(dir / "c" / "mode"));
  // Failing to open the file surfaces the system's own message.
  EXPECT_EQ(write_mode(dir / "c", "local").error(), "Is a directory");
}

// The mode comes from VANTIRO_LOCAL or the mode file, and localAvailable only from the runtime
// under the resource folder; the two are judged apart.
TEST(DesktopMode, AnswersModeThenLocalAvailable) {
  ::unsetenv("VANTIRO_APP_DATA");
  ::unsetenv("VANTIRO_LOCAL");
  TempDir data, res;
  TestPaths paths;
  paths.data = data.path().string();
  // Before any choice, in a copy without the runtime (no resource folder at all).
  EXPECT_EQ(desktop_mode(paths).value(), R"({"mode":null,"localAvailable":false})");
  paths.resource = res.path().string();
  EXPECT_EQ(desktop_mode(paths).value(), R"({"mode":null,"localAvailable":false})");
  put_runtime(res.path());
  EXPECT_EQ(desktop_mode(paths).value(), R"({"mode":null,"localAvailable":true})");
  ASSERT_TRUE(write_file(data / "mode", "copy"));
  EXPECT_EQ(desktop_mode(paths).value(), R"({"mode":"copy","localAvailable":true})");
  {
    ScopedEnv local("VANTIRO_LOCAL", "1");
    // A resource folder that cannot be found reports localAvailable false rather than an error.
    paths.resource = fail("The resource folder cannot be found.");
    EXPECT_EQ(desktop_mode(paths).value(), R"({"mode":"local","localAvailable":false})");
  }
  // VANTIRO_APP_DATA wins over the platform folder.
  {
    TempDir other;
    ASSERT_TRUE(write_file(other / "mode", "cloud"));
    ScopedEnv app_data("VANTIRO_APP_DATA", other.path().string());
    EXPECT_EQ(desktop_mode(paths).value(), R"({"mode":"cloud","localAvailable":false})");
  }
  // An unknown app data folder is the one case that makes desktop_mode fail.
  paths.data = fail("unknown path");
  EXPECT_EQ(desktop_mode(paths).error(), "unknown path");
}

struct ChooseCase {
  const char* name;
  std::string mode;
  bool runtime_present;
  bool data_known;
  std::optional<std::string> error;  // none: stored
};

void PrintTo(const ChooseCase& c, std::ostream* os) { *os << c.name; }

class StoreChosenMode : public ::testing::TestWithParam<ChooseCase> {};

TEST_P(StoreChosenMode, Table) {
  const ChooseCase& c = GetParam();
  ::unsetenv("VANTIRO_APP_DATA");
  ::unsetenv("VANTIRO_LOCAL");
  TempDir data, res;
  TestPaths paths;
  if (c.runtime_present) {
    put_runtime(res.path());
    paths.resource = res.path().string();
  }
  const fs::path folder = data / "new";
  if (c.data_known) paths.data = folder.string();
  // The table fixes the order of checks: "local" without the runtime fails on the runtime even
  // with no data folder; an unknown mode with no data folder fails on the folder; "Local" is
  // judged as an unknown mode and never checked for the runtime.
  auto stored = store_chosen_mode(paths, c.mode);
  if (c.error) {
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), *c.error);
    // A refused choice leaves no mode file behind.
    EXPECT_FALSE(fs::exists(folder / "mode"));
  } else {
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(read_file(folder / "mode").value_or("?"), c.mode);
    // The size check shows the mode is written with no line end after it.
    EXPECT_EQ(fs::file_size(folder / "mode"), c.mode.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreChosenMode,
    ::testing::Values(
        ChooseCase{"LocalWithoutTheRuntime", "local", false, true, std::string(kNoLocalRuntimeText)},
        ChooseCase{"LocalWithoutTheRuntimeNorAppData", "local", false, false,
                   std::string(kNoLocalRuntimeText)},
        ChooseCase{"LocalWithTheRuntimeButNoAppData", "local", true, false, "unknown path"},
        ChooseCase{"LocalWithTheRuntime", "local", true, true, std::nullopt},
        ChooseCase{"CapitalInitialIsNotCheckedForTheRuntime", "Local", false, true,
                   "unknown mode Local"},
        ChooseCase{"CloudWithoutTheRuntime", "cloud", false, true, std::nullopt},
        ChooseCase{"Copy", "copy", false, true, std::nullopt},
        ChooseCase{"UnknownAfterTheFolder", "books", false, false, "unknown path"}));

// The text reaches the page as a single JSON string; the leading window.vtFailed test keeps the
// script from throwing when the page has no such function.
TEST(FailureScript, TheTextIsOneJsonStringArgument) {
  EXPECT_EQ(failure_script("the engine did not start \xE2\x80\x94 see engine.log"),
            "window.vtFailed && window.vtFailed(\"the engine did not start \xE2\x80\x94 see engine.log\")");
  EXPECT_EQ(failure_script("a \"quoted\" \\path\\\nline\t\x01"),
            "window.vtFailed && window.vtFailed(\"a \\\"quoted\\\" \\\\path\\\\\\nline\\t\\u0001\")");
  // Bytes that are not UTF-8 cannot break the script.
  EXPECT_EQ(failure_script("bad \xFF"), "window.vtFailed && window.vtFailed(\"bad \xEF\xBF\xBD\")");
}

}  // namespace
}  // namespace vantiro
