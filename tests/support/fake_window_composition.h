/*
 * Splits the effect calls into a recording and an answer: arguments go into public vectors and
 * counters, and results come from public fields read at the time of the call. Recording does not
 * depend on the chosen result, so a test can make a call fail and still check what was sent. Class
 * styles work differently: they are kept per window as state and read back.
 */
#pragma once

// A composition host that tests control: while it lives every
// platform::window composition call goes to it. It records what the effects
// send and answers with the results a test chooses, so decisions that need a
// working compositor can be checked on this host too.
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "platform/window_composition.h"

namespace quillon::test {

class FakeWindowComposition : public platform::window::CompositionHost {
public:
    FakeWindowComposition() { platform::window::setCompositionHost(this); }
    ~FakeWindowComposition() override { platform::window::setCompositionHost(nullptr); }
    // The host is registered by address, so a copy's destructor would clear the registration while
    // the original still lives.
    FakeWindowComposition(const FakeWindowComposition &) = delete;
    FakeWindowComposition &operator=(const FakeWindowComposition &) = delete;

    struct AttributeCall {
        platform::window::WindowId window;
        uint32_t attribute;
        int32_t value;
    };

    bool hasUser32() override { return user32; }
    bool hasSetWindowCompositionAttribute() override { return entryPoint; }
    int setWindowCompositionAttribute(platform::window::WindowId,
                                      const platform::window::WindowCompositionAttributeData &data) override {
        platform::window::AccentPolicy sent;
        // The payload is copied when its size matches an AccentPolicy exactly. An entry is added
        // either way, which keeps accents and attributes in step: the same index in both belongs
        // to the same call.
        if (data.data && data.dataSize == sizeof(sent)) {
            std::memcpy(&sent, data.data, sizeof(sent));
        }
        accents.push_back(sent);
        attributes.push_back(data.attribute);
        return compositionResult;
    }
    bool isCompositionEnabled() override { return compositionEnabled; }
    long dwmSetWindowAttribute(platform::window::WindowId window, uint32_t attribute, const void *value,
                               uint32_t size) override {
        // A value that is null or of another size is recorded as 0, so a 0 in the record does not
        // by itself prove that 0 was sent.
        int32_t v = 0;
        if (value && size == sizeof(v)) {
            std::memcpy(&v, value, sizeof(v));
        }
        dwmAttributes.push_back({window, attribute, v});
        return dwmResult;
    }
    long dwmExtendFrameIntoClientArea(platform::window::WindowId, int, int, int, int) override {
        ++frameExtensions;
        return extendResult;
    }
    uint32_t getClassStyle(platform::window::WindowId window) override { return classStyles[window]; }
    uint32_t setClassStyle(platform::window::WindowId window, uint32_t style) override {
        // Returns the previous style: on a new window, writing 8 returns 0, and writing 0 after
        // that returns 8.
        return std::exchange(classStyles[window], style);
    }
    void releaseCapture() override { ++captureReleases; }
    intptr_t sendSysCommand(platform::window::WindowId window, uintptr_t command) override {
        sysCommands.emplace_back(window, command);
        return 0;
    }
    uint32_t operatingSystemBuild() override { return osBuild; }

    bool user32 = true;
    bool entryPoint = true;
    int compositionResult = 1;
    bool compositionEnabled = true;
    long dwmResult = 0;
    long extendResult = 0;
    uint32_t osBuild = 19045;
    std::vector<platform::window::AccentPolicy> accents;
    std::vector<int32_t> attributes;
    std::vector<AttributeCall> dwmAttributes;
    std::map<platform::window::WindowId, uint32_t> classStyles;
    std::vector<std::pair<platform::window::WindowId, uintptr_t>> sysCommands;
    int frameExtensions = 0;
    int captureReleases = 0;
};

} // namespace quillon::test
