/*
 * Installs an update package, a tar.gz held in memory, over a copy laid out as
 * <root>/bin/<executable> and <root>/share. The package is unpacked into a hidden staging folder
 * under <root>/share. Every entry is checked by package_entry_path, in_install_layout and
 * link_stays_inside, with caps on entry count and size. After the executable, resources and
 * version file are checked, the pieces are swapped into place with renameat2. A failed swap rolls
 * back the earlier ones. The Staging guard deletes the staging folder on every return; after a
 * successful swap that folder holds the old files.
 */
#include "framework/update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "framework/update/semver.h"

namespace vantiro::fw {

namespace fs = std::filesystem;

namespace {

// At most 100000 entries, and at most 4 GiB of header-declared file sizes in total.
constexpr size_t kMaxEntries = 100000;
constexpr uint64_t kMaxUnpackedBytes = 4ull << 30;

// Drops empty parts: "a//b/" gives {"a","b"}, and "" or "/" gives nothing. The views point into
// path, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The staging folder, removed with everything in it (after a swap: the old copy's files).
class Staging {
 public:
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  ~Staging() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string errno_text(int err) { return std::strerror(err); }

std::string archive_text(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown error";
}

// Each entry is written to disk before the next header is read. A rejected entry therefore stops
// the unpack with earlier entries already in staging.
Status unpack(const InstallLayout& layout, std::span<const uint8_t> package, const fs::path& staging) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return fail("The update package could not be opened.");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Entry names were checked above and are written under the staging folder's absolute path,
  // so libarchive's own absolute-path refusal stays off; it still refuses ".." and writing
  // through a link.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return fail("The update package is not a tar.gz archive: " + archive_text(in.get()) + ".");
  }
  size_t entries = 0;
  uint64_t unpacked = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return fail("The update package is damaged: " + archive_text(in.get()) + ".");
    }
    if (++entries > kMaxEntries) return fail("The update package holds too many entries.");
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return fail("The update package holds an entry without a name.");
    auto rel = package_entry_path(raw_name);
    if (!rel) return fail(rel.error());
    // An entry that normalizes to an empty path, such as "./", has nothing to write and is
    // skipped.
    if (rel->empty()) continue;  // the package's own top folder
    if (archive_entry_hardlink(entry) != nullptr) {
      return fail("The update package holds a hard link (" + *rel + "), which is not accepted.");
    }
    mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return fail("The update package holds " + *rel + ", which is neither a file, a folder nor a link.");
    }
    if (!in_install_layout(layout, *rel)) {
      return fail("The update package holds " + *rel + ", which is not part of the installed application.");
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*rel, target)) {
        return fail("The update package holds a link that points outside its folder: " + *rel + ".");
      }
    }
    // The size comes from the header, and a negative or unknown size counts as zero.
    unpacked += static_cast<uint64_t>(archive_entry_size(entry) > 0 ? archive_entry_size(entry) : 0);
    if (unpacked > kMaxUnpackedBytes) return fail("The update package unpacks to more than 4 GiB.");

    // The checked relative path is made absolute under staging.
    archive_entry_set_pathname(entry, (staging / *rel).c_str());
    // The mask drops setuid, setgid, sticky and group or other write bits: 4777 becomes 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_uid(entry, ::getuid());
    archive_entry_set_gid(entry, ::getgid());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return fail("The update package could not be unpacked (" + *rel + "): " + archive_text(out.get()) + ".");
    }
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail("The update package is damaged: " + archive_text(in.get()) + ".");
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return fail("The update package could not be unpacked (" + *rel + "): " + archive_text(out.get()) + ".");
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail("The update package could not be unpacked (" + *rel + "): " + archive_text(out.get()) + ".");
    }
  }
  // Closing the disk writer applies work it has deferred, so a failure here still fails the
  // unpack.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return fail("The update package could not be unpacked: " + archive_text(out.get()) + ".");
  }
  return {};
}

// One swapped piece, for the roll-back.
struct Swapped {
  fs::path staged;
  fs::path target;
  bool exchanged;  // false: moved into a place that was empty
};

