#include "main/startup.h"

#include <cstdio>
#include <memory>

#include "base/fatal.h"
#include "base/text.h"
#include "base/thread.h"
#include "config/app_config.h"
#include "framework/update_facility_setup.h"
#include "framework/user_defaults.h"
#include "main/commands.h"
#include "main/exit_steps.h"
#include "main/invoke.h"
#include "main/setup.h"
#include "tally/state.h"

namespace vantiro {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

// Builds the context on a thread with an 8 MiB stack while this thread waits; without a
// context there is no application to start.
fw::AppContext build_context_on_own_thread() {
  fw::AppContext context;
  auto thread = start_thread("vantiro-context", [&context] { run_context_thread(&context); }, kContextStack);
  if (!thread) fatal(thread.error());
  thread->join();
  return context;
}

// Switched off at every start, whatever was set since the last; a failed write is silent.
void switch_off_text_system_defaults() {
  std::vector<std::pair<std::string, bool>> values;
  for (const auto& key : text_system_defaults()) values.emplace_back(key, false);
  (void)fw::standard_user_defaults(std::string(config::kIdentifier)).set_bools(values);
}

}  // namespace

const std::vector<std::string>& text_system_defaults() {
  static const std::vector<std::string> keys = {
      "NSAutomaticCapitalizationEnabled",      "NSAutomaticSpellingCorrectionEnabled",
      "NSAutomaticTextCompletionEnabled",      "NSAutomaticInlinePredictionEnabled",
      "NSAutomaticTextReplacementEnabled",     "NSAutomaticPeriodSubstitutionEnabled",
      "NSAutomaticQuoteSubstitutionEnabled",   "NSAutomaticDashSubstitutionEnabled",
      "WebAutomaticSpellingCorrectionEnabled", "WebAutomaticTextReplacementEnabled",
  };
  return keys;
}

void run_context_thread(fw::AppContext* out) { *out = config::build_context(command_names()); }

int app_main(int argc, char** argv) {
  switch_off_text_system_defaults();

  fw::AppBuilder builder;
  builder.single_instance(handle_second_instance).opener().dialogs();
  // The objects that the Tally commands share, there before any page can ask for them.
  builder.manage(std::make_shared<tally::Import>());
  builder.manage(std::make_shared<tally::Sync>());
  builder.setup(setup_app);
  builder.invoke_handler(handle_invoke);

  fw::AppContext context = build_context_on_own_thread();

  // When a copy is running already, it takes the hand-over and this process ends in build().
  std::vector<std::string> args(argv, argv + argc);
  auto app = builder.build(std::move(context), std::move(args));
  if (!app) fatal("Vantiro failed to start: " + app.error());

  // The installed copy is made whole before anything reads its resources: an update that an
  // earlier run was stopped in the middle of is completed or undone.
  if (auto settled = fw::settle_interrupted_update(*app); !settled) {
    std::fprintf(stderr, "an interrupted update could not be settled: %s\n", log_safe(settled.error()).c_str());
  }

  return app->run(handle_run_event);
}

void handle_run_event(fw::App app, fw::RunEvent event) {
  if (event != fw::RunEvent::Exit) return;
  run_exit_steps(app);
}

void handle_second_instance(fw::App app, std::vector<std::string>, std::string) {
  auto window = app.window("main");
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace vantiro
