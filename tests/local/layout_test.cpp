/*
 * Tests locating the bundled runtime and checking the engine binary. find_local_runtime succeeds
 * only when both the engine and the database server program exist under local-runtime, and it
 * returns the fixed set of paths under it. mariadb_tool_path only joins path parts.
 * check_engine_digest compares a file's SHA-256 hex digest on every call, while
 * check_engine_digest_once keeps its first answer for the rest of the process, even across
 * threads.
 */
#include "local/runtime_layout.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "local_test_util.h"

namespace vantiro::local {
namespace {

namespace fs = std::filesystem;
using testing::write_text;
using testing::TempDir;

TEST(FindLocalRuntime, NeedsTheEngineAndTheServerProgram) {
  // With no resource folder there is no runtime.
  EXPECT_FALSE(find_local_runtime(std::nullopt));

  TempDir res("vantiro res");
  const fs::path base = res / "local-runtime";
  EXPECT_FALSE(find_local_runtime(res.path()));

  fs::create_directories(base / "engine");
  write_text(base / "engine" / "vantiro-engine", "engine");
  EXPECT_FALSE(find_local_runtime(res.path())) << "engine without mariadbd";

  fs::create_directories(base / "mariadb" / "bin");
  write_text(base / "mariadb" / "bin" / "mariadbd", "");
  auto paths = find_local_runtime(res.path());
  ASSERT_TRUE(paths);
  // The four paths are the mariadb folder, the engine binary, engine/app and dashboard; app and
  // dashboard need not exist yet.
  EXPECT_EQ(*paths, (LocalRuntimePaths{base / "mariadb", base / "engine" / "vantiro-engine",
                                       base / "engine" / "app", base / "dashboard"}));

  fs::remove(base / "engine" / "vantiro-engine");
  EXPECT_FALSE(find_local_runtime(res.path())) << "mariadbd without engine";

  // A link counts when its target exists; a broken link does not.
  write_text(res / "real-engine", "engine");
  // The existence check follows links, so a link to a real file counts; once its target is removed
  // it no longer does.
  fs::create_symlink(res / "real-engine", base / "engine" / "vantiro-engine");
  EXPECT_TRUE(find_local_runtime(res.path()));
  fs::remove(res / "real-engine");
  EXPECT_FALSE(find_local_runtime(res.path()));

  // A folder in place of the engine passes here (the digest check refuses it later).
  fs::remove(base / "engine" / "vantiro-engine");
  fs::create_directory(base / "engine" / "vantiro-engine");
  EXPECT_TRUE(find_local_runtime(res.path()));

  // A resource folder that is a broken link.
  fs::create_symlink(res / "gone", res / "broken-resources");
  // A resource folder that is itself a dangling link is treated like a missing one.
  EXPECT_FALSE(find_local_runtime(res / "broken-resources"));
}

TEST(MariadbToolPath, IsPathArithmetic) {
  // Pure path joining with no existence check: a nonexistent path containing a space still yields
  // bin/<tool>.
  EXPECT_EQ(mariadb_tool_path("/r/local-runtime/mariadb", "mariadb-admin"),
            fs::path("/r/local-runtime/mariadb/bin/mariadb-admin"));
  EXPECT_EQ(mariadb_tool_path("/no such/place", "mariadbd"), fs::path("/no such/place/bin/mariadbd"));
}

TEST(CheckEngineDigest, AnswersPerCase) {
  TempDir dir;
  std::string content(3 * (1 << 20) + 17, '\0');  // spans several 1 MiB reads
  // The repeating i % 251 pattern gives every megabyte different bytes, so any changed byte
  // changes the digest.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  const std::string good = testing::sha256_hex(content);
  write_text(dir / "engine", content);
  std::string changed = content;
  // Flips one bit in the third megabyte, inside a later read.
  changed[2 * (1 << 20) + 5] ^= 1;
  write_text(dir / "changed", changed);
  write_text(dir / "empty", "");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "nowhere", dir / "broken");
  std::string upper = good;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  const std::string changed_text(kEngineChangedText);
  struct Case { fs::path file; std::string expected; std::string answer; };
  // The match is exact: an uppercase digest, a 63-character prefix or an empty expected value all
  // give the changed text. An empty file passes against the digest of "". A missing file and a
  // dangling link give the missing text, and a folder gives only the bare system text.
  const Case cases[] = {
      {dir / "engine", good, ""},
      {dir / "engine", upper, changed_text},
      {dir / "engine", good.substr(0, 63), changed_text},
      {dir / "engine", "", changed_text},
      {dir / "changed", good, changed_text},
      {dir / "empty", good, changed_text},
      {dir / "empty", testing::sha256_hex(""), ""},
      {dir / "missing", good,
       "the engine is missing (No such file or directory) \xE2\x80\x94 please reinstall Vantiro"},
      {dir / "broken", good,
       "the engine is missing (No such file or directory) \xE2\x80\x94 please reinstall Vantiro"},
      {dir / "folder", good, "Is a directory"},
  };
  for (const auto& c : cases) {
    auto answer = check_engine_digest(c.file, c.expected);
    EXPECT_EQ(answer ? std::string() : answer.error(), c.answer) << c.file << " " << c.expected;
  }
}

TEST(CheckEngineDigest, UnreadableFileIsMissing) {
  // Root reads the file despite mode 0, so the test is skipped there. Otherwise EACCES is reported
  // with the missing text.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  write_text(dir / "engine", "x");
  ::chmod((dir / "engine").c_str(), 0);
  auto answer = check_engine_digest(dir / "engine", testing::sha256_hex("x"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "the engine is missing (Permission denied) \xE2\x80\x94 please reinstall Vantiro");
}

TEST(CheckEngineDigestOnce, FirstAnswerIsKeptForTheProcess) {
  TempDir dir;
  write_text(dir / "engine", "damaged");
  const std::string expected = testing::sha256_hex("original");
  std::vector<std::thread> threads;
  std::vector<std::string> answers(8);
  // Eight threads ask at once, and every one must receive the same first answer.
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] {
      auto a = check_engine_digest_once(dir / "engine", expected);
      answers[i] = a ? "" : a.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, kEngineChangedText);

  // Repairing the file does not help within this process; the fresh check sees it.
  write_text(dir / "engine", "original");
  // The repaired file still gets the stored changed answer, while the uncached check_engine_digest
  // now passes.
  auto later = check_engine_digest_once(dir / "engine", expected);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), kEngineChangedText);
  EXPECT_TRUE(check_engine_digest(dir / "engine", expected));
}

}  // namespace
}  // namespace vantiro::local
