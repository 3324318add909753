// Installing packages over a small installed copy: a good package replaces it whole; a bad
// one is refused and leaves every file of the copy as it was.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "framework/update_facility/install.h"
#include "update_fixtures.h"

namespace vantiro::testing {
namespace {

using K = PackageEntry::Kind;

// Another process's hold on a copy: an exclusive lock on its share folder through a
// descriptor of its own (locks of separate opens exclude each other in one process too).
class CopyHold {
 public:
  explicit CopyHold(const char* path) : fd_(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~CopyHold() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

 private:
  int fd_;
};

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "opt" / "vantiro";
    make_installed_copy(root, "0.5.77");
    auto l = fw::installed_layout(root / "bin" / "vantiro", "vantiro", "com.norvale.vantiro");
    ASSERT_TRUE(l) << l.error();
    layout = *l;
  }
  // The tree that `package` gives a copy of 0.5.77 installed without interruption elsewhere;
  // empty when that install fails.
  auto whole_install(const std::string& package) {
    const fs::path other = dir.path() / "whole" / "vantiro";
    make_installed_copy(other, "0.5.77");
    auto other_layout = fw::installed_layout(other / "bin" / "vantiro", "vantiro", "com.norvale.vantiro");
    if (!other_layout || !fw::install_package(*other_layout, bytes_of(package), "0.5.78")) return decltype(tree(other)){};
    return tree(other);
  }
  TempDir dir;
  fs::path root;
  fw::InstallLayout layout;
};

TEST_F(Install, ReplacesTheInstalledCopyAndLeavesNoStagingFolder) {
  // A leftover of an interrupted install goes too.
  fs::create_directories(root / "share" / ".vantiro.update-OLD1" / "bin");
  auto entries = layout_entries("0.5.78");
  entries.push_back({K::File, "share/icons/hicolor/scalable/apps/com.norvale.vantiro.svg", "<svg/>", 0644});
  entries.push_back({K::Symlink, "share/vantiro/resources/current", "version.txt", 0777});
  entries.push_back({K::File, "./share/vantiro/resources/setuid-ish", "x", 04755});
  auto ok = fw::install_package(layout, bytes_of(make_targz(entries)), "0.5.78");
  ASSERT_TRUE(ok) << ok.error();

  EXPECT_EQ(read_text(root / "bin/vantiro"), "#!/bin/sh\necho 0.5.78\n");
  EXPECT_EQ(run_command({(root / "bin/vantiro").string()}).status, 0);
  EXPECT_EQ(read_text(root / "share/vantiro/resources/version.txt"), "0.5.78\n");
  EXPECT_EQ(read_text(root / "share/vantiro/resources/current"), "0.5.78\n");
  EXPECT_FALSE(fs::exists(root / "share/vantiro/resources/only-in-old.txt"));  // the folder is replaced whole
  EXPECT_EQ(read_text(root / "share/icons/hicolor/32x32/apps/com.norvale.vantiro.png"), "png 0.5.78");
  EXPECT_EQ(read_text(root / "share/icons/hicolor/scalable/apps/com.norvale.vantiro.svg"), "<svg/>");
  EXPECT_EQ(fs::status(root / "share/vantiro/resources/setuid-ish").permissions() & fs::perms::set_uid,
            fs::perms::none);
  for (const auto& e : fs::directory_iterator(root / "share")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vantiro.update-")) << e.path();
  }
}

TEST_F(Install, RefusesBadPackagesAndKeepsTheCopyIntact) {
  const auto before = tree(root);
  const fs::path outside = dir.path() / "opt" / "escaped";
  auto good = layout_entries("0.5.78");
  auto with = [&](std::vector<PackageEntry> extra) {
    auto e = good;
    e.insert(e.end(), extra.begin(), extra.end());
    return make_targz(e);
  };
  auto without = [&](const std::string& path) {
    std::vector<PackageEntry> e;
    for (const auto& x : good) {
      if (x.path != path) e.push_back(x);
    }
    return make_targz(e);
  };
  struct Case {
    const char* name;
    std::string package;
    std::string error;
  } cases[] = {
      {"a parent step", with({{K::File, "../../escaped", "x"}}),
       "The update package holds an entry that leaves its folder: ../../escaped."},
      {"a parent step inside", with({{K::File, "share/vantiro/../../../escaped", "x"}}),
       "The update package holds an entry that leaves its folder: share/vantiro/../../../escaped."},
      {"an absolute path", with({{K::File, outside.string(), "x"}}),
       "The update package holds an entry with an absolute path: " + outside.string() + "."},
      {"a link out", with({{K::Symlink, "share/vantiro/resources/out", "../../../../escaped"}}),
       "The update package holds a link that points outside its folder: share/vantiro/resources/out."},
      {"an absolute link", with({{K::Symlink, "share/vantiro/resources/etc", "/etc"}}),
       "The update package holds a link that points outside its folder: share/vantiro/resources/etc."},
      {"a file through a link", with({{K::Symlink, "share/vantiro/resources/up", ".."}, {K::File, "share/vantiro/resources/up/resources/x", "x"}}),
       "The update package could not be unpacked"},
      {"a hard link", with({{K::Hardlink, "share/vantiro/resources/h", "bin/vantiro"}}),
       "The update package holds a hard link (share/vantiro/resources/h), which is not accepted."},
      {"a device", with({{K::CharDevice, "share/vantiro/resources/null", ""}}),
       "The update package holds share/vantiro/resources/null, which is neither a file, a folder nor a link."},
      {"outside the layout", with({{K::File, "lib/libc.so.6", "x"}}),
       "The update package holds lib/libc.so.6, which is not part of the installed application."},
      {"another program", with({{K::File, "bin/sh", "x", 0755}}),
       "The update package holds bin/sh, which is not part of the installed application."},
      {"another desktop entry", with({{K::File, "share/applications/evil.desktop", "x"}}),
       "The update package holds share/applications/evil.desktop, which is not part of the installed application."},
      {"no executable", without("bin/vantiro"), "The update package holds no executable bin/vantiro."},
      {"no resources", [&] {
         std::vector<PackageEntry> e;
         for (const auto& x : good) {
           if (x.path.find("resources") == std::string::npos) e.push_back(x);
         }
         return make_targz(e);
       }(),
       "The update package holds no resource folder share/vantiro/resources."},
      {"not an archive", "garbage bytes, not gzip", "The update package is "},
      {"cut short", make_targz(good).substr(0, 60), "The update package is "},
  };
  for (const auto& c : cases) {
    auto ok = fw::install_package(layout, bytes_of(c.package), "0.5.78");
    ASSERT_FALSE(ok) << c.name;
    EXPECT_TRUE(ok.error().starts_with(c.error)) << c.name << ": " << ok.error();
    EXPECT_EQ(tree(root), before) << c.name;
    EXPECT_FALSE(fs::exists(outside)) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "opt" / "vantiro" / "share" / "resources")) << c.name;
  }
}

