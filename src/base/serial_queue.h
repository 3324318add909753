#pragma once
// Jobs run one at a time, in the order they were posted, on a dedicated thread that runs
// while jobs wait and ends when none is left. Any thread may post; a job runs without the
// queue's lock held, so it may take other locks or post again.

#include <functional>
#include <memory>

namespace vantiro {

class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues the job; a thread that cannot be started is fatal. Jobs still queued when the
  // queue goes run all the same.
  void post(std::function<void()> job);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantiro
