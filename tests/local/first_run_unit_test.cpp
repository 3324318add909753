/*
 * Tests first-run database creation: where the temporary aliases go, when a path needs a
 * space-free symbolic link, the setup SQL and its escaping, and how a fresh data folder is made or
 * refused. TmpDirOverride points TMPDIR at a test folder so that temp_alias_path and
 * create_space_free_alias work there. FirstRunCreation gives each test data and installation
 * folders whose names hold a space, plus a space-free temporary folder, so
 * initialise_fresh_data_folder has to pass aliases to the initialiser script that
 * install_initialiser writes. Each case then checks the returned path or error text, the
 * install.log contents, and that no alias and no database.new- folder is left behind.
 */
#include "local/first_run.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "local/runtime_layout.h"
#include "local_test_util.h"

namespace vantiro::local {
namespace {

namespace fs = std::filesystem;
using testing::write_text;
using testing::TempDir;

// Points TMPDIR at a folder for the life of the object.
class TmpDirOverride {
 public:
  // Keeps any earlier TMPDIR so that the destructor can restore it.
  explicit TmpDirOverride(const fs::path& dir) {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  // Unsets TMPDIR when none was set before the object was made.
  ~TmpDirOverride() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1); else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// The alias sits directly under TMPDIR, and its name holds the given word and this process's id.
TEST(TempAliasPath, NameAndProcessId) {
  TempDir tmp;
  TmpDirOverride over(tmp.path());
  EXPECT_EQ(*temp_alias_path("base"), tmp / ("vantiro-base-" + std::to_string(::getpid())));
  EXPECT_EQ(*temp_alias_path("data"), tmp / ("vantiro-data-" + std::to_string(::getpid())));
}

// Without TMPDIR the alias goes into a per-user folder under /tmp named with the user id. The old
// value is restored by hand, and EXPECT does not return early, so the restore still runs after a
// failure.
TEST(TempAliasPath, WithoutTmpdirInThisUsersPrivateFolder) {
  const char* old = ::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::unsetenv("TMPDIR");
  EXPECT_EQ(*temp_alias_path("base"), fs::path("/tmp/vantiro-" + std::to_string(::getuid())) /
                                          ("vantiro-base-" + std::to_string(::getpid())));
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST(CreateSpaceFreeAlias, LinksOnlyPathsWithUnicodeWhiteSpace) {
  TempDir tmp;
  TmpDirOverride over(tmp.path());
  struct Case { std::string path; bool linked; };
  // Every case reuses the same "data" alias, so each linked case must replace the link left by the
  // one before it.
  const Case cases[] = {
      {"/opt/vantiro/mariadb", false},
      {"/opt/caf\xC3\xA9/zero\xE2\x80\x8Bwidth", false},  // U+200B is not white space
      {"/home/ana/My Books", true},
      {"/home/ana/tab\there", true},
      {"/home/ana/no\xC2\xA0" "break", true},               // U+00A0
      {"/home/ana/ideographic\xE3\x80\x80space", true},     // U+3000
      {"/home/ana/em\xE2\x80\x83space", true},              // U+2003
      {"/home/ana/line\xE2\x80\xA8sep", true},              // U+2028
  };
  for (const auto& c : cases) {
    // A linked path returns temp_alias_path pointing at the original path; any other path comes
    // back unchanged, with no link made.
    auto alias = create_space_free_alias(c.path, "data");
    ASSERT_TRUE(alias) << alias.error();
    if (c.linked) {
      EXPECT_EQ(*alias, *temp_alias_path("data")) << c.path;
      EXPECT_EQ(fs::read_symlink(*alias), fs::path(c.path));
    } else {
      EXPECT_EQ(*alias, fs::path(c.path));
    }
  }
  // A plain file in the way is replaced; a folder is not.
  fs::remove(*temp_alias_path("data"));
  write_text(*temp_alias_path("data"), "old");
  ASSERT_TRUE(create_space_free_alias("/a b", "data"));
  EXPECT_TRUE(fs::is_symlink(*temp_alias_path("data")));
  fs::remove(*temp_alias_path("data"));
  fs::create_directory(*temp_alias_path("data"));
  auto blocked = create_space_free_alias("/a b", "data");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "File exists");
}

// A TMPDIR containing a space is refused before anything is created in it, which is why the folder
// stays empty.
TEST(CreateSpaceFreeAlias, TemporaryFolderWithASpaceFails) {
  TempDir tmp("vantiro tmp");
  TmpDirOverride over(tmp.path());
  auto alias = create_space_free_alias("/home/ana/My Books", "base");
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error(), "the temporary folder's path has a space in it");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // Paths without white space do not need the temporary folder at all.
  EXPECT_EQ(*create_space_free_alias("/home/ana/books", "base"), fs::path("/home/ana/books"));
}

// Only the single quote and the backslash get a backslash in front. The case "\'" becomes "\\\'":
// the backslash is doubled and the quote is escaped, while double quotes pass unchanged.
TEST(SetupStatements, SevenLinesWithValuesEscapedAsStringLiterals) {
  EXPECT_EQ(first_run_statements("r00t", "eng"),
            "ALTER USER 'root'@'localhost' IDENTIFIED BY 'r00t';\n"
            "ALTER USER IF EXISTS 'root'@'127.0.0.1' IDENTIFIED BY 'r00t';\n"
            "ALTER USER IF EXISTS 'root'@'::1' IDENTIFIED BY 'r00t';\n"
            "CREATE DATABASE IF NOT EXISTS vantiro CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;\n"
            "CREATE USER IF NOT EXISTS 'engine'@'127.0.0.1' IDENTIFIED BY 'eng';\n"
            "GRANT ALL ON vantiro.* TO 'engine'@'127.0.0.1';\n"
            "GRANT SHUTDOWN ON *.* TO 'engine'@'127.0.0.1';\n");
  struct Case { std::string value, escaped; };
  const Case cases[] = {
      {"", ""},
      {"0123456789abcdef", "0123456789abcdef"},
      {"it's", "it\\'s"},
      {"back\\slash", "back\\\\slash"},
      {"x'; DROP DATABASE vantiro; --", "x\\'; DROP DATABASE vantiro; --"},
      {"\\'", "\\\\\\'"},
      {"\"double\"", "\"double\""},
  };
  for (const auto& c : cases) EXPECT_EQ(sql_quote_escape(c.value), c.escaped) << c.value;
}

// True when the data folder holds no entry whose name starts with database.new-.
bool no_fresh_folder(const fs::path& data) {
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename().string().starts_with("database.new-")) return false;
  }
  return true;
}

