// Storage for process-wide logging state that is built once and never torn
// down, so threads still logging while the process exits never see it destroyed.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace orv_kiv_sdk::common {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace orv_kiv_sdk::common
