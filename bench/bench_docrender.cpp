// Renders inside the running application: a one-page and a 20-page invoice, one at a time
// and eight at once, with the PDF's size; and the memory of the process and its web
// processes after 10 and after 100 renders. Needs the X display.
//
//   DISPLAY=:NN build/bench/bench_docrender --benchmark_repetitions=15 \
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "docrender/pdf_fonts.h"
#include "docrender/render_document.h"
#include "fixtures.h"
#include "framework/render_view.h"
#include "runner.h"

namespace {

namespace fs = std::filesystem;
using vantiro::docrender::RenderArgs;

std::optional<vantiro::fw::App> app;

using vantiro::testing::invoice_html;

// Rows that fill one page and twenty pages of A4 with the layout above.
constexpr int kOnePageRows = 10;
constexpr int kTwentyPageRows = 455;

std::vector<uint8_t> render_bytes(const std::string& html) {
  auto answer = vantiro::docrender::render_document_wait(*app, RenderArgs{html, "bytes", std::nullopt, std::nullopt});
  if (!answer) {
    std::cerr << "render failed: " << answer.error() << "\n";
    std::exit(1);
  }
  return std::move(*answer);
}

size_t render_once(const std::string& html) { return render_bytes(html).size(); }

// The page count of a PDF, through pdfinfo.
int pages_of(const std::vector<uint8_t>& pdf) {
  const std::string path = std::string(std::getenv("TMPDIR")) + "/pages.pdf";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pdf.data()), static_cast<std::streamsize>(pdf.size()));
  std::istringstream info(vantiro::testing::run_command({"pdfinfo", path}).out);
  int pages = -1;
  for (std::string line; std::getline(info, line);) {
    if (line.starts_with("Pages:")) pages = std::atoi(line.c_str() + 6);
  }
  return pages;
}

void BM_RenderOneAtATime(benchmark::State& state) {
  const std::string html = invoice_html(static_cast<int>(state.range(0)));
  std::vector<uint8_t> pdf;
  for (auto _ : state) pdf = render_bytes(html);
  state.counters["pdf_bytes"] = static_cast<double>(pdf.size());
  state.counters["pages"] = pages_of(pdf);
}
BENCHMARK(BM_RenderOneAtATime)->Arg(kOnePageRows)->Arg(kTwentyPageRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderEightAtOnce(benchmark::State& state) {
  const std::string html = invoice_html(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::thread> renders;
    for (int i = 0; i < 8; ++i) renders.emplace_back([&] { render_once(html); });
    for (auto& t : renders) t.join();
  }
  state.counters["per_render_ms"] = benchmark::Counter(8, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RenderEightAtOnce)->Arg(kOnePageRows)->Arg(kTwentyPageRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where a render's time goes: from the call to the loaded page and from there to the end of
// the print operation (both on the UI side, as the render view records them), the rest of
// the call (queueing, the wait's wake-up, reading the file, the font subset, the delivery),
// and the font subset alone on the PDF as the web engine wrote it.
vantiro::fw::RenderViewStats ui_stats() {
  std::promise<vantiro::fw::RenderViewStats> p;
  auto f = p.get_future();
  app->post([&] { p.set_value(vantiro::fw::render_view_stats()); });
  return f.get();
}

std::vector<uint8_t> drawn_pdf(const std::string& html) {
  static uint64_t key = uint64_t{1} << 40;
  const std::string out = std::string(std::getenv("TMPDIR")) + "/drawn.pdf";
  auto [sender, receiver] = vantiro::fw::make_render_reply();
  auto job = std::make_shared<vantiro::fw::RenderJob>(vantiro::fw::RenderJob{std::move(sender), html, out, ++key});
  app->post([job] { vantiro::fw::start_render_job(*app, std::move(*job)); });
  (void)vantiro::docrender::wait_for_render(std::move(receiver));
  const uint64_t k = key;
  app->post([k] { vantiro::fw::close_render_job(*app, k); });
  std::ifstream in(out, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_RenderPhases(benchmark::State& state) {
  const std::string html = invoice_html(static_cast<int>(state.range(0)));
  double load = 0, print = 0, total = 0, subset = 0;
  size_t drawn_bytes = 0, subset_bytes = 0;
  const auto drawn = drawn_pdf(html);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    render_once(html);
    const auto t1 = std::chrono::steady_clock::now();
    auto s = ui_stats();
    load += static_cast<double>(s.last_load_us) / 1000.0;
    print += static_cast<double>(s.last_print_us) / 1000.0;
    total += std::chrono::duration<double, std::milli>(t1 - t0).count();
    const auto t2 = std::chrono::steady_clock::now();
    auto cut = vantiro::docrender::subset_pdf_fonts(drawn);
    const auto t3 = std::chrono::steady_clock::now();
    subset += std::chrono::duration<double, std::milli>(t3 - t2).count();
    drawn_bytes = drawn.size();
    subset_bytes = cut ? cut->pdf.size() : 0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["load_ms"] = load / n;
  state.counters["print_ms"] = print / n;
  state.counters["rest_ms"] = (total - load - print) / n;
  state.counters["subset_ms"] = subset / n;
  state.counters["subset_share"] = subset / total;
  state.counters["drawn_kB"] = static_cast<double>(drawn_bytes) / 1024.0;
  state.counters["subset_kB"] = static_cast<double>(subset_bytes) / 1024.0;
}
BENCHMARK(BM_RenderPhases)->Arg(kOnePageRows)->Arg(kTwentyPageRows)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory in kB of one process.
long rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// This process and its WebKit helper processes (the web and network processes).
std::pair<long, int> family_rss_kb() {
  long total = rss_kb(::getpid());
  int web = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state_char = 0;
    int ppid = 0;
    rest >> state_char >> ppid;
    if (ppid != ::getpid()) continue;
    const std::string comm = text.substr(text.find('(') + 1, close - text.find('(') - 1);
    if (comm.find("WebKit") == std::string::npos) continue;
    total += rss_kb(std::stoi(name));
    if (comm.find("WebProcess") != std::string::npos || comm.find("WebKitWebProces") != std::string::npos) ++web;
  }
  return {total, web};
}

void BM_MemoryAfterRenders(benchmark::State& state) {
  const std::string html = invoice_html(kOnePageRows);
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) render_once(html);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto [after10, web10] = family_rss_kb();
    for (int i = 0; i < 90; ++i) render_once(html);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto [after100, web100] = family_rss_kb();
    state.counters["rss_after_10_MB"] = static_cast<double>(after10) / 1024.0;
    state.counters["rss_after_100_MB"] = static_cast<double>(after100) / 1024.0;
    state.counters["ratio_100_to_10"] = static_cast<double>(after100) / static_cast<double>(after10);
    state.counters["web_processes_after_100"] = web100;
    (void)web10;
  }
}
BENCHMARK(BM_MemoryAfterRenders)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A private temporary folder, so the documents land nowhere shared.
  vantiro::testing::TempDir dir("vantiro-bench");
  vantiro::testing::ScopedEnv tmpdir("TMPDIR", dir.path().string());
  auto built = vantiro::fw::AppBuilder().build(vantiro::config::build_context({}), std::vector<std::string>(argv, argv + argc));
  if (!built) {
    std::cerr << built.error() << "\n";
    return 1;
  }
  app = *built;
  return vantiro::testing::run_beside_loop(*app, [] {
    render_once("<p>warm-up</p>");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
}
