// Renders through real WebKitGTK under the X display: HTML in, A4 PDF out, then the bytes,
// the default PDF application or the private cupsd's PDF queue.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <fstream>
#include <filesystem>
#include <set>
#include <thread>

#include "../printing/job_listener.h"
#include "../printing/printing_support.h"
#include "docrender/render_document.h"
#include "framework/render_view.h"
#include "render_support.h"

namespace vantiro::docrender::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RenderAnswer render(std::string html, std::string action = "bytes", std::optional<std::string> name = std::nullopt,
                    std::optional<std::string> printer = std::nullopt) {
  return render_document_wait(test_app(), RenderArgs{std::move(html), std::move(action), std::move(name), std::move(printer)});
}

fs::path docs() { return *documents_dir(test_app()); }

size_t live_renders() {
  size_t n = 0;
  on_ui([&] { n = fw::render_view_stats().live_renders; });
  return n;
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
  return names;
}

bool starts_with_pdf(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 5 && std::string(bytes.begin(), bytes.begin() + 5) == "%PDF-";
}

// Each test starts without a documents folder, as a launch does (ctest runs every test in a
// process of its own; a run of the whole binary shares one).
class RenderDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ignored;
    fs::remove_all(docs(), ignored);
  }
};

TEST(RenderDocumentLaunch, KeyCounterStartsAtOneInEveryLaunch) { EXPECT_EQ(first_key_of_launch(), 1u); }

TEST_F(RenderDocument, InvoiceBecomesAnA4PdfWithItsText) {
  auto answer = render(invoice_html(8));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(starts_with_pdf(*answer));
  const fs::path pdf = save_pdf(*answer, "invoice");
  const std::string info = pdf_info(pdf);
  EXPECT_NE(info.find("pts (A4)"), std::string::npos) << info;
  EXPECT_EQ(pdf_pages(pdf), 1);
  const std::string text = pdf_text(pdf);
  for (const char* expected : {"Invoice 12/2024", "Billed to: Asha Traders, Pune", "Product line 008", "Batch B-008",
                               "Total due: ₹ 1,234.50"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // The hidden file is gone once its bytes were answered; nothing else was left behind.
  EXPECT_TRUE(files_in(docs()).empty());
  EXPECT_TRUE(wait_until([] { return live_renders() == 0; }));
}

TEST_F(RenderDocument, ContentIsScaledToThePageWidth) {
  // A block as wide as the view ends at the page's right margin, neither cut nor shrunk to
  // a part of the page.
  auto answer = render("<style>body{margin:0}</style><div style='width:794px;text-align:right'>RIGHTEDGE</div>");
  ASSERT_TRUE(answer) << answer.error();
  const fs::path pdf = save_pdf(*answer, "width");
  std::string boxes;  // the word's line of the bounding boxes
  std::istringstream words(run_command({"pdftotext", "-bbox", pdf.string(), "-"}).out);
  for (std::string line; std::getline(words, line);) {
    if (line.find("RIGHTEDGE") != std::string::npos) boxes += line + "\n";
  }
  const auto at = boxes.find("xMax=\"");
  ASSERT_NE(at, std::string::npos) << boxes;
  const double right = std::stod(boxes.substr(at + 6));
  EXPECT_GT(right, 560.0) << boxes;
  EXPECT_LE(right, fw::kRenderPageWidthPt) << boxes;
}

TEST_F(RenderDocument, LongInvoiceFlowsOverPagesAndLosesNoRow) {
  auto answer = render(invoice_html(600));
  ASSERT_TRUE(answer) << answer.error();
  const fs::path pdf = save_pdf(*answer, "long");
  EXPECT_GT(pdf_pages(pdf), 15);
  const std::string text = pdf_text(pdf);
  std::vector<std::string> lost;
  char product[32];
  char batch[32];
  for (int i = 1; i <= 600; ++i) {
    std::snprintf(product, sizeof product, "Product line %03d", i);
    std::snprintf(batch, sizeof batch, "Batch B-%03d", i);
    if (text.find(product) == std::string::npos) lost.emplace_back(product);
    if (text.find(batch) == std::string::npos) lost.emplace_back(batch);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " lines lost, the first: " << lost.front();
}

TEST_F(RenderDocument, FirstRendersOfALaunchUseKeysOneAndTwo) {
  const uint64_t first = peek_render_key();
  fs::create_directories(docs());
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, docs().c_str(), IN_CREATE | IN_MOVED_TO), 0);

  // An "open" render takes a key too, though its file is kept under its own name.
  auto opened = render(invoice_html(1), "open", "Keys");
  ASSERT_TRUE(opened) << opened.error();
  auto answered = render(invoice_html(1));
  ASSERT_TRUE(answered) << answered.error();

  std::set<std::string> seen;
  alignas(inotify_event) char buf[65536];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->len > 0) seen.insert(event->name);
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  const std::string one = ".render-" + std::to_string(first) + ".pdf";
  const std::string two = ".render-" + std::to_string(first + 1) + ".pdf";
  EXPECT_TRUE(seen.contains(one)) << one;
  EXPECT_TRUE(seen.contains(two)) << two;
  EXPECT_TRUE(seen.contains("Keys.pdf"));
  EXPECT_EQ(peek_render_key(), first + 2);
  if (first_key_of_launch() == first) {
    EXPECT_EQ(first, 1u);
  }
}

