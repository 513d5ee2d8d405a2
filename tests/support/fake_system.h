/*
 * Two independent sources, one for adapters and one for displays, register themselves for their
 * lifetime and answer from a public list that add fills in order. Callers get copies of the lists,
 * so a later change by the test shows up at the next query.
 */
#pragma once

// Fakes for the network adapter list and the displays: while one lives, the
// platform layer answers from it.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/displays.h"
#include "platform/network_adapters.h"

namespace quillon::test {

class FakeNetworkAdapters : public platform::NetworkAdapterSource {
public:
    FakeNetworkAdapters() { platform::setNetworkAdapterSource(this); }
    ~FakeNetworkAdapters() override { platform::setNetworkAdapterSource(nullptr); }
    FakeNetworkAdapters(const FakeNetworkAdapters &) = delete;
    FakeNetworkAdapters &operator=(const FakeNetworkAdapters &) = delete;

    void add(const std::string &name, std::vector<uint8_t> mac, const std::string &ipv4 = "0.0.0.0") {
        platform::NetworkAdapter a;
        a.name = name;
        // At most 8 bytes of the address are kept: a 6-byte mac gives addressLength 6, a 10-byte
        // one is cut to 8.
        a.addressLength = static_cast<uint32_t>(std::min<size_t>(mac.size(), 8));
        std::copy(mac.begin(), mac.begin() + a.addressLength, a.address.begin());
        a.ipv4 = ipv4;
        list.push_back(a);
    }
    bool adapters(std::vector<platform::NetworkAdapter> &out) override {
        // The list is handed out even when fail is set, so the return value alone signals the
        // failure.
        out = list;
        return !fail;
    }

    std::vector<platform::NetworkAdapter> list;
    bool fail = false;
};

class FakeDisplays : public platform::DisplaySource {
public:
    FakeDisplays() { platform::setDisplaySource(this); }
    ~FakeDisplays() override { platform::setDisplaySource(nullptr); }
    FakeDisplays(const FakeDisplays &) = delete;
    FakeDisplays &operator=(const FakeDisplays &) = delete;

    void add(const std::u16string &description, uint32_t frequency, bool attached = true, bool modeAvailable = true,
             int width = 1920, int height = 1080) {
        platform::DisplayDevice d;
        d.description = description;
        d.frequency = frequency;
        d.attachedToDesktop = attached;
        d.modeAvailable = modeAvailable;
        // The first display added becomes the primary one; those added later do not.
        d.primary = list.empty();
        d.width = width;
        d.height = height;
        list.push_back(d);
    }
    std::vector<platform::DisplayDevice> devices() override { return list; }

    // Puts a window on the display at `index` of the list (-1 takes it off).
    void placeWindow(platform::NativeWindow window, int index) { windows[window] = index; }
    int displayOfWindow(platform::NativeWindow window) override {
        auto it = windows.find(window);
        // A window that was not placed and one placed at -1 give the same answer. The index is not
        // checked against the list.
        return it == windows.end() ? -1 : it->second;
    }

    std::vector<platform::DisplayDevice> list;
    std::map<platform::NativeWindow, int> windows;
};

} // namespace quillon::test
