// The saved sync settings: the file's exact form, every accepted and refused reading, the
// save's steps (new 0600 file, leftovers, folders that cannot be made), and bad files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tally/sync_config.h"

namespace vantiro::tally {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "vantiro-sync-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

const SyncConfig kSettings{"vts_abc123", "https://books.example/", 9000};

struct Reading {
  const char* name;
  std::string bytes;
  std::optional<SyncConfig> settings;  // nullopt: refused
};

void PrintTo(const Reading& r, std::ostream* os) { *os << r.name; }

class SettingsFile : public ::testing::TestWithParam<Reading> {};

TEST_P(SettingsFile, ReadsAsTheTableSays) {
  const Reading& r = GetParam();
  auto read = deserialize_sync_config(r.bytes);
  if (r.settings) {
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, *r.settings);
  } else {
    EXPECT_FALSE(read);
  }
}

const SyncConfig kA{"vts_a", "https://x.example/", 1};

INSTANTIATE_TEST_SUITE_P(
    Forms, SettingsFile,
    ::testing::Values(
        Reading{"written_form", R"({"token":"vts_abc123","server":"https://books.example/","port":9000})", kSettings},
        Reading{"other_order", R"({"port":9000,"server":"https://books.example/","token":"vts_abc123"})", kSettings},
        Reading{"unknown_keys_any_value",
                R"({"x":{"token":"no","a":[[[{"port":1}]]]},"token":"vts_abc123","y":null,"server":"https://books.example/","z":-1.5e3,"port":9000,"w":"t"})",
                kSettings},
        Reading{"white_space_around", " \n\t{ \"token\" : \"vts_abc123\" , \"server\" : \"https://books.example/\" , \"port\" : 9000 }\r\n ",
                kSettings},
        Reading{"array_of_three", R"(["vts_abc123","https://books.example/",9000])", kSettings},
        Reading{"escapes", R"({"token":"vts_\u0061","server":"https:\/\/x.example\/","port":1})", kA},
        Reading{"port_0_reads", R"({"token":"t","server":"s","port":0})", SyncConfig{"t", "s", 0}},
        Reading{"port_65535", R"(["t","s",65535])", SyncConfig{"t", "s", 65535}},
        Reading{"array_of_two", R"(["vts_abc123","https://books.example/"])", std::nullopt},
        Reading{"array_of_four", R"(["vts_abc123","https://books.example/",9000,1])", std::nullopt},
        Reading{"array_wrong_order", R"([9000,"vts_abc123","https://books.example/"])", std::nullopt},
        Reading{"port_65536", R"({"token":"t","server":"s","port":65536})", std::nullopt},
        Reading{"port_negative", R"({"token":"t","server":"s","port":-1})", std::nullopt},
        Reading{"port_minus_zero", R"({"token":"t","server":"s","port":-0})", std::nullopt},
        Reading{"port_as_text", R"({"token":"t","server":"s","port":"9000"})", std::nullopt},
        Reading{"port_decimal_point", R"({"token":"t","server":"s","port":9000.0})", std::nullopt},
        Reading{"port_exponent", R"({"token":"t","server":"s","port":9e3})", std::nullopt},
        Reading{"port_huge", R"({"token":"t","server":"s","port":100000000000000000000000})", std::nullopt},
        Reading{"port_null", R"({"token":"t","server":"s","port":null})", std::nullopt},
        Reading{"token_null", R"({"token":null,"server":"s","port":1})", std::nullopt},
        Reading{"token_number", R"({"token":5,"server":"s","port":1})", std::nullopt},
        Reading{"server_object", R"({"token":"t","server":{},"port":1})", std::nullopt},
        Reading{"server_array", R"(["t",["s"],1])", std::nullopt},
        Reading{"repeated_key", R"({"token":"t","server":"s","port":1,"port":1})", std::nullopt},
        Reading{"repeated_token", R"({"token":"t","token":"t","server":"s","port":1})", std::nullopt},
        Reading{"missing_key", R"({"token":"t","server":"s"})", std::nullopt},
        Reading{"keys_only_nested", R"({"a":{"token":"t","server":"s","port":1}})", std::nullopt},
        Reading{"trailing_text", R"({"token":"t","server":"s","port":1}x)", std::nullopt},
        Reading{"two_values", R"({"token":"t","server":"s","port":1} {})", std::nullopt},
        Reading{"truncated", R"({"token":"t","server":"s","po)", std::nullopt},
        Reading{"empty", "", std::nullopt},
        Reading{"string", R"("vts_abc")", std::nullopt},
        Reading{"number", "9000", std::nullopt},
        Reading{"true", "true", std::nullopt},
        Reading{"null", "null", std::nullopt},
        Reading{"invalid_utf8", "{\"token\":\"vts_\xff\",\"server\":\"s\",\"port\":1}", std::nullopt},
        Reading{"byte_order_mark", "\xEF\xBB\xBF" R"({"token":"t","server":"s","port":1})", std::nullopt},
        Reading{"byte_order_mark_after_space", " \xEF\xBB\xBF" R"({"token":"t","server":"s","port":1})", std::nullopt},
        Reading{"nul_byte_after", std::string(R"({"token":"t","server":"s","port":1})") + '\0', std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFile, DeepUnknownValuesAreSkippedWithoutRecursion) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto read = deserialize_sync_config(R"({"deep":)" + deep + R"(,"token":"t","server":"s","port":2})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->port, 2);
}

// Every document of the JSON parsing suite: no crash; the valid ones get past the JSON
// reader (they are refused, if at all, for their shape), the invalid ones do not.
TEST(SettingsFile, JsonParsingSuite) {
  const fs::path suite = fs::path(VANTIRO_SHARED_DIR) / "testdata" / "json-suite" / "test_parsing";
  ASSERT_TRUE(fs::is_directory(suite)) << suite;
  size_t yes = 0, no = 0;
  for (const auto& entry : fs::directory_iterator(suite)) {
    const std::string name = entry.path().filename().string();
    const std::string bytes = slurp(entry.path());
    auto read = deserialize_sync_config(bytes);
    if (name.starts_with("y_")) {
      ++yes;
      EXPECT_TRUE(read || read.error() == kSyncConfigNotSettings) << name;
    } else if (name.starts_with("n_")) {
      ++no;
      ASSERT_FALSE(read) << name;
      EXPECT_EQ(read.error(), kSyncConfigNotJson) << name;
    }
  }
  EXPECT_GT(yes, 90u);
  EXPECT_GT(no, 180u);
}

TEST(SaveSettings, WritesOneCompactLineReadableByItsOwnerOnly) {
  Folder f;
  const fs::path folder = f.path() / "a" / "b";  // missing parents are made
  const SyncConfig settings{"vts_k", "https://h.example/p?q=\"x\"\\", 65535};
  ASSERT_TRUE(write_sync_config(folder, settings));
  const std::string text = slurp(folder / "tally-sync.json");
  EXPECT_EQ(text, R"({"token":"vts_k","server":"https://h.example/p?q=\"x\"\\","port":65535})");
  struct stat st{};
  ASSERT_EQ(::stat((folder / "tally-sync.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(folder / "tally-sync.json.tmp"));
  auto back = read_sync_config(folder);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, settings);
}

TEST(SaveSettings, ALeftoverTemporaryFileIsReplacedAndAnOlderSaveOverwritten) {
  Folder f;
  put(f.path() / "tally-sync.json.tmp", "half a save");
  ::chmod((f.path() / "tally-sync.json.tmp").c_str(), 0644);
  put(f.path() / "tally-sync.json", "older");
  ASSERT_TRUE(write_sync_config(f.path(), kSettings));
  EXPECT_EQ(*read_sync_config(f.path()), kSettings);
  EXPECT_FALSE(fs::exists(f.path() / "tally-sync.json.tmp"));
}

TEST(SaveSettings, AFolderThatCannotBeMadeAnswersTheBareSystemError) {
  Folder f;
  put(f.path() / "file", "x");
  auto saved = write_sync_config(f.path() / "file" / "sub", kSettings);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().find("Could not save"), std::string::npos) << saved.error();
  EXPECT_FALSE(saved.error().empty());
}

TEST(SaveSettings, AFailedSaveKeepsTheFormerFile) {
  Folder f;
  ASSERT_TRUE(write_sync_config(f.path(), kSettings));
  // A folder where the temporary file goes: the removal fails (ignored), the creation too.
  fs::create_directory(f.path() / "tally-sync.json.tmp");
  auto saved = write_sync_config(f.path(), SyncConfig{"vts_new", "https://n.example/", 1});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Could not save Tally sync on this PC: File exists");
  EXPECT_EQ(*read_sync_config(f.path()), kSettings);
}

TEST(SaveSettings, RemovingTakesBothFilesAndIgnoresWhatIsNotThere) {
  Folder f;
  remove_sync_config(f.path());  // neither file: nothing happens
  ASSERT_TRUE(write_sync_config(f.path(), kSettings));
  put(f.path() / "tally-sync.json.tmp", "x");
  remove_sync_config(f.path());
  EXPECT_FALSE(fs::exists(f.path() / "tally-sync.json"));
  EXPECT_FALSE(fs::exists(f.path() / "tally-sync.json.tmp"));
  remove_sync_config(f.path() / "no" / "such");
}

TEST(ReadSettings, BadFilesAreRefusedLikeAMissingOne) {
  Folder f;
  EXPECT_FALSE(read_sync_config(f.path()));  // missing
  fs::create_directory(f.path() / "tally-sync.json");
  EXPECT_FALSE(read_sync_config(f.path()));  // a folder
  fs::remove(f.path() / "tally-sync.json");
  ASSERT_EQ(::mkfifo((f.path() / "tally-sync.json").c_str(), 0600), 0);
  EXPECT_FALSE(read_sync_config(f.path()));  // a pipe: refused without waiting for a writer
  fs::remove(f.path() / "tally-sync.json");
  // Huge: a valid record padded with white space past the limit is not read at all.
  std::string huge = serialize_sync_config(kSettings) + std::string(kMaxSyncFileBytes, ' ');
  put(f.path() / "tally-sync.json", huge);
  EXPECT_FALSE(read_sync_config(f.path()));
  // Truncated in the middle.
  const std::string whole = serialize_sync_config(kSettings);
  put(f.path() / "tally-sync.json", whole.substr(0, whole.size() - 3));
  EXPECT_FALSE(read_sync_config(f.path()));
  put(f.path() / "tally-sync.json", whole);
  EXPECT_TRUE(read_sync_config(f.path()));
}

}  // namespace
}  // namespace vantiro::tally
