/*
 * Thin wrappers over POSIX file calls that turn each failure into a Result carrying the system
 * error's text. open_file is the opener the reading and writing helpers go through, so their
 * descriptors get O_CLOEXEC and sit in a UniqueFd that closes them on every early return.
 * write_file_atomic builds on write_all and a temporary name of its own, syncing the file before
 * the move and the folder after it through sync_folder, which rename_durably shares.
 * create_folders makes missing parents for make_private_folder, which in turn backs temp_folder.
 */
#include "base/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace vantiro {

Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  // A signal interrupting open only repeats the call; any other failure is answered with errno's
  // text.
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_text(errno));
  return UniqueFd(fd);
}

// Reads in 64 KiB chunks until read answers 0, so the file is read to its end whatever its size; a
// read error drops what was read so far.
Result<std::string> read_file(const std::filesystem::path& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  std::string out;
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    // A short write moves past the bytes written and loops with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return fail(fd.error());
  if (auto written = write_all(fd->get(), data); !written) return written;
  // release() first so UniqueFd does not close the descriptor a second time; an error of close is
  // answered as the write's error.
  if (::close(fd->release()) != 0) return fail(errno_text(errno));
  return {};
}

namespace {

// Ten characters from the 36 digits and letters, so a clash with an existing file is rare;
// write_file_atomic tries again with a fresh suffix on one.
std::string random_suffix() {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::string out;
  for (int i = 0; i < 10; ++i) out.push_back(digits[device() % 36]);
  return out;
}

// Makes the rename itself durable; a folder that cannot be synced (some file systems) is
// not an error of the write.
void sync_folder(const std::filesystem::path& folder) {
  // An empty folder means the path had no parent part, so the file lives in the current folder.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                         IfExists if_exists, Umask umask) {
  const std::filesystem::path folder = path.parent_path();
  std::filesystem::path temp;
  UniqueFd fd;
  // O_EXCL makes a taken name fail with EEXIST, which tries a new suffix, up to 16 times; any
  // other open error ends at once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = folder / ("." + path.filename().string() + ".tmp-" + random_suffix());
    auto opened = open_file(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (opened) {
      fd = std::move(*opened);
    } else if (errno != EEXIST) {
      return fail(opened.error());
    }
  }
  // All sixteen names were taken: answered as EEXIST.
  if (!fd) return fail(errno_text(EEXIST));

  // Closes and removes the temporary file, then answers err; the caller passes errno before this
  // cleanup can change it.
  auto give_up = [&](int err) {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(errno_text(err));
  };
  // fchmod on the open descriptor sets exactly `mode`, giving back any bits the umask took at
  // creation.
  if (umask == Umask::Ignored && ::fchmod(fd.get(), mode) != 0) return give_up(errno);
  if (auto written = write_all(fd.get(), data); !written) {
    fd.reset();
    ::unlink(temp.c_str());
    return written;
  }
  // The data reaches the disk before the move, so the final name never points at contents not yet
  // written.
  if (::fsync(fd.get()) != 0) return give_up(errno);
  if (::close(fd.release()) != 0) return give_up(errno);

  if (if_exists == IfExists::Replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);
  } else {
    // No-replace move: renameat2 where the file system knows it, else a hard link, which
    // also fails when the name is taken.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      // EINVAL or ENOSYS means RENAME_NOREPLACE is not known here; link then refuses a taken name
      // with EEXIST, and after it succeeds the temporary name is removed so only the final one
      // remains.
      int err = errno;
      if (err != EINVAL && err != ENOSYS) return give_up(err);
      if (::link(temp.c_str(), path.c_str()) != 0) return give_up(errno);
      ::unlink(temp.c_str());
    }
  }
  // Syncing the folder makes the new name itself survive a crash.
  sync_folder(folder);
  return {};
}

Status create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(ec.message());
  // create_directories answers no error for an existing non-folder at the path's end.
  if (!std::filesystem::is_directory(path, ec)) return fail(errno_text(ENOTDIR));
  return {};
}

Status make_private_folder(const std::filesystem::path& path) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(parent, ec)) {
      if (auto made = create_folders(parent); !made) return made;
    }
  }
  // EEXIST is accepted here; the lstat check below decides whether the existing entry may be used.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  struct stat st {};
  // lstat, not stat, so a link at the path is seen as a link and refused as not a folder instead
  // of being followed.
  if (::lstat(path.c_str(), &st) != 0) return fail(errno_text(errno));
  // The 022 mask catches group or other write bits: mode 0775 is refused, while 0755 passes and is
  // then narrowed to 0700.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
    return fail("The folder " + path.string() + " is not private to this user, so it is not used.");
  }
  // Ours, but others could look in (a folder made before this rule): only we may from now.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return fail(errno_text(errno));
  return {};
}

Result<std::filesystem::path> temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  // A relative or empty TMPDIR is not used; an absolute one is taken as it is, with no
  // private-folder check.
  if (dir != nullptr && dir[0] == '/') return std::filesystem::path(dir);
  // For uid 1000 this is /tmp/vantiro-1000.
  const std::filesystem::path own = std::filesystem::path("/tmp") / ("vantiro-" + std::to_string(::getuid()));
  if (auto made = make_private_folder(own); !made) return fail(made.error());
  return own;
}

Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
  // Only the folder of the new name is synced.
  sync_folder(to.parent_path());
  return {};
}

void remove_all_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace vantiro
