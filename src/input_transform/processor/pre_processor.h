#pragma once

// First stage of a transformation: turns the source device's event text into a
// staged event of its platform, or refuses it.

#include <memory>
#include <string>

#include "input_transform/common/input_types.h"
#include "input_transform/processor/staged_event.h"

namespace InputTransform {

class PreProcessor {
public:
    virtual ~PreProcessor() = default;
    PlatformType platformType() const { return platformType_; }

    // A valid staged event, or null when the text is no event of this platform.
    virtual std::unique_ptr<StagedEvent> process(const std::string &eventJson) const = 0;

protected:
    explicit PreProcessor(PlatformType platform) : platformType_(platform) {}

private:
    PlatformType platformType_;
};

// Creates the staged event of type E and keeps it only when it parsed.
template <typename E> class StagingPreProcessor : public PreProcessor {
public:
    std::unique_ptr<StagedEvent> process(const std::string &eventJson) const override {
        auto staged = std::make_unique<E>(eventJson);
        if (!staged->valid()) {
            return nullptr;
        }
        return staged;
    }

protected:
    using PreProcessor::PreProcessor;
};

class WindowsPreProcessor : public StagingPreProcessor<WindowsStagedEvent> {
public:
    WindowsPreProcessor() : StagingPreProcessor(kPlatformWindows) {}
};

class AndroidPreProcessor : public StagingPreProcessor<AndroidStagedEvent> {
public:
    AndroidPreProcessor() : StagingPreProcessor(kPlatformAndroid) {}
};

class IOSPreProcessor : public StagingPreProcessor<IOSStagedEvent> {
public:
    IOSPreProcessor() : StagingPreProcessor(kPlatformIOS) {}
};

class MacPreProcessor : public StagingPreProcessor<MacStagedEvent> {
public:
    MacPreProcessor() : StagingPreProcessor(kPlatformMac) {}
};

} // namespace InputTransform
