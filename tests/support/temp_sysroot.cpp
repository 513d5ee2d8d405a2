/*
 * Gives tests a throwaway folder tree and points the environment at it. There are two ways: a
 * scoped object that saves the variables and puts them back when it ends, and a test listener that
 * sets them once and empties the folder between tests. Both publish their folder in g_current,
 * which decides where makeTempDir puts files. That variable and the stack of saved values have no
 * lock, so changes to them belong on one thread.
 */
#include "support/temp_sysroot.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "platform/shared_library.h"

namespace quillon::test {

namespace {

std::filesystem::path g_current;

// The person's base folders point below the sysroot too, so no test writes
// into the real home or reads the machine's configuration. Sysroots nest, and
// end in the reverse order: the values they replaced are kept on a stack.
constexpr const char *kBaseFolderVariables[] = {"XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                                                "XDG_CONFIG_DIRS"};
// The runtime folder too, for the tests' executables (FUSE mounts, sockets):
// made anew, private to the user, for each test.
constexpr const char *kRuntimeFolderVariable = "XDG_RUNTIME_DIR";

// XDG_STATE_HOME -> <sysroot>/xdg/state_home, and so on.
std::filesystem::path baseFolder(const std::filesystem::path &sysroot, const char *variable) {
    // Cuts off the four characters of "XDG_", so a variable added to the tables must begin with
    // that prefix.
    std::string leaf = std::string(variable).substr(4);
    for (char &c : leaf) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return sysroot / "xdg" / leaf;
}

std::filesystem::path makeSysrootFolder() {
    // mkdtemp writes the chosen name over the X characters in this string, which is why it is a
    // mutable copy and can be returned as the result.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillon-sysroot-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        throw std::runtime_error("cannot create a temporary sysroot");
    }
    return tmpl;
}

// Keeps unset apart from set but empty, as the two have to be restored differently.
struct SavedVariable {
    std::string value;
    bool had = false;
};

std::vector<std::vector<SavedVariable>> g_savedBaseFolders;

// Pushes one entry per variable in the order of kBaseFolderVariables; restoreBaseFolders() matches
// them by index, so the table's order is shared between the two.
void pointBaseFoldersAt(const std::filesystem::path &sysroot) {
    std::vector<SavedVariable> saved;
    for (const char *name : kBaseFolderVariables) {
        const char *value = std::getenv(name);
        saved.push_back({value ? value : "", value != nullptr});
        setenv(name, baseFolder(sysroot, name).c_str(), 1);
    }
    g_savedBaseFolders.push_back(std::move(saved));
}

void restoreBaseFolders() {
    if (g_savedBaseFolders.empty()) {
        return;
    }
    const std::vector<SavedVariable> saved = std::move(g_savedBaseFolders.back());
    g_savedBaseFolders.pop_back();
    for (size_t i = 0; i < saved.size(); ++i) {
        if (saved[i].had) {
            setenv(kBaseFolderVariables[i], saved[i].value.c_str(), 1);
        } else {
            unsetenv(kBaseFolderVariables[i]);
        }
    }
}

} // namespace

// The previous sysroot is read before it is overwritten. Each constructor pushes one set of saved
// values and its destructor pops one, so nested objects have to end in reverse order.
TempSysroot::TempSysroot() {
    path_ = makeSysrootFolder();
    if (const char *prev = std::getenv("QUILLON_SYSROOT")) {
        previous_ = prev;
        hadPrevious_ = true;
    }
    setenv("QUILLON_SYSROOT", path_.c_str(), 1);
    pointBaseFoldersAt(path_);
    g_current = path_;
}

TempSysroot::~TempSysroot() {
    if (hadPrevious_) {
        setenv("QUILLON_SYSROOT", previous_.c_str(), 1);
    } else {
        unsetenv("QUILLON_SYSROOT");
    }
    restoreBaseFolders();
    if (g_current == path_) {
        g_current.clear();
    }
    // Errors while removing are swallowed, since an exception leaving a destructor would end the
    // program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

SysrootPerTest::SysrootPerTest() : path_(makeSysrootFolder()) {
    setenv("QUILLON_SYSROOT", path_.c_str(), 1);
    for (const char *name : kBaseFolderVariables) {
        setenv(name, baseFolder(path_, name).c_str(), 1);
    }
    setenv(kRuntimeFolderVariable, baseFolder(path_, kRuntimeFolderVariable).c_str(), 1);
    // Made already here, because the application object may be created before the first test
    // starts.
    makeRuntimeFolder();
}

SysrootPerTest::~SysrootPerTest() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Qt makes it, when it is missing, as soon as the application object is made.
void SysrootPerTest::makeRuntimeFolder() {
    const std::filesystem::path runtime = baseFolder(path_, kRuntimeFolderVariable);
    std::error_code ec;
    std::filesystem::create_directories(runtime, ec);
    // Replaces the mode with 0700 whatever the umask gave; a runtime folder is expected to be
    // accessible to its owner alone.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ec);
}

void SysrootPerTest::OnTestStart(const ::testing::TestInfo &) {
    makeRuntimeFolder();
    g_current = path_;
}

void SysrootPerTest::OnTestEnd(const ::testing::TestInfo &) {
    g_current.clear();
    std::error_code ec;
    // Removes the contents but keeps the folder itself, because the environment goes on naming
    // this path. Each entry has its own error code, so one that cannot be removed does not keep
    // the rest.
    for (const auto &entry : std::filesystem::directory_iterator(path_, ec)) {
        std::error_code each;
        std::filesystem::remove_all(entry.path(), each);
    }
    makeRuntimeFolder();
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
    // Without the variable, the running executable's own folder is used, and the working folder if
    // the link cannot be read.
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : self.parent_path();
}

// Sets just what the caller left unset. It has to run before testBinDir() is asked, and before
// other threads read the environment.
void useStandInsBesideBench() {
    if (!std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    if (!std::getenv("QUILLON_TEST_BIN")) {
        ::setenv("QUILLON_TEST_BIN", (platform::programFolder() + "/../bin").c_str(), 1);
    }
}

} // namespace quillon::test
