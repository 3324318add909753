/*
 * Stores the updater configuration in the application's state and builds updaters from it when
 * asked. add_update_facility copies the settings from the context, applies the test overrides and
 * stores the result. make_updater runs Updater::create on that stored copy at every call, so a bad
 * setting fails each check instead of startup.
 */
#include "framework/update_facility_setup.h"

#include <memory>

#include "framework/app.h"
#include "framework/update_facility/install.h"

namespace vantiro::fw {

namespace {

struct UpdateFacility {
  UpdaterConfig config;
};

}  // namespace

Status add_update_facility(const App& app) {
  const AppContext& ctx = app.context();
  UpdaterConfig config;
  config.endpoints = ctx.config.updater.endpoints;
  config.pubkey = ctx.config.updater.pubkey;
  config.current = ctx.package.version;
  // The user agent is the package name and its running version, e.g. name/1.2.3.
  config.user_agent = ctx.package.name + "/" + ctx.package.version.text();
  config.executable = app.executable_path();
  config.short_name = ctx.package.short_name;
  config.identifier = ctx.config.identifier;
  apply_test_overrides(config);
  if (!app.state().manage(std::make_shared<UpdateFacility>(UpdateFacility{std::move(config)}))) {
    return fail("The update facility was added twice.");
  }
  return {};
}

Result<Updater> make_updater(const App& app) {
  auto facility = app.state().find<UpdateFacility>();
  if (!facility) return fail("The update facility has not been added.");
  return Updater::create(facility->config);
}

Status settle_interrupted_update(const App& app) {
  const AppContext& ctx = app.context();
  auto layout = installed_layout(app.executable_path(), ctx.package.short_name, ctx.config.identifier);
  // A copy with no installed layout has no install to settle, so this counts as success.
  if (!layout) return {};
  return settle_interrupted_install(*layout);
}

}  // namespace vantiro::fw
