#pragma once

// One owning reference type for every reference-counted GLib, GTK and WebKit type.
// GRef<T>::adopt takes over a reference the caller already owns (what a *_new function
// returns); GRef<T>::ref adds one, sinking a floating reference where the type has them.
// GRefTraits<T> names the type's ref and unref; GObject types use the default.

#include <glib-object.h>
#include <webkit/webkit.h>

#include <functional>
#include <string>
#include <utility>

namespace casement::gtk {

template <typename T>
struct GRefTraits {
  static T* ref(T* ptr) { return static_cast<T*>(g_object_ref_sink(ptr)); }
  static void unref(T* ptr) { g_object_unref(ptr); }
};

template <>
struct GRefTraits<GBytes> {
  static GBytes* ref(GBytes* ptr) { return g_bytes_ref(ptr); }
  static void unref(GBytes* ptr) { g_bytes_unref(ptr); }
};

template <>
struct GRefTraits<GVariant> {
  static GVariant* ref(GVariant* ptr) { return g_variant_ref_sink(ptr); }
  static void unref(GVariant* ptr) { g_variant_unref(ptr); }
};

template <>
struct GRefTraits<GSource> {
  static GSource* ref(GSource* ptr) { return g_source_ref(ptr); }
  static void unref(GSource* ptr) { g_source_unref(ptr); }
};

template <>
struct GRefTraits<GClosure> {
  static GClosure* ref(GClosure* ptr) {
    g_closure_ref(ptr);
    g_closure_sink(ptr);
    return ptr;
  }
  static void unref(GClosure* ptr) { g_closure_unref(ptr); }
};

template <>
struct GRefTraits<WebKitScriptMessageReply> {
  static WebKitScriptMessageReply* ref(WebKitScriptMessageReply* ptr) {
    return webkit_script_message_reply_ref(ptr);
  }
  static void unref(WebKitScriptMessageReply* ptr) { webkit_script_message_reply_unref(ptr); }
};

template <>
struct GRefTraits<WebKitUserScript> {
  static WebKitUserScript* ref(WebKitUserScript* ptr) { return webkit_user_script_ref(ptr); }
  static void unref(WebKitUserScript* ptr) { webkit_user_script_unref(ptr); }
};

template <typename T>
class GRef {
 public:
  GRef() = default;
  ~GRef() { reset(); }
  GRef(const GRef& other) : m_ptr(other.m_ptr ? GRefTraits<T>::ref(other.m_ptr) : nullptr) {}
  GRef(GRef&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(m_ptr, other.m_ptr);
    return *this;
  }

  [[nodiscard]] static GRef adopt(T* ptr) {
    GRef owned;
    owned.m_ptr = ptr;
    return owned;
  }
  [[nodiscard]] static GRef ref(T* ptr) {
    GRef owned;
    owned.m_ptr = ptr ? GRefTraits<T>::ref(ptr) : nullptr;
    return owned;
  }

  T* get() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }
  void reset() {
    if (auto* ptr = std::exchange(m_ptr, nullptr))
      GRefTraits<T>::unref(ptr);
  }

 private:
  T* m_ptr = nullptr;
};

// Bytes that own the string they point into: handed to GLib without a copy.
inline GRef<GBytes> bytes_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  return GRef<GBytes>::adopt(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      owned));
}

// A closure that calls a C++ function object with the signal's arguments. `Signature` is the
// signal handler's type without the trailing user-data pointer; the function object lives as
// long as the closure and is destroyed with it. Returns a floating closure, for
// g_signal_connect_closure.
template <typename Result, typename... Args>
GClosure* closure_of(std::function<Result(Args...)> function) {
  using Function = std::function<Result(Args...)>;
  GClosure* closure =
      g_cclosure_new(G_CALLBACK(+[](Args... args, gpointer data) -> Result {
                       return (*static_cast<Function*>(data))(args...);
                     }),
                     new Function(std::move(function)),
                     [](gpointer data, GClosure*) { delete static_cast<Function*>(data); });
  return closure;
}

}  // namespace casement::gtk
