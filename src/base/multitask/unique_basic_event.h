#pragma once

// A POCO basic event that registers each delegate at most once: a subscriber
// that adds the same handler twice is still called once per notification.
//
//   UniqueBasicEvent<int> changed;
//   changed += Poco::delegate(this, &Model::onChanged);
//   changed += Poco::delegate(this, &Model::onChanged); // ignored
//   changed.notify(this, value);

#include <Poco/AbstractDelegate.h>
#include <Poco/AbstractEvent.h>
#include <Poco/DefaultStrategy.h>
#include <Poco/Mutex.h>

template <class TArgs, class TDelegate> class DefaultStrategyEx : public Poco::DefaultStrategy<TArgs, TDelegate> {
    using Base = Poco::DefaultStrategy<TArgs, TDelegate>;

public:
    using DelegateHandle = typename Base::DelegateHandle;
    using DelegatePtr = typename Base::DelegatePtr;

    // Returns null, and stores nothing, when an equal delegate is registered
    // already. The event calls this under its mutex, so two threads adding equal
    // delegates at once register it once.
    DelegateHandle add(const TDelegate &delegate) {
        for (const DelegatePtr &existing : this->_delegates) {
            if (existing->equals(delegate)) {
                return nullptr;
            }
        }
        return Base::add(delegate);
    }
};

template <class TArgs, class TMutex = Poco::FastMutex>
class UniqueBasicEvent : public Poco::AbstractEvent<TArgs, DefaultStrategyEx<TArgs, Poco::AbstractDelegate<TArgs>>,
                                                    Poco::AbstractDelegate<TArgs>, TMutex> {
public:
    UniqueBasicEvent() = default;
    ~UniqueBasicEvent() = default;
    UniqueBasicEvent(const UniqueBasicEvent &) = delete;
    UniqueBasicEvent &operator=(const UniqueBasicEvent &) = delete;
};
