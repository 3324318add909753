// Print jobs on the private cupsd: what reaches the printer, under which title, and that no
// job file is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "job_listener.h"
#include "printing/print_job.h"
#include "printing_support.h"
#include "fixtures.h"

namespace vantiro::printing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::bytes_of;

constexpr auto kJobLimit = 30s;  // a bound on waiting, not a speed requirement

// Used to prove that no job file is left in the private temporary folder.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  return files;
}

// The PDF's text as pdftotext reads it, trimmed.
std::string text_of_pdf(const fs::path& pdf) {
  const auto ran = vantiro::testing::run_command({"pdftotext", "-q", pdf.string(), "-"});
  // A sentence instead of an empty string, so a failed comparison shows that the tool never ran.
  if (ran.status < 0) return "(pdftotext did not start)";
  const std::string& text = ran.out;
  // Trims spaces, newlines and page-ending form feeds: "\fInvoice 12\n\f" becomes "Invoice 12";
  // text with nothing else gives "".
  const size_t first = text.find_first_not_of(" \n\f");
  const size_t last = text.find_last_not_of(" \n\f");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// Three runs of 0 to 255 (768 bytes, NUL and high bytes included) show that no text conversion
// happens, and the exact size is compared.
std::string every_byte_value() {
  std::string bytes;
  for (int round = 0; round < 3; ++round) {
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  }
  bytes += "\x1b%-12345X@PJL\r\n\f";  // printer-language lookalikes pass untouched as well
  return bytes;
}

class PrintJobs : public ::testing::Test {
 protected:
  // The pointer is borrowed from the shared private scheduler; the test does not own it.
  void SetUp() override { cups_ = &testing::use_private_cups(); }

  // Prints raw bytes and answers what the listener received and the job's record.
  struct Outcome {
    std::string received;
    testing::JobRecord job;
  };
  Outcome print_raw_and_wait(const std::string& bytes, const std::string& queue,
                             std::optional<std::string> printer, std::optional<std::string> job_name) {
    // The listener's count before printing is the index this job's bytes will have: after 3
    // earlier connections, `wait_for(3)` returns the new one.
    const size_t before = cups_->raw->count();
    // The newest job id so far, so the wait below looks only at a job newer than it on that queue.
    const int last = testing::last_job_id(queue);
    const Status printed = print_raw(bytes_of(bytes), std::move(printer), std::move(job_name));
    EXPECT_TRUE(printed) << printed.error();
    // An empty Outcome after a failed print; the failure is already recorded above.
    if (!printed) return {};
    const std::optional<testing::JobRecord> job = testing::wait_for_job_end(queue, last, kJobLimit);
    EXPECT_TRUE(job) << "no job on " << queue;
    const std::optional<std::string> received = cups_->raw->wait_for(before, kJobLimit);
    EXPECT_TRUE(received) << "nothing reached the listener";
    // value_or keeps the test running after a timeout so the later comparisons fail visibly
    // instead of throwing.
    return {received.value_or(""), job.value_or(testing::JobRecord{})};
  }

  testing::PrivateCups* cups_ = nullptr;
};

TEST_F(PrintJobs, RawBytesReachTheDefaultPrinterUnchanged) {
  const std::string bytes = every_byte_value();
  const Outcome outcome = print_raw_and_wait(bytes, "raw", std::nullopt, std::nullopt);
  EXPECT_EQ(outcome.received.size(), bytes.size());
  EXPECT_TRUE(outcome.received == bytes) << "the bytes changed on their way";
  EXPECT_EQ(outcome.job.state, IPP_JSTATE_COMPLETED);
  // A raw job without a name gets this default title.
  EXPECT_EQ(outcome.job.title, "Vantiro receipt");
  EXPECT_TRUE(files_in(testing::private_tmp()).empty());
}

struct TitleCase {
  std::optional<std::string> printer;
  std::string queue;
  std::optional<std::string> job_name;
  std::string title;
};

TEST_F(PrintJobs, RawJobsCarryTheGivenNameOnTheChosenPrinter) {
  // Printer names are trimmed and may be a queue's description or its name; a missing job name
  // falls back to the default title, and non-ASCII titles pass through.
  const TitleCase cases[] = {
      {"  Raw test queue ", "raw", "Till 3 \"receipt\" #42", "Till 3 \"receipt\" #42"},
      {" noinfo\t", "noinfo", std::nullopt, "Vantiro receipt"},
      {"raw", "raw", "Kassenbon \u00e9\u20ac", "Kassenbon \u00e9\u20ac"},
  };
  for (const TitleCase& c : cases) {
    // Labels each failure with the case's printer.
    SCOPED_TRACE(c.printer.value_or("(default)"));
    const Outcome outcome = print_raw_and_wait("receipt\n", c.queue, c.printer, c.job_name);
    EXPECT_EQ(outcome.received, "receipt\n");
    EXPECT_EQ(outcome.job.title, c.title);
    EXPECT_EQ(outcome.job.state, IPP_JSTATE_COMPLETED);
  }
}

TEST_F(PrintJobs, AnEmptyJobNameIsPassedOnUnchanged) {
  // An empty string is a given name, unlike nullopt, so no default title replaces it.
  const Outcome outcome = print_raw_and_wait("x", "raw", "raw", "");
  EXPECT_EQ(outcome.received, "x");
  EXPECT_EQ(outcome.job.title, "");
}

TEST_F(PrintJobs, PdfReachesThePdfQueueAndLeavesNoFile) {
  const std::string pdf = testing::one_page_pdf();
  const size_t before = cups_->pdf->count();
  const int last = testing::last_job_id("pdf");
  const Status printed = print_pdf(bytes_of(pdf), " PDF test queue ", std::nullopt);
  ASSERT_TRUE(printed) << printed.error();
  // Checked right after print_pdf returns and before the job ends: the job file is already gone by
  // then.
  EXPECT_TRUE(files_in(testing::private_tmp()).empty());
  const std::optional<testing::JobRecord> job = testing::wait_for_job_end("pdf", last, kJobLimit);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, IPP_JSTATE_COMPLETED);
  EXPECT_EQ(job->title, "Vantiro invoice");
  // The PDF driver wraps the document in PJL and rewrites it; its text must still be there.
  const std::optional<std::string> received = cups_->pdf->wait_for(before, kJobLimit);
  ASSERT_TRUE(received);
  // The driver prefixes PJL, so the PDF is cut out from its magic onward before pdftotext reads
  // it.
  const size_t start = received->find("%PDF-");
  ASSERT_NE(start, std::string::npos);
  // Written beside the private temporary folder, not in it, so the empty-folder checks there are
  // unaffected.
  const fs::path printed_pdf = testing::private_tmp().parent_path() / "printed.pdf";
  std::ofstream(printed_pdf, std::ios::binary) << received->substr(start);
  EXPECT_EQ(text_of_pdf(printed_pdf), "Invoice 12");
}