// symlink_status sees the link itself, so a dangling alias still counts as present.
bool no_aliases() {
  return !fs::exists(fs::symlink_status(*temp_alias_path("base"))) &&
         !fs::exists(fs::symlink_status(*temp_alias_path("data")));
}

// Members are built in declaration order: tmp_ must exist before over_ reads its path. The data
// and installation folders have spaces in their names, while the temporary folder has none, so the
// aliases are both needed and possible.
class FirstRunCreation : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(inst_ / "bin"); }
  // Writes the script where mariadb_tool_path puts the initialiser, then gives the owner all
  // permissions so it can run.
  void install_initialiser(const std::string& script) {
    write_text(mariadb_tool_path(inst_.path(), "mariadb-install-db"), script);
    fs::permissions(mariadb_tool_path(inst_.path(), "mariadb-install-db"), fs::perms::owner_all);
  }
  TempDir tmp_{"vantiro-tmp"};
  TmpDirOverride over_{tmp_.path()};
  TempDir data_{"vantiro data"};
  TempDir inst_{"vantiro inst"};
};

// A database folder that holds mysql means an earlier install: the result is false, existing files
// stay as they were, and no install.log is written.
TEST_F(FirstRunCreation, InstalledDataFolderIsNotAFirstRun) {
  fs::create_directories(data_ / "database" / "mysql");
  write_text(data_ / "database" / "ibdata1", "keep");
  auto first = create_database_if_first_run(data_.path(), inst_.path(), Secrets{});
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_EQ(*read_file(data_ / "database" / "ibdata1"), "keep");
  EXPECT_FALSE(fs::exists(data_ / "install.log"));
}

TEST_F(FirstRunCreation, MissingInitialiser) {
  // With no initialiser the system error is wrapped in the "could not create the database:" text,
  // and the aliases and fresh folder are still cleaned up.
  auto first = initialise_fresh_data_folder(data_.path(), inst_.path());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "could not create the database: No such file or directory");
  EXPECT_TRUE(no_aliases()) << "the aliases are gone";
  EXPECT_TRUE(no_fresh_folder(data_.path()));
}