TEST_F(RenderDocument, OpenKeepsTheNamedFileAndHandsItToTheDefaultHandler) {
  auto answer = render(invoice_html(3), "open", "Invoice 12/2024");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->empty());
  const fs::path kept = docs() / "Invoice 12-2024.pdf";
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(pdf_pages(kept), 1);
  ASSERT_TRUE(wait_until([] { return fs::exists(opened_record()); }));
  ASSERT_TRUE(wait_until([&] { return read_text(opened_record()).find(kept.string()) != std::string::npos; }))
      << read_text(opened_record());
  EXPECT_EQ(files_in(docs()), std::set<std::string>{"Invoice 12-2024.pdf"});

  // The same name with a final ".pdf" replaces that file.
  const auto before = fs::last_write_time(kept);
  auto again = render("<p>Second copy</p>", "open", "Invoice 12/2024.pdf");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(files_in(docs()), std::set<std::string>{"Invoice 12-2024.pdf"});
  EXPECT_NE(pdf_text(kept).find("Second copy"), std::string::npos);
  EXPECT_GE(fs::last_write_time(kept), before);
}

TEST_F(RenderDocument, PrintReachesThePdfQueueAndLeavesNoFile) {
  auto& cups = printing::testing::use_private_cups();
  const int last = printing::testing::last_job_id("pdf");
  auto answer = render(invoice_html(3), "print", "Invoice 12/2024", "pdf");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->empty());
  auto job = printing::testing::wait_for_job_end("pdf", last, 30s);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->title, "Invoice 12/2024");
  EXPECT_EQ(job->state, IPP_JSTATE_COMPLETED);
  auto arrived = cups.pdf->wait_for(0, 30s);
  ASSERT_TRUE(arrived);
  EXPECT_NE(arrived->find("%PDF-"), std::string::npos);
  EXPECT_TRUE(files_in(docs()).empty());
}

TEST_F(RenderDocument, PrintWithoutAPrinterAnswersThePrintSentenceAndLeavesNoFile) {
  printing::testing::use_no_cups();
  auto answer = render(invoice_html(1), "print");
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
  EXPECT_TRUE(files_in(docs()).empty());
}