TEST_F(PrintJobs, TwoThreadsPrintAtOnce) {
  // The UI thread and a render worker may both print; libcups keeps one connection per thread.
  const size_t before = cups_->raw->count();
  Status first, second;
  std::thread other([&] { first = print_raw(bytes_of("first\n"), "raw", "one"); });
  second = print_raw(bytes_of("second\n"), "raw", "two");
  other.join();
  EXPECT_TRUE(first) << first.error();
  EXPECT_TRUE(second) << second.error();
  std::vector<std::string> received;
  // Two consecutive indices after the baseline; sorting because which thread's job arrives first
  // is not fixed.
  for (size_t i = before; i < before + 2; ++i) received.push_back(cups_->raw->wait_for(i, kJobLimit).value_or(""));
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"first\n", "second\n"}));
}

struct RefusalCase {
  std::string what;
  bool pdf;
  std::string data;
  std::optional<std::string> printer;
  std::string error;
};

TEST_F(PrintJobs, RefusalsAnswerTheirSentences) {
  // The data checks come before the printer lookup: an empty raw job to an unknown printer answers
  // "Nothing to print.". The PDF magic is the exact, case-sensitive "%PDF-" at byte 0. A queue
  // refusing jobs answers the failing call's name.
  const RefusalCase cases[] = {
      {"four bytes", true, "%PDF", "pdf", "That file is not a PDF."},
      {"no bytes", true, "", "pdf", "That file is not a PDF."},
      {"not a PDF", true, "%PDX-1.4 hello", "pdf", "That file is not a PDF."},
      {"lower case", true, "%pdf-1.4", "pdf", "That file is not a PDF."},
      {"the magic later", true, " %PDF-1.4", "pdf", "That file is not a PDF."},
      {"the magic, unknown printer", true, "%PDF-", " nosuch ",
       "No printer called \"nosuch\" is installed on this computer."},
      {"an empty raw job", false, "", "raw", "Nothing to print."},
      {"an empty raw job, unknown printer", false, "", "nosuch", "Nothing to print."},
      {"raw, unknown printer", false, "x", "Offline", "No printer called \"Offline\" is installed on this computer."},
      {"a queue refusing jobs", false, "x", "closed", "cupsPrintFile"},
      {"a PDF to a queue refusing jobs", true, "%PDF-1.4\n", "Closed — test queue", "cupsPrintFile"},
  };
  const size_t before = cups_->raw->count();
  for (const RefusalCase& c : cases) {
    const Status status = c.pdf ? print_pdf(bytes_of(c.data), c.printer, std::nullopt)
                                : print_raw(bytes_of(c.data), c.printer, std::nullopt);
    ASSERT_FALSE(status) << c.what;
    EXPECT_EQ(status.error(), c.error) << c.what;
  }
  EXPECT_TRUE(files_in(testing::private_tmp()).empty());
  // No refused raw job reached the listener.
  EXPECT_EQ(cups_->raw->count(), before);
}

TEST_F(PrintJobs, AJobFileThatCannotBeWrittenAnswersTheSystemError) {
  const std::string tmp = testing::private_tmp().string();
  ::setenv("TMPDIR", (tmp + "/missing").c_str(), 1);
  const Status status = print_raw(bytes_of("x"), "raw", std::nullopt);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "No such file or directory");
}

TEST(JobFile, IsPrivateUniqueAndGoesAway) {
  const auto data = bytes_of(every_byte_value());
  fs::path first_path;
  {
    Result<JobFile> first = JobFile::create(data);
    Result<JobFile> second = JobFile::create(data);
    ASSERT_TRUE(first && second);
    first_path = first->path();
    // Two files made from the same data still get distinct paths.
    EXPECT_NE(first->path(), second->path());
    EXPECT_EQ(first->path().parent_path(), testing::private_tmp());
    struct stat info {};
    ASSERT_EQ(::stat(first->path().c_str(), &info), 0);
    // The mask keeps the permission and special bits, so only owner read and write may be set.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    std::ifstream in(first->path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(content == every_byte_value());
    // Moving keeps the path; after the scope ends, none of the three objects leaves a file behind.
    JobFile moved = std::move(*first);
    EXPECT_EQ(moved.path(), first_path);
  }
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_TRUE(files_in(testing::private_tmp()).empty());
}

}  // namespace
}  // namespace vantiro::printing
