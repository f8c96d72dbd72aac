#include "main_queue.h"

#include <glib.h>

namespace qerno::shell {

bool MainQueue::post(std::function<void()> step) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    return false;
  }
  steps_.push_back(std::move(step));
  if (!scheduled_) {
    scheduled_ = true;
    auto* self = new std::shared_ptr<MainQueue>(shared_from_this());  // freed by the source
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<MainQueue>*>(data))->drain();
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
  }
  return true;
}

void MainQueue::close() {
  // Destroyed after the lock is let go: what a step holds may post again.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(steps_);
  }
}

void MainQueue::drain() {
  for (;;) {
    std::function<void()> step;
    {
      std::lock_guard lock(mutex_);
      if (steps_.empty() || closed_) {
        scheduled_ = false;
        return;
      }
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    step();
  }
}

}  // namespace qerno::shell
