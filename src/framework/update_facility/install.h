#pragma once
// Installing an update package over the installed copy.
//
// An installed copy lives under a root folder as `cmake --install` lays it out:
//   bin/<executable>, share/<short name>/ (its resources), share/applications/<identifier>.desktop
//   and share/icons/hicolor/<size>/apps/<identifier>.<ext>.
// A package is a tar.gz of that layout, and carries its version in share/<short name>/version
// (the version text and a line feed). It is unpacked into a staging folder beside the copy
// (share/.<short name>.update-XXXXXX), every entry checked to stay inside the staging folder and
// inside the layout, its version checked to be the offered one, and then swapped in piece by
// piece with atomic renames: the resource folder first, then the desktop entry and icons, the
// executable last. Before the first swap the plan is recorded in the staging folder, so that an
// install cut short at any point (the process killed, the power gone) is completed or undone
// by the next start: completed when the executable was swapped in, else undone. A failed swap
// is undone at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantiro::fw {

struct InstallLayout {
  std::filesystem::path root;
  std::string executable;  // its name in bin/
  std::string short_name;  // share/<short_name>
  std::string identifier;  // the desktop entry and icon names
  std::filesystem::path executable_path() const { return root / "bin" / executable; }
};

// The layout of the installed copy whose executable is `executable`; an error when the
// executable does not run from an installed copy (a build folder, for example).
Result<InstallLayout> installed_layout(const std::filesystem::path& executable, std::string short_name,
                                       std::string identifier);

// The normalised relative path of a package entry ("./a//b" gives "a/b"; the root folder itself
// gives the empty text), or an error when it would leave the staging folder (an absolute path,
// a ".." part).
Result<std::string> package_entry_path(std::string_view name);

// Whether a normalised entry path belongs to the installed layout (the folders on the way to
// its files included).
bool in_install_layout(const InstallLayout& layout, std::string_view path);

// Whether a symbolic link at `path` with `target` points inside the staging folder.
bool link_stays_inside(std::string_view path, std::string_view target);

// Unpacks the package and swaps it in; the package must carry `version`. On an error the
// installed copy is as it was. What earlier tries left is settled first; a staging folder
// that cannot be settled does not stop the install: it is said on standard error, and removed
// once every piece of this release is in.
Status install_package(const InstallLayout& layout, std::span<const uint8_t> package, std::string_view version);

// Settles what an earlier install into the copy left behind: a swap cut short is completed or
// undone, as above, and staging folders are removed. A folder whose record cannot be read (so
// how far its swap got is unknown) is left as it is; the others are settled all the same, and
// the error names each folder left. Does nothing while another process is installing into the
// copy. Run at start, before anything reads the resources.
Status settle_interrupted_install(const InstallLayout& layout);

}  // namespace vantiro::fw