// The old database folder has no mysql inside, so it is removed whole; leftover database.new-
// folders are removed as well.
TEST_F(FirstRunCreation, FailingInitialiserThrowsAwayAHalfMadeFolderAndCleansUp) {
  fs::create_directories(data_ / "database" / "half");
  write_text(data_ / "database" / "aria_log.00000001", "old");
  // The fresh folder of a first run cut short earlier.
  fs::create_directories(data_ / "database.new-Ab12Cd" / "mysql");
  // Records its arguments and whether the aliases resolve while it runs, then fails.
  install_initialiser(
      "#!/bin/sh\n"
      "printf '%s\\n' \"$@\"\n"
      "for a in \"$@\"; do case $a in --basedir=*|--datadir=*) ls \"${a#*=}/\" >/dev/null 2>&1 "
      "&& echo resolves;; esac; done\n"
      "echo to-stderr >&2\n"
      "exit 3\n");
  // The old text must be gone afterwards: install.log is overwritten and then holds the script's
  // stdout followed by its stderr.
  write_text(data_ / "install.log", "old log\n");
  auto first = initialise_fresh_data_folder(data_.path(), inst_.path());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "could not create the database \xE2\x80\x94 see install.log");
  EXPECT_FALSE(fs::exists(data_ / "database")) << "the folder without mysql was removed whole";
  EXPECT_TRUE(no_fresh_folder(data_.path())) << "neither the old fresh folder nor this one stays";
  // The arguments show the aliases, not the spaced paths, and "resolves" shows that both links
  // worked while the script was running.
  EXPECT_EQ(*read_file(data_ / "install.log"),
            "--no-defaults\n--basedir=" + temp_alias_path("base")->string() +
                "\n--datadir=" + temp_alias_path("data")->string() +
                "\n--auth-root-authentication-method=normal\n--skip-test-db\n"
                "resolves\nresolves\nto-stderr\n");
  EXPECT_TRUE(no_aliases()) << "the aliases are gone";
}

TEST_F(FirstRunCreation, SpaceFreePathsArePassedUnchanged) {
  TempDir data("vantiro-plain");
  TempDir inst("vantiro-inst-plain");
  fs::create_directories(inst / "bin");
  write_text(mariadb_tool_path(inst.path(), "mariadb-install-db"),
           "#!/bin/sh\nprintf '%s\\n' \"$2\" \"$3\"\n");
  fs::permissions(mariadb_tool_path(inst.path(), "mariadb-install-db"), fs::perms::owner_all);
  // On success the fresh database.new- folder is returned; the database folder itself does not
  // exist yet.
  auto first = initialise_fresh_data_folder(data.path(), inst.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->parent_path(), data.path());
  EXPECT_TRUE(first->filename().string().starts_with("database.new-"));
  EXPECT_TRUE(fs::is_directory(*first));
  EXPECT_FALSE(fs::exists(data / "database")) << "the data folder appears only when the first run is complete";
  EXPECT_EQ(*read_file(data / "install.log"), "--basedir=" + inst.path().string() +
                                                  "\n--datadir=" + first->string() + "\n");
  EXPECT_TRUE(no_aliases());
}

// The spaced TMPDIR is checked before the initialiser runs, and no link is left in it.
TEST_F(FirstRunCreation, TemporaryFolderWithASpaceFailsAndLeavesNoLink) {
  TempDir spaced("vantiro tmp");
  TmpDirOverride over(spaced.path());
  install_initialiser("#!/bin/sh\nexit 0\n");
  auto first = initialise_fresh_data_folder(data_.path(), inst_.path());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "the temporary folder's path has a space in it");
  EXPECT_TRUE(fs::is_empty(spaced.path()));
}

// TMPDIR names a folder that does not exist, so making the link fails with the bare ENOENT text.
TEST_F(FirstRunCreation, MissingTemporaryFolderIsTheLinkError) {
  TmpDirOverride over(tmp_ / "gone");
  install_initialiser("#!/bin/sh\nexit 0\n");
  auto first = initialise_fresh_data_folder(data_.path(), inst_.path());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "No such file or directory");
}

// The data path is a regular file, so no folder can be made under it: the result is the ENOTDIR
// text and the file stays empty.
TEST_F(FirstRunCreation, DataFolderThatCannotBeMade) {
  write_text(data_ / "blocker", "");
  install_initialiser("#!/bin/sh\nexit 0\n");
  auto first = initialise_fresh_data_folder(data_ / "blocker", inst_.path());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Not a directory");
  EXPECT_EQ(*read_file(data_ / "blocker"), "");
}

}  // namespace
}  // namespace vantiro::local
