/*
 * Builds the JSON description of a simulated machine and the driver files that go with it, for
 * tests that derive from the fixture. Set-up describes a machine with one real speaker and one
 * real microphone; a test then adds the virtual device, a driver package or an installed driver as
 * it needs. These helpers only edit config_ or write files below dir_, and nothing in the fixture
 * calls applyConfig(). The device, its service and its endpoints refer to each other by repeated
 * strings, which must stay equal.
 */
#pragma once

// Building blocks of simulated machines for the driver and endpoint tests:
// a real speaker and microphone, the virtual device, the driver package.
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "halcydsdk/boundary.h"
#include "halcydsdk/logger.h"
#include "halcydsdk/sim/sim.h"
#include "log_capture.h"
#include "sim_fixture.h"

namespace halcyd::test {

// Serves both as the device's hardware id and as the matching id of its two endpoints, which ties
// them together.
inline const std::string kHwid = "KVVirtualDevice\\halcyd";
// The prefix agrees with the flow given to endpoint(): {0.0.1 for capture, flow 1, and {0.0.0 for
// render, flow 0.
inline const std::string kMicReal = "{0.0.1.00000000}.{mic-real}";
inline const std::string kSpkReal = "{0.0.0.00000000}.{spk-real}";
inline const std::string kSpkOther = "{0.0.0.00000000}.{spk-other}";
inline const std::string kMicVirtual = "{0.0.1.00000000}.{halcyd-mic}";
inline const std::string kSpkVirtual = "{0.0.0.00000000}.{halcyd-spk}";

inline nlohmann::json endpoint(const std::string &id, int flow, const std::string &name,
                               const std::string &matching = "USB\\VID_1234", const std::string &state = "active") {
    return {{"id", id},
            {"flow", flow},
            {"state", state},
            {"properties",
             {{"friendlyName", name},
              {"matchingDeviceId", matching},
              {"filterPath", "junk\\\\?\\usb#" + id},
              {"deviceKey", id},
              {"driverInfPath", "usbaudio.inf"},
              {"serviceName", "usbaudio"}}}};
}

inline nlohmann::json virtualDevice(bool started = true) {
    return {{"instanceId", "ROOT\\MEDIA\\0000"},
            {"class", "media"},
            {"hardwareIds", {kHwid}},
            {"service", "halcyd"},
            {"driverInfPath", "oem3.inf"},
            {"name", "Halcyd Virtual Audio Device"},
            {"started", started}};
}

// A machine with the user's real devices and, optionally, the running virtual device.
class AudioWorld : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        config_["endpoints"] = {endpoint(kSpkReal, 0, "Speakers (Real Audio)"),
                                endpoint(kMicReal, 1, "Microphone (Real Audio)")};
        config_["defaults"] = {{"render", {kSpkReal, kSpkReal, kSpkReal}}, {"capture", {kMicReal, kMicReal, kMicReal}}};
        // The same name as the virtual device's driverInfPath; it is in the store even when that
        // device is not added.
        config_["driverStore"] = {"oem3.inf"};
        SdkLogger::instance().setLevel(Debug);
        SdkLogger::instance().exchangeSink(&captureSink);
        // Comes last, so lines logged during the set-up do not count for the test.
        clearCaptured();
    }
    void TearDown() override {
        // The sink is detached before the wait; the other way round, a line logged in between
        // could still reach it afterwards.
        SdkLogger::instance().exchangeSink(nullptr);
        awaitQueuedLines(); // none is in the sink's hands any more
        SdkLogger::instance().setLevel(Info);
        SimTest::TearDown();
    }

    void addVirtualDevice(bool started = true) {
        config_["devices"].push_back(virtualDevice(started));
        config_["services"]["halcyd"] = {{"binaryPath", "\\SystemRoot\\System32\\drivers\\halcyd.sys"},
                                         {"state", started ? "running" : "stopped"}};
        config_["endpoints"].push_back(endpoint(kMicVirtual, 1, "Microphone (Halcyd Virtual Audio Device)", kHwid));
        config_["endpoints"].push_back(endpoint(kSpkVirtual, 0, "Speakers (Halcyd Virtual Audio Device)", kHwid));
        // Visits just the two endpoints pushed above: with the two real ones in front, indexes 2
        // and 3. The value must equal the instanceId in virtualDevice().
        for (std::size_t i = config_["endpoints"].size() - 2; i < config_["endpoints"].size(); ++i) {
            config_["endpoints"][i]["device"] = "ROOT\\MEDIA\\0000";
        }
    }

    std::filesystem::path packageDir() const { return dir_ / "bin" / "drivers" / "VirtualAudio" / "x64"; }

    // The flags leave out one part each: the class lines of the inf, or the driver file beside it.
    void writePackage(DWORD checksum = 0x1111, bool withInfClass = true, bool withDriver = true) {
        std::filesystem::create_directories(packageDir());
        std::ofstream inf(packageDir() / "halcyd.inf");
        inf << "; virtual audio\n[Version]\nSignature=\"$WINDOWS NT$\"\n";
        if (withInfClass) {
            inf << "Class=MEDIA\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\n";
        }
        inf << "[Manufacturer]\n";
        if (withDriver) {
            sim::writePeFile(packageDir() / "halcyd.sys", 0x8664, 240, checksum);
        }
    }

    // Writes the file the service's binaryPath names. Apart from the checksum it gets the same
    // arguments as the package's driver, so a test makes the two copies agree or differ by that
    // value alone.
    void writeInstalledDriver(DWORD checksum) {
        auto dir = dir_ / "C" / "Windows" / "System32" / "drivers";
        std::filesystem::create_directories(dir);
        sim::writePeFile(dir / "halcyd.sys", 0x8664, 240, checksum);
    }

    std::u16string u(const std::string &text) { return sim::utf8ToUtf16(text); }

    // Built before SetUp() and destroyed after TearDown(), so the test's thread holds its
    // apartment throughout.
    boundary::ComApartment com_;
};

} // namespace halcyd::test