// Installs `package` in a child process that the install kills at `step`; answers the
// child's wait status (a child that never reached the step exits with 3).
int install_killed_at(const fw::InstallLayout& layout, std::span<const uint8_t> package, const char* step) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::setenv("VANTIRO_TEST_UPDATE_KILL_AT", step, 1);
    (void)fw::install_package(layout, package, "0.5.78");
    ::_exit(3);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child ? status : -1;
}

std::vector<std::string> staging_folders(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(root / "share")) {
    if (e.path().filename().string().starts_with(".vantiro.update-")) found.push_back(e.path().filename());
  }
  return found;
}

// The install is stopped (SIGKILL) at each of its steps, then the copy is settled as the next
// start settles it: the copy is then wholly the old one or wholly the new one, the new one
// exactly when its executable had been swapped in, and no staging folder is left.
TEST_F(Install, AnInstallKilledAtAnyStepIsWholeOldOrWholeNewAfterTheNextStart) {
  auto entries = layout_entries("0.5.78");
  entries.push_back({K::File, "share/icons/hicolor/scalable/apps/com.norvale.vantiro.svg", "<svg/>", 0644});
  const std::string package = make_targz(entries);
  const auto old_tree = tree(root);
  // The new copy, installed without interruption elsewhere.
  const auto new_tree = whole_install(package);
  ASSERT_FALSE(new_tree.empty());
  ASSERT_NE(new_tree, old_tree);

  struct Step {
    const char* name;
    bool whole_new;
  } steps[] = {
      {"unpacked", false},
      {"journal", false},
      {"swapped share/vantiro", false},
      {"swapped share/applications/com.norvale.vantiro.desktop", false},
      {"swapped share/icons/hicolor/32x32/apps/com.norvale.vantiro.png", false},
      {"swapped share/icons/hicolor/scalable/apps/com.norvale.vantiro.svg", false},
      {"swapped bin/vantiro", true},
      {"committed", true},
  };
  for (const auto& step : steps) {
    fs::remove_all(root);
    make_installed_copy(root, "0.5.77");
    const int status = install_killed_at(layout, bytes_of(package), step.name);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step.name << ": status " << status;
    if (std::string_view(step.name) != "committed") {
      EXPECT_EQ(staging_folders(root).size(), 1u) << step.name;
    }

    auto settled = fw::settle_interrupted_install(layout);
    ASSERT_TRUE(settled) << step.name << ": " << settled.error();
    EXPECT_EQ(tree(root), step.whole_new ? new_tree : old_tree) << step.name;
    EXPECT_EQ(staging_folders(root), std::vector<std::string>{}) << step.name;
    // Settling again finds nothing to do.
    ASSERT_TRUE(fw::settle_interrupted_install(layout));
    EXPECT_EQ(tree(root), step.whole_new ? new_tree : old_tree) << step.name;
  }

  // A swap that was stopped half-way and then half-undone (a second stop during the settling)
  // is settled all the same.
  fs::remove_all(root);
  make_installed_copy(root, "0.5.77");
  const int half = install_killed_at(layout, bytes_of(package), "swapped share/icons/hicolor/32x32/apps/com.norvale.vantiro.png");
  ASSERT_TRUE(WIFSIGNALED(half) && WTERMSIG(half) == SIGKILL) << half;
  auto staging = staging_folders(root);
  ASSERT_EQ(staging.size(), 1u);
  // Put the icon back by hand, as a settling that was stopped after its first step would.
  const fs::path icon = "share/icons/hicolor/32x32/apps/com.norvale.vantiro.png";
  ASSERT_EQ(::renameat2(AT_FDCWD, (root / "share" / staging[0] / icon).c_str(), AT_FDCWD, (root / icon).c_str(),
                        RENAME_EXCHANGE),
            0);
  ASSERT_TRUE(fw::settle_interrupted_install(layout));
  EXPECT_EQ(tree(root), old_tree);
}

