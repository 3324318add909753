#pragma once
// The application's state store: one shared object per type, registered once, looked up
// from any thread. Looking up a type that was never registered is a programming error and
// ends the process; `find` is for the one case where absence is meaningful.

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "base/fatal.h"

namespace vantiro::fw {

class StateStore {
 public:
  // Registers the object for type T. Answers false (and keeps the first) when T is taken.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return objects_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The registered object of type T, or nothing when none is registered.
  template <class T>
  std::shared_ptr<T> find() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The registered object of type T; a missing one is fatal.
  template <class T>
  std::shared_ptr<T> get() const {
    auto value = find<T>();
    if (!value) {
      std::string message = "state not managed for type ";
      message += typeid(T).name();
      fatal(message);
    }
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace vantiro::fw
