#pragma once
// Owning references for the GLib objects the desktop backend keeps, so that no path through
// a callback or an early return forgets an unref.

#include <glib-object.h>

#include <utility>

namespace tarnwick::platform::gtk {

template <typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller already owns (a transfer-full result).
    static GObjectPtr adopt(T* p) { return GObjectPtr(p); }
    // Adds a reference of our own. A floating reference (a fresh widget) is sunk, so the
    // object is ours until we let go, whichever container it is put into later.
    static GObjectPtr retain(T* p) {
        if (p) g_object_ref_sink(p);
        return GObjectPtr(p);
    }

    GObjectPtr(const GObjectPtr& other) : p_(other.p_) {
        if (p_) g_object_ref(p_);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~GObjectPtr() { reset(); }

    void reset() {
        if (p_) g_object_unref(std::exchange(p_, nullptr));
    }

    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit GObjectPtr(T* p) : p_(p) {}
    T* p_ = nullptr;
};

// A heap-held callback handed to a C signal or source, freed by GLib when the connection
// or source goes away.
template <typename F>
void freeHeld(gpointer data) {
    delete static_cast<F*>(data);
}
template <typename F>
void freeHeldClosure(gpointer data, GClosure*) {
    delete static_cast<F*>(data);
}

}  // namespace tarnwick::platform::gtk
