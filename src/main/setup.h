#pragma once
// The setup step: window "main", the run decision, and what starts with them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"

namespace vantiro {

// The app data folder: VANTIRO_APP_DATA when set and valid Unicode (unchanged, the empty text
// included), else the platform's per-application data folder. Never created here.
Result<std::string> app_data_dir(const fw::App& app);
Result<std::string> app_data_dir(const fw::Paths& paths);

// True when VANTIRO_LOCAL holds exactly "0": the local runtime is not used.
bool local_turned_off(const std::optional<std::string>& vantiro_local);

// VANTIRO_URL when set and valid Unicode (the empty text included), else the default address.
std::string cloud_text(const std::optional<std::string>& vantiro_url, std::string_view default_url);

// The cloud text as the engine receives it: every trailing "/" removed.
std::string cloud_text_for_engine(std::string_view cloud_text);

struct StartTarget {
  std::string url;           // what window "main" opens
  std::string allowed_host;  // the host the navigation policy keeps the page on
  // A cloud run on a loopback address: its port (the scheme's default when it names none),
  // the one loopback port whose pages are the application's. A local run learns the
  // engine's port later.
  std::optional<uint16_t> loopback_port;
};

// Local run: the start page on the asset origin and host "127.0.0.1". Cloud run: the cloud
// text parsed as an absolute address, else the default address; its host is the allowed host.
StartTarget start_target(bool local_run, std::string_view cloud_text, std::string_view default_url,
                         std::string_view starting_page_url);

// The main window's attributes and initialisation script, without its policies.
fw::WindowSpec main_window_attributes(const StartTarget& target);

// The main window's attributes, script and policies.
fw::WindowSpec main_window_spec(const fw::App& app, const StartTarget& target);

Status setup_app(fw::App app);

}  // namespace vantiro
