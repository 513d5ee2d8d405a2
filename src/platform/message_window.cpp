#include "platform/message_window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <poll.h>
#include <unistd.h>

#include "base/thread_annotations.h"
#include "base/tsan_annotations.h"
#include "platform/last_error.h"

namespace platform {

namespace {

const QEvent::Type kMessageEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

// What a cross-thread send waits for.
struct SendState {
    base::Mutex mutex;
    std::condition_variable done;
    bool finished GUARDED_BY(mutex) = false;
    intptr_t result GUARDED_BY(mutex) = 0;

    void finish(intptr_t value) EXCLUDES(mutex) {
        base::MutexLock lock(mutex);
        if (!finished) {
            finished = true;
            result = value;
        }
        done.notify_all();
    }
};

class MessageEvent : public QEvent {
public:
    MessageEvent(uint32_t msg, uintptr_t wParam, intptr_t lParam, std::function<void()> discard,
                 std::shared_ptr<SendState> send)
        : QEvent(kMessageEventType), msg_(msg), wParam_(wParam), lParam_(lParam), discard_(std::move(discard)),
          send_(std::move(send)) {}
    ~MessageEvent() override {
        // Dropped undelivered on whichever thread deletes the receiver.
        QUILLON_TSAN_ACQUIRE(this);
        // Never delivered: the window went away with the event still queued.
        if (!delivered_) {
            if (discard_) {
                discard_();
            }
            if (send_) {
                send_->finish(0);
            }
        }
    }

