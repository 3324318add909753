/*
 * Tests the file helpers against a real folder made for each test under /tmp: whole-file reads and
 * their system error texts, atomic writes with their mode, umask rule and keep-or-replace choice,
 * nested folder creation, private-folder checks and the choice of temporary folder. The fixture's
 * entries() counts what the folder holds, which is how the atomic-write tests prove that no
 * temporary file is left beside the target. Tests that change the umask set it back straight after
 * the write they measure.
 */
#include "base/files.h"
#include "fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace vantiro {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder, so entry counts and leftover files from one test never
// reach another.
class Files : public ::testing::Test {
 protected:
  // directory_iterator is not recursive, so only the folder's direct entries are counted.
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  // folder_ is declared before dir_, so dir_ is built from a folder that already exists; swapping
  // the two would read folder_ before it is constructed.
  vantiro::testing::TempDir folder_{"vantiro-files", "/tmp"};
  fs::path dir_ = folder_.path();
};

TEST_F(Files, ReadWholeFileOrTheSystemError) {
  EXPECT_EQ(read_file(dir_ / "missing").error(), "No such file or directory");
  EXPECT_EQ(read_file(dir_).error(), "Is a directory");
  // The NUL byte at 123456 checks that reading keeps zero bytes and that 200000 bytes come back
  // whole.
  std::string data(200000, 'a');
  data[123456] = '\0';
  ASSERT_TRUE(write_file(dir_ / "f", data));
  EXPECT_EQ(*read_file(dir_ / "f"), data);
}

TEST_F(Files, AtomicWriteHasItsModeAndLeavesNoTemporaryFile) {
  // With umask 022 a 0600 mode is unchanged (0600 & ~022 = 0600), so the check below sees exactly
  // the mode asked for.
  mode_t old = ::umask(022);
  ASSERT_TRUE(write_file_atomic(dir_ / "secret", "one\n", 0600));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*read_file(dir_ / "secret"), "one\n");
  // One entry means the temporary file used for the atomic write was not left behind.
  EXPECT_EQ(entries(), 1u);

  ASSERT_TRUE(write_file_atomic(dir_ / "secret", "two\n", 0600));
  EXPECT_EQ(*read_file(dir_ / "secret"), "two\n");

  // Keep refuses an existing target with the EEXIST text and leaves the old contents in place.
  auto kept = write_file_atomic(dir_ / "secret", "three\n", 0600, IfExists::Keep);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "File exists");
  EXPECT_EQ(*read_file(dir_ / "secret"), "two\n");
  EXPECT_EQ(entries(), 1u);

  auto nowhere = write_file_atomic(dir_ / "no" / "folder", "x", 0600);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "No such file or directory");
}

// The new file's mode under each umask: less the umask, or exactly the mode asked for. Either
// way the write leaves nothing but the file.
TEST_F(Files, AtomicWriteTakesTheUmaskOrIgnoresIt) {
  // Under Applies the mode is 0600 with the umask bits cleared: 0600 & ~0377 = 0400, 0600 & ~0777
  // = 0000; under Ignored it stays 0600 whatever the umask.
  struct Case {
    mode_t umask;
    Umask rule;
    mode_t mode;
  } cases[] = {
      {022, Umask::Applies, 0600},  {077, Umask::Applies, 0600},   {0377, Umask::Applies, 0400},
      {0777, Umask::Applies, 0000}, {022, Umask::Ignored, 0600},   {0377, Umask::Ignored, 0600},
      {0777, Umask::Ignored, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << (c.rule == Umask::Ignored ? " ignored" : ""));
    // Removing the file first makes each case create it anew, so the mode seen is this case's.
    fs::remove(dir_ / "settings");
    const mode_t old = ::umask(c.umask);
    auto written = write_file_atomic(dir_ / "settings", "x", 0600, IfExists::Replace, c.rule);
    ::umask(old);
    // The umask is already restored above, so a failing assertion here cannot leave the process's
    // umask changed.
    ASSERT_TRUE(written) << written.error();
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "settings").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(entries(), 1u);
  }
}

