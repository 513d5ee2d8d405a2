#pragma once

// Hand-offs that ThreadSanitizer cannot see. Qt is not built with it: a post
// through Qt's event queue (postEvent, invokeMethod, a queued signal) orders
// the poster's writes before the receiver's reads with Qt's own mutexes and
// atomics, which the sanitizer never observes, so every such hand-off would be
// reported as a race. Our posting helpers mark the hand-off themselves, and
// real races stay visible:
//
//   auto *event = new MyEvent(std::move(payload));
//   QUILLON_TSAN_RELEASE(event);          // last write to the event is above
//   QCoreApplication::postEvent(receiver, event);
//   ...
//   bool Receiver::event(QEvent *e) {     // on the receiver's thread
//       QUILLON_TSAN_ACQUIRE(e);          // before anything the event carries is read
//
//   // a function object handed to invokeMethod:
//   QMetaObject::invokeMethod(context, base::tsanHandOff([=] { ... }), Qt::QueuedConnection);
//   // a blocking call also hands the results back:
//   char done = 0;
//   QMetaObject::invokeMethod(context, base::tsanHandOff([&] { work(); QUILLON_TSAN_RELEASE(&done); }),
//                             Qt::BlockingQueuedConnection);
//   QUILLON_TSAN_ACQUIRE(&done);
//   // a QThread's end, which wait() orders inside Qt as well:
//   thread_.reset(QThread::create([this] { run(); QUILLON_TSAN_RELEASE(this); }));
//   ...
//   thread_->wait();
//   QUILLON_TSAN_ACQUIRE(this);
//
// Threading rule: release on the posting thread after the last write to what
// is handed over and before the post; acquire on the receiving thread before
// the first read, and also where an undelivered post is destroyed. Outside a
// ThreadSanitizer build the macros are empty and tsanHandOff returns its
// argument unchanged.

#include <memory>
#include <type_traits>
#include <utility>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILLON_TSAN 1
#endif
#endif
#if !defined(QUILLON_TSAN) && defined(__SANITIZE_THREAD__)
#define QUILLON_TSAN 1
#endif

#if defined(QUILLON_TSAN)
extern "C" {
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
}
#define QUILLON_TSAN_RELEASE(addr) __tsan_release(const_cast<void *>(static_cast<const volatile void *>(addr)))
#define QUILLON_TSAN_ACQUIRE(addr) __tsan_acquire(const_cast<void *>(static_cast<const volatile void *>(addr)))
#else
#define QUILLON_TSAN_RELEASE(addr) static_cast<void>(0)
#define QUILLON_TSAN_ACQUIRE(addr) static_cast<void>(0)
#endif

namespace base {

#if defined(QUILLON_TSAN)
// A function object that releases on its own address after every copy or move
// into it and after every call, and acquires there before it runs and before
// it is destroyed. Qt
// moves the object into its queued call after the poster could mark anything:
// that last move still comes before the post. The address needs no read of
// the object, which a token kept inside it would.
template <typename F> class TsanHandOff {
public:
    explicit TsanHandOff(F function) : function_(std::move(function)) { QUILLON_TSAN_RELEASE(this); }
    TsanHandOff(const TsanHandOff &other) : function_(other.function_) { QUILLON_TSAN_RELEASE(this); }
    TsanHandOff(TsanHandOff &&other) noexcept(std::is_nothrow_move_constructible_v<F>)
        : function_(std::move(other.function_)) {
        QUILLON_TSAN_RELEASE(this);
    }
    TsanHandOff &operator=(const TsanHandOff &) = delete;
    TsanHandOff &operator=(TsanHandOff &&) = delete;
    ~TsanHandOff() { QUILLON_TSAN_ACQUIRE(this); }

    // Releases again on its way out: Qt may destroy the object on the posting
    // thread (a blocking call), after the call read it on another.
    template <typename... Args> decltype(auto) operator()(Args &&...args) {
        QUILLON_TSAN_ACQUIRE(this);
        struct ReleaseOnExit {
            TsanHandOff *self;
            ~ReleaseOnExit() { QUILLON_TSAN_RELEASE(self); }
        } onExit{this};
        return function_(std::forward<Args>(args)...);
    }

private:
    F function_;
};

template <typename F> TsanHandOff<std::decay_t<F>> tsanHandOff(F &&function) {
    return TsanHandOff<std::decay_t<F>>(std::forward<F>(function));
}
#else
template <typename F> std::decay_t<F> tsanHandOff(F &&function) {
    return std::forward<F>(function);
}
#endif

} // namespace base
