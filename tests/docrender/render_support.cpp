/*
 * Prepares the render tests' process and gives the tests their shared state. A private home gets a
 * shell script registered as the default application for PDF files, which appends each path it is
 * given to the opened record. main then builds a real application and runs every test beside its
 * event loop. prepare_environment and the read of the render key both come before the application
 * is built, so the application finds the associations and the key shows the counter before any
 * render. The remaining helpers post work to the UI thread and wait for it, save PDFs into the
 * private out folder, and ask pdfinfo and pdftotext about them.
 */
#include "render_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/fatal.h"
#include "config/app_config.h"
#include "runner.h"

namespace vantiro::docrender::testing {

namespace {

namespace fs = std::filesystem;

// Set in main before the tests start; test_app() dereferences it without a check.
std::optional<fw::App> the_app;
std::optional<vantiro::testing::PrivateHome> home;
fs::path root;
// Read once in main before the application exists, so it holds the counter's value before any
// render of this launch.
uint64_t first_key = 0;

// Private folders, and a recording handler as the default application for PDF files.
void prepare_environment() {
  home.emplace("vantiro-docrender");
  root = home->root();
  fs::create_directory(root / "out");

  const fs::path recorder = root / "record-open.sh";
  // The handler appends each argument it receives as its own line to opened_record(), and the
  // tests poll that file.
  write_text(recorder, "#!/bin/sh\nfor f in \"$@\"; do printf '%s\\n' \"$f\" >> '" + opened_record().string() + "'; done\n");
  fs::permissions(recorder, fs::perms::owner_all);
  write_text(root / "data/applications/vantiro-test-pdf.desktop",
             "[Desktop Entry]\nType=Application\nName=Recording PDF viewer\nExec=" + recorder.string() +
                 " %f\nMimeType=application/pdf;\nNoDisplay=true\n");
  // Names the recording entry both as the default and as an added association for application/pdf.
  write_text(root / "config/mimeapps.list",
             "[Default Applications]\napplication/pdf=vantiro-test-pdf.desktop\n"
             "[Added Associations]\napplication/pdf=vantiro-test-pdf.desktop;\n");
}

}  // namespace

fw::App& test_app() { return *the_app; }
const fs::path& private_root() { return root; }
fs::path opened_record() { return root / "out/opened.txt"; }
uint64_t first_key_of_launch() { return first_key; }

void on_ui(std::function<void()> fn) {
  std::promise<void> done;
  auto future = done.get_future();
  // The lambda captures fn and done by reference; this holds only because future.get() below
  // blocks this thread until set_value has run.
  test_app().post([&] {
    fn();
    done.set_value();
  });
  future.get();
}

fs::path save_pdf(const std::vector<uint8_t>& bytes, const std::string& name) {
  fs::path path = root / "out" / (name + ".pdf");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string pdf_info(const fs::path& pdf) { return run_command({"pdfinfo", pdf.string()}).out_and_err(); }
std::string pdf_text(const fs::path& pdf) { return run_command({"pdftotext", pdf.string(), "-"}).out_and_err(); }

int pdf_pages(const fs::path& pdf) {
  std::istringstream lines(pdf_info(pdf));
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 is a prefix test. substr(6) drops "Pages:" and stoi skips the spaces
    // after it, so "Pages:          3" gives 3; with no such line the answer is -1.
    if (line.rfind("Pages:", 0) == 0) return std::stoi(line.substr(6));
  }
  return -1;
}

}  // namespace vantiro::docrender::testing

using namespace vantiro;
using namespace vantiro::docrender::testing;

// The UI thread is this process's main thread and runs the event loop; the tests run on a
// thread of their own and end the loop when they are done.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing tests needs neither the private home nor the application, so it returns before either
  // is made.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  prepare_environment();
  first_key = docrender::peek_render_key();
  auto app = fw::AppBuilder().build(config::build_context({}), std::vector<std::string>(argv, argv + argc));
  if (!app) {
    std::cerr << "The test application could not be built: " << app.error() << "\n";
    return 1;
  }
  the_app = *app;
  // The tests run on a thread of their own while this thread runs the application's loop; status
  // is RUN_ALL_TESTS()'s result.
  const int status = vantiro::testing::run_beside_loop(*app, [] { return RUN_ALL_TESTS(); });
  // Released only after the loop and all tests have ended.
  home.reset();
  return status;
}
