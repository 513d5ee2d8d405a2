#pragma once

// Weak-callback guards: a callback made from an object through toWeakCallback
// does nothing once that object is destroyed (or, for a member
// WeakCallbackFlag, once it was cancelled).
//
//   class Model : public xbase::SupportWeakCallback { ... };
//   thread.addTask(model->toWeakCallback([model] { model->refresh(); }), 1000, false);
//
// The test before a call is one read of the flag's count, without a lock and
// without keeping the owner alive: it fully protects callbacks that run on the
// thread that destroys the owner, which is why foreign threads post GUI work to
// the GUI thread and guard it there.

#include <memory>
#include <type_traits>
#include <utility>

namespace xbase {

// Never instantiated: a flag is a shared-ownership record whose strong count says
// whether the owner lives.
class WeakFlag {};

template <typename F> class WeakCallback {
public:
    WeakCallback(std::weak_ptr<WeakFlag> flag, F callable) : flag_(std::move(flag)), callable_(std::move(callable)) {}

    // Runs the callable while the flag lives; otherwise does nothing and returns a
    // value-initialised result (false for a callable returning bool).
    template <typename... Args> auto operator()(Args &&...args) const {
        using Result = decltype(callable_(std::forward<Args>(args)...));
        if (flag_.expired()) {
            if constexpr (std::is_void_v<Result>) {
                return;
            } else {
                return Result{};
            }
        }
        return callable_(std::forward<Args>(args)...);
    }

    // True once the observed flag has gone; an expired callback never revives.
    bool expired() const { return flag_.expired(); }

private:
    std::weak_ptr<WeakFlag> flag_;
    mutable F callable_;
};

class SupportWeakCallback {
public:
    SupportWeakCallback() = default;
    // A copy is a different object: it gets a flag of its own.
    SupportWeakCallback(const SupportWeakCallback &) {}
    SupportWeakCallback &operator=(const SupportWeakCallback &) { return *this; }
    virtual ~SupportWeakCallback() = default;

    // Creates the flag on first use (and after a cancellation).
    std::weak_ptr<WeakFlag> getWeakFlag() {
        if (!flag_ || flag_.use_count() == 0) {
            flag_ = std::make_shared<WeakFlag>();
        }
        return flag_;
    }

    template <typename F> WeakCallback<std::decay_t<F>> toWeakCallback(F &&callable) {
        return WeakCallback<std::decay_t<F>>(getWeakFlag(), std::forward<F>(callable));
    }

protected:
    std::shared_ptr<WeakFlag> flag_;
};

// A separately cancellable group of callbacks, held as a member of its owner.
class WeakCallbackFlag : public SupportWeakCallback {
public:
    // Every callback made from this member so far expires; new ones get a fresh flag.
    void cancel() { flag_.reset(); }

    // True while callbacks made since construction or the last cancel are pending.
    bool hasUsed() const { return flag_ && flag_.use_count() != 0; }
};

} // namespace xbase
