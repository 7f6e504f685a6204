// NoDestructor<T>: a value that is built once and never destroyed, for the
// process-wide objects that threads, signal handlers and exit paths may still use
// while the process ends.
#pragma once

#include <new>
#include <utility>

namespace node::base {

// Holds a T built in place from the constructor's arguments; its destructor does
// nothing, so the T outlives every static destructor and exit handler. Meant for
// function-local statics:
//
//   Registry& TheRegistry() {
//     static NoDestructor<Registry> registry;
//     return *registry;
//   }
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace node::base