// One process at a time installs into a copy: while another holds it, an install is refused
// and the start leaves the other's staging folder alone.
TEST_F(Install, AnotherProcessInstallingKeepsTheCopyToItself) {
  fs::create_directories(root / "share" / ".vantiro.update-BUSY1" / "bin");
  const auto before = tree(root);
  {
    CopyHold held((root / "share").c_str());
    ASSERT_TRUE(held.locked());
    auto ok = fw::install_package(layout, bytes_of(make_targz(layout_entries("0.5.78"))), "0.5.78");
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(), "Another update is being installed into this copy.");
    ASSERT_TRUE(fw::settle_interrupted_install(layout));
    EXPECT_EQ(tree(root), before);
  }
  // Once it has let go, the leftover goes.
  ASSERT_TRUE(fw::settle_interrupted_install(layout));
  EXPECT_EQ(staging_folders(root), std::vector<std::string>{});

  // A record that cannot be read leaves its folder as it is, with a sentence.
  fs::create_directories(root / "share" / ".vantiro.update-BAD123");
  write_text(root / "share" / ".vantiro.update-BAD123" / "journal", "{\"pieces\": [");
  auto settled = fw::settle_interrupted_install(layout);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error(), "The record of an interrupted update in " + (root / "share/.vantiro.update-BAD123").string() +
                                 " cannot be read, so that folder is left as it is.");
  EXPECT_TRUE(fs::exists(root / "share" / ".vantiro.update-BAD123" / "journal"));
}

std::map<std::string, std::string> without_staging(std::map<std::string, std::string> files) {
  std::erase_if(files, [](const auto& f) { return f.first.starts_with("share/.vantiro.update-"); });
  return files;
}

