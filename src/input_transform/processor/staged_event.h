#pragma once

// A parsed and validated input event of one source platform, as the
// pre-processor hands it to a transformer.

#include <cstdint>
#include <string>

#include "input_transform/common/input_types.h"

namespace InputTransform {

// The members every staged event carries; transformers read them through
// StagedEvent::fields() whatever the concrete class.
struct StagedFields {
    std::string action{"unknown"};
    int32_t button = -1;
    int32_t deltaX = 0;
    int32_t deltaY = 0;
    int32_t absX = 0;
    int32_t absY = 0;
    int32_t relX = 0;
    int32_t relY = 0;
    int32_t key = 0;               // read only for keyboard actions
    std::string virtualKeysConfig; // mobile events only
};

class StagedEvent {
public:
    virtual ~StagedEvent() = default;
    StagedEvent(const StagedEvent &) = delete;
    StagedEvent &operator=(const StagedEvent &) = delete;

    PlatformType platformType() const { return platformType_; }
    const std::string &eventJson() const { return eventJson_; }
    bool valid() const { return valid_; }
    const StagedFields &fields() const { return fields_; }

protected:
    StagedEvent(PlatformType platform, std::string eventJson);

    // Reads eventJson() and fills the fields; leaves the initial values and
    // valid() false when the event is refused.
    virtual void parse() = 0;
    void parseDesktop();
    void parseMobile();

private:
    PlatformType platformType_;
    std::string eventJson_;
    bool valid_ = false;
    StagedFields fields_;
};

class WindowsStagedEvent : public StagedEvent {
public:
    explicit WindowsStagedEvent(std::string eventJson);

protected:
    void parse() override { parseDesktop(); }
};

class DeskCommonStagedEvent : public StagedEvent {
protected:
    DeskCommonStagedEvent(PlatformType platform, std::string eventJson) : StagedEvent(platform, std::move(eventJson)) {}
    void parse() override { parseDesktop(); }
};

class MacStagedEvent : public DeskCommonStagedEvent {
public:
    explicit MacStagedEvent(std::string eventJson);
};

class MobileCommonStagedEvent : public StagedEvent {
protected:
    MobileCommonStagedEvent(PlatformType platform, std::string eventJson)
        : StagedEvent(platform, std::move(eventJson)) {}
    void parse() override { parseMobile(); }
};

class AndroidStagedEvent : public MobileCommonStagedEvent {
public:
    explicit AndroidStagedEvent(std::string eventJson);
};

class IOSStagedEvent : public MobileCommonStagedEvent {
public:
    explicit IOSStagedEvent(std::string eventJson);
};

} // namespace InputTransform
