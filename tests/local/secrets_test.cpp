/*
 * Tests the secrets module: how one line splits into key and value, how text splits into lines,
 * how a value is looked up, how a secret line is generated, and how load_secrets creates or reads
 * secrets.env in a data folder. Parsing is literal: a line splits at its first '=', and nothing is
 * trimmed or unquoted. A line that looks like a comment is an ordinary entry. When no file exists,
 * load_secrets writes five generated secrets with mode 0600. Otherwise it only reads, and leaves
 * the file's bytes and permissions as it found them.
 */
#include "local/secrets.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "base/files.h"
#include "local_test_util.h"

namespace vantiro::local {
namespace {

namespace fs = std::filesystem;
using testing::write_text;
using testing::TempDir;
using Pair = std::pair<std::string, std::string>;

// Each case pairs a line with the entry expected, or with nullopt when the line has no '='.
// Spaces, quotes, a leading '#' and a trailing CR all stay in the key or the value.
TEST(SplitEnvLine, AtTheFirstEqualsSignWithNothingTrimmed) {
  struct Case { std::string line; std::optional<Pair> entry; };
  const Case cases[] = {
      {"", std::nullopt},
      {"no equals sign", std::nullopt},
      {"KEY=value", Pair{"KEY", "value"}},
      {"KEY=", Pair{"KEY", ""}},
      {"=value", Pair{"", "value"}},
      {"KEY=a=b==", Pair{"KEY", "a=b=="}},
      {"DB_PASSWORD =x", Pair{"DB_PASSWORD ", "x"}},
      {" KEY= spaced ", Pair{" KEY", " spaced "}},
      {"KEY=\"quoted\"", Pair{"KEY", "\"quoted\""}},
      {"#COMMENT=1", Pair{"#COMMENT", "1"}},
      {"# no equals", std::nullopt},
      {"KEY=value\r", Pair{"KEY", "value\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_env_line(c.line), c.entry) << c.line;
}

TEST(SplitEnvLines, LineEnds) {
  using Lines = std::vector<std::string_view>;
  struct Case { std::string text; Lines lines; };
  // A CRLF pair counts as one line end, and a final line end adds no empty line. So "\n" gives one
  // empty line and "" gives none. A lone CR before a CRLF stays in the line.
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\nb\r", {"a", "b\r"}},  // a last line without its end keeps its "\r"
      {"a\r\r\nb", {"a\r", "b"}},
      {"\n\nx", {"", "", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_env_lines(c.text), c.lines) << c.text;
}

// Lookup is by exact, case-sensitive key, and the first match wins. DB_ROOT_PASSWORD appears twice
// and gives "one". A key written with a trailing space is found only when the space is included.
TEST(SecretValue, FirstExactKeyOrEmpty) {
  Secrets s = parse_secrets(
      "DB_PASSWORD =spaced\r\nDB_ROOT_PASSWORD=one\r\nDB_ROOT_PASSWORD=two\n#JWT_SECRET=c\n"
      "JWT_SECRET=x=y\nTAIL=last");
  EXPECT_EQ(secret_value(s, "DB_ROOT_PASSWORD"), "one");
  EXPECT_EQ(secret_value(s, "DB_PASSWORD"), "");
  EXPECT_EQ(secret_value(s, "DB_PASSWORD "), "spaced");
  EXPECT_EQ(secret_value(s, "#JWT_SECRET"), "c");
  EXPECT_EQ(secret_value(s, "JWT_SECRET"), "x=y");
  EXPECT_EQ(secret_value(s, "jwt_secret"), "");
  EXPECT_EQ(secret_value(s, "TAIL"), "last");
  // All six lines are kept as entries, including the duplicate key and the '#' line.
  EXPECT_EQ(s.entries.size(), 6u);
}

TEST(GenerateSecretLine, KeyAnd48LowerHexDigits) {
  const std::regex shape("KEY=[0-9a-f]{48}\n");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string line = generate_secret_line("KEY");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    seen.insert(line);
  }
  // Fifty calls give fifty distinct lines, so each call draws fresh random digits.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(LoadSecrets, CreatesFiveLinesWithMode0600AndReadsThemBack) {
  TempDir dir("vantiro data");
  // Under umask 022, a file created with the usual 0666 mode would end up 0644. The 0600 checked
  // below therefore shows that load_secrets restricts the mode itself.
  mode_t old = ::umask(022);
  auto first = load_secrets(dir.path());
  ::umask(old);
  ASSERT_TRUE(first) << first.error();
  struct stat st;
  ASSERT_EQ(::stat((dir / "secrets.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string text = *read_file(dir / "secrets.env");
  // The keys come in a fixed order, and each value is 48 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("DB_ROOT_PASSWORD=[0-9a-f]{48}\nDB_PASSWORD=[0-9a-f]{48}\n"
                       "ACCESS_TOKEN_SECRET=[0-9a-f]{48}\nJWT_SECRET=[0-9a-f]{48}\n"
                       "REFRESH_TOKEN_SECRET=[0-9a-f]{48}\n")))
      << text;
  ASSERT_EQ(first->entries.size(), 5u);
  std::set<std::string> values;
  for (const auto& [k, v] : first->entries) values.insert(v);
  EXPECT_EQ(values.size(), 5u) << "drawn independently";
  // Nothing else is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A second call reads the existing file back and leaves its bytes unchanged.
  auto second = load_secrets(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->entries, first->entries);
  EXPECT_EQ(*read_file(dir / "secrets.env"), text);
}

TEST(LoadSecrets, CrlfFileGivesTheSameValues) {
  TempDir a, b;
  write_text(a / "secrets.env", "DB_ROOT_PASSWORD=r\nDB_PASSWORD=p\n");
  write_text(b / "secrets.env", "DB_ROOT_PASSWORD=r\r\nDB_PASSWORD=p\r\n");
  // Both files give equal entries, so no CR ends up in a value.
  EXPECT_EQ(load_secrets(a.path())->entries, load_secrets(b.path())->entries);
}

TEST(LoadSecrets, BadFilesAnswerWithoutTouchingTheFolder) {
  {  // empty: no error, every value empty, the file left as it is
    TempDir dir;
    write_text(dir / "secrets.env", "");
    auto s = load_secrets(dir.path());
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->entries.empty());
    EXPECT_EQ(secret_value(*s, "DB_ROOT_PASSWORD"), "");
    EXPECT_EQ(*read_file(dir / "secrets.env"), "");
  }
  {  // not UTF-8
    TempDir dir;
    write_text(dir / "secrets.env", "DB_PASSWORD=\xFF\xFE\n");
    auto s = load_secrets(dir.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "secrets.env is not valid UTF-8 text");
    EXPECT_EQ(*read_file(dir / "secrets.env"), "DB_PASSWORD=\xFF\xFE\n");
  }
  {  // a folder named secrets.env
    TempDir dir;
    fs::create_directory(dir / "secrets.env");
    write_text(dir / "secrets.env" / "keep", "mine");
    auto s = load_secrets(dir.path());
    ASSERT_FALSE(s);
    // The error is the system's message for reading a directory, and the directory's content is
    // left alone.
    EXPECT_EQ(s.error(), "Is a directory");
    EXPECT_EQ(*read_file(dir / "secrets.env" / "keep"), "mine");
  }
  {  // a data folder that does not exist: creation fails with the system error
    TempDir dir;
    auto s = load_secrets(dir / "missing");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "No such file or directory");
  }
}

// An existing file is only read, so a 0644 mode set beforehand survives the load.
TEST(LoadSecrets, ExistingFileKeepsItsPermissions) {
  TempDir dir;
  write_text(dir / "secrets.env", "DB_PASSWORD=x\n");
  ::chmod((dir / "secrets.env").c_str(), 0644);
  ASSERT_TRUE(load_secrets(dir.path()));
  struct stat st;
  ::stat((dir / "secrets.env").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace vantiro::local
