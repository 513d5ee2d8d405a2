#pragma once

// The library's machine on either system that can stand behind it, for what
// must hold on both: the simulated machine with the running virtual device,
// its driver package beside the host and a driver that paces its streams in
// real time, other programs playing and recording; or a private sound server
// whose own speaker and microphone are the user's defaults. The library,
// loaded afterwards in this process or in a host program started from the
// test, chooses the system from HALCYD_SYSTEM.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "audio_world.h"
#include "desktop_program.h"
#include "halcydsdk/sim/system.h"
#include "support/private_pulse_server.h"

namespace halcyd::test {

// The sound servers are the two a user's desktop may have. SoundServer is
// the first of them, for tables that name one sound server only.
enum class AudioSystem { Simulated, PulseAudio, PipeWire, SoundServer = PulseAudio };

inline bool onSoundServer(AudioSystem system) {
    return system != AudioSystem::Simulated;
}

inline std::string systemName(AudioSystem system) {
    switch (system) {
    case AudioSystem::Simulated:
        return "Simulated";
    case AudioSystem::PulseAudio:
        return "PulseAudio";
    case AudioSystem::PipeWire:
        return "PipeWire";
    }
    return "?";
}

// Every system, for a table of them.
inline auto everySystem() {
    return ::testing::Values(AudioSystem::Simulated, AudioSystem::PulseAudio, AudioSystem::PipeWire);
}

class TwoSystemsWorld : public AudioWorld {
protected:
    void setUpSystem(AudioSystem system) {
        system_ = system;
        config_["clock"] = "real";
        if (system == AudioSystem::Simulated) {
            addVirtualDevice();
            writePackage();
            // Other programs play to the virtual speaker and record from its microphone.
            config_["driver"] = {{"speaker", {{"streamOpen", true}}}, {"microphone", {{"streamOpen", true}}}};
            applyConfig();
            return;
        }
        // No simulated endpoints and no driver package: the server has the devices.
        for (const char *key : {"endpoints", "defaults", "driverStore"}) {
            config_.erase(key);
        }
        applyConfig();
        pulse_ = std::make_unique<quillon::test::PrivatePulseServer>(system == AudioSystem::PipeWire
                                                                         ? quillon::test::SoundServerKind::PipeWire
                                                                         : quillon::test::SoundServerKind::PulseAudio);
        const std::string missing = pulse_->missingProgram();
        if (!missing.empty()) {
            GTEST_SKIP() << systemName(system) << " cannot start here: " << missing << " is not installed";
        }
        ASSERT_TRUE(pulse_->start()) << pulse_->log();
        ASSERT_GE(pulse_->loadSink("real_out", "RealSpeakers"), 0);
        ASSERT_GE(pulse_->loadSource("real_in", "RealMicrophone"), 0);
        ASSERT_TRUE(pulse_->setDefaults("real_out", "real_in"));
        setEnvironment("HALCYD_SYSTEM", "sound-server");
    }
    void TearDown() override {
        // The library's threads end before the environment goes back.
        AudioWorld::TearDown();
        setEnvironment("HALCYD_SYSTEM", nullptr);
        pulse_.reset();
    }

    // Copies of the virtual device: device nodes of the simulated machine,
    // loaded null-sink modules of the server.
    int virtualDevices() {
        if (system_ == AudioSystem::Simulated) {
            int n = 0;
            for (const auto &device : sim::devices()) {
                n += device.hardwareId == u(kHwid) ? 1 : 0;
            }
            return n;
        }
        const std::string modules = run("pactl list short modules"), name = "sink_name=halcyd_speaker";
        int n = 0;
        for (auto at = modules.find(name); at != std::string::npos; at = modules.find(name, at + 1)) {
            ++n;
        }
        return n;
    }
    static std::string defaultSink() {
        std::string name = run("pactl get-default-sink");
        return name.substr(0, name.find('\n'));
    }

    AudioSystem system_ = AudioSystem::Simulated;
    std::unique_ptr<quillon::test::PrivatePulseServer> pulse_;
};

} // namespace halcyd::test