// An existing target is exchanged atomically with the staged piece, which leaves the old copy at
// the staged path. For a missing target, the parent folders are created and the piece is moved in
// with RENAME_NOREPLACE. Each success is recorded in done.
Status swap_in(const fs::path& staged, const fs::path& target, std::vector<Swapped>& done) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      return fail("Could not swap in " + target.string() + ": " + errno_text(errno) + ".");
    }
    done.push_back({staged, target, true});
    return {};
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("Could not create " + target.parent_path().string() + ": " + ec.message() + ".");
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return fail("Could not move in " + target.string() + ": " + errno_text(errno) + ".");
  }
  done.push_back({staged, target, false});
  return {};
}

// Works newest first. A second exchange restores both sides, and a piece that was moved into an
// empty place is moved back to staging. Rename failures are ignored.
void roll_back(const std::vector<Swapped>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    if (it->exchanged) {
      (void)::renameat2(AT_FDCWD, it->staged.c_str(), AT_FDCWD, it->target.c_str(), RENAME_EXCHANGE);
    } else {
      (void)::renameat2(AT_FDCWD, it->target.c_str(), AT_FDCWD, it->staged.c_str(), RENAME_NOREPLACE);
    }
  }
}

// Deletes every entry in <root>/share whose name starts with the staging prefix that
// install_package gives its mkdtemp folders. A read error, including a missing share folder, ends
// the scan silently.
void remove_leftover_staging(const InstallLayout& layout) {
  const std::string prefix = "." + layout.short_name + ".update-";
  std::error_code ec;
  for (fs::directory_iterator it(layout.root / "share", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// The package's version file: the version it installs, which must be the offered one.
Status check_version(const InstallLayout& layout, const fs::path& staging, std::string_view version) {
  const std::string name = "share/" + layout.short_name + "/version";
  const fs::path file = staging / name;
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  if (!fs::is_regular_file(st)) return fail("The update package holds no version file " + name + ".");
  const std::string no_version = "The update package's version file " + name + " does not hold a version.";
  // Files over 256 bytes are refused. If file_size fails it sets ec, which is refused as well.
  if (fs::file_size(file, ec) > 256 || ec) return fail(no_version);
  auto text = read_file(file);
  if (!text) return fail("The update package's version file " + name + " cannot be read: " + text.error());
  std::string_view v(*text);
  // Only one trailing newline is dropped; the rest must parse and equal the offered string
  // exactly.
  if (v.ends_with('\n')) v.remove_suffix(1);
  if (!parse_semver(v)) return fail(no_version);
  if (v != version) {
    return fail("The update package is version " + std::string(v) + ", not " + std::string(version) +
                " as offered.");
  }
  return {};
}

}  // namespace

// Example: /opt/app/bin/app gives root /opt/app. It is accepted only if
// /opt/app/share/<short_name>/resources is a folder. If weakly_canonical fails, the path is used
// as given.
Result<InstallLayout> installed_layout(const fs::path& executable, std::string short_name, std::string identifier) {
  std::error_code ec;
  fs::path exe = fs::weakly_canonical(executable, ec);
  if (ec) exe = executable;
  fs::path root = exe.parent_path().parent_path();
  if (exe.parent_path().filename() != "bin" || !fs::is_directory(root / "share" / short_name / "resources", ec)) {
    return fail("This copy does not run from an installed folder, so it cannot install an update.");
  }
  return InstallLayout{root, exe.filename().string(), std::move(short_name), std::move(identifier)};
}

// Example: "./bin//app" becomes "bin/app", and "./" becomes an empty string. Any ".." part is
// refused.
Result<std::string> package_entry_path(std::string_view name) {
  if (name.starts_with('/')) return fail("The update package holds an entry with an absolute path: " + std::string(name) + ".");
  std::string out;
  for (std::string_view part : split_path(name)) {
    if (part == ".") continue;
    if (part == "..") {
      return fail("The update package holds an entry that leaves its folder: " + std::string(name) + ".");
    }
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Accepts bin/<executable>, anything under share/<short_name>,
// share/applications/<identifier>.desktop and share/icons/hicolor/<size>/apps/<identifier>.png or
// .svg. Each folder on those paths is also accepted, so its own directory entry in the archive
// passes.
bool in_install_layout(const InstallLayout& layout, std::string_view path) {
  std::vector<std::string_view> p = split_path(path);
  if (p.empty()) return false;
  if (p[0] == "bin") return p.size() == 1 || (p.size() == 2 && p[1] == layout.executable);
  if (p[0] != "share") return false;
  if (p.size() == 1) return true;
  if (p[1] == layout.short_name) return true;
  if (p[1] == "applications") return p.size() == 2 || (p.size() == 3 && p[2] == layout.identifier + ".desktop");
  if (p[1] != "icons") return false;
  if (p.size() == 2) return true;
  if (p[2] != "hicolor") return false;
  // Three parts is share/icons/hicolor, and four parts is a size folder. split_path never yields
  // an empty part, so any fourth part passes.
  if (p.size() <= 4) return p.size() < 4 || p[3].size() > 0;
  if (p[4] != "apps") return false;
  if (p.size() == 5) return true;
  return p.size() == 6 && (p[5] == layout.identifier + ".png" || p[5] == layout.identifier + ".svg");
}

// Resolves the target from the link's own folder, part by part. It fails only when a ".." would
// climb above the package root. Example: at share/a/lib/x, "../../../bin/y" gives bin/y and
// passes; "../../../../etc" fails at its fourth "..".
bool link_stays_inside(std::string_view path, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string_view> at = split_path(path);
  if (at.empty()) return false;
  at.pop_back();  // the link's own folder
  for (std::string_view part : split_path(target)) {
    if (part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else {
      at.push_back(part);
    }
  }
  return true;
}

Status install_package(const InstallLayout& layout, std::span<const uint8_t> package, std::string_view version) {
  remove_leftover_staging(layout);
  // Staging sits under <root>/share, on the same file system as the targets, which renameat2
  // needs. mkdtemp fills in XXXXXX in place and creates the folder with mode 0700.
  std::string pattern = (layout.root / "share" / ("." + layout.short_name + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("Could not create a staging folder beside the installed copy: " + errno_text(errno) + ".");
  }
  Staging staging{fs::path(pattern)};
  if (auto ok = unpack(layout, package, staging.path()); !ok) return ok;

  std::error_code ec;
  const fs::path new_exe = staging.path() / "bin" / layout.executable;
  // The new executable must itself be a regular file, not a link, and executable for this user.
  if (!fs::is_regular_file(fs::symlink_status(new_exe, ec)) || ::access(new_exe.c_str(), X_OK) != 0) {
    return fail("The update package holds no executable bin/" + layout.executable + ".");
  }
  if (!fs::is_directory(fs::symlink_status(staging.path() / "share" / layout.short_name / "resources", ec))) {
    return fail("The update package holds no resource folder share/" + layout.short_name + "/resources.");
  }
  if (auto ok = check_version(layout, staging.path(), version); !ok) return ok;

  // The pieces, in swap order: resources, desktop entry and icons, the executable last.
  std::vector<fs::path> pieces{fs::path("share") / layout.short_name};
  // Every non-folder entry in these folders is swapped on its own, so entries the package lacks
  // stay. share/<short_name> is swapped whole.
  for (const char* folder : {"share/applications", "share/icons"}) {
    fs::path base = staging.path() / folder;
    if (!fs::is_directory(fs::symlink_status(base, ec))) continue;
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      // is_directory follows links, so is_symlink is what lets a link to a folder be swapped as
      // one piece.
      if (!it->is_directory(ec) || it->is_symlink(ec)) pieces.push_back(fs::relative(it->path(), staging.path()));
    }
    if (ec) return fail("Could not read the unpacked package: " + ec.message() + ".");
  }
  pieces.push_back(fs::path("bin") / layout.executable);

  std::vector<Swapped> done;
  for (const auto& piece : pieces) {
    if (auto ok = swap_in(staging.path() / piece, layout.root / piece, done); !ok) {
      // After the rollback, the Staging guard removes whatever remains in staging.
      roll_back(done);
      return ok;
    }
  }
  return {};
}

}  // namespace vantiro::fw
