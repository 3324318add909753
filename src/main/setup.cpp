#include "main/setup.h"

#include <memory>

#include "assets/own_assets.h"
#include "base/unicode.h"
#include "base/url.h"
#include "config/app_config.h"
#include "config/permissions.h"
#include "framework/update_facility_setup.h"
#include "local/runtime_layout.h"
#include "main/local_start.h"
#include "main/menu.h"
#include "main/policies.h"
#include "tally/commands.h"
#include "tally/state.h"
#include "updates/update_check.h"

namespace vantiro {

Result<std::string> app_data_dir(const fw::Paths& paths) {
  if (auto forced = env_unicode("VANTIRO_APP_DATA")) return *forced;
  return paths.app_data_dir();
}

Result<std::string> app_data_dir(const fw::App& app) { return app_data_dir(app.paths()); }

bool local_turned_off(const std::optional<std::string>& vantiro_local) {
  return vantiro_local.has_value() && *vantiro_local == "0";
}

std::string cloud_text(const std::optional<std::string>& vantiro_url, std::string_view default_url) {
  if (vantiro_url) return *vantiro_url;
  return std::string(default_url);
}

std::string cloud_text_for_engine(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

StartTarget start_target(bool local_run, std::string_view text, std::string_view default_url,
                         std::string_view starting_page_url) {
  if (local_run) return StartTarget{std::string(starting_page_url), "127.0.0.1", std::nullopt};
  auto parsed = parse_url(text);
  if (!parsed) parsed = parse_url(default_url);
  if (!parsed) return StartTarget{std::string(default_url), "", std::nullopt};
  StartTarget target{parsed->href(), parsed->hostname(), std::nullopt};
  if (config::is_loopback_host(target.allowed_host)) target.loopback_port = config::served_port(*parsed);
  return target;
}

fw::WindowSpec main_window_attributes(const StartTarget& target) {
  fw::WindowSpec spec;
  spec.label = "main";
  spec.url = target.url;
  spec.title = std::string(config::kProductName);
  spec.title_hidden = true;
  spec.transparent_titlebar = true;
  spec.buttons_inset = std::pair{14.0, 18.0};
  spec.width = 1440;
  spec.height = 900;
  spec.min_size = std::pair{1024, 640};
  spec.centered = true;
  spec.file_drop_handler = false;
  spec.init_script = std::string(assets::reconnect_script());
  return spec;
}

fw::WindowSpec main_window_spec(const fw::App& app, const StartTarget& target) {
  fw::WindowSpec spec = main_window_attributes(target);

  // The policies. The allowed host and the asset origin are fixed here, for the life of the
  // window; the download map lives as long as the window's web view (its callbacks own it).
  NavigationScope scope{target.allowed_host, "", "", config::main_loopback_port()};
  if (auto asset = parse_url(app.asset_url(""))) {
    scope.asset_scheme = asset->scheme();
    scope.asset_host = asset->hostname();
  }
  PolicyOpener opener = system_opener(app);
  spec.on_navigation = [opener, scope](const fw::NavigationRequest& request) {
    return allow_navigation(opener, scope, request);
  };
  spec.on_new_window = [opener](const fw::NewWindowRequest& request) { handle_new_window(opener, request.url); };
  auto downloads = std::make_shared<DownloadMap>();
  // No usable temporary folder: PDFs keep the destination that the framework proposes.
  auto temp = app.paths().temp_dir();
  std::string documents = temp ? documents_dir(*temp) : std::string();
  spec.on_download = [opener, downloads, documents](fw::DownloadEvent& event) {
    return handle_download_event(opener, *downloads, documents, event);
  };
  return spec;
}

namespace {

// The app menu, application-wide, with its listener.
Status install_menu(fw::App app) {
  auto menu = build_app_menu(app);
  if (!menu) return fail(menu.error());
  return fw::install_app_menu(app, std::move(*menu), handle_menu_event);
}

// The local runtime of this run: the one in the resource folder, unless VANTIRO_LOCAL turns it
// off. This decides between a local and a cloud run. The folder is searched even when the
// runtime is then dropped.
std::optional<local::LocalRuntimePaths> local_runtime_of_this_run(const fw::App& app) {
  auto resource_dir = app.paths().resource_dir();
  std::optional<local::LocalRuntimePaths> runtime_paths = local::find_local_runtime(
      resource_dir ? std::optional<std::filesystem::path>(*resource_dir) : std::nullopt);
  if (local_turned_off(env_unicode("VANTIRO_LOCAL"))) runtime_paths.reset();
  return runtime_paths;
}

// What the local start thread needs: its data in VANTIRO_LOCAL_DATA, else "local" in the app
// data folder, and the engine's view of the cloud address and of the run mode file.
LocalRuntimeStart local_start_input(fw::App app, local::LocalRuntimePaths runtime_paths,
                                    const std::filesystem::path& app_data, std::string_view cloud_text) {
  auto forced_local_data = env_unicode("VANTIRO_LOCAL_DATA");
  return LocalRuntimeStart{
      .app_handle = app,
      .paths = std::move(runtime_paths),
      .data_dir = forced_local_data ? std::filesystem::path(*forced_local_data) : app_data / "local",
      .extra_env = {{"VANTIRO_CLOUD_URL", cloud_text_for_engine(cloud_text)},
                    {"VANTIRO_MODE_FILE", (app_data / "mode").native()}},
  };
}

}  // namespace

Status setup_app(fw::App app) {
  if (auto installed = install_menu(app); !installed) return fail(installed.error());
  auto data_dir = app_data_dir(app);
  if (!data_dir) return fail(data_dir.error());
  std::optional<local::LocalRuntimePaths> runtime_paths = local_runtime_of_this_run(app);
  const bool local_run = runtime_paths.has_value();

  // Where window "main" starts and which host it may stay on.
  std::string text = cloud_text(env_unicode("VANTIRO_URL"), config::default_cloud_url());
  StartTarget target = start_target(local_run, text, config::default_cloud_url(), app.asset_url("starting.html"));
  if (target.loopback_port) config::main_loopback_port()->set(*target.loopback_port);
  auto window = app.create_window(main_window_spec(app, target));
  if (!window) return fail(window.error());

  // The Tally sync's resolver waits for the local runtime only when this run starts one; a sync
  // saved at the last exit then resumes, and every failure of that is silent.
  app.state().get<tally::Sync>()->local_expected.store(local_run, std::memory_order_release);
  (void)tally::resume_saved_sync(app, *data_dir);

  if (local_run) {
    spawn_local_runtime_thread(local_start_input(app, std::move(*runtime_paths), *data_dir, text));
  }

  // The update facility, configured from the update settings, then the background update loop,
  // whose first check runs at once on its own thread.
  if (auto added = fw::add_update_facility(app); !added) return fail(added.error());
  updates::spawn_update_loop(app);
  return {};
}

}  // namespace vantiro
