#pragma once

// Global input events for windows that must react to clicks outside
// themselves. A source delivers to each subscribed consumer:
//   kind 1 and 2: `data` points to the global screen position (QPoint) of a mouse press;
//   kind 5:       close now;
// other kinds carry nothing a consumer must use.
//
//   source->addConsumer(this);
//   source->activate();
//   aliveToken_ = source->aliveToken();            // to tell later whether it still exists
//   ...
//   if (!aliveToken_.expired()) source->removeConsumer(this);
//
// GUI thread only: sources deliver and consumers subscribe on it.

#include <memory>

namespace Common {

class IRegisterConsumer {
public:
    virtual ~IRegisterConsumer() {}
    virtual void onEvent(int kind, void *data) = 0;
};

// Expires when its owner is destroyed: a consumer that outlives its source
// must not call it any more.
class LifetimeToken {
public:
    std::weak_ptr<const void> aliveToken() const { return alive_; }

private:
    std::shared_ptr<const void> alive_ = std::make_shared<int>(0);
};

class IRegisterSource : public LifetimeToken {
public:
    virtual ~IRegisterSource() = default;
    virtual void addConsumer(IRegisterConsumer *consumer) = 0;
    virtual void removeConsumer(IRegisterConsumer *consumer) = 0;
    // Called right after subscribing, so the source starts delivering.
    virtual void activate() = 0;
};

// The same service as the menus of the kit call it: kind 1 is a press.
class IRegisterProducer : public LifetimeToken {
public:
    virtual ~IRegisterProducer() = default;
    // Set up and take down the observation itself; the kit calls neither.
    virtual void install() = 0;
    virtual void uninstall() = 0;
    virtual void registerConsumer(IRegisterConsumer *consumer) = 0;
    virtual void unregisterConsumer(IRegisterConsumer *consumer) = 0;
    // Starts delivering (installs the observation when it is not yet).
    virtual void start() = 0;
};

} // namespace Common
