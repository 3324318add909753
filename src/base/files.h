#pragma once
// Whole-file reads and writes, and folder creation, answering the system error's text.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace vantiro {

// Opens a file with open(2) flags; O_CLOEXEC is always added so that no child inherits it.
Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// Reads the whole file. A folder fails with the read's error ("Is a directory").
Result<std::string> read_file(const std::filesystem::path& path);

// Writes all of `data` to `fd`, retrying short writes and EINTR.
Status write_all(int fd, std::string_view data);

// Creates or empties the file and writes `data` (new files get `mode` less the umask).
Status write_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0666);

enum class IfExists { Replace, Keep };

// Writes the file so that it is either there complete or not at all: the data goes into a
// temporary file in the same folder (created with `mode` less the umask, so it is never
// readable by more people than the final file), is flushed to disk and then moved into
// place. With IfExists::Keep an existing file is never replaced: the answer is then an error
// with the text of EEXIST and the existing file stays as it was.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                         IfExists if_exists = IfExists::Replace);

// Creates the folder and every missing parent (0777 less the umask). An existing folder is fine.
Status create_folders(const std::filesystem::path& path);

// The system's temporary folder: TMPDIR when it is set and not empty, else "/tmp". It is
// not looked at (std::filesystem::temp_directory_path throws when it is missing); a missing
// folder shows up as the error of whatever is then made in it.
std::filesystem::path temp_folder();

// Removes a file, link or folder tree; errors (a missing path included) are ignored.
void remove_all_quietly(const std::filesystem::path& path);

}  // namespace vantiro
