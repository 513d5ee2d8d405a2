#pragma once

// Guard objects: pointer slots registered under an object are set to null when
// that object is destroyed.
//
//   class Model : public xbase::GuardObject { ... };
//   xbase::GuardPtr<Model> model(new Model);   // becomes null when the model dies

namespace xbase {

class GuardObject {
public:
    GuardObject() = default;
    GuardObject(const GuardObject &) {}
    GuardObject &operator=(const GuardObject &) { return *this; }
    // Clears every slot registered for this object.
    virtual ~GuardObject();
};

namespace guard_registry {
// Each on the address of one slot, under the registry's mutex.
void attach(GuardObject *const *slot);
void assign(GuardObject **slot, GuardObject *object);
void detach(GuardObject *const *slot);
} // namespace guard_registry

// A pointer that the registry clears when its object is destroyed. Reading it
// takes no lock: read it on the thread that may destroy the object.
template <typename T> class GuardPtr {
public:
    GuardPtr() = default;
    explicit GuardPtr(T *object) { guard_registry::assign(&slot_, object); }
    GuardPtr(const GuardPtr &other) { guard_registry::assign(&slot_, other.slot_); }
    GuardPtr &operator=(const GuardPtr &other) {
        if (this != &other) {
            guard_registry::assign(&slot_, other.slot_);
        }
        return *this;
    }
    GuardPtr &operator=(T *object) {
        guard_registry::assign(&slot_, object);
        return *this;
    }
    ~GuardPtr() { guard_registry::detach(&slot_); }

    T *get() const { return static_cast<T *>(slot_); }
    T *operator->() const { return get(); }
    explicit operator bool() const { return slot_ != nullptr; }

private:
    GuardObject *slot_ = nullptr;
};

} // namespace xbase