    uint32_t msg_;
    uintptr_t wParam_;
    intptr_t lParam_;
    std::function<void()> discard_;
    std::shared_ptr<SendState> send_;
    bool delivered_ = false;
};

struct Window;

class WindowReceiver : public QObject {
public:
    explicit WindowReceiver(Hwnd hwnd) : hwnd_(hwnd) {}
    bool event(QEvent *e) override;

private:
    Hwnd hwnd_;
};

struct Window {
    Hwnd hwnd = 0;
    WindowProc proc;
    std::thread::id thread;
    WindowReceiver *receiver = nullptr; // deleted on the creating thread
};

// A destroy observer and the calls of it in progress: its removal waits for
// them, so whatever the observer captured may go once removal returns.
struct ObserverSlot {
    WindowDestroyObserver observer;
    bool removed = false;                // guarded by the table's mutex
    std::multiset<std::thread::id> busy; // the threads in a call of it; the table's mutex
};

struct WindowTable {
    base::Mutex mutex;
    std::map<Hwnd, std::shared_ptr<Window>> windows GUARDED_BY(mutex);
    Hwnd next GUARDED_BY(mutex) = 0x10010;
    std::set<Hwnd> sessionListeners GUARDED_BY(mutex);
    std::map<int, std::shared_ptr<ObserverSlot>> observers GUARDED_BY(mutex);
    int nextObserver GUARDED_BY(mutex) = 1;
    // Signalled whenever a call of an observer ends.
    std::condition_variable observerDone;
};

WindowTable &windowTable() {
    static WindowTable *r = new WindowTable; // outlives every thread that still posts at exit
    return *r;
}

std::shared_ptr<Window> findWindow(Hwnd hwnd) {
    auto &r = windowTable();
    base::MutexLock lock(r.mutex);
    auto it = r.windows.find(hwnd);
    return it == r.windows.end() ? nullptr : it->second;
}

intptr_t callProc(const std::shared_ptr<Window> &window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    WindowProc proc = window->proc;
    return proc ? proc(window->hwnd, msg, wParam, lParam) : 0;
}

bool WindowReceiver::event(QEvent *e) {
    // Before the event's first read, its type included.
    QUILLON_TSAN_ACQUIRE(e);
    if (e->type() != kMessageEventType) {
        return QObject::event(e);
    }
    auto *message = static_cast<MessageEvent *>(e);
    message->delivered_ = true;
    const std::shared_ptr<Window> window = findWindow(hwnd_);
    if (!window) {
        if (message->discard_) {
            message->discard_();
        }
        if (message->send_) {
            message->send_->finish(0);
        }
        return true;
    }
    const intptr_t result = callProc(window, message->msg_, message->wParam_, message->lParam_);
    if (message->send_) {
        message->send_->finish(result);
    }
    return true;
}

std::atomic<int> g_failEvents{0};

// Each observer is called unless it was removed before its turn; while it
// runs, its removal from another thread waits.
void notifyDestroyObservers(Hwnd hwnd) {
    auto &r = windowTable();
    std::vector<std::shared_ptr<ObserverSlot>> observers;
    {
        base::MutexLock lock(r.mutex);
        for (const auto &entry : r.observers) {
            observers.push_back(entry.second);
        }
    }
    const std::thread::id self = std::this_thread::get_id();
    for (const auto &slot : observers) {
        {
            base::MutexLock lock(r.mutex);
            if (slot->removed) {
                continue;
            }
            slot->busy.insert(self);
        }
        // Ends the call whichever way the observer leaves, so its removal
        // never waits for ever.
        struct CallEnd {
            WindowTable &table;
            ObserverSlot &slot;
            std::thread::id thread;
            ~CallEnd() {
                base::MutexLock lock(table.mutex);
                slot.busy.erase(slot.busy.find(thread));
                table.observerDone.notify_all();
            }
        } end{r, *slot, self};
        slot->observer(hwnd);
    }
}

} // namespace

Hwnd createMessageWindow(WindowProc proc) {
    if (!QAbstractEventDispatcher::instance(QThread::currentThread())) {
        setLastError(kErrorInvalidWindowHandle);
        return 0;
    }
    auto window = std::make_shared<Window>();
    window->proc = std::move(proc);
    window->thread = std::this_thread::get_id();
    {
        auto &r = windowTable();
        base::MutexLock lock(r.mutex);
        window->hwnd = r.next;
        r.next += 0x10;
        r.windows[window->hwnd] = window;
    }
    window->receiver = new WindowReceiver(window->hwnd);
    callProc(window, kWmCreate, 0, 0);
    return window->hwnd;
}

bool destroyWindow(Hwnd hwnd) {
    std::shared_ptr<Window> window = findWindow(hwnd);
    if (!window) {
        setLastError(kErrorInvalidWindowHandle);
        return false;
    }
    if (window->thread != std::this_thread::get_id()) {
        setLastError(kErrorAccessDenied);
        return false;
    }
    notifyDestroyObservers(hwnd);
    callProc(window, kWmDestroy, 0, 0);
    {
        auto &r = windowTable();
        base::MutexLock lock(r.mutex);
        r.windows.erase(hwnd);
        r.sessionListeners.erase(hwnd);
    }
    // Deleting the receiver drops its queued messages, which runs their discards.
    delete window->receiver;
    window->receiver = nullptr;
    return true;
}

void destroyThreadWindows() {
    std::vector<Hwnd> mine;
    {
        auto &r = windowTable();
        base::MutexLock lock(r.mutex);
        for (const auto &entry : r.windows) {
            if (entry.second->thread == std::this_thread::get_id()) {
                mine.push_back(entry.first);
            }
        }
    }
    for (Hwnd hwnd : mine) {
        destroyWindow(hwnd);
    }
}

bool isWindow(Hwnd hwnd) {
    return hwnd != 0 && findWindow(hwnd) != nullptr;
}

bool postMessage(Hwnd hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam, std::function<void()> discard) {
    auto &r = windowTable();
    base::MutexLock lock(r.mutex);
    auto it = r.windows.find(hwnd);
    if (it == r.windows.end() || !it->second->receiver) {
        setLastError(kErrorInvalidWindowHandle);
        return false;
    }
    // Under the registry lock, so the receiver cannot be deleted in between.
    auto *event = new MessageEvent(msg, wParam, lParam, std::move(discard), nullptr);
    QUILLON_TSAN_RELEASE(event);
    QCoreApplication::postEvent(it->second->receiver, event);
    return true;
}

intptr_t sendMessage(Hwnd hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    std::shared_ptr<Window> window = findWindow(hwnd);
    if (!window) {
        setLastError(kErrorInvalidWindowHandle);
        return 0;
    }
    if (window->thread == std::this_thread::get_id()) {
        return callProc(window, msg, wParam, lParam);
    }
    auto state = std::make_shared<SendState>();
    {
        auto &r = windowTable();
        base::MutexLock lock(r.mutex);
        auto it = r.windows.find(hwnd);
        if (it == r.windows.end() || !it->second->receiver) {
            setLastError(kErrorInvalidWindowHandle);
            return 0;
        }
        auto *event = new MessageEvent(msg, wParam, lParam, nullptr, state);
        QUILLON_TSAN_RELEASE(event);
        QCoreApplication::postEvent(it->second->receiver, event);
    }
    base::MutexLock lock(state->mutex);
    // A window whose thread ended without destroying it would never answer.
    while (!lock.waitFor(state->done, std::chrono::milliseconds(200), [&] {
        state->mutex.assertHeld();
        return state->finished;
    })) {
        lock.unlock();
        const bool gone = findWindow(hwnd) == nullptr;
        lock.lock();
        if (gone && !state->finished) {
            return 0;
        }
    }
    return state->result;
}

uint32_t msgWaitForMultipleObjects(Waitable *const *objects, uint32_t count, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto remainingMs = [&]() -> int {
        if (timeoutMs == kInfinite) {
            return -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        return left > 0 ? static_cast<int>(std::min<int64_t>(left, INT32_MAX)) : 0;
    };
    auto firstSignalled = [&]() -> int {
        std::vector<pollfd> fds(count);
        for (uint32_t i = 0; i < count; ++i) {
            fds[i] = pollfd{objects[i]->waitFd(), POLLIN, 0};
        }
        if (::poll(fds.data(), fds.size(), 0) > 0) {
            for (uint32_t i = 0; i < count; ++i) {
                if (fds[i].revents & POLLIN) {
                    return static_cast<int>(i);
                }
            }
        }
        return -1;
    };
    if (!QAbstractEventDispatcher::instance(QThread::currentThread())) {
        // A thread without an event loop has no messages to deliver: a plain wait.
        std::vector<pollfd> fds(count);
        for (;;) {
            for (uint32_t i = 0; i < count; ++i) {
                fds[i] = pollfd{objects[i]->waitFd(), POLLIN, 0};
            }
            const int wait = remainingMs();
            if (::poll(fds.data(), fds.size(), wait) > 0) {
                const int index = firstSignalled();
                if (index >= 0) {
                    return kWaitObject0 + static_cast<uint32_t>(index);
                }
            } else if (wait == 0) {
                return kWaitTimeout;
            }
        }
    }
    // Messages already waiting are delivered first, as a pumping wait would.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    int index = firstSignalled();
    if (index >= 0) {
        return kWaitObject0 + static_cast<uint32_t>(index);
    }
    QEventLoop loop;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
    std::vector<int> duplicates;
    for (uint32_t i = 0; i < count; ++i) {
        // A descriptor of its own per wait: nested waits on one event would
        // otherwise register two notifiers for the same descriptor.
        const int fd = ::dup(objects[i]->waitFd());
        if (fd < 0) {
            continue;
        }
        duplicates.push_back(fd);
        auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &loop, [&loop] { loop.quit(); });
        notifiers.push_back(std::move(notifier));
    }
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&loop] { loop.quit(); });
    bool timedOut = false;
    while ((index = firstSignalled()) < 0) {
        const int wait = remainingMs();
        if (wait == 0) {
            timedOut = true;
            break;
        }
        if (wait > 0) {
            timer.start(wait);
        }
        loop.exec();
    }
    notifiers.clear();
    for (int fd : duplicates) {
        ::close(fd);
    }
    return timedOut ? kWaitTimeout : kWaitObject0 + static_cast<uint32_t>(index);
}

