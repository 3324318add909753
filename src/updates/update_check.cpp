#include "updates/update_check.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fatal.h"
#include "base/text.h"
#include "framework/update_facility.h"

namespace vantiro::updates {

namespace {

constexpr auto kCheckPeriod = std::chrono::seconds(21600);

// One flow at a time in the process, so that two installs never overlap: a check that meets a
// running one waits for it to end (its offer answered, its result shown) and then checks
// itself. After an install the restart holds the flow until the process ends.
std::mutex flow_mutex;

// The dialogs of the framework's dialog facility, waited for on the calling thread.
class AppUi final : public UpdateUi {
 public:
  explicit AppUi(fw::App app) : app_(std::move(app)) {}
  bool ask(const fw::QuestionDialog& dialog) override {
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    fw::ask_question(app_, dialog, [answer](bool accepted) { answer->set_value(accepted); });
    return future.get();
  }
  void tell(const fw::MessageDialog& dialog) override {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    fw::show_message(app_, dialog, [done] { done->set_value(); });
    future.get();
  }

 private:
  fw::App app_;
};

UpdateEnv app_env(const fw::App& app, UpdateUi* ui) {
  return UpdateEnv{
      .make_updater = [app] { return fw::make_updater(app); },
      .ui = ui,
      .restart = [app] { app.restart(); },
      .app_version = app.context().package.version.text(),
  };
}

void start_thread(const char* what, std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to start the ") + what + " thread: " + e.what());
  }
}

Outcome failed(std::string error) { return Outcome{Outcome::Kind::Failed, std::move(error)}; }

}  // namespace

std::string offer_text(std::string_view version, const std::optional<std::string>& notes) {
  std::string_view trimmed = notes ? trim_unicode_space(*notes) : std::string_view();
  std::string shown(text_start(trimmed, kNotesCharacters, kNotesLines));
  if (shown.size() < trimmed.size()) shown = std::string(trim_unicode_space(shown)) + "\xE2\x80\xA6";
  std::string text = shown.empty() ? "Vantiro " + std::string(version) + " is ready to install."
                                   : "Vantiro " + std::string(version) + " is ready to install.\n\n" + shown;
  return text + "\n\nVantiro will restart. Finish the sale you are on first.";
}

Outcome check_and_install_update(const UpdateEnv& env) {
  std::lock_guard flow(flow_mutex);

  // 1-2. The updater, and the check.
  auto updater = env.make_updater();
  if (!updater) return failed(updater.error());
  auto update = updater->check();
  if (!update) return failed(update.error());
  if (!*update) return Outcome{Outcome::Kind::NothingNewer, {}};

  // 3-5. The offer.
  fw::QuestionDialog offer{
      .title = "Update available",
      .message = offer_text((*update)->version, (*update)->notes),
      .level = fw::MessageLevel::Info,
      .accept_label = "Install and restart",
      .decline_label = "Later",
  };
  if (!env.ui->ask(offer)) return Outcome{Outcome::Kind::Declined, {}};

  // 6-7. Download, verify, install; then the restart, which does not return.
  if (auto installed = updater->download_and_install(**update); !installed) return failed(installed.error());
  env.restart();
  return Outcome{Outcome::Kind::Restarting, {}};
}

Outcome check_and_install_update(fw::App app) {
  AppUi ui(app);
  return check_and_install_update(app_env(app, &ui));
}

void run_update_check(const UpdateEnv& env) {
  Outcome outcome = check_and_install_update(env);
  switch (outcome.kind) {
    case Outcome::Kind::Failed:
      env.ui->tell(fw::MessageDialog{
          "Check for Updates",
          "Vantiro could not check for updates just now. Check the internet and try again.\n\n(" + outcome.error + ")",
          fw::MessageLevel::Info});
      break;
    case Outcome::Kind::NothingNewer:
      env.ui->tell(fw::MessageDialog{"Check for Updates", "Vantiro " + env.app_version + " is the latest version.",
                                     fw::MessageLevel::Info});
      break;
    case Outcome::Kind::Declined:
    case Outcome::Kind::Restarting:
      break;
  }
}

void run_update_check(fw::App app) {
  AppUi ui(app);
  run_update_check(app_env(app, &ui));
}

void run_background_pass(const UpdateEnv& env) {
  Outcome outcome = check_and_install_update(env);
  if (outcome.kind == Outcome::Kind::Failed) {
    std::fprintf(stderr, "update check skipped: %s\n", outcome.error.c_str());
    std::fflush(stderr);
  }
}

void run_update_loop(fw::App app) {
  AppUi ui(app);
  UpdateEnv env = app_env(app, &ui);
  for (;;) {
    run_background_pass(env);
    std::this_thread::sleep_for(kCheckPeriod);
  }
}

void spawn_update_loop(fw::App app) {
  // Test builds can turn the background checks off, so that launches not about updates are
  // left alone; release builds always check.
  if (fw::background_checks_off()) return;
  start_thread("background update", [app] { run_update_loop(app); });
}

void spawn_update_check(fw::App app) {
  start_thread("update check", [app] { run_update_check(app); });
}

}  // namespace vantiro::updates
