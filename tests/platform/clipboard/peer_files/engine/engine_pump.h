#pragma once

// What the engine tests share: waits that keep the test's thread delivering
// its events (the engines post to it), and a file's bytes.
//
//   ASSERT_TRUE(quillon::test::pumpUntil([&] { return engine.get_hwnd() != 0; }));
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <QCoreApplication>

namespace quillon::test {

template <class Done> bool pumpUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

inline std::string fileBytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace quillon::test
