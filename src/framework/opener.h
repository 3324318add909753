#pragma once
// Opening addresses and files with the system's default handler, and revealing files in the
// file manager. Callable from any thread; the work is done without blocking on the handler.

#include <string>
#include <string_view>

#include "base/result.h"

namespace vantiro::fw {

// Opens an address (http, https, mailto, tel, ...) with the system's default handler for
// its scheme. The text is parsed as a web address first and the handler gets the address as
// the parser writes it out (so what was checked is what is launched); text that is not a web
// address is refused.
Status open_url(std::string_view url);

// Opens a file with the default application for the given content type ("application/pdf"),
// whatever the file's own bytes look like, so that a file is never run as a program.
Status open_path_as(std::string_view path, std::string_view content_type);

// Whether `path` can be revealed: an absolute path of something that exists. The refusal is
// one sentence.
Status check_revealable(std::string_view path);

// Shows the file selected in the file manager (org.freedesktop.FileManager1.ShowItems);
// when no file manager answers, opens the folder that holds it. Refuses what
// `check_revealable` refuses.
Status reveal_path(std::string_view path);

}  // namespace vantiro::fw