// Staging folders whose record cannot be read, beside the leftovers of an install killed half
// way and of one that never got to its record: the start settles the others and names each
// one it leaves; the next install is not refused for them, says them on standard error (the
// names escaped), and once it is whole they go.
TEST_F(Install, ALeftoverThatCannotBeSettledNeitherStopsTheOthersNorLaterInstalls) {
  const std::string package = make_targz(layout_entries("0.5.78"));
  const auto old_tree = tree(root);
  // The new copy, installed without interruption elsewhere.
  const auto new_tree = whole_install(package);
  ASSERT_FALSE(new_tree.empty());

  const int status = install_killed_at(layout, bytes_of(package), "swapped share/vantiro");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_NE(without_staging(tree(root)), old_tree);  // the new resources under the old executable

  struct Bad {
    std::string name, journal;
  } bad[] = {
      {".vantiro.update-BAD\n1", "{\"pieces\": ["},
      {".vantiro.update-BAD2", R"({"pieces":[{"path":"../../etc/passwd","dev":1,"ino":2,"replaces":true,"made":""}]})"},
      {".vantiro.update-BAD3", "not a record"},
  };
  std::vector<std::string> left;
  for (const auto& b : bad) {
    write_text(root / "share" / b.name / "journal", b.journal);
    left.push_back(b.name);
  }
  std::sort(left.begin(), left.end());
  fs::create_directories(root / "share" / ".vantiro.update-OLD1" / "bin");
  auto sentence = [&](const std::string& name) {
    return "The record of an interrupted update in " + (root / "share" / name).string() +
           " cannot be read, so that folder is left as it is.";
  };

  // The start: the killed install is undone, the folder without a record goes, and each of
  // the others is named and left as it is.
  auto settled = fw::settle_interrupted_install(layout);
  ASSERT_FALSE(settled);
  for (const auto& b : bad) EXPECT_NE(settled.error().find(sentence(b.name)), std::string::npos) << settled.error();
  EXPECT_EQ(without_staging(tree(root)), old_tree);
  auto found = staging_folders(root);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, left);
  for (const auto& b : bad) EXPECT_EQ(read_text(root / "share" / b.name / "journal"), b.journal) << b.name;

  // The next install goes ahead, says what it found, and leaves a whole new copy and nothing else.
  ::testing::internal::CaptureStderr();
  auto installed = fw::install_package(layout, bytes_of(package), "0.5.78");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(tree(root), new_tree);
  EXPECT_EQ(staging_folders(root), std::vector<std::string>{});
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << said;
  EXPECT_NE(said.find("an interrupted update could not be settled: The record of an interrupted update in " +
                      (root / "share").string() + "/.vantiro.update-BAD\\n1 cannot be read, so that folder is left as it is.\n"),
            std::string::npos)
      << said;
  for (const char* name : {".vantiro.update-BAD2", ".vantiro.update-BAD3"}) {
    EXPECT_NE(said.find("an interrupted update could not be settled: " + sentence(name) + "\n"), std::string::npos) << said;
  }
  // And the start after it has nothing left to say.
  EXPECT_TRUE(fw::settle_interrupted_install(layout));
}

TEST(InstallLayout, ABuildFolderIsNotAnInstalledCopy) {
  TempDir dir;
  write_text(dir.path() / "build" / "vantiro", "x");
  fs::create_directories(dir.path() / "build" / "resources");
  auto l = fw::installed_layout(dir.path() / "build" / "vantiro", "vantiro", "com.norvale.vantiro");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "This copy does not run from an installed folder, so it cannot install an update.");
}

TEST(InstallLayout, EntryPathsAndLinks) {
  EXPECT_EQ(fw::package_entry_path("./bin//vantiro").value(), "bin/vantiro");
  EXPECT_EQ(fw::package_entry_path("./").value(), "");
  EXPECT_FALSE(fw::package_entry_path("bin/../../x"));
  EXPECT_FALSE(fw::package_entry_path("/bin/vantiro"));
  EXPECT_TRUE(fw::link_stays_inside("share/vantiro/resources/a", "../resources/b"));
  EXPECT_TRUE(fw::link_stays_inside("share/vantiro/a", "../../bin/vantiro"));
  EXPECT_FALSE(fw::link_stays_inside("share/vantiro/a", "../../../x"));
  EXPECT_FALSE(fw::link_stays_inside("share/vantiro/a", "/usr/bin/x"));
}

}  // namespace
}  // namespace vantiro::testing
