// Documents that misbehave: each answers a PDF or one sentence, the UI thread keeps serving
// its loop meanwhile, and nothing is written outside the documents folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "docrender/render_document.h"
#include "framework/render_view.h"
#include "render_support.h"

namespace vantiro::docrender::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The `what` text labels every failure message and the line logged for each document.
struct BadDocument {
  const char* what;
  std::string html;
};

// Each entry misbehaves in one way, such as bad bytes, an endless or navigating script, popups,
// very large drawings, or a frame on a local file.
std::vector<BadDocument> bad_documents() {
  return {
      {"not UTF-8", std::string("<p>Caf\xe9 \xff\xfe bill \xc3(</p>")},
      {"a script that never returns", "<p>spin</p><script>for(;;){}</script>"},
      {"a script that navigates away", "<p>first</p><script>location.href='about:blank#gone';"
                                      "setTimeout(()=>location.href='data:text/html,<p>second</p>',10)</script>"},
      {"a script that opens windows", "<p>popups</p><script>for(let i=0;i<20;i++)window.open('about:blank');</script>"},
      {"a huge image", "<p>huge</p><svg width='30000' height='30000'><rect width='30000' height='30000' fill='red'/></svg>"},
      {"a huge canvas", "<p>canvas</p><canvas id=c width=16384 height=16384></canvas>"
                        "<script>c.getContext('2d').fillRect(0,0,16384,16384)</script>"},
      {"a file address", "<iframe src='file:///etc/hostname'></iframe><p>frame</p>"},
  };
}

// Answers whether the UI thread ran a posted callback within the limit.
bool ui_answers(std::chrono::milliseconds limit) {
  // The promise is shared with the posted callback, so it stays alive if the wait below times out
  // and the callback runs later.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  test_app().post([done] { done->set_value(); });
  // A timeout returns false but does not withdraw the callback, which still runs once the loop
  // frees up.
  return future.wait_for(limit) == std::future_status::ready;
}

TEST(RenderBadInput, EveryDocumentAnswersOnceWithoutHangingTheUiThread) {
  std::error_code ignored;
  // The documents folder is emptied first, so the check at the end sees only files left by these
  // renders. Errors are ignored, so a missing folder does not fail the test.
  fs::remove_all(*documents_dir(test_app()), ignored);
  const fs::path tmp = *test_app().paths().temp_dir();
  // The temp folder's names are recorded before any render, so the later check flags only entries
  // the renders added.
  const std::set<std::string> before = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp)) names.insert(e.path().filename().string());
    return names;
  }();
  for (const auto& doc : bad_documents()) {
    std::atomic<bool> finished{false};
    // While the render call blocks this thread, the watcher asks the UI loop every 200 ms to
    // answer within 5 s. An endless script in the page must not stall that loop.
    std::thread watcher([&] {
      while (!finished) {
        EXPECT_TRUE(ui_answers(5s)) << doc.what << ": the UI thread stopped serving its loop";
        std::this_thread::sleep_for(200ms);
      }
    });
    auto answer = render_document_wait(test_app(), RenderArgs{doc.html, "bytes", std::nullopt, std::nullopt});
    // This flag must be set before the join, or the watcher would never leave its loop.
    finished = true;
    watcher.join();
    // Either outcome counts as an answer: a PDF that starts with "%PDF-", or a sentence that is
    // not empty.
    if (answer) {
      EXPECT_GE(answer->size(), 5u) << doc.what;
      EXPECT_EQ(std::string(answer->begin(), answer->begin() + 5), "%PDF-") << doc.what;
    } else {
      EXPECT_FALSE(answer.error().empty()) << doc.what;
    }
    std::cerr << doc.what << ": " << (answer ? "a PDF of " + std::to_string(answer->size()) + " bytes" : answer.error())
              << "\n";
  }
  // The renders' files stay inside the documents folder.
  for (const auto& e : fs::directory_iterator(tmp)) {
    const std::string name = e.path().filename().string();
    // The only new entry allowed in the temp folder is "Vantiro".
    EXPECT_TRUE(before.contains(name) || name == "Vantiro") << name;
  }
  for (const auto& e : fs::directory_iterator(*documents_dir(test_app()))) {
    // Whatever is left in the documents folder must be one of the renders' ".render-" entries.
    EXPECT_TRUE(e.path().filename().string().starts_with(".render-")) << e.path();
  }
  // A good document still renders afterwards.
  auto answer = render_document_wait(test_app(), RenderArgs{invoice_html(2), "bytes", std::nullopt, std::nullopt});
  // After all the bad inputs, the render path must still work.
  EXPECT_TRUE(answer) << answer.error();
}

}  // namespace
}  // namespace vantiro::docrender::testing
