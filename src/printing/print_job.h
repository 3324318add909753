#pragma once
// Print jobs through CUPS: PDF documents and raw bytes for receipt printers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "printing/printers.h"

namespace vantiro::printing {

// The page command `print_pdf`: `data` must begin with "%PDF-". `printer` chooses the printer
// as find_printer does; `job_name` defaults to "Vantiro invoice" (an empty one is kept).
Status print_pdf(std::span<const uint8_t> data, std::optional<std::string> printer,
                 std::optional<std::string> job_name);

// The page command `print_raw`: any non-empty bytes, sent to the printer unchanged.
// `job_name` defaults to "Vantiro receipt".
Status print_raw(std::span<const uint8_t> data, std::optional<std::string> printer,
                 std::optional<std::string> job_name);

// Submits the bytes to the printer's queue with the job title and the one option
// "document-format". A job that CUPS refuses answers "cupsPrintFile".
Status submit_job(const Printer& printer, std::span<const uint8_t> data, const std::string& title,
                  const std::string& document_format);

// The file that carries a job's bytes to cupsPrintFile: a new file of its own in the
// temporary folder, readable by its owner only, removed when this object goes.
class JobFile {
 public:
  static Result<JobFile> create(std::span<const uint8_t> data);

  JobFile(JobFile&& other) noexcept;
  JobFile& operator=(JobFile&& other) noexcept;
  JobFile(const JobFile&) = delete;
  JobFile& operator=(const JobFile&) = delete;
  ~JobFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit JobFile(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();

  std::filesystem::path path_;
};

}  // namespace vantiro::printing
