#pragma once
// What the printing tests share: a private client side for libcups (its own HOME, client
// configuration folder and temporary folder, no PRINTER or LPDEST), and a private cupsd
// started once per test process on first use and stopped when the process's tests end.

#include <cups/cups.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace vantiro::printing::testing {

using Fd = vantiro::UniqueFd;

class JobListener;

// The private scheduler. Queues: "raw" (the default, "Raw test queue"), "pdf" ("PDF test
// queue", behind the Generic PDF PPD), "noinfo" (empty "printer-info"), "offline"
// (reason "offline-report"), "stopped" (paused, 'Stopped "test" queue') and "closed"
// (not accepting, "<NBSP>Closed — test queue<IDEOGRAPHIC SPACE>"). Every queue but "pdf"
// sends to the raw listener.
struct PrivateCups {
  std::filesystem::path dir;
  std::string server;  // the value for CUPS_SERVER: the scheduler's domain socket
  JobListener* raw = nullptr;
  JobListener* pdf = nullptr;
};

// Starts the private cupsd on first use (the test fails hard when it cannot) and points
// libcups at it through CUPS_SERVER.
PrivateCups& use_private_cups();

// Points libcups at a scheduler that does not exist.
void use_no_cups();

// The private temporary folder (TMPDIR) of this test process.
std::filesystem::path private_tmp();

struct JobRecord {
  int id = 0;
  std::string title;
  ipp_jstate_t state = IPP_JSTATE_PENDING;
};

// The highest job id on the queue so far (0 when none).
int last_job_id(const std::string& queue);

// The first job on the queue with an id above `after`, once it has ended (completed,
// cancelled or aborted); nothing when none ended within `limit`.
std::optional<JobRecord> wait_for_job_end(const std::string& queue, int after,
                                          std::chrono::milliseconds limit);

// A valid one-page A4 PDF with one line of text.
std::string one_page_pdf();

inline std::vector<uint8_t> bytes_of(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace vantiro::printing::testing
