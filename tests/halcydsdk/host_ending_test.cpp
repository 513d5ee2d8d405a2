// A host process ends in every way a service process ends, with the
// library streaming on each system behind it: the library ends cleanly with
// it (exit status 0, no sanitizer report) and leaves the sound server as the
// user had it.
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <tuple>

#include <gtest/gtest.h>

#include "two_systems.h"

namespace halcyd::test {
namespace {

struct HostEnd {
    int status = -1; // exit code, or 128 + signal
    std::string output;
};

HostEnd runEndingHost(const std::string &ending) {
    const std::string command =
        "'" + (quillon::test::testBinDir() / "halcyd_ending_host").string() + "' " + ending + " 2>&1";
    HostEnd end;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return end;
    }
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) {
        end.output += buffer;
    }
    const int status = pclose(pipe);
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return end;
}

class HostEnding : public TwoSystemsWorld,
                   public ::testing::WithParamInterface<std::tuple<AudioSystem, const char *>> {};

TEST_P(HostEnding, EndsWithStatusZeroAndLeavesTheServerAsTheUserHadIt) {
    const auto [system, ending] = GetParam();
    setUpSystem(system);
    const HostEnd end = runEndingHost(ending);
    EXPECT_EQ(end.status, 0) << end.output;
    EXPECT_NE(end.output.find("speaker flows"), std::string::npos) << "ended while streaming\n" << end.output;
    EXPECT_EQ(end.output.find("Sanitizer"), std::string::npos) << end.output;
    EXPECT_EQ(end.output.find("runtime error"), std::string::npos) << end.output;
    if (system == AudioSystem::SoundServer) {
        // Put back before the host is gone, by its stop or by its guardian.
        EXPECT_EQ(virtualDevices(), 0) << run("pactl list short modules");
        EXPECT_EQ(defaultSink(), "real_out");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostEnding,
                         ::testing::Combine(::testing::Values(AudioSystem::Simulated, AudioSystem::SoundServer),
                                            ::testing::Values("dlclose", "return", "stop-exit", "exit", "exit-thread",
                                                              "exit-in-sink")),
                         [](const auto &info) {
                             std::string name = systemName(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                             for (char &c : name) {
                                 c = c == '-' ? '_' : c;
                             }
                             return name;
                         });

} // namespace
} // namespace halcyd::test
