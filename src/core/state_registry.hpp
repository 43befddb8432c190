#pragma once
// The app's state registry: one shared record per type, registered once and found by its
// type from any thread.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace quelbrin {

class StateRegistry {
 public:
  // False when a record of this type is registered already; that one stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    return items_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // Nothing until a record of this type was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Lets go of every record; each is destroyed outside the lock, once its last user lets go.
  // The shell calls it before its runtime goes, since records may still hand work to it.
  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> gone;
    {
      std::lock_guard lk(mu_);
      gone.swap(items_);
    }
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace quelbrin
