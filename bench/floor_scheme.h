#pragma once
// A bare command scheme for measuring the transport itself: "vantiro-floor" answers a POST at
// once, with nothing between the web engine and the answer (no permission check, no
// decoding). For benchmarks only; the application never registers it.

#include "base/result.h"
#include "framework/app.h"

namespace vantiro::fw {

// "/small": answers "null" as JSON. "/bytes/N": answers N bytes as binary. Both read the whole
// request body first, as the command scheme does. Call before any web view loads.
Status register_floor_scheme(const App& app);

}  // namespace vantiro::fw
