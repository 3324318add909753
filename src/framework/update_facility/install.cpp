#include "framework/update_facility/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "framework/update_facility/semver.h"

namespace vantiro::fw {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxEntries = 100000;
constexpr uint64_t kMaxUnpackedBytes = 4ull << 30;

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
    if (keep_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Leaves the folder for the next start to settle.
  void keep() { keep_ = true; }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool keep_ = false;
};

// Makes the folder's entries (names moved in or out) durable.
void sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

std::string archive_text(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown error";
}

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
    unpacked += static_cast<uint64_t>(archive_entry_size(entry) > 0 ? archive_entry_size(entry) : 0);
    if (unpacked > kMaxUnpackedBytes) return fail("The update package unpacks to more than 4 GiB.");

    archive_entry_set_pathname(entry, (staging / *rel).c_str());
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
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return fail("The update package could not be unpacked: " + archive_text(out.get()) + ".");
  }
  return {};
}

// The swap plan, kept as "journal" in the staging folder from before the first swap until the
// last one is done. Each piece names its path (the same below the staging folder and the
// installed copy), the identity (device and inode) of the new piece that waits in the
// staging folder, and whether it replaces something. Whether a piece has been swapped is then
// read from the installed copy itself: its path holds the new piece or not. Renames keep the
// identity of what they move, so this holds whatever moment a process was stopped at.
constexpr const char* kJournal = "journal";

struct Piece {
  std::string path;
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool replaces = false;
  std::string made;  // the outermost folder that moving a new piece in creates, if any
};

std::string journal_text(const std::vector<Piece>& pieces) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : pieces) {
    list.push_back({{"path", p.path}, {"dev", p.dev}, {"ino", p.ino}, {"replaces", p.replaces}, {"made", p.made}});
  }
  return nlohmann::json{{"pieces", list}}.dump() + "\n";
}

Result<std::vector<Piece>> read_journal(const InstallLayout& layout, const fs::path& file) {
  const std::string bad = "The record of an interrupted update in " + file.parent_path().string() +
                          " cannot be read, so that folder is left as it is.";
  auto text = read_file(file);
  if (!text) return fail(bad);
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("pieces") || !j["pieces"].is_array()) return fail(bad);
  std::vector<Piece> pieces;
  for (const auto& e : j["pieces"]) {
    if (!e.is_object() || !e.contains("path") || !e["path"].is_string() || !e.contains("dev") ||
        !e["dev"].is_number_unsigned() || !e.contains("ino") || !e["ino"].is_number_unsigned() ||
        !e.contains("replaces") || !e["replaces"].is_boolean() || !e.contains("made") || !e["made"].is_string()) {
      return fail(bad);
    }
    Piece p{e["path"].get<std::string>(), e["dev"].get<uint64_t>(), e["ino"].get<uint64_t>(),
            e["replaces"].get<bool>(), e["made"].get<std::string>()};
    auto rel = package_entry_path(p.path);
    if (!rel || *rel != p.path || p.path.empty() || !in_install_layout(layout, p.path)) return fail(bad);
    if (!p.made.empty()) {
      auto made = package_entry_path(p.made);
      if (!made || *made != p.made || !p.path.starts_with(p.made + "/")) return fail(bad);
    }
    pieces.push_back(std::move(p));
  }
  // The executable is always the last piece.
  if (pieces.empty() || pieces.back().path != "bin/" + layout.executable) return fail(bad);
  return pieces;
}

bool holds(const fs::path& path, const Piece& piece) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == piece.dev &&
         static_cast<uint64_t>(st.st_ino) == piece.ino;
}

Status swap_in(const fs::path& staged, const fs::path& target, bool replaces) {
  if (replaces) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      return fail("Could not swap in " + target.string() + ": " + errno_text(errno) + ".");
    }
    return {};
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("Could not create " + target.parent_path().string() + ": " + ec.message() + ".");
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return fail("Could not move in " + target.string() + ": " + errno_text(errno) + ".");
  }
  return {};
}

Status swap_out(const InstallLayout& layout, const fs::path& staging, const Piece& piece) {
  const fs::path staged = staging / piece.path, target = layout.root / piece.path;
  if (piece.replaces) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      return fail("Could not put back " + target.string() + ": " + errno_text(errno) + ".");
    }
    return {};
  }
  if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, staged.c_str(), RENAME_NOREPLACE) != 0) {
    return fail("Could not take out " + target.string() + ": " + errno_text(errno) + ".");
  }
  // The folders made for it go too, once nothing else is in them.
  if (!piece.made.empty()) {
    const fs::path outermost = layout.root / piece.made;
    for (fs::path folder = target.parent_path(); folder.string().size() >= outermost.string().size();
         folder = folder.parent_path()) {
      if (::rmdir(folder.c_str()) != 0) break;
    }
  }
  return {};
}

// The outermost folder on the way to `path` that does not exist yet, or the empty text.
std::string missing_folder(const InstallLayout& layout, const fs::path& path) {
  std::string made;
  std::error_code ec;
  for (fs::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (fs::exists(fs::symlink_status(layout.root / folder, ec))) break;
    made = folder.string();
  }
  return made;
}

