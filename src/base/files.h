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
// Whether the umask narrows the mode of a new file. A umask never widens a mode, but one that
// takes the owner's own bits would leave a settings file that its owner cannot read back:
// with Umask::Ignored the file gets exactly the mode asked for.
enum class Umask { Applies, Ignored };

// Writes the file so that it is either there complete or not at all: the data goes into a
// temporary file of a name of its own in the same folder (created with `mode` less the umask,
// so it is never readable by more people than the final file; exactly `mode` with
// Umask::Ignored), is flushed to disk and then moved into place, and the move is made durable
// where the file system allows it. No other write and no stray file can share the temporary
// file, and a failed write removes it. With IfExists::Keep an existing file is never
// replaced: the answer is then an error with the text of EEXIST and the existing file stays
// as it was. Errors are the system error's bare text.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                         IfExists if_exists = IfExists::Replace, Umask umask = Umask::Applies);

// Creates the folder and every missing parent (0777 less the umask). An existing folder is fine.
Status create_folders(const std::filesystem::path& path);

// Makes `path` a folder that only this user can enter: created with mode 0700 when it is
// missing (missing parents as create_folders makes them); an existing one must be a folder (not a link) of this user that nobody else can
// write to, and is narrowed to 0700. Anything else is refused with a sentence naming it,
// and nothing is put in it.
Status make_private_folder(const std::filesystem::path& path);

// The application's temporary folder, private to this user: TMPDIR when it is set to an
// absolute path (the user's own folder), else "/tmp/vantiro-<uid>", made and checked by
// make_private_folder (another user's folder of that name, or one that others can write to,
// is refused). Everything the application puts in a temporary folder goes here.
Result<std::filesystem::path> temp_folder();

// Renames `from` to `to` (replacing nothing that is in the way but an empty folder) and
// makes the rename durable.
Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file, link or folder tree; errors (a missing path included) are ignored.
void remove_all_quietly(const std::filesystem::path& path);

}  // namespace vantiro
