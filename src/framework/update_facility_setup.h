#pragma once
// The update facility's setup in a running application: configured from the update settings
// of the application context, the running version and the installed executable.

#include "base/result.h"
#include "framework/update_facility/updater.h"

namespace vantiro::fw {

class App;

// Adds the facility with the update settings. Settings that cannot make an updater (an
// endpoint that is not https, a key that is not a minisign key) are kept too: every check
// then fails with that error, and the application runs on.
Status add_update_facility(const App& app);

// An updater configured from the facility; an error when the facility was not added or its
// settings cannot make one.
Result<Updater> make_updater(const App& app);

// Settles an install into this copy that an earlier run left unfinished (killed during its
// swaps): completed or undone, and its staging folders removed. Nothing to do for a copy that
// does not run from an installed folder.
Status settle_interrupted_update(const App& app);

}  // namespace vantiro::fw
