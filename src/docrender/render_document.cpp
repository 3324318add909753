#include "docrender/render_document.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "docrender/file_name.h"
#include "docrender/pdf_fonts.h"
#include "framework/opener.h"
#include "printing/print_job.h"

namespace vantiro::docrender {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTooLarge = "That document is too large to print here.";
constexpr const char* kTooLong = "The document took too long to draw.";
constexpr const char* kNotPdf = "The document did not come out as a PDF.";

// Process-wide; keys start again at 1 at every launch.
std::atomic<uint64_t> render_key_counter{1};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

Result<std::vector<uint8_t>> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return fail(ec.message());
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::error_code(EIO, std::generic_category()).message());
  return bytes;
}

bool looks_like_pdf(const std::vector<uint8_t>& bytes) {
  static constexpr std::string_view magic = "%PDF-";
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// The document with its fonts subset; when that fails, the document as drawn, and one line on
// standard error says why.
std::vector<uint8_t> with_subset_fonts(std::vector<uint8_t> drawn) {
  auto cut = subset_pdf_fonts(drawn);
  if (!cut) {
    std::cerr << "document fonts left whole: " << cut.error() << "\n";
    return drawn;
  }
  if (!looks_like_pdf(cut->pdf)) {
    std::cerr << "document fonts left whole: the subset document did not come out as a PDF.\n";
    return drawn;
  }
  return std::move(cut->pdf);
}

// What a render carries from its start to its delivery.
struct Pending {
  explicit Pending(fw::App a) : app(std::move(a)) {}
  fw::App app;
  RenderArgs args;
  uint64_t key = 0;
  fs::path output;  // the file the view writes
  fs::path kept;    // "open": the file that is kept and opened
};

// After the wait: the clean-up, the file check and the action.
RenderAnswer deliver(Pending& p, Status drawn) {
  fw::App app = p.app;
  const uint64_t key = p.key;
  app.post([app, key] { fw::close_render_job(app, key); });

  if (!drawn) return fail(drawn.error());
  // Readable by this user only, like everything in the documents folder.
  ::chmod(p.output.c_str(), 0600);
  auto bytes = read_whole_file(p.output);
  if (!bytes) return fail(bytes.error());
  if (!looks_like_pdf(*bytes)) {
    remove_quietly(p.output);
    return fail(kNotPdf);
  }
  *bytes = with_subset_fonts(std::move(*bytes));
  if (p.args.action == "print") {
    remove_quietly(p.output);
    if (auto printed = printing::print_pdf(*bytes, p.args.printer, p.args.name); !printed) {
      return fail(printed.error());
    }
    return std::vector<uint8_t>{};
  }
  if (p.args.action == "open") {
    // The view drew into a file of this render's own; moving it over the kept name in one
    // step means two renders of the same name never write into one file.
    std::error_code ec;
    fs::path subset = p.output;
    subset += ".subset";
    // Made new, so that it is this user's alone like the file the view drew.
    remove_quietly(subset);
    const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (write_file(subset, data, 0600)) {
      fs::rename(subset, p.kept, ec);
      if (!ec) remove_quietly(p.output);
    } else {
      ec = std::make_error_code(std::errc::io_error);
    }
    if (ec) {
      // The document as drawn is kept instead.
      remove_quietly(subset);
      ec.clear();
      fs::rename(p.output, p.kept, ec);
    }
    if (ec) {
      remove_quietly(p.output);
      return fail(ec.message());
    }
    if (auto opened = fw::open_path_as(lossy_utf8(p.kept.string()), "application/pdf"); !opened) {
      return fail(opened.error());
    }
    return std::vector<uint8_t>{};
  }
  remove_quietly(p.output);
  return std::move(*bytes);
}

// The documents folder, private to this user (0700) in the private temporary folder; another
// user's folder, or one that others can write to, is refused.
Result<fs::path> private_documents_dir(fw::App app) {
  auto folder = documents_dir(app);
  if (!folder) return fail(folder.error());
  if (auto made = make_private_folder(*folder); !made) return fail(made.error());
  return fs::path(*folder);
}

}  // namespace

Result<std::string> documents_dir(fw::App app) {
  auto temp = app.paths().temp_dir();
  if (!temp) return fail(temp.error());
  return (fs::path(*temp) / "Vantiro").string();
}

uint64_t peek_render_key() { return render_key_counter.load(std::memory_order_relaxed); }

Status wait_for_render(fw::RenderReplyReceiver receiver, std::chrono::steady_clock::duration limit) {
  std::optional<Status> value = receiver.wait_for(limit);
  if (!value) return fail(kTooLong);
  return std::move(*value);
}

void render_document(fw::App app, RenderArgs args, RenderReplyFn reply) {
  // The size limit comes before any other work.
  if (args.html.size() > kMaxHtmlBytes) {
    reply(fail(kTooLarge));
    return;
  }
  auto folder = private_documents_dir(app);
  if (!folder) {
    reply(fail(folder.error()));
    return;
  }
  const fs::path& dir = *folder;
  const uint64_t key = render_key_counter.fetch_add(1, std::memory_order_relaxed);
  // The view draws into a hidden file named after the key; a document that is kept gets its
  // own name later. An older file of the name it ends under goes now, so that the new document
  // replaces it.
  auto pending = std::make_shared<Pending>(app);
  pending->key = key;
  pending->output = dir / (".render-" + std::to_string(key) + ".pdf");
  if (args.action == "open") pending->kept = dir / pdf_file_name(args.name);
  remove_quietly(pending->kept.empty() ? pending->output : pending->kept);
  if (!pending->kept.empty()) remove_quietly(pending->output);

  // The view draws on the UI thread; the wait for it is on the blocking pool, and the delivery
  // back on a worker.
  auto [sender, receiver] = fw::make_render_reply();
  fw::RenderJob job{std::move(sender), std::move(args.html), lossy_utf8(pending->output.string()), key};
  args.html.clear();
  pending->args = std::move(args);
  auto shared_job = std::make_shared<fw::RenderJob>(std::move(job));
  app.post([app, shared_job] { fw::start_render_job(app, std::move(*shared_job)); });
  auto shared_receiver = std::make_shared<fw::RenderReplyReceiver>(std::move(receiver));
  (void)app.runtime().spawn_blocking([app, pending, shared_receiver, reply = std::move(reply)]() mutable {
    Status drawn = wait_for_render(std::move(*shared_receiver));
    app.runtime().spawn([pending, drawn = std::move(drawn), reply = std::move(reply)]() mutable {
      reply(deliver(*pending, std::move(drawn)));
    });
  });
}

RenderAnswer render_document_wait(fw::App app, RenderArgs args) {
  auto promise = std::make_shared<std::promise<RenderAnswer>>();
  auto future = promise->get_future();
  render_document(std::move(app), std::move(args), [promise](RenderAnswer answer) { promise->set_value(std::move(answer)); });
  return future.get();
}

}  // namespace vantiro::docrender
