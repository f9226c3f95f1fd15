#pragma once

// Owning references to GObjects. adopt() takes over a reference the caller already owns (the
// result of a *_new function); retain() adds one, sinking a floating reference.

#include <glib-object.h>

#include <utility>

namespace casement::gtk {

template <typename T>
class GRef {
 public:
  GRef() = default;
  ~GRef() { reset(); }
  GRef(const GRef& other) : m_ptr(other.m_ptr) {
    if (m_ptr)
      g_object_ref(m_ptr);
  }
  GRef(GRef&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(m_ptr, other.m_ptr);
    return *this;
  }

  static GRef adopt(T* ptr) {
    GRef ref;
    ref.m_ptr = ptr;
    return ref;
  }
  static GRef retain(T* ptr) {
    GRef ref;
    ref.m_ptr = ptr ? static_cast<T*>(g_object_ref_sink(ptr)) : nullptr;
    return ref;
  }

  T* get() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }
  void reset() {
    if (auto* ptr = std::exchange(m_ptr, nullptr))
      g_object_unref(ptr);
  }

 private:
  T* m_ptr = nullptr;
};

}  // namespace casement::gtk
