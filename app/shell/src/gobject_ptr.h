// A GObject reference owned by RAII: the reference is dropped with the
// pointer. For the GTK and WebKit objects the window holds.
#pragma once

#include <glib-object.h>

#include <utility>

namespace qerno::shell {

template <class T>
struct GObjectPtr {
  T* ptr = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* owned) : ptr(owned) {}
  GObjectPtr(GObjectPtr&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    std::swap(ptr, other.ptr);
    return *this;
  }
  ~GObjectPtr() {
    if (ptr != nullptr) {
      g_object_unref(ptr);
    }
  }
  static GObjectPtr ref(T* borrowed) { return GObjectPtr(static_cast<T*>(g_object_ref(borrowed))); }
  T* release() { return std::exchange(ptr, nullptr); }
};

}  // namespace qerno::shell
