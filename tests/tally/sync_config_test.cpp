// The saved sync settings: the file's exact form, every accepted and refused reading, the
// save's steps (new 0600 file, leftovers, folders that cannot be made), and bad files.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

#include "tally/sync_config.h"
#include "fixtures.h"

namespace vantiro::tally {
namespace {
using vantiro::testing::TempDir;
using vantiro::testing::read_text;
using vantiro::testing::write_text;

namespace fs = std::filesystem;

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
  const fs::path suite = fs::path(VANTIRO_TEST_DATA_DIR) / "json-suite" / "test_parsing";
  ASSERT_TRUE(fs::is_directory(suite)) << suite;
  size_t yes = 0, no = 0;
  for (const auto& entry : fs::directory_iterator(suite)) {
    const std::string name = entry.path().filename().string();
    const std::string bytes = read_text(entry.path());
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
  TempDir f;
  const fs::path folder = f.path() / "a" / "b";  // missing parents are made
  const SyncConfig settings{"vts_k", "https://h.example/p?q=\"x\"\\", 65535};
  ASSERT_TRUE(write_sync_config(folder, settings));
  const std::string text = read_text(folder / "tally-sync.json");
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
  TempDir f;
  write_text(f.path() / "tally-sync.json.tmp", "half a save");
  ::chmod((f.path() / "tally-sync.json.tmp").c_str(), 0644);
  write_text(f.path() / "tally-sync.json", "older");
  ASSERT_TRUE(write_sync_config(f.path(), kSettings));
  EXPECT_EQ(*read_sync_config(f.path()), kSettings);
  EXPECT_FALSE(fs::exists(f.path() / "tally-sync.json.tmp"));
}

TEST(SaveSettings, AFolderThatCannotBeMadeAnswersTheBareSystemError) {
  TempDir f;
  write_text(f.path() / "file", "x");
  auto saved = write_sync_config(f.path() / "file" / "sub", kSettings);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().find("Could not save"), std::string::npos) << saved.error();
  EXPECT_FALSE(saved.error().empty());
}

TEST(SaveSettings, NothingInTheWayOfATemporaryFileStopsASave) {
  TempDir f;
  ASSERT_TRUE(write_sync_config(f.path(), kSettings));
  // A folder of the former temporary name: it cannot be removed, and is no obstacle.
  fs::create_directory(f.path() / "tally-sync.json.tmp");
  const SyncConfig next{"vts_new", "https://n.example/", 1};
  ASSERT_TRUE(write_sync_config(f.path(), next));
  EXPECT_EQ(*read_sync_config(f.path()), next);
  // Only the settings file and that folder are left: each save's own temporary file is gone.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(f.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tally-sync.json", "tally-sync.json.tmp"}));
}

TEST(SaveSettings, SavesAtOnceNeverShareATemporaryFile) {
  TempDir f;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> savers;
    std::vector<Status> answers(8);
    for (int i = 0; i < 8; ++i) {
      savers.emplace_back([&, i] {
        answers[i] = write_sync_config(f.path(), SyncConfig{"vts_k" + std::to_string(i), "https://h.example/", 1});
      });
    }
    for (auto& t : savers) t.join();
    for (const auto& a : answers) EXPECT_TRUE(a) << a.error();
    // The file holds one of them whole.
    auto read = read_sync_config(f.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->token.starts_with("vts_k"));
  }
}

TEST(SaveSettings, RemovingTakesBothFilesAndIgnoresWhatIsNotThere) {
  TempDir f;
  EXPECT_TRUE(remove_sync_config(f.path()));  // neither file: nothing happens
  ASSERT_TRUE(write_sync_config(f.path(), kSettings));
  write_text(f.path() / "tally-sync.json.tmp", "x");
  EXPECT_TRUE(remove_sync_config(f.path()));
  EXPECT_FALSE(fs::exists(f.path() / "tally-sync.json"));
  EXPECT_FALSE(fs::exists(f.path() / "tally-sync.json.tmp"));
  EXPECT_TRUE(remove_sync_config(f.path() / "no" / "such"));
}

