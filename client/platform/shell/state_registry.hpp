#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nolvi::platform::shell {

// The application's shared state objects, one per type. Start-up and the
// set-up hook register them once each; command handlers borrow them by type
// for the length of one call or task. The registry owns every object for the
// life of the process, so a borrowed pointer never dangles while the
// application runs.
class StateRegistry {
 public:
  // Registers `value` under its type. Returns false, and drops `value`, when
  // the type is already registered: the first registration stands.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), std::move(value));
    if (inserted) order_.emplace_back(typeid(T).name());
    return inserted;
  }

  template <class T, class... Args>
  bool emplace(Args&&... args) {
    return manage(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // The registered object of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  bool contains() const {
    return try_get<T>() != nullptr;
  }

  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return states_.size();
  }

  // Mangled type names in registration order (for tests and diagnostics).
  std::vector<std::string> order() const {
    std::shared_lock lock(mutex_);
    return order_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> order_;
};

}  // namespace nolvi::platform::shell
