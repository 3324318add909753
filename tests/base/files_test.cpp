#include "base/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace vantiro {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vantiro-files-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(Files, ReadWholeFileOrTheSystemError) {
  EXPECT_EQ(read_file(dir_ / "missing").error(), "No such file or directory");
  EXPECT_EQ(read_file(dir_).error(), "Is a directory");
  std::string data(200000, 'a');
  data[123456] = '\0';
  ASSERT_TRUE(write_file(dir_ / "f", data));
  EXPECT_EQ(*read_file(dir_ / "f"), data);
}

TEST_F(Files, AtomicWriteHasItsModeAndLeavesNoTemporaryFile) {
  mode_t old = ::umask(022);
  ASSERT_TRUE(write_file_atomic(dir_ / "secret", "one\n", 0600));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*read_file(dir_ / "secret"), "one\n");
  EXPECT_EQ(entries(), 1u);

  ASSERT_TRUE(write_file_atomic(dir_ / "secret", "two\n", 0600));
  EXPECT_EQ(*read_file(dir_ / "secret"), "two\n");

  auto kept = write_file_atomic(dir_ / "secret", "three\n", 0600, IfExists::Keep);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "File exists");
  EXPECT_EQ(*read_file(dir_ / "secret"), "two\n");
  EXPECT_EQ(entries(), 1u);

  auto nowhere = write_file_atomic(dir_ / "no" / "folder", "x", 0600);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "No such file or directory");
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

TEST(TempFolder, TmpdirOrTmpWithoutLookingAtIt) {
  const char* old = ::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/no/such/folder", 1);
  EXPECT_EQ(temp_folder(), fs::path("/no/such/folder"));
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(temp_folder(), fs::path("/tmp"));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(temp_folder(), fs::path("/tmp"));
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace vantiro
