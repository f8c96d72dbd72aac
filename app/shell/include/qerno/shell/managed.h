// The registry of managed values: one shared value per type, registered by
// start-up code and read by the commands.
//
//   app.managed().manage(std::make_shared<AppState>());
//   std::shared_ptr<AppState> state = app.managed().get<AppState>();  // null if absent
//
// Safe to use from several threads. A value, once registered, stays for the
// life of the registry; registering a second value of the same type is
// refused (returns false) and keeps the first.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace qerno::shell {

class ManagedValues {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(std::type_index(typeid(T)));
    if (found == values_.end()) {
      return nullptr;
    }
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace qerno::shell
