#pragma once

// Last stage before an event is written for the target device: a hook that may
// adjust the common event in place. The desktop targets need no adjustment.

#include "input_transform/common/input_types.h"

namespace InputTransform {

class CommonEvent;

class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    PlatformType platformType() const { return platformType_; }

    virtual void process(CommonEvent &event) const = 0;

protected:
    explicit PostProcessor(PlatformType platform) : platformType_(platform) {}

private:
    PlatformType platformType_;
};

class WindowsPostProcessor : public PostProcessor {
public:
    WindowsPostProcessor() : PostProcessor(kPlatformWindows) {}
    void process(CommonEvent &) const override {}
};

class MacPostProcessor : public PostProcessor {
public:
    MacPostProcessor() : PostProcessor(kPlatformMac) {}
    void process(CommonEvent &) const override {}
};

} // namespace InputTransform
