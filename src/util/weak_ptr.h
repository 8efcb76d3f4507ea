#pragma once
// Weak pointers for callbacks that may arrive after their object is gone: an
// async completion, an idle, or the code after a callback that may have
// destroyed the object that called it.
//
// The owner keeps a WeakPtrFactory as its last member, so the factory is
// destroyed (and every WeakPtr cleared) before any other member:
//
//     class View {
//         ...
//         WeakPtrFactory<View> weak_factory_{this};  // last
//     };
//
//     auto weak = weak_factory_.get_weak_ptr();
//     callback();            // may destroy *this
//     if (!weak) return;     // touch no member before this check
//
// Single-threaded: make, copy, check and drop weak pointers on the thread
// that owns the object. Debug builds stop the program, with a line that says
// why, at a check on another thread and at a dereference of a dead one.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace lumaret {

template <typename T>
class WeakPtrFactory;

namespace detail {

// Shared by a factory and the weak pointers it handed out; cleared when the
// factory invalidates them.
struct WeakFlag {
    bool valid = true;
#ifndef NDEBUG
    // The thread that made the first weak pointer: the owner's.
    std::thread::id owner = std::this_thread::get_id();
#endif
};

[[noreturn]] inline void weak_ptr_misuse(const char* what) {
    std::fprintf(stderr, "WeakPtr misuse: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

template <typename T>
class WeakPtr {
  public:
    WeakPtr() = default;
    WeakPtr(std::nullptr_t) {}

    // A WeakPtr<Derived> converts to a WeakPtr<Base>.
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    WeakPtr(const WeakPtr<U>& other) : flag_(other.flag_), ptr_(other.ptr_) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    WeakPtr(WeakPtr<U>&& other) : flag_(std::move(other.flag_)), ptr_(other.ptr_) {
        other.ptr_ = nullptr;
    }

    // nullptr once the object is gone (or for a null weak pointer).
    T* get() const {
#ifndef NDEBUG
        if (flag_ != nullptr && flag_->owner != std::this_thread::get_id()) {
            detail::weak_ptr_misuse("checked on a thread other than its object's");
        }
#endif
        return flag_ != nullptr && flag_->valid ? ptr_ : nullptr;
    }
    T& operator*() const {
        return *alive();
    }
    T* operator->() const {
        return alive();
    }
    explicit operator bool() const {
        return get() != nullptr;
    }

    void reset() {
        flag_.reset();
        ptr_ = nullptr;
    }

  private:
    template <typename>
    friend class WeakPtr;

    // A dereference is for code that checked first; one that did not
    // would touch freed memory.
    T* alive() const {
        T* p = get();
#ifndef NDEBUG
        if (p == nullptr) {
            detail::weak_ptr_misuse("dereferenced after its object was gone");
        }
#endif
        return p;
    }

    friend class WeakPtrFactory<T>;

    WeakPtr(std::shared_ptr<const detail::WeakFlag> flag, T* ptr)
        : flag_(std::move(flag)), ptr_(ptr) {}

    std::shared_ptr<const detail::WeakFlag> flag_;
    T* ptr_ = nullptr;
};

template <typename T>
class WeakPtrFactory {
  public:
    explicit WeakPtrFactory(T* owner) : owner_(owner) {}
    ~WeakPtrFactory() { invalidate_weak_ptrs(); }
    WeakPtrFactory(const WeakPtrFactory&) = delete;
    WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;

    WeakPtr<T> get_weak_ptr() {
        if (flag_ == nullptr) {
            flag_ = std::make_shared<detail::WeakFlag>();
        }
        return WeakPtr<T>(flag_, owner_);
    }

    // Clears every weak pointer handed out so far; later ones are valid
    // again. An owner whose destructor does work that may call back calls
    // this first.
    void invalidate_weak_ptrs() {
        if (flag_ != nullptr) {
            flag_->valid = false;
            flag_.reset();
        }
    }

    bool has_weak_ptrs() const { return flag_ != nullptr && flag_.use_count() > 1; }

  private:
    T* owner_;
    std::shared_ptr<detail::WeakFlag> flag_;
};

}  // namespace lumaret
