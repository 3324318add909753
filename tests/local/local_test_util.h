#pragma once
// Helpers shared by the local runtime tests.

#include <filesystem>
#include <string>

#include "fixtures.h"

namespace vantiro::local::testing {

using vantiro::testing::TempDir;  // the name may hold a space
using vantiro::testing::write_text;
using vantiro::testing::make_local_resources;

std::string sha256_hex(const std::string& data);

}  // namespace vantiro::local::testing