TEST(ReadSettings, BadFilesAreRefusedLikeAMissingOne) {
  TempDir f;
  EXPECT_FALSE(read_sync_config(f.path()));  // missing
  fs::create_directory(f.path() / "tally-sync.json");
  EXPECT_FALSE(read_sync_config(f.path()));  // a folder
  fs::remove(f.path() / "tally-sync.json");
  ASSERT_EQ(::mkfifo((f.path() / "tally-sync.json").c_str(), 0600), 0);
  EXPECT_FALSE(read_sync_config(f.path()));  // a pipe: refused without waiting for a writer
  fs::remove(f.path() / "tally-sync.json");
  // Huge: a valid record padded with white space past the limit is not read at all.
  std::string huge = serialize_sync_config(kSettings) + std::string(kMaxSyncFileBytes, ' ');
  write_text(f.path() / "tally-sync.json", huge);
  EXPECT_FALSE(read_sync_config(f.path()));
  // Truncated in the middle.
  const std::string whole = serialize_sync_config(kSettings);
  write_text(f.path() / "tally-sync.json", whole.substr(0, whole.size() - 3));
  EXPECT_FALSE(read_sync_config(f.path()));
  write_text(f.path() / "tally-sync.json", whole);
  EXPECT_TRUE(read_sync_config(f.path()));
}


// Runs `body` in a child process as the test user "vantiro-test" and answers what it returned
// (the child's own answer, or a note of how it failed).
std::string as_test_user(const std::function<std::string()>& body) {
  const passwd* user = ::getpwnam("vantiro-test");
  if (user == nullptr) return "no user vantiro-test";
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
  return out;
}

std::string text_of(const Status& s) { return s ? std::string("ok") : s.error(); }

// Settings files of another user, as the test user sees them in a folder that others can
// write to: never resumed, never in the way of a save, and a stop says whether settings that
// would be resumed stay behind.
TEST(OtherUsersFiles, AreNotResumedAndNeverBlockASave) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay files of another user";
  const passwd* user = ::getpwnam("vantiro-test");
  ASSERT_NE(user, nullptr) << "the test user vantiro-test is missing";
  const std::string theirs = serialize_sync_config(SyncConfig{"vts_theirs", "https://theirs.example/", 9000});
  const std::string ours = serialize_sync_config(kSettings);
  struct Case {
    const char* name;
    mode_t folder_mode;    // the folder is root's
    bool root_settings;    // root's "tally-sync.json"
    bool root_temp;        // root's stray "tally-sync.json.tmp"
    bool own_settings;     // the test user's own "tally-sync.json"
    std::string read, save, after_save, remove;
  } cases[] = {
      // Root's settings in a folder all may write to: not resumed; a save replaces them.
      {"open folder", 0777, true, false, false, "The Tally sync settings belong to another user.", "ok", "ours", "ok"},
      // Root's stray temporary file where only its owner may remove it: no obstacle.
      {"stray temporary file", 01777, false, true, false, "No such file or directory", "ok", "ours", "ok"},
      // Root's settings where only its owner may replace or remove them: the save says why
      // it failed; the stop has nothing to remove that a launch would resume.
      {"their settings, sticky folder", 01777, true, false, false, "The Tally sync settings belong to another user.",
       "Could not save Tally sync on this PC: Operation not permitted", "theirs", "ok"},
      // The user's own settings in a folder it cannot write to: read; the save fails and
      // keeps them; the stop says they stay.
      {"own settings, closed folder", 0755, false, false, true, "ok",
       "Could not save Tally sync on this PC: Permission denied", "ours",
       "Tally sync stopped, but its settings could not be removed from this PC: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir f;
    const fs::path dir = f.path() / "data";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(f.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.folder_mode), 0);
    if (c.root_settings) write_text(dir / "tally-sync.json", theirs);
    if (c.root_temp) write_text(dir / "tally-sync.json.tmp", "half a save");
    if (c.own_settings) {
      write_text(dir / "tally-sync.json", ours);
      ASSERT_EQ(::chown((dir / "tally-sync.json").c_str(), user->pw_uid, user->pw_gid), 0);
      ASSERT_EQ(::chmod((dir / "tally-sync.json").c_str(), 0600), 0);
    }
    const std::string got = as_test_user([&] {
      auto read = read_sync_config(dir);
      std::string out = (read ? std::string("ok") : read.error()) + "\n";
      out += text_of(write_sync_config(dir, kSettings)) + "\n";
      return out;
    });
    EXPECT_EQ(got, c.read + "\n" + c.save + "\n");
    const std::string content = read_text(dir / "tally-sync.json");
    EXPECT_EQ(content, c.after_save == "ours" ? ours : theirs);
    EXPECT_EQ(as_test_user([&] { return text_of(remove_sync_config(dir)); }), c.remove);
  }
}

}  // namespace
}  // namespace vantiro::tally
