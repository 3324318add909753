#pragma once
// Update checks: the background loop (at start, then every six hours), the manual check
// (menu item "check-updates", page command check_for_updates) and the common flow that
// offers a newer release and, when the user accepts, installs it and restarts.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "framework/dialogs.h"
#include "framework/update/updater.h"

namespace vantiro::updates {

// The outcome of one pass of the common flow. An accepted update that installs restarts
// the application and gives no outcome.
struct Outcome {
  // Restarting: the restart was asked for and returned, which only a test's restart does.
  enum class Kind { NothingNewer, Declined, Failed, Restarting };
  Kind kind = Kind::NothingNewer;
  std::string error;  // Failed
};

// The dialogs of the flow. Each call waits for the user's answer; never called on the UI thread.
class UpdateUi {
 public:
  virtual ~UpdateUi() = default;
  // True for the accepting button.
  virtual bool ask(const fw::QuestionDialog& dialog) = 0;
  virtual void tell(const fw::MessageDialog& dialog) = 0;
};

// What the flow needs of the application.
struct UpdateEnv {
  std::function<Result<fw::Updater>()> make_updater;
  UpdateUi* ui = nullptr;
  std::function<void()> restart;  // in the application it does not return
  std::string app_version;        // the running version, as the settings write it
};

// The most of the release notes that an offer shows.
inline constexpr size_t kNotesCharacters = 2000;
inline constexpr size_t kNotesLines = 20;

// The offer's text for a version and its notes (trimmed, and cut with "…" when longer than
// the limits above).
std::string offer_text(std::string_view version, const std::optional<std::string>& notes);

// The common flow; one runs at a time in the process (a second waits for the first to end).
Outcome check_and_install_update(const UpdateEnv& env);
Outcome check_and_install_update(fw::App app);

// One manual check to its end, with its result dialog.
void run_update_check(const UpdateEnv& env);
void run_update_check(fw::App app);

// One pass of the background loop: the flow, and its error line on standard error.
void run_background_pass(const UpdateEnv& env);
// The background loop's body: a pass, then six hours' sleep, for ever.
void run_update_loop(fw::App app);

// Start the loop (once, by the setup step) or one manual check, each on a detached thread.
void spawn_update_loop(fw::App app);
void spawn_update_check(fw::App app);

}  // namespace vantiro::updates
