#include "support/temp_sysroot.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include "platform/shared_library.h"

namespace quillon::test {

namespace {
std::filesystem::path g_current;
}

TempSysroot::TempSysroot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillon-sysroot-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        throw std::runtime_error("cannot create a temporary sysroot");
    }
    path_ = tmpl;
    if (const char *prev = std::getenv("QUILLON_SYSROOT")) {
        previous_ = prev;
        hadPrevious_ = true;
    }
    setenv("QUILLON_SYSROOT", path_.c_str(), 1);
    g_current = path_;
}

TempSysroot::~TempSysroot() {
    if (hadPrevious_) {
        setenv("QUILLON_SYSROOT", previous_.c_str(), 1);
    } else {
        unsetenv("QUILLON_SYSROOT");
    }
    if (g_current == path_) {
        g_current.clear();
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path currentSysroot() {
    return g_current;
}

std::filesystem::path makeTempDir(const std::string &name) {
    std::filesystem::path base = g_current.empty() ? std::filesystem::temp_directory_path() : g_current;
    std::filesystem::path dir = base / "test-files" / name;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    return dir;
}

std::filesystem::path testBinDir() {
    if (const char *bin = std::getenv("QUILLON_TEST_BIN")) {
        return bin;
    }
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : self.parent_path();
}

void useStandInsBesideBench() {
    if (!std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    if (!std::getenv("QUILLON_TEST_BIN")) {
        ::setenv("QUILLON_TEST_BIN", (platform::programFolder() + "/../bin").c_str(), 1);
    }
}

} // namespace quillon::test
