// Installing packages over a small installed copy: a good package replaces it whole; a bad
// one is refused and leaves every file of the copy as it was.

#include <gtest/gtest.h>

#include <string>

#include "framework/update/install.h"
#include "update_fixtures.h"

namespace vantiro::testing {
namespace {

using K = PackageEntry::Kind;

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each test starts from an installed copy of version 0.5.77 in a fresh scratch folder and installs
// 0.5.78 over it.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "opt" / "vantiro";
    make_installed_copy(root, "0.5.77");
    // The layout is found from the executable's path under bin, so the copy must be laid out as an
    // installed tree before this call.
    auto l = fw::installed_layout(root / "bin" / "vantiro", "vantiro", "com.norvale.vantiro");
    // ASSERT in SetUp stops the test, so no test body runs with an empty layout.
    ASSERT_TRUE(l) << l.error();
    layout = *l;
  }
  ScratchDir dir;
  fs::path root;
  fw::InstallLayout layout;
};

TEST_F(Install, ReplacesTheInstalledCopyAndLeavesNoStagingFolder) {
  // A leftover of an interrupted install goes too.
  fs::create_directories(root / "share" / ".vantiro.update-OLD1" / "bin");
  auto entries = layout_entries("0.5.78");
  entries.push_back({K::File, "share/icons/hicolor/scalable/apps/com.norvale.vantiro.svg", "<svg/>", 0644});
  // The link target is relative to the link's own folder, so it reaches resources/version.txt and
  // reads back as "0.5.78\n" below.
  entries.push_back({K::Symlink, "share/vantiro/resources/current", "version.txt", 0777});
  entries.push_back({K::File, "./share/vantiro/resources/setuid-ish", "x", 04755});
  auto ok = fw::install_package(layout, bytes(make_targz(entries)), "0.5.78");
  ASSERT_TRUE(ok) << ok.error();

  EXPECT_EQ(read_file(root / "bin/vantiro"), "#!/bin/sh\necho 0.5.78\n");
  // Running the new executable through the shell, with its path quoted, shows that it was written
  // with an executable mode.
  EXPECT_EQ(run("'" + (root / "bin/vantiro").string() + "' >/dev/null"), 0);
  EXPECT_EQ(read_file(root / "share/vantiro/resources/version.txt"), "0.5.78\n");
  EXPECT_EQ(read_file(root / "share/vantiro/resources/current"), "0.5.78\n");
  EXPECT_FALSE(fs::exists(root / "share/vantiro/resources/only-in-old.txt"));  // the folder is replaced whole
  EXPECT_EQ(read_file(root / "share/icons/hicolor/32x32/apps/com.norvale.vantiro.png"), "png 0.5.78");
  EXPECT_EQ(read_file(root / "share/icons/hicolor/scalable/apps/com.norvale.vantiro.svg"), "<svg/>");
  EXPECT_EQ(fs::status(root / "share/vantiro/resources/setuid-ish").permissions() & fs::perms::set_uid,
            fs::perms::none);
  // No folder named with the staging prefix may remain in share, neither this run's nor the
  // leftover created above.
  for (const auto& e : fs::directory_iterator(root / "share")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vantiro.update-")) << e.path();
  }
}

TEST_F(Install, RefusesBadPackagesAndKeepsTheCopyIntact) {
  // One snapshot serves every case, so each failed install must leave the tree exactly as it was
  // before any case ran.
  const auto before = tree(root);
  // Several cases aim here: from root, "share/vantiro/../../../escaped" climbs three steps to the
  // folder holding root, and the link in resources climbs four steps to the same place.
  const fs::path outside = dir.path() / "opt" / "escaped";
  auto good = layout_entries("0.5.78");
  // Each case is the good package plus one extra entry, so the refusal can only come from that
  // entry.
  auto with = [&](std::vector<PackageEntry> extra) {
    auto e = good;
    e.insert(e.end(), extra.begin(), extra.end());
    return make_targz(e);
  };
  // Drops entries whose path matches exactly; entries under that path are kept.
  auto without = [&](const std::string& path) {
    std::vector<PackageEntry> e;
    for (const auto& x : good) {
      if (x.path != path) e.push_back(x);
    }
    return make_targz(e);
  };
  // The expected error is a prefix, so cases such as a broken archive can match any message that
  // begins the same way.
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
         // Removes every entry whose path contains "resources" anywhere, including the folder and
         // everything inside it, and the lambda is called at once.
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
    auto ok = fw::install_package(layout, bytes(c.package), "0.5.78");
    ASSERT_FALSE(ok) << c.name;
    // Prints the real message on mismatch, so the case that failed and its wording show together.
    EXPECT_TRUE(ok.error().starts_with(c.error)) << c.name << ": " << ok.error();
    EXPECT_EQ(tree(root), before) << c.name;
    EXPECT_FALSE(fs::exists(outside)) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "opt" / "vantiro" / "share" / "resources")) << c.name;
  }
}

// An executable with a resources folder beside it, and no bin and share levels around it, is not
// taken for an installed copy.
TEST(InstallLayout, ABuildFolderIsNotAnInstalledCopy) {
  ScratchDir dir;
  write_file(dir.path() / "build" / "vantiro", "x");
  fs::create_directories(dir.path() / "build" / "resources");
  auto l = fw::installed_layout(dir.path() / "build" / "vantiro", "vantiro", "com.norvale.vantiro");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "This copy does not run from an installed folder, so it cannot install an update.");
}

TEST(InstallLayout, EntryPathsAndLinks) {
  // Leading "./" and doubled slashes are removed, and "./" alone becomes the empty root path.
  EXPECT_EQ(fw::package_entry_path("./bin//vantiro").value(), "bin/vantiro");
  EXPECT_EQ(fw::package_entry_path("./").value(), "");
  EXPECT_FALSE(fw::package_entry_path("bin/../../x"));
  EXPECT_FALSE(fw::package_entry_path("/bin/vantiro"));
  EXPECT_TRUE(fw::link_stays_inside("share/vantiro/resources/a", "../resources/b"));
  // From share/vantiro, two steps up reach root and then bin/vantiro, so the link stays inside;
  // three steps, as in the next line, go one level above root.
  EXPECT_TRUE(fw::link_stays_inside("share/vantiro/a", "../../bin/vantiro"));
  EXPECT_FALSE(fw::link_stays_inside("share/vantiro/a", "../../../x"));
  EXPECT_FALSE(fw::link_stays_inside("share/vantiro/a", "/usr/bin/x"));
}

}  // namespace
}  // namespace vantiro::testing
