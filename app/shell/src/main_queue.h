// Steps handed to the GTK main thread from any thread, run there in the
// order they were posted. The queue outlives the shell (responders and
// channels may hold it); once closed, new steps are dropped and waiting ones
// never run.
//
//   auto main = std::make_shared<MainQueue>();
//   main->post([] { /* on the main thread, later */ });
//
// Thread-safe. Made only by std::make_shared (it hands the main loop a
// reference to itself while steps wait).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qerno::shell {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // False when the queue is closed: the step is dropped.
  bool post(std::function<void()> step);

  // Drops the waiting steps and every later one.
  void close();

 private:
  void drain();

  mutable std::mutex mutex_;
  bool closed_ = false;
  bool scheduled_ = false;
  std::deque<std::function<void()>> steps_;
};

}  // namespace qerno::shell
