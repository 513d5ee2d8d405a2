#pragma once

// COM-style objects: interfaces found by id, intrusive reference counts and the
// HRESULT values callers compare. Data objects, streams, enumerators, drop
// targets and event sinks are built on it.
//
//   class Sink : public platform::ComObject<ISomeSink> {
//   public:
//       platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override {
//           return queryInterfaceOf<ISomeSink>(this, iid, out, IID_ISomeSink);
//       }
//   };
//   platform::ComPtr<ISomeSink> sink = platform::ComPtr<ISomeSink>::adopt(new Sink);   // count 1
//
// Threading rule: AddRef and Release are atomic and may run on any thread; the
// object is destroyed by the Release that drops the last reference, on that
// thread. Everything else about an object is its own business.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

namespace platform {

using HRESULT = int32_t;

inline constexpr bool succeeded(HRESULT hr) {
    return hr >= 0;
}
inline constexpr bool failed(HRESULT hr) {
    return hr < 0;
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = static_cast<HRESULT>(0x80040003u);
inline constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064u);
inline constexpr HRESULT DV_E_TYMED = static_cast<HRESULT>(0x80040069u);
inline constexpr HRESULT CLIPBRD_E_CANT_OPEN = static_cast<HRESULT>(0x800401D0u);
inline constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);
inline constexpr HRESULT STG_E_INSUFFICIENTMEMORY = static_cast<HRESULT>(0x80030008u);
inline constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009u);
inline constexpr HRESULT STG_E_INVALIDFLAG = static_cast<HRESULT>(0x800300FFu);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201u);

// A Win32 error number as an HRESULT (HRESULT_FROM_WIN32).
inline constexpr HRESULT hresultFromWin32(uint32_t error) {
    return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

// An interface id: a 128-bit GUID.
struct Iid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};
};
inline bool operator==(const Iid &a, const Iid &b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}
inline bool operator!=(const Iid &a, const Iid &b) {
    return !(a == b);
}

inline constexpr Iid IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IUnknown {
public:
    // Stores the object as the asked interface with one reference added, or
    // null with E_NOINTERFACE; E_POINTER/E_INVALIDARG for a null out.
    virtual HRESULT QueryInterface(const Iid &iid, void **out) = 0;
    // Both return the new count.
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// The reference count and the destruction of a COM-style object; the count
// starts at 1, owned by whoever constructed it.
template <class Interface> class ComObject : public Interface {
public:
    uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() override {
        const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }

protected:
    ComObject() = default;
    ~ComObject() override = default;

private:
    std::atomic<uint32_t> refs_{1};
};

// QueryInterface for an object that answers IUnknown and one interface of its own.
template <class Interface, class Object>
HRESULT queryInterfaceOf(Object *self, const Iid &asked, void **out, const Iid &own) {
    if (!out) {
        return E_POINTER;
    }
    if (asked == IID_IUnknown || asked == own) {
        *out = static_cast<Interface *>(self);
        self->AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// An owning pointer to an interface: copying adds a reference, destruction
// releases one.
template <class T> class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference of its own.
    explicit ComPtr(T *p) : p_(p) {
        if (p_) {
            p_->AddRef();
        }
    }
    // Takes over the reference the caller holds (a fresh object's or an out-parameter's).
    static ComPtr adopt(T *p) {
        ComPtr result;
        result.p_ = p;
        return result;
    }
    ComPtr(const ComPtr &other) : ComPtr(other.p_) {}
    ComPtr(ComPtr &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr &operator=(ComPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComPtr() { reset(); }

    void reset() {
        if (T *p = std::exchange(p_, nullptr)) {
            p->Release();
        }
    }
    // Hands the reference to the caller.
    T *detach() { return std::exchange(p_, nullptr); }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For an out-parameter: releases what is held first.
    T **put() {
        reset();
        return &p_;
    }

private:
    T *p_ = nullptr;
};

} // namespace platform