TEST_F(Files, CreateFoldersWithParents) {
  ASSERT_TRUE(create_folders(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(create_folders(dir_ / "a" / "b"));  // existing is fine
  ASSERT_TRUE(write_file(dir_ / "file", ""));
  EXPECT_FALSE(create_folders(dir_ / "file"));
  EXPECT_FALSE(create_folders(dir_ / "file" / "below"));
  remove_all_quietly(dir_ / "a");
  remove_all_quietly(dir_ / "a");
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

// lstat reports a link's own mode, not its target's; 0 stands for nothing at the path.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each case lays something at the path (another user's folders need root to make: those
// cases are skipped without it); then the folder is either refused or ours with mode 0700.
TEST_F(Files, PrivateFolderIsMadeOrRefused) {
  constexpr uid_t kOtherUser = 4242;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay;
    bool used;
    bool needs_root;
  };
  // chown to another owner needs root, which is why those cases are marked needs_root.
  auto folder = [](mode_t mode, uid_t owner) {
    return [mode, owner](const fs::path& p) {
      fs::create_directory(p);
      ::chmod(p.c_str(), mode);
      if (owner != ::getuid()) {
        ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
      }
    };
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, true, false},
      {"ours, private", folder(0700, ::getuid()), true, false},
      {"ours, others may look in (narrowed)", folder(0755, ::getuid()), true, false},
      {"ours, others may write", folder(0777, ::getuid()), false, false},
      {"ours, the group may write", folder(0770, ::getuid()), false, false},
      {"another user's, open to all", folder(0777, kOtherUser), false, true},
      {"another user's, private", folder(0700, kOtherUser), false, true},
      {"a link to a folder of ours", [this](const fs::path& p) {
         fs::create_directory(dir_ / "target");
         ::chmod((dir_ / "target").c_str(), 0700);
         fs::create_directory_symlink(dir_ / "target", p);
       }, false, false},
      {"a file", [](const fs::path& p) { ASSERT_TRUE(write_file(p, "x")); }, false, false},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    const fs::path p = dir_ / "private";
    c.lay(p);
    // The mode before the call is kept so a refusal can be shown to leave the path untouched.
    const mode_t laid = mode_of(p);
    auto made = make_private_folder(p);
    EXPECT_EQ(made.has_value(), c.used) << c.name;
    if (c.used) {
      EXPECT_EQ(mode_of(p), 0700u) << c.name;
    } else {
      EXPECT_EQ(made.error(), "The folder " + p.string() + " is not private to this user, so it is not used.")
          << c.name;
      EXPECT_EQ(mode_of(p), laid) << c.name << ": left as it was";
    }
    // Clearing the path and the link target lets the next case lay its own thing at an empty path.
    fs::remove_all(p);
    fs::remove_all(dir_ / "target");
  }
}

// An absolute TMPDIR is returned as given; an empty, relative or unset one falls back to
// /tmp/vantiro-<uid> with mode 0700, e.g. /tmp/vantiro-1000 for uid 1000.
TEST(TempFolder, TmpdirWhenAbsoluteElseAPrivateFolderOfThisUserInTmp) {
  // The user's own TMPDIR is taken as it is, without looking at it.
  vantiro::testing::ScopedEnv tmpdir("TMPDIR", "/no/such/folder");
  EXPECT_EQ(*temp_folder(), fs::path("/no/such/folder"));
  const fs::path own = "/tmp/vantiro-" + std::to_string(::getuid());
  // The null entry stands for TMPDIR being unset rather than set to a value.
  for (const char* value : {"", "relative/tmp", static_cast<const char*>(nullptr)}) {
    if (value) ::setenv("TMPDIR", value, 1); else ::unsetenv("TMPDIR");
    auto folder = temp_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, own);
    EXPECT_EQ(mode_of(own), 0700u);
  }
}

}  // namespace
}  // namespace vantiro