TEST_F(RenderDocument, TwelveMebibytesRenderAndOneByteMoreIsRefused) {
  const std::string head = "<!doctype html><meta charset=utf-8><p>Big invoice</p><!--";
  const std::string tail = "-->";
  std::string html = head + std::string(kMaxHtmlBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(html.size(), kMaxHtmlBytes);

  const uint64_t key = peek_render_key();
  std::string over = html + " ";
  ASSERT_FALSE(fs::exists(docs()));
  auto refused = render(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That document is too large to print here.");
  EXPECT_FALSE(fs::exists(docs()));
  EXPECT_EQ(peek_render_key(), key);

  auto answer = render(html);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(starts_with_pdf(*answer));
  EXPECT_NE(pdf_text(save_pdf(*answer, "big")).find("Big invoice"), std::string::npos);
  EXPECT_EQ(peek_render_key(), key + 1);
}

TEST_F(RenderDocument, ALoadThatNeverFinishesTakesTooLongAndItsViewIsClosed) {
  vantiro::testing::LoopbackListener server;  // accepts nothing: a resource that never loads
  const std::string html = "<p>Waiting</p><img src='http://127.0.0.1:" + std::to_string(server.port()) + "/logo.png'>";
  // On a busy machine WebKit may end its network process as unresponsive; it then fails the
  // image's load itself ("internal error") and the document draws without it. Only that
  // outcome is tried again, and only twice: a view that never times out fails all three.
  auto answer = render(html);
  for (int again = 0; answer && again < 2; ++again) answer = render(html);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The document took too long to draw.");
  EXPECT_TRUE(wait_until([] { return live_renders() == 0; }));
  // The process goes on rendering, on a fresh host: the one whose render hung is retired.
  uint64_t hosts = 0;
  on_ui([&] { hosts = fw::render_view_stats().hosts_made; });
  auto next = render(invoice_html(1));
  EXPECT_TRUE(next) << next.error();
  on_ui([&] { EXPECT_EQ(fw::render_view_stats().hosts_made, hosts + 1); });
}

TEST_F(RenderDocument, ADocumentThatHangsDoesNotHoldUpTheDocumentsBesideIt) {
  // One document whose script never ends and ten invoices, all started at once: the ten
  // answer their PDFs (before the hung one gives up), the hung one its timeout sentence.
  std::mutex mutex;
  std::vector<std::string> order;  // who answered, in order
  std::vector<RenderAnswer> answers(11, fail("no answer"));
  std::vector<std::thread> renders;
  for (int i = 0; i < 11; ++i) {
    renders.emplace_back([&, i] {
      std::string html = i == 0 ? std::string("<p>spin</p><script>for(;;){}</script>")
                                : "<p>Invoice of till " + std::to_string(i) + "</p>" + invoice_html(3);
      auto answer = render(std::move(html));
      std::lock_guard lock(mutex);
      answers[static_cast<size_t>(i)] = std::move(answer);
      order.push_back(i == 0 ? "hung" : "invoice");
    });
  }
  for (auto& t : renders) t.join();
  ASSERT_FALSE(answers[0]);
  EXPECT_EQ(answers[0].error(), "The document took too long to draw.");
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(answers[static_cast<size_t>(i)]) << i << ": " << answers[static_cast<size_t>(i)].error();
    const std::string text = pdf_text(save_pdf(*answers[static_cast<size_t>(i)], "till-" + std::to_string(i)));
    EXPECT_NE(text.find("Invoice of till " + std::to_string(i)), std::string::npos) << i;
  }
  EXPECT_EQ(order.back(), "hung");
  EXPECT_TRUE(wait_until([] { return live_renders() == 0; }));
  // And the next document renders as usual.
  auto next = render(invoice_html(1));
  EXPECT_TRUE(next) << next.error();
}

TEST_F(RenderDocument, TheWholeTextIsLoadedNulCharactersIncluded) {
  const std::string html = std::string("<p>Before the NUL</p>") + '\0' + "<p>After the NUL</p>";
  auto answer = render(html);
  ASSERT_TRUE(answer) << answer.error();
  const std::string text = pdf_text(save_pdf(*answer, "nul"));
  EXPECT_NE(text.find("Before the NUL"), std::string::npos);
  EXPECT_NE(text.find("After the NUL"), std::string::npos);
}

TEST_F(RenderDocument, LocalFilesStayOutOfTheDocument) {
  const fs::path secret = private_root() / "out/secret.html";
  std::ofstream(secret) << "<p>SECRET-LOCAL-TEXT</p>";
  const std::string url = "file://" + secret.string();
  auto answer = render("<p>Visible</p><iframe src='" + url + "'></iframe><script>location.href='" + url + "'</script>");
  ASSERT_TRUE(answer) << answer.error();
  const std::string text = pdf_text(save_pdf(*answer, "local"));
  EXPECT_NE(text.find("Visible"), std::string::npos);
  EXPECT_EQ(text.find("SECRET-LOCAL-TEXT"), std::string::npos);
}

TEST_F(RenderDocument, FramesAndNavigationsToWebAddressesLoadNothing) {
  // The document has no host of its own: a frame, an object or the document itself that goes
  // to a web address asks nothing of that host, and the document is drawn as it was given.
  vantiro::testing::LoopbackListener server;  // accepts nothing: a resource that never loads
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/frame";
  auto answer = render("<p>Visible</p><iframe src='" + url + "'></iframe><object data='" + url +
                       "' type='text/html'></object><script>location.href='" + url + "'</script>");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(pdf_text(save_pdf(*answer, "frames")).find("Visible"), std::string::npos);
  EXPECT_EQ(server.take_connections(), 0u);
}

TEST_F(RenderDocument, ALoadFailureAnswersTheViewsDescription) {
  // A document that stops its own load: WebKit reports the main frame's load as failed.
  auto answer = render("<p>Stopped</p><script>window.stop()</script>");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Load request cancelled");
  EXPECT_TRUE(wait_until([] { return live_renders() == 0; }));
}

TEST(RenderView, OffTheUiThreadNothingIsCreated) {
  auto [sender, receiver] = fw::make_render_reply();
  fw::start_render_job(test_app(), fw::RenderJob{std::move(sender), "<p>x</p>", (docs() / "x.pdf").string(), 999999});
  Status result = wait_for_render(std::move(receiver), 1s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not on the main thread.");
  EXPECT_EQ(live_renders(), 0u);
}

TEST(RenderView, ClosingAnUnknownKeyDoesNothingAndRendersCloseIndependently) {
  vantiro::testing::LoopbackListener server;  // accepts nothing: a resource that never loads
  const std::string html = "<img src='http://127.0.0.1:" + std::to_string(server.port()) + "/a.png'>";
  auto [s1, r1] = fw::make_render_reply();
  auto [s2, r2] = fw::make_render_reply();
  auto j1 = std::make_shared<fw::RenderJob>(fw::RenderJob{std::move(s1), html, (private_root() / "out/a.pdf").string(), 1000001});
  auto j2 = std::make_shared<fw::RenderJob>(fw::RenderJob{std::move(s2), html, (private_root() / "out/b.pdf").string(), 1000002});
  on_ui([&] {
    fw::start_render_job(test_app(), std::move(*j1));
    fw::start_render_job(test_app(), std::move(*j2));
    fw::close_render_job(test_app(), 42);
  });
  EXPECT_EQ(live_renders(), 2u);
  // Off-screen windows make no window on the display at all.
  const std::string tree = run_command({"xwininfo", "-root", "-tree"}).out_and_err();
  EXPECT_EQ(tree.find("794x1123"), std::string::npos) << tree;
  on_ui([&] { fw::close_render_job(test_app(), 1000002); });
  EXPECT_EQ(live_renders(), 1u);
  // The closed render's reply end went with it; the first one is still loading.
  EXPECT_FALSE(r2.wait_for(1s));
  on_ui([&] { fw::close_render_job(test_app(), 1000001); });
  EXPECT_EQ(live_renders(), 0u);
}

}  // namespace
}  // namespace vantiro::docrender::testing