bool registerSessionNotification(Hwnd hwnd) {
    auto &r = windowTable();
    base::MutexLock lock(r.mutex);
    if (r.windows.count(hwnd) == 0) {
        setLastError(kErrorInvalidWindowHandle);
        return false;
    }
    r.sessionListeners.insert(hwnd);
    return true;
}

void unregisterSessionNotification(Hwnd hwnd) {
    auto &r = windowTable();
    base::MutexLock lock(r.mutex);
    r.sessionListeners.erase(hwnd);
}

void fireSessionChange(uint32_t eventCode, uint32_t sessionId) {
    std::vector<Hwnd> listeners;
    {
        auto &r = windowTable();
        base::MutexLock lock(r.mutex);
        listeners.assign(r.sessionListeners.begin(), r.sessionListeners.end());
    }
    for (Hwnd hwnd : listeners) {
        postMessage(hwnd, kWmWtsSessionChange, eventCode, static_cast<intptr_t>(sessionId));
    }
}

std::unique_ptr<WaitEvent> createManualResetEvent() {
    int pending = g_failEvents.load();
    while (pending > 0) {
        if (g_failEvents.compare_exchange_weak(pending, pending - 1)) {
            setLastError(8);
            return nullptr;
        }
    }
    auto event = std::make_unique<WaitEvent>(WaitEvent::Kind::ManualReset);
    return event->valid() ? std::move(event) : nullptr;
}

void failNextEventCreations(int count) {
    g_failEvents.store(count);
}

int addWindowDestroyObserver(WindowDestroyObserver observer) {
    auto slot = std::make_shared<ObserverSlot>();
    slot->observer = std::move(observer);
    auto &r = windowTable();
    base::MutexLock lock(r.mutex);
    const int id = r.nextObserver++;
    r.observers[id] = std::move(slot);
    return id;
}

void removeWindowDestroyObserver(int id) {
    auto &r = windowTable();
    base::MutexLock lock(r.mutex);
    auto it = r.observers.find(id);
    if (it == r.observers.end()) {
        return;
    }
    const std::shared_ptr<ObserverSlot> slot = it->second;
    r.observers.erase(it);
    slot->removed = true;
    // Calls on other threads end first; a call on this thread is the caller
    // itself (an observer that removes itself), which must not wait for itself.
    const std::thread::id self = std::this_thread::get_id();
    lock.wait(r.observerDone, [&] {
        r.mutex.assertHeld();
        return std::all_of(slot->busy.begin(), slot->busy.end(), [&](std::thread::id t) { return t == self; });
    });
}

std::thread::id windowThread(Hwnd hwnd) {
    const std::shared_ptr<Window> window = findWindow(hwnd);
    return window ? window->thread : std::thread::id();
}

} // namespace platform
