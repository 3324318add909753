#pragma once
// Errors are values: an operation answers its result or one plain sentence.

#include <expected>
#include <string>
#include <utility>

namespace vantiro {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

// Builds the error side of a Result from one sentence.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace vantiro
