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

namespace vantiro::docrender::testing {

namespace {

namespace fs = std::filesystem;

std::optional<fw::App> the_app;
fs::path root;
uint64_t first_key = 0;

void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// Private folders, and a recording handler as the default application for PDF files.
void prepare_environment() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/vantiro-docrender-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fatal("No private test folder.");
  root = pattern;
  for (const char* sub : {"home", "data", "config", "runtime", "tmp", "out"}) fs::create_directory(root / sub);
  fs::permissions(root / "runtime", fs::perms::owner_all);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  const fs::path recorder = root / "record-open.sh";
  write_file(recorder, "#!/bin/sh\nfor f in \"$@\"; do printf '%s\\n' \"$f\" >> '" + opened_record().string() + "'; done\n",
             fs::perms::owner_all);
  write_file(root / "data/applications/vantiro-test-pdf.desktop",
             "[Desktop Entry]\nType=Application\nName=Recording PDF viewer\nExec=" + recorder.string() +
                 " %f\nMimeType=application/pdf;\nNoDisplay=true\n");
  write_file(root / "config/mimeapps.list",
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
  test_app().post([&] {
    fn();
    done.set_value();
  });
  future.get();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

CommandOutput run_command(const std::string& command) {
  CommandOutput result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
  result.status = ::pclose(pipe);
  return result;
}

fs::path save_pdf(const std::vector<uint8_t>& bytes, const std::string& name) {
  fs::path path = root / "out" / (name + ".pdf");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string pdf_info(const fs::path& pdf) { return run_command("pdfinfo '" + pdf.string() + "' 2>&1").out; }
std::string pdf_text(const fs::path& pdf) { return run_command("pdftotext '" + pdf.string() + "' - 2>&1").out; }

int pdf_pages(const fs::path& pdf) {
  std::istringstream lines(pdf_info(pdf));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Pages:", 0) == 0) return std::stoi(line.substr(6));
  }
  return -1;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string invoice_html(int rows) {
  std::string body;
  char row[512];
  for (int i = 1; i <= rows; ++i) {
    std::snprintf(row, sizeof row,
                  "<tr><td>%d</td><td><div>Product line %03d</div><div class=n>Batch B-%03d</div></td>"
                  "<td>2</td><td>%d.50</td></tr>",
                  i, i, i, i * 3);
    body += row;
  }
  return "<!doctype html><html><head><meta charset=utf-8><title>Invoice</title><style>"
         "body{font:13px/1.3 sans-serif;margin:32px} table{width:100%;border-collapse:collapse}"
         "td{border-bottom:1px solid #ddd;padding:6px} .n{color:#666;font-size:.85em}"
         "</style></head><body><h1>Invoice 12/2024</h1><p>Billed to: Asha Traders, Pune</p>"
         "<table>" + body + "</table><p>Total due: ₹ 1,234.50</p></body></html>";
}

}  // namespace vantiro::docrender::testing

using namespace vantiro;
using namespace vantiro::docrender::testing;

// The UI thread is this process's main thread and runs the event loop; the tests run on a
// thread of their own and end the loop when they are done.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  prepare_environment();
  first_key = docrender::peek_render_key();
  auto app = fw::AppBuilder().build(config::build_context({}), std::vector<std::string>(argv, argv + argc));
  if (!app) {
    std::cerr << "The test application could not be built: " << app.error() << "\n";
    return 1;
  }
  the_app = *app;
  int status = 1;
  std::thread tests;
  int loop_status = app->run([&](fw::App a, fw::RunEvent event) {
    if (event != fw::RunEvent::Ready) return;
    tests = std::thread([&status, a] {
      status = RUN_ALL_TESTS();
      a.exit(0);
    });
  });
  tests.join();
  (void)loop_status;
  if (std::getenv("VANTIRO_KEEP_TEST_DIR") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  return status;
}
