#pragma once
// Owning handles for GObject references and signal handlers, so every
// reference and every connection is dropped exactly once, on every path.

#include <glib-object.h>

#include <utility>

namespace lumaret::platform {

// Holds one strong reference to a GObject (or subclass) instance.
template <typename T>
class GObjectPtr {
  public:
    GObjectPtr() = default;
    GObjectPtr(std::nullptr_t) {}

    // Takes over a reference the caller owns (a _new() result). A floating
    // reference (a new GtkWidget) is sunk, so it becomes ours.
    static GObjectPtr adopt(T* object) {
        GObjectPtr p;
        if (object != nullptr && g_object_is_floating(object)) {
            g_object_ref_sink(object);
        }
        p.object_ = object;
        return p;
    }
    // Adds a reference of our own to an object someone else owns.
    static GObjectPtr ref(T* object) {
        GObjectPtr p;
        if (object != nullptr) {
            g_object_ref(object);
        }
        p.object_ = object;
        return p;
    }

    ~GObjectPtr() { reset(); }
    GObjectPtr(const GObjectPtr& other) : GObjectPtr(ref(other.object_)) {}
    GObjectPtr& operator=(const GObjectPtr& other) {
        if (this != &other) {
            *this = ref(other.object_);
        }
        return *this;
    }
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference to the caller.
    [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }
    void reset() {
        if (T* old = std::exchange(object_, nullptr)) {
            g_object_unref(old);
        }
    }

  private:
    T* object_ = nullptr;
};

// One connected signal handler, disconnected when this goes away. It keeps
// only a weak reference to the instance, so it is safe whichever of the two
// dies first.
class SignalConnection {
  public:
    SignalConnection() { g_weak_ref_init(&instance_, nullptr); }
    SignalConnection(gpointer instance, const char* signal, GCallback callback, gpointer data,
                     GConnectFlags flags = static_cast<GConnectFlags>(0)) {
        g_weak_ref_init(&instance_, instance);
        id_ = g_signal_connect_data(instance, signal, callback, data, nullptr, flags);
    }
    ~SignalConnection() {
        disconnect();
        g_weak_ref_clear(&instance_);
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    SignalConnection(SignalConnection&& other) noexcept {
        gpointer object = g_weak_ref_get(&other.instance_);
        g_weak_ref_init(&instance_, object);
        if (object != nullptr) {
            g_object_unref(object);
        }
        id_ = std::exchange(other.id_, 0);
        g_weak_ref_set(&other.instance_, nullptr);
    }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            gpointer object = g_weak_ref_get(&other.instance_);
            g_weak_ref_set(&instance_, object);
            if (object != nullptr) {
                g_object_unref(object);
            }
            id_ = std::exchange(other.id_, 0);
            g_weak_ref_set(&other.instance_, nullptr);
        }
        return *this;
    }

    bool connected() const { return id_ != 0; }
    void disconnect() {
        if (id_ == 0) {
            return;
        }
        if (gpointer object = g_weak_ref_get(&instance_)) {
            if (g_signal_handler_is_connected(object, id_)) {
                g_signal_handler_disconnect(object, id_);
            }
            g_object_unref(object);
        }
        id_ = 0;
        g_weak_ref_set(&instance_, nullptr);
    }

  private:
    GWeakRef instance_;
    gulong id_ = 0;
};

}  // namespace lumaret::platform
