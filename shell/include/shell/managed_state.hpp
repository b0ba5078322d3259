#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace shell {

// Values the application hands to the shell, one per type, shared with every command that asks.
// A value lives as long as its last holder, so a running task can never outlive its state.
class ManagedState {
 public:
  // Builds the value in place (state often holds mutexes and cannot move). Returns false, and
  // builds nothing, when a value of that type is already managed.
  template <class T, class... A>
  bool manage(A&&... args) {
    std::lock_guard hold(mutex_);
    if (values_.contains(typeid(T))) return false;
    values_.emplace(typeid(T), std::make_shared<T>(std::forward<A>(args)...));
    return true;
  }

  // Takes over a value built elsewhere; false, and `value` is discarded, when one is managed.
  template <class T>
  bool manage(std::unique_ptr<T> value) {
    std::lock_guard hold(mutex_);
    return values_.try_emplace(typeid(T), std::shared_ptr<T>(std::move(value))).second;
  }

  // The managed value of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard hold(mutex_);
    auto found = values_.find(typeid(T));
    if (found == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace shell
