#include "updates/update_check.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>

#include "base/text.h"
#include "base/thread.h"
#include "framework/update_facility_setup.h"

namespace vantiro::updates {

namespace {

constexpr auto kCheckPeriod = std::chrono::seconds(21600);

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

// The checks of this process.
const std::shared_ptr<Checks>& app_checks() {
  static const auto checks = std::make_shared<Checks>();
  return checks;
}

UpdateEnv app_env(const fw::App& app, UpdateUi* ui) {
  return UpdateEnv{
      .make_updater = [app] { return fw::make_updater(app); },
      .ui = ui,
      .restart = [app] { app.restart(); },
      .app_version = app.context().package.version.text(),
      .checks = app_checks(),
  };
}

// Runs `f` when the scope is left, however it is left.
template <class F>
class OnScopeExit {
 public:
  explicit OnScopeExit(F f) : f_(std::move(f)) {}
  ~OnScopeExit() { f_(); }
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

 private:
  F f_;
};

// What an exception that ended a check said.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception that says nothing";
  }
}

Outcome failed(std::string error) { return Outcome{Outcome::Kind::Failed, std::move(error), {}}; }
Outcome of(Outcome::Kind kind) { return Outcome{kind, {}, {}}; }

}  // namespace

uint64_t Checks::begin_manual() {
  std::lock_guard lock(mutex_);
  if (manual_claim_ != 0) return 0;
  manual_claim_ = ++claims_;
  return manual_claim_;
}

void Checks::end_manual(uint64_t claim) {
  std::lock_guard lock(mutex_);
  if (claim != 0 && manual_claim_ == claim) manual_claim_ = 0;
}

size_t Checks::joined() {
  std::lock_guard lock(mutex_);
  return joined_;
}

// One pass of the common flow over the process's shared checks.
class Flow {
 public:
  Flow(const UpdateEnv& env, Asked asked) : env_(env), c_(*env.checks), asked_(asked) {}

  Outcome run() {
    uint64_t began = 0;
    {
      std::unique_lock lock(c_.mutex_);
      began = ++c_.clock_;
      if (auto met = meet(lock)) return *met;
    }

    // The check itself: whether the update server offers a newer version.
    auto updater = env_.make_updater();
    if (!updater) return failed(updater.error());
    auto found = updater->check();
    if (!found) return failed(found.error());
    if (!*found) return of(Outcome::Kind::NothingNewer);
    const fw::Update& update = **found;

    // The user is asked, unless they have declined this version since this check began, or
    // another check's offer or install is under way (which this check then meets).
    std::shared_ptr<Checks::Offer> offer;
    {
      std::unique_lock lock(c_.mutex_);
      if (c_.declined_version_ == update.version && c_.declined_at_ > began) return of(Outcome::Kind::Declined);
      if (auto met = meet(lock)) return *met;
      offer = std::make_shared<Checks::Offer>();
      offer->version = update.version;
      c_.current_ = offer;
    }
    // The offer ends however this check ends: one left on record would hold every later check
    // that meets it for ever.
    OnScopeExit end_offer([&] {
      std::lock_guard lock(c_.mutex_);
      if (!offer->ended) end(*offer, failed("The update check stopped before it had an outcome."));
    });
    const bool accepted = env_.ui->ask(fw::QuestionDialog{
        .title = "Update available",
        .message = offer_text(update.version, update.notes),
        .level = fw::MessageLevel::Info,
        .accept_label = "Install and restart",
        .decline_label = "Later",
    });
    {
      std::lock_guard lock(c_.mutex_);
      if (!accepted) {
        c_.declined_version_ = update.version;
        c_.declined_at_ = ++c_.clock_;
        return end(*offer, of(Outcome::Kind::Declined));
      }
      offer->accepted = true;
      give_up_claim();
      c_.changed_.notify_all();
    }

    // Accepted: download, verify and install, then the restart, which does not return.
    if (auto installed = updater->download_and_install(update); !installed) {
      std::lock_guard lock(c_.mutex_);
      return end(*offer, failed(installed.error()));
    }
    env_.restart();
    std::lock_guard lock(c_.mutex_);
    return end(*offer, of(Outcome::Kind::Restarting));
  }

 private:
  // With the lock held: what this check comes to when it meets another check's offer or
  // install. An install under way is reported as such; an offer on screen is joined, and its
  // outcome is this check's too.
  std::optional<Outcome> meet(std::unique_lock<std::mutex>& lock) {
    if (!c_.current_) return std::nullopt;
    std::shared_ptr<Checks::Offer> offer = c_.current_;
    if (offer->accepted) return Outcome{Outcome::Kind::Installing, {}, offer->version};
    ++c_.joined_;
    c_.changed_.wait(lock, [&] {
      // Once the user has accepted, this is no longer a check that others could join.
      if (offer->accepted) give_up_claim();
      return offer->ended;
    });
    --c_.joined_;
    return offer->outcome;
  }

