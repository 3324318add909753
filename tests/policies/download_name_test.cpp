// The file name the framework proposes for a download.

#include "framework/download_name.h"

#include <gtest/gtest.h>

namespace vantiro::fw {
namespace {

// The name keeps only what follows the last '/' or '\\', a trailing separator is dropped ("dir/"
// gives "dir"), and "download" is answered when nothing usable remains: empty, ".", "..", a bare
// "/" or a path ending in "..". Leading dots and UTF-8 bytes pass unchanged.
TEST(DownloadFileName, KeepsOnlyTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"Invoice 12.PDF", "Invoice 12.PDF"},
      {"../../evil.pdf", "evil.pdf"},
      {"sub/dir/x.pdf", "x.pdf"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.pdf", "win.pdf"},
      {"dir/", "dir"},
      {"..", "download"},
      {".", "download"},
      {"/", "download"},
      {"", "download"},
      {"a/..", "download"},
      {".hidden", ".hidden"},
      {"r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(download_file_name(in), out) << in;
}

}  // namespace
}  // namespace vantiro::fw
