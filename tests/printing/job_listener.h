#pragma once
// A stand-in for a network printer: a TCP listener on 127.0.0.1 that keeps, per connection,
// every byte that arrived until the sender closed its side.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "printing_support.h"

namespace vantiro::printing::testing {

class JobListener {
 public:
  JobListener();  // binds a free port; fatal when it cannot
  ~JobListener();
  JobListener(const JobListener&) = delete;
  JobListener& operator=(const JobListener&) = delete;

  uint16_t port() const { return port_; }

  // How many connections have been received completely so far.
  size_t count();

  // The bytes of the index-th complete connection (from 0), waiting for it up to `limit`.
  std::optional<std::string> wait_for(size_t index, std::chrono::milliseconds limit);

 private:
  void run();
  bool receive(int connection);

  Fd listen_;
  Fd wake_read_;
  Fd wake_write_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> jobs_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace vantiro::printing::testing
