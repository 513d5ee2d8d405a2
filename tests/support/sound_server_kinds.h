#pragma once

// For a table of tests that must hold on each sound server a desktop may have,
// each test named after its server:
//
//   INSTANTIATE_TEST_SUITE_P(SoundServers, MicrophoneTest, quillon::test::everySoundServer(),
//                            quillon::test::soundServerTestName);
#include <string>

#include <gtest/gtest.h>

#include "support/private_pulse_server.h"

namespace quillon::test {

inline auto everySoundServer() {
    return ::testing::Values(SoundServerKind::PulseAudio, SoundServerKind::PipeWire);
}

inline std::string soundServerTestName(const ::testing::TestParamInfo<SoundServerKind> &info) {
    return soundServerName(info.param);
}

} // namespace quillon::test
