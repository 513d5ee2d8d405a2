#pragma once

// The proxy's events: Poco basic events (default order, fast mutex, delegates
// added with += Poco::delegate(...)) whose raising survives a throwing
// subscriber: the exception is logged and the remaining subscribers still run.
#include <exception>

#include <Poco/AbstractDelegate.h>
#include <Poco/AbstractEvent.h>
#include <Poco/DefaultStrategy.h>
#include <Poco/Exception.h>
#include <Poco/Mutex.h>

namespace ipc_event_detail {
// Logs what a subscriber threw; kept out of line so the header needs no log header.
void logSubscriberException(const char *what);

template <class Call> void guarded(const Call &call) {
    try {
        call();
    } catch (const Poco::Exception &e) {
        logSubscriberException(e.displayText().c_str());
    } catch (const std::exception &e) {
        logSubscriberException(e.what());
    } catch (...) {
        logSubscriberException("unknown exception");
    }
}
} // namespace ipc_event_detail

template <class TArgs> class GuardedStrategy : public Poco::DefaultStrategy<TArgs, Poco::AbstractDelegate<TArgs>> {
public:
    void notify(const void *sender, TArgs &arguments) {
        for (auto &delegate : this->_delegates) {
            ipc_event_detail::guarded([&] { delegate->notify(sender, arguments); });
        }
    }
};

template <> class GuardedStrategy<void> : public Poco::DefaultStrategy<void, Poco::AbstractDelegate<void>> {
public:
    void notify(const void *sender) {
        for (auto &delegate : this->_delegates) {
            ipc_event_detail::guarded([&] { delegate->notify(sender); });
        }
    }
};

template <class TArgs>
using GuardedEvent = Poco::AbstractEvent<TArgs, GuardedStrategy<TArgs>, Poco::AbstractDelegate<TArgs>, Poco::FastMutex>;
