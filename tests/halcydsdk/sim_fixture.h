#pragma once

// Per-test simulated system: a config file in the test's own folder, the host
// program at <dir>/bin/host, and the user's state folder at <dir>/state, where
// the library's log lands (<dir>/state/halcydsdk/log).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halcydsdk/interfaces.h"
#include "halcydsdk/logger.h"
#include "halcydsdk/sim/sim.h"
#include "support/environment_guard.h"
#include "support/temp_sysroot.h"
#include "waiting.h"

namespace halcyd::test {

inline std::string testName() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char &c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    return name;
}

// Threads of this process now, as the kernel lists them. Compared with "at
// most as many as before": a thread of an earlier test may still end meanwhile.
inline int threadsInProcess() {
    int count = 0;
    for ([[maybe_unused]] const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// Whether the threads of this process come down to at most `most`. A thread
// whose join has returned is still listed for a moment: the kernel wakes its
// joiner early in the thread's exit and takes it off the list only at the end,
// which a busy machine may not run for a while. So the list is polled; a
// thread that stays is still counted once the bound has passed.
inline bool threadsComeDownTo(int most) {
    return eventually([most] { return threadsInProcess() <= most; }, std::chrono::seconds(10));
}

// Whether the test's thread runs alone, as it must to change the process's
// environment (support/environment_guard.h). A thread whose join has
// returned is still listed for a moment (see threadsComeDownTo): it is
// waited for, 10 s at most; one that stays is named by the guard.
inline bool aloneOnceJoinedThreadsAreGone() {
    return eventually([] { return quillon::test::threadsThatMayReadTheEnvironment().empty(); },
                      std::chrono::seconds(10));
}

// Sets a variable of this process's environment (a null value unsets it)
// once the test's thread runs alone; a value it already has changes nothing.
inline void setEnvironment(const char *name, const char *value) {
    const char *now = std::getenv(name);
    if (value ? now && std::strcmp(now, value) == 0 : !now) {
        return;
    }
    aloneOnceJoinedThreadsAreGone();
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = quillon::test::makeTempDir(testName());
        std::filesystem::create_directories(dir_ / "bin");
        // The library's log goes to this test's own state folder.
        saved_ = {{"XDG_STATE_HOME", {}}, {"HOME", {}}, {"HALCYD_LOG_DIR", {}}, {"XDG_RUNTIME_DIR", {}}};
        for (auto &[name, value] : saved_) {
            if (const char *now = std::getenv(name.c_str())) {
                value = now;
            }
        }
        setEnvironment("XDG_STATE_HOME", (dir_ / "state").c_str());
        setEnvironment("HALCYD_LOG_DIR", nullptr);
        config_ = {{"clock", "virtual"},
                   {"hostExecutable", (dir_ / "bin" / "host").string()},
                   {"localTime", "2024-01-15 09:30:05.123"}};
    }
    void TearDown() override {
        // The environment changes only while this thread runs alone
        // (support/environment_guard.h): the process's logger, which a test's
        // sink started, ends its thread first; the next line written without a
        // sink takes no thread, and a sink set later starts one again.
        SdkLogger::instance().shutdown();
        setEnvironment("HALCYD_SIM_CONFIG", nullptr);
        halcyd::sim::reload();
        for (const auto &[name, value] : saved_) {
            setEnvironment(name.c_str(), value ? value->c_str() : nullptr);
        }
    }

    // Writes the config and makes the simulated system read it.
    void applyConfig() {
        auto file = dir_ / "sim.json";
        std::ofstream(file) << config_.dump(2);
        setEnvironment("HALCYD_SIM_CONFIG", file.c_str());
        std::string error;
        ASSERT_TRUE(halcyd::sim::reload(&error)) << error;
    }

    std::filesystem::path logDir() const { return dir_ / "state" / "halcydsdk" / "log"; }

    std::filesystem::path dir_;
    nlohmann::json config_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The built shared library, loaded for one test and its exports looked up.
class LoadedLibrary {
public:
    LoadedLibrary() {
        auto path = quillon::test::testBinDir() / "libHalcydsdk.so";
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            ADD_FAILURE() << dlerror();
            return;
        }
        getSdkVersion = reinterpret_cast<GetSdkVersionFn>(dlsym(handle_, "GetSdkVersion"));
        createInterface = reinterpret_cast<CreateInterfaceFn>(dlsym(handle_, "CreateInterface"));
        setLogSink = reinterpret_cast<SetLogSinkFn>(dlsym(handle_, "SetLogSink"));
        setDriverPolicy = reinterpret_cast<SetDriverPolicyFn>(dlsym(handle_, "SetDriverPolicy"));
        isVirtualAudioIdle = reinterpret_cast<IsVirtualAudioIdleFn>(dlsym(handle_, "IsVirtualAudioIdle"));
    }
    ~LoadedLibrary() { unload(); }
    LoadedLibrary(const LoadedLibrary &) = delete;
    LoadedLibrary &operator=(const LoadedLibrary &) = delete;

    void unload() {
        if (handle_) {
            dlclose(handle_);
            handle_ = nullptr;
        }
    }
    bool loaded() const { return handle_ != nullptr; }

    VirtualAudioControl *control() {
        void *table = nullptr;
        EXPECT_EQ(createInterface(&IID_VirtualAudioControl, &table), 0u);
        return static_cast<VirtualAudioControl *>(table);
    }
    // The stream table after a ready answer, asked for until it comes (10 s
    // at most), as a host does: it is refused while a readiness scan runs out
    // of its time budget, which a busy machine makes happen now and then.
    // Null when it did not come.
    VirtualAudioStream *streamOnceReady() {
        void *table = nullptr;
        eventually([&] { return createInterface(&IID_VirtualAudioStream, &table) == 0; }, std::chrono::seconds(10));
        return static_cast<VirtualAudioStream *>(table);
    }

    GetSdkVersionFn getSdkVersion = nullptr;
    CreateInterfaceFn createInterface = nullptr;
    SetLogSinkFn setLogSink = nullptr;
    SetDriverPolicyFn setDriverPolicy = nullptr;
    IsVirtualAudioIdleFn isVirtualAudioIdle = nullptr;

private:
    void *handle_ = nullptr;
};

} // namespace halcyd::test
