#include "printing/print_job.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/files.h"

namespace vantiro::printing {

namespace {

constexpr std::string_view kPdfMagic = "%PDF-";

Status print(std::span<const uint8_t> data, std::optional<std::string> printer,
             std::optional<std::string> job_name, std::string_view default_name,
             const std::string& document_format) {
  Result<Printer> chosen = find_printer(printer);
  if (!chosen) return fail(std::move(chosen.error()));
  const std::string title = job_name ? std::move(*job_name) : std::string(default_name);
  return submit_job(*chosen, data, title, document_format);
}

}  // namespace

Result<JobFile> JobFile::create(std::span<const uint8_t> data) {
  auto temp = temp_folder();
  if (!temp) return fail(temp.error());
  const std::filesystem::path folder = *temp;
  // mkstemp picks a name no one else holds and opens it O_EXCL with mode 0600, so nobody
  // else can read a document on its way to the printer or slip a file of their own in.
  std::string pattern = (folder / "vantiro-print-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  JobFile file{std::filesystem::path(pattern)};
  Status written = write_all(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (::close(fd) != 0 && written) written = fail(errno_text(errno));
  if (!written) return fail(std::move(written.error()));
  return file;
}

JobFile::JobFile(JobFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

JobFile& JobFile::operator=(JobFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

JobFile::~JobFile() { remove(); }

void JobFile::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  path_.clear();
}

Status submit_job(const Printer& printer, std::span<const uint8_t> data, const std::string& title,
                  const std::string& document_format) {
  Result<JobFile> file = JobFile::create(data);
  if (!file) return fail(std::move(file.error()));
  // cupsPrintFile does not change its options; these buffers outlive the call.
  std::string name = "document-format";
  std::string value = document_format;
  cups_option_t option{name.data(), value.data()};
  const int job = cupsPrintFile(printer.queue.c_str(), file->path().c_str(), title.c_str(), 1, &option);
  // cupsPrintFile has sent the whole file to the scheduler once it returns; the file goes
  // with `file` at the end of this scope.
  if (job == 0) return fail("cupsPrintFile");
  return {};
}

Status print_pdf(std::span<const uint8_t> data, std::optional<std::string> printer,
                 std::optional<std::string> job_name) {
  const std::string_view head(reinterpret_cast<const char*>(data.data()),
                              std::min(data.size(), kPdfMagic.size()));
  if (head != kPdfMagic) return fail("That file is not a PDF.");
  return print(data, std::move(printer), std::move(job_name), "Vantiro invoice", "application/pdf");
}

Status print_raw(std::span<const uint8_t> data, std::optional<std::string> printer,
                 std::optional<std::string> job_name) {
  if (data.empty()) return fail("Nothing to print.");
  return print(data, std::move(printer), std::move(job_name), "Vantiro receipt",
               "application/vnd.cups-raw");
}

}  // namespace vantiro::printing
