/*
 * A move-only holder in which moves, reset and put swap the stored pointer for null before
 * anything else happens to it, so no two holders release the same reference.
 */
#pragma once

// Owns one reference of a COM-style object and releases it on every path.
#include <utility>

namespace halcyd {

template <class T> class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr &) = delete;
    ComPtr &operator=(const ComPtr &) = delete;
    ComPtr(ComPtr &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr &operator=(ComPtr &&other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }

    void reset() {
        if (T *old = std::exchange(p_, nullptr)) {
            old->Release();
        }
    }
    // Empties the holder first, so an object written through the returned address doesn't
    // overwrite a reference still owed a Release.
    T **put() {
        reset();
        return &p_;
    }
    void **putVoid() { return reinterpret_cast<void **>(put()); }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T *p_ = nullptr;
};

} // namespace halcyd