  // With the lock held: the offer has its outcome.
  Outcome end(Checks::Offer& offer, Outcome outcome) {
    offer.ended = true;
    offer.outcome = outcome;
    if (c_.current_.get() == &offer) c_.current_.reset();
    c_.changed_.notify_all();
    return outcome;
  }

  // With the lock held: a manual check that has become an install lets later requests start
  // a check of their own (which then says that the install is under way).
  void give_up_claim() {
    if (asked_ == Asked::Manual && env_.manual_claim != 0 && c_.manual_claim_ == env_.manual_claim) {
      c_.manual_claim_ = 0;
    }
  }

  const UpdateEnv& env_;
  Checks& c_;
  Asked asked_;
};

std::string offer_text(std::string_view version, const std::optional<std::string>& notes) {
  std::string_view trimmed = notes ? trim_unicode_space(*notes) : std::string_view();
  const std::string shown = text_start_marked(trimmed, kNotesCharacters, kNotesLines);
  const std::string ready = "Vantiro " + shown_version(version) + " is ready to install.";
  std::string text = shown.empty() ? ready : ready + "\n\n" + shown;
  return text + "\n\nVantiro will restart. Finish the sale you are on first.";
}

std::string shown_version(std::string_view version) { return text_start_marked(version, kVersionCharacters, 1); }

std::string shown_error(std::string_view error) { return text_start_marked(error, kErrorCharacters, kErrorLines); }

std::string could_not_check_text(std::string_view error) {
  return "Vantiro could not check for updates just now. Check the internet and try again.\n\n(" + shown_error(error) +
         ")";
}

std::string installing_text(std::string_view version) {
  return "Vantiro " + shown_version(version) +
         " is being downloaded and installed. Vantiro will restart when it is ready.";
}

Outcome check_and_install_update(const UpdateEnv& env, Asked asked) { return Flow(env, asked).run(); }

Outcome check_and_install_update(fw::App app) {
  AppUi ui(app);
  return check_and_install_update(app_env(app, &ui));
}

void run_update_check(const UpdateEnv& env) {
  Outcome outcome = check_and_install_update(env, Asked::Manual);
  switch (outcome.kind) {
    case Outcome::Kind::Failed:
      env.ui->tell(fw::MessageDialog{"Check for Updates", could_not_check_text(outcome.error), fw::MessageLevel::Info});
      break;
    case Outcome::Kind::NothingNewer:
      env.ui->tell(fw::MessageDialog{"Check for Updates", "Vantiro " + env.app_version + " is the latest version.",
                                     fw::MessageLevel::Info});
      break;
    case Outcome::Kind::Installing:
      env.ui->tell(fw::MessageDialog{"Check for Updates", installing_text(outcome.version), fw::MessageLevel::Info});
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

void report_skipped(std::string_view error) {
  std::fprintf(stderr, "update check skipped: %s\n", log_safe(shown_error(error)).c_str());
  std::fflush(stderr);
}

void run_background_pass(const UpdateEnv& env) {
  Outcome outcome = check_and_install_update(env, Asked::Background);
  if (outcome.kind == Outcome::Kind::Failed) report_skipped(outcome.error);
}

void run_update_loop(fw::App app) {
  AppUi ui(app);
  UpdateEnv env = app_env(app, &ui);
  for (;;) {
    run_background_pass(env);
    std::this_thread::sleep_for(kCheckPeriod);
  }
}

Status start_check_thread(ThreadBody body) { return start_detached("update check", std::move(body)); }

void request_update_check(const std::shared_ptr<Checks>& checks, std::function<void(uint64_t claim)> run,
                          const ThreadStarter& start) {
  const uint64_t claim = checks->begin_manual();
  if (claim == 0) return;  // joined the manual check under way
  auto started = start([checks, run = std::move(run), claim] {
    // The claim goes back however the check ends: one kept would make every later request
    // join a check that is no longer there, and the menu item would do nothing.
    OnScopeExit release([&] { checks->end_manual(claim); });
    // A check that throws ends itself, not the application.
    try {
      run(claim);
    } catch (...) {
      report_skipped("The update check stopped: " + exception_text(std::current_exception()) + ".");
    }
  });
  if (!started) {
    checks->end_manual(claim);
    report_skipped(started.error());
  }
}

void spawn_update_loop(fw::App app) {
  // Test builds can turn the background checks off, so that launches not about updates are
  // left alone; release builds always check.
  if (fw::background_checks_off()) return;
  if (auto started = start_detached("background update check", [app] { run_update_loop(app); }); !started) {
    report_skipped(started.error());
  }
}

void spawn_update_check(fw::App app) {
  request_update_check(app_checks(), [app](uint64_t claim) {
    AppUi ui(app);
    UpdateEnv env = app_env(app, &ui);
    env.manual_claim = claim;
    run_update_check(env);
  });
}

}  // namespace vantiro::updates