// Brings the copy to one whole state by the staging folder's journal: when the executable
// (the last piece) has been swapped in, the pieces still waiting follow it; otherwise every
// piece already swapped goes back. Then the journal goes, and with it the staging folder's
// claim: it holds only what is no longer used. Safe to repeat after any interruption.
Status settle(const InstallLayout& layout, const fs::path& staging) {
  const fs::path journal = staging / kJournal;
  auto pieces = read_journal(layout, journal);
  if (!pieces) return fail(pieces.error());
  const bool forward = holds(layout.root / pieces->back().path, pieces->back());
  if (forward) {
    for (const auto& p : *pieces) {
      if (holds(layout.root / p.path, p)) continue;
      if (auto ok = swap_in(staging / p.path, layout.root / p.path, p.replaces); !ok) return ok;
    }
  } else {
    for (auto it = pieces->rbegin(); it != pieces->rend(); ++it) {
      if (!holds(layout.root / it->path, *it)) continue;
      if (auto ok = swap_out(layout, staging, *it); !ok) return ok;
    }
  }
  if (::unlink(journal.c_str()) != 0) {
    return fail("Could not remove " + journal.string() + ": " + errno_text(errno) + ".");
  }
  sync_folder(staging);
  return {};
}

std::string staging_prefix(const InstallLayout& layout) { return "." + layout.short_name + ".update-"; }

// A staging folder of an earlier try that could not be settled, and the sentence saying why.
struct Unsettled {
  fs::path staging;
  std::string why;
};

// What earlier tries left: each swap cut short is settled, then its staging folder goes.
//
// A folder that cannot be settled (its journal unreadable, a swap that fails) is left as it is
// and answered, and the folders after it are settled all the same. Left, not removed: without
// its journal nobody knows how far that swap got, and the folder may hold the only copy of
// pieces the copy needs to be put back whole (the old resources, when the swap was stopped
// after them). An install whose own undoing fails keeps its folder for the same reason.
std::vector<Unsettled> settle_leftovers(const InstallLayout& layout) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(layout.root / "share", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(staging_prefix(layout))) found.push_back(it->path());
  }
  std::vector<Unsettled> unsettled;
  for (const auto& staging : found) {
    const fs::path journal = staging / kJournal;
    struct stat st {};
    if (::lstat(journal.c_str(), &st) == 0) {
      if (auto ok = settle(layout, staging); !ok) {
        unsettled.push_back({staging, ok.error()});
        continue;
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      // Whether there is a journal at all is unknown.
      unsettled.push_back({staging, "The record of an interrupted update in " + staging.string() +
                                        " cannot be read, so that folder is left as it is."});
      continue;
    }
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  }
  return unsettled;
}

// One process at a time installs into a copy or settles it: an exclusive lock on its share
// folder, which the system lets go when the process ends, however it ends.
Result<UniqueFd> lock_copy(const InstallLayout& layout) {
  const fs::path share = layout.root / "share";
  UniqueFd fd(::open(share.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail("Could not open " + share.string() + ": " + errno_text(errno) + ".");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return UniqueFd();
    return fail("Could not lock " + share.string() + ": " + errno_text(errno) + ".");
  }
  return fd;
}

// Test and demo builds: VANTIRO_TEST_UPDATE_KILL_AT names a step of the install at which the
// process kills itself, as a power cut or a kill would stop it there.
void step_reached([[maybe_unused]] std::string_view step) {
#if VANTIRO_TEST_HOOKS
  const char* at = std::getenv("VANTIRO_TEST_UPDATE_KILL_AT");
  if (at != nullptr && step == at) ::raise(SIGKILL);
#endif
}

// The package's version file: the version it installs, which must be the offered one.
Status check_version(const InstallLayout& layout, const fs::path& staging, std::string_view version) {
  const std::string name = "share/" + layout.short_name + "/version";
  const fs::path file = staging / name;
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  if (!fs::is_regular_file(st)) return fail("The update package holds no version file " + name + ".");
  const std::string no_version = "The update package's version file " + name + " does not hold a version.";
  if (fs::file_size(file, ec) > 256 || ec) return fail(no_version);
  auto text = read_file(file);
  if (!text) return fail("The update package's version file " + name + " cannot be read: " + text.error());
  std::string_view v(*text);
  if (v.ends_with('\n')) v.remove_suffix(1);
  if (!parse_semver(v)) return fail(no_version);
  if (v != version) {
    return fail("The update package is version " + std::string(v) + ", not " + std::string(version) +
                " as offered.");
  }
  return {};
}

}  // namespace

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
  if (p.size() <= 4) return p.size() < 4 || p[3].size() > 0;
  if (p[4] != "apps") return false;
  if (p.size() == 5) return true;
  return p.size() == 6 && (p[5] == layout.identifier + ".png" || p[5] == layout.identifier + ".svg");
}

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

Status settle_interrupted_install(const InstallLayout& layout) {
  auto lock = lock_copy(layout);
  if (!lock) return fail(lock.error());
  if (!*lock) return {};  // another process is installing into this copy
  std::string why;
  for (const auto& u : settle_leftovers(layout)) why += (why.empty() ? "" : " ") + u.why;
  if (!why.empty()) return fail(why);
  return {};
}

