#pragma once
// A fatal error is what cannot happen in a correct program (a poisoned lock, a missing
// shared object, a thread that cannot start, no system randomness) or a start-up failure
// the application cannot live with. It prints its message and ends the process at once:
// no destructor, exit handler or clean-up runs.

#include <string_view>

namespace vantiro {

[[noreturn]] void fatal(std::string_view message);

}  // namespace vantiro
