#pragma once
// The render tests' own application: a real fw::App (the application's context, no window)
// whose UI thread runs the event loop while the tests run on a thread of their own, in a
// private set of home, data, configuration, runtime and temporary folders.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "docrender/render_document.h"
#include "framework/app.h"
#include "fixtures.h"

namespace vantiro::docrender::testing {

fw::App& test_app();

// The private folder of this test process (created before the application).
const std::filesystem::path& private_root();

// The file in which the recording PDF handler writes each path that it was asked to open.
std::filesystem::path opened_record();

// The render key the counter held before the first test ran.
uint64_t first_key_of_launch();

// Runs the function on the UI thread and waits for it.
void on_ui(std::function<void()> fn);

using vantiro::testing::read_text;
using vantiro::testing::write_text;
using vantiro::testing::run_command;
using vantiro::testing::wait_until;

// The PDF written to a file in the private folder; pdfinfo's and pdftotext's answers.
std::filesystem::path save_pdf(const std::vector<uint8_t>& bytes, const std::string& name);
std::string pdf_info(const std::filesystem::path& pdf);
std::string pdf_text(const std::filesystem::path& pdf);
int pdf_pages(const std::filesystem::path& pdf);

using vantiro::testing::invoice_html;

}  // namespace vantiro::docrender::testing
