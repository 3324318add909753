#pragma once
// Update checks: the background loop (at start, then every six hours), the manual check
// (menu item "check-updates", page command check_for_updates) and the common flow that
// offers a newer release and, when the user accepts, installs it and restarts.
//
// The checks of one process share one `Checks` object, which keeps them from overlapping
// where they would meet the user twice or install twice:
//   - a manual check asked for while another one is waiting or running joins it, so any
//     number of requests give one dialog;
//   - a check that meets an offer on screen joins that offer: its outcome is the user's
//     answer to it (and the install's, when the answer is "Install and restart");
//   - a manual check during an install says so at once; a background check leaves it alone;
//   - a check that began before the user declined an offer does not offer that release again.
// Checks fetch the manifest each on their own, so a slow fetch of one never delays another.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/thread.h"
#include "framework/app.h"
#include "framework/dialogs.h"
#include "framework/update_facility/updater.h"

namespace vantiro::updates {

// The outcome of one pass of the common flow. An accepted update that installs restarts
// the application and gives no outcome.
struct Outcome {
  // Restarting: the restart was asked for and returned, which only a test's restart does.
  // Installing: another check's install is under way (`version` names its release).
  enum class Kind { NothingNewer, Declined, Failed, Restarting, Installing };
  Kind kind = Kind::NothingNewer;
  std::string error;    // Failed
  std::string version;  // Installing
};

// The dialogs of the flow. Each call waits for the user's answer; never called on the UI thread.
class UpdateUi {
 public:
  virtual ~UpdateUi() = default;
  // True for the accepting button.
  virtual bool ask(const fw::QuestionDialog& dialog) = 0;
  virtual void tell(const fw::MessageDialog& dialog) = 0;
};

// What the checks of one process share (one lock, held only for short bookkeeping).
class Checks {
 public:
  // A manual check: a claim (not zero) when none is waiting or running, which the caller then
  // runs and ends with end_manual; zero when the request joins the one under way.
  uint64_t begin_manual();
  // Ends the claim (a claim already ended, or replaced, is left alone).
  void end_manual(uint64_t claim);
  // How many checks are waiting on the answer to an offer on screen.
  size_t joined();

 private:
  friend class Flow;
  // An offer on screen (not accepted yet) or its install (accepted).
  struct Offer {
    std::string version;
    bool accepted = false;
    bool ended = false;
    Outcome outcome;  // once ended
  };
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  uint64_t manual_claim_ = 0;
  uint64_t claims_ = 0;
  std::shared_ptr<Offer> current_;  // none: nothing offered or installing
  size_t joined_ = 0;
  uint64_t clock_ = 0;              // orders check starts and declines
  std::string declined_version_;
  uint64_t declined_at_ = 0;
};

// What the flow needs of the application.
struct UpdateEnv {
  std::function<Result<fw::Updater>()> make_updater;
  UpdateUi* ui = nullptr;
  std::function<void()> restart;  // in the application it does not return
  std::string app_version;        // the running version, as the settings write it
  std::shared_ptr<Checks> checks = std::make_shared<Checks>();
  uint64_t manual_claim = 0;      // a manual check's claim, given up once its install begins
};

// The most of the release notes that an offer shows.
inline constexpr size_t kNotesCharacters = 2000;
inline constexpr size_t kNotesLines = 20;

// The most of a version that a dialog shows (the manifest reader takes up to 256 bytes).
inline constexpr size_t kVersionCharacters = 64;
// The most of an error that a dialog or a log line shows.
inline constexpr size_t kErrorCharacters = 1000;
inline constexpr size_t kErrorLines = 10;

// The offer's text for a version and its notes (trimmed, and cut with "…" when longer than
// the limits above).
std::string offer_text(std::string_view version, const std::optional<std::string>& notes);
// A version and an error as dialogs and log lines show them: their start within the limits
// above, cut with "…". What they hold comes from the unsigned manifest, which may be a megabyte.
std::string shown_version(std::string_view version);
std::string shown_error(std::string_view error);
// The texts of a manual check that failed, and of one made while an install is under way.
std::string could_not_check_text(std::string_view error);
std::string installing_text(std::string_view version);

// The common flow, as a manual check or as a background one.
enum class Asked { Background, Manual };
Outcome check_and_install_update(const UpdateEnv& env, Asked asked = Asked::Background);
Outcome check_and_install_update(fw::App app);

// One manual check to its end, with its result dialog.
void run_update_check(const UpdateEnv& env);
void run_update_check(fw::App app);

// One pass of the background loop: the flow, and its error line on standard error.
void run_background_pass(const UpdateEnv& env);
// The background loop's body: a pass, then six hours' sleep, for ever.
void run_update_loop(fw::App app);

// Starts `body` on a detached thread; answers why none could be started.
using ThreadStarter = std::function<Status(ThreadBody body)>;
// A detached thread named "update check".
Status start_check_thread(ThreadBody body);

// A manual check on a thread of its own, `run` given the claim, unless one is waiting or
// running (then this request joins it). A thread that cannot be started, or a `run` that
// throws, skips the check with a line on standard error; the application runs on, and the
// claim is given back either way.
void request_update_check(const std::shared_ptr<Checks>& checks, std::function<void(uint64_t claim)> run,
                          const ThreadStarter& start = start_check_thread);

// Start the loop (once, by the setup step) or one manual check, each on a detached thread.
void spawn_update_loop(fw::App app);
void spawn_update_check(fw::App app);

// The line "update check skipped: …" on standard error, the text cut as shown_error cuts it
// and made safe for a log.
void report_skipped(std::string_view error);

}  // namespace vantiro::updates
