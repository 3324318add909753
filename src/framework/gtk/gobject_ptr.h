/*
 * Each handle owns one GLib pointer and passes it to its release function when it is reset, moved
 * onto or destroyed; moving hands the pointer over and empties the source.
 */
#pragma once
// Owning handles for GLib objects: one move-only template, one release function per kind.

#include <glib-object.h>

#include <utility>

namespace vantiro::fw::gtk {

template <class T, void (*Release)(gpointer)>
class GHandle {
 public:
  GHandle() = default;
  explicit GHandle(T* p) : p_(p) {}
  ~GHandle() { reset(); }
  GHandle(GHandle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // The self-check matters: without it, reset would free the pointer and then take the freed
  // pointer back.
  GHandle& operator=(GHandle&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  GHandle(const GHandle&) = delete;
  GHandle& operator=(const GHandle&) = delete;
  T* get() const { return p_; }
  // The caller now owns the pointer; the handle will not free it.
  T* release() { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) {
    if (p_) Release(p_);
    p_ = p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

template <class T>
using GObjectPtr = GHandle<T, g_object_unref>;

// These wrappers give typed free functions the gpointer signature the template requires.
inline void free_error(gpointer e) { g_error_free(static_cast<GError*>(e)); }
using GErrorPtr = GHandle<GError, free_error>;

inline void free_bytes(gpointer b) { g_bytes_unref(static_cast<GBytes*>(b)); }
using GBytesPtr = GHandle<GBytes, free_bytes>;

inline void free_chars(gpointer c) { g_free(c); }
using GCharsPtr = GHandle<char, free_chars>;

}  // namespace vantiro::fw::gtk