namespace {

// What an unpacked package must hold before anything of the copy is touched.
Status check_unpacked(const InstallLayout& layout, const fs::path& staging, std::string_view version) {
  std::error_code ec;
  const fs::path new_exe = staging / "bin" / layout.executable;
  if (!fs::is_regular_file(fs::symlink_status(new_exe, ec)) || ::access(new_exe.c_str(), X_OK) != 0) {
    return fail("The update package holds no executable bin/" + layout.executable + ".");
  }
  if (!fs::is_directory(fs::symlink_status(staging / "share" / layout.short_name / "resources", ec))) {
    return fail("The update package holds no resource folder share/" + layout.short_name + "/resources.");
  }
  return check_version(layout, staging, version);
}

// The pieces of the unpacked release, in swap order: resources, desktop entry and icons, the
// executable last; each with its identity in the staging folder and what it replaces.
Result<std::vector<Piece>> list_pieces(const InstallLayout& layout, const fs::path& staging) {
  std::error_code ec;
  std::vector<fs::path> paths{fs::path("share") / layout.short_name};
  for (const char* folder : {"share/applications", "share/icons"}) {
    fs::path base = staging / folder;
    if (!fs::is_directory(fs::symlink_status(base, ec))) continue;
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec) || it->is_symlink(ec)) paths.push_back(fs::relative(it->path(), staging));
    }
    if (ec) return fail("Could not read the unpacked package: " + ec.message() + ".");
  }
  paths.push_back(fs::path("bin") / layout.executable);
  std::vector<Piece> pieces;
  for (const auto& path : paths) {
    struct stat st {};
    if (::lstat((staging / path).c_str(), &st) != 0) {
      return fail("Could not read the unpacked package: " + errno_text(errno) + ".");
    }
    struct stat old {};
    const bool replaces = ::lstat((layout.root / path).c_str(), &old) == 0;
    pieces.push_back(Piece{path.string(), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                           replaces, replaces ? std::string() : missing_folder(layout, path)});
  }
  return pieces;
}

// Swaps every piece in, journal first: whatever stops this process from here on, the next
// start (or the next install) completes the swap or undoes it. A swap that fails is undone at
// once; when even that fails the staging folder is kept for the next start.
Status swap_pieces(const InstallLayout& layout, Staging& staging, const std::vector<Piece>& pieces) {
  if (auto ok = write_file_atomic(staging.path() / kJournal, journal_text(pieces), 0600); !ok) {
    return fail("Could not record the update's steps: " + ok.error());
  }
  step_reached("journal");
  for (const auto& p : pieces) {
    if (auto ok = swap_in(staging.path() / p.path, layout.root / p.path, p.replaces); !ok) {
      if (auto undone = settle(layout, staging.path()); !undone) {
        staging.keep();
        return fail(ok.error() + " " + undone.error());
      }
      return ok;
    }
    step_reached("swapped " + p.path);
  }
  for (const auto& p : pieces) sync_folder((layout.root / p.path).parent_path());
  return {};
}

}  // namespace

Status install_package(const InstallLayout& layout, std::span<const uint8_t> package, std::string_view version) {
  auto lock = lock_copy(layout);
  if (!lock) return fail(lock.error());
  if (!*lock) return fail("Another update is being installed into this copy.");
  // A leftover that cannot be settled does not stop this install, or every later one would be
  // refused for good: the install swaps every piece of the new release in over whatever the
  // copy holds now and undoes itself on its own journal, so it never leaves the copy worse
  // than it found it, and once it is done the copy is whole again. The leftover stays until
  // then, and is said on standard error.
  const std::vector<Unsettled> unsettled = settle_leftovers(layout);
  for (const auto& u : unsettled) {
    std::fprintf(stderr, "an interrupted update could not be settled: %s\n", log_safe(u.why).c_str());
    std::fflush(stderr);
  }

  std::string pattern = (layout.root / "share" / (staging_prefix(layout) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("Could not create a staging folder beside the installed copy: " + errno_text(errno) + ".");
  }
  Staging staging{fs::path(pattern)};
  if (auto ok = unpack(layout, package, staging.path()); !ok) return ok;
  if (auto ok = check_unpacked(layout, staging.path(), version); !ok) return ok;
  step_reached("unpacked");
  auto pieces = list_pieces(layout, staging.path());
  if (!pieces) return fail(pieces.error());
  if (auto ok = swap_pieces(layout, staging, *pieces); !ok) return ok;

  // Every piece of this release is in: what the unsettled leftovers held is of no more use.
  for (const auto& u : unsettled) {
    std::error_code ignored;
    fs::remove_all(u.staging, ignored);
  }
  if (::unlink((staging.path() / kJournal).c_str()) != 0) {
    // The journal still says "complete" (the executable is in): the next start finishes.
    staging.keep();
    return {};
  }
  sync_folder(staging.path());
  step_reached("committed");
  return {};
}

}  // namespace vantiro::fw
