/*
 * Gives the core application its folders, its folder copying and checking, the screen's pixel size
 * and the start of other programs. The UTF-16 paths of the interface are turned into filesystem
 * paths by toPath() and back by fromPath(). copyFolder() and enumTotalFile() walk a tree by
 * calling themselves for each subfolder and look at an entry's own type before following it, so
 * links cannot lead them elsewhere. checkDirValid() builds on enumTotalFile() and checkFileSize()
 * to compare a copied tree with its source. The functions share no state.
 */
#include "modules/coreapp/utils/global_config.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include <QScreen>
#include <QWindow>

#include "base/log/log.h"
#include "biz_common/utils/process_utils.h"
#include "platform/local_names.h"
#include "platform/processes.h"
#include "platform/sysroot.h"
#include "platform/user_folders.h"
#include "xbase/file_util.h"
#include "xbase/string_conv.h"

namespace fs = std::filesystem;

namespace {

// For log lines only; the conversion to the ANSI code page may lose characters, so the result must
// not be used to open a file.
std::string narrow(const std::u16string &text) {
    return xbase::toNarrowString(text, xbase::kCodePageAnsi);
}

// Both ways in the local-name form, so a name that is not UTF-8 keeps its bytes.
fs::path toPath(const std::u16string &text) {
    return platform::localPath(text);
}

std::u16string fromPath(const fs::path &path) {
    return platform::localPathToUtf16(path.native());
}

// False for a link, even one that points to a folder, and for a path that is missing or cannot be
// read.
bool isDirectoryNoFollow(const fs::path &path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

// Only the last extension counts, in any case: "Setup.EXE" is a program file, "core.dll.bak" is
// not. A name without a dot, or made of dots alone, has no extension.
bool isProgramFile(const std::u16string &path) {
    const std::string name = toPath(path).filename().string();
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || name.find_first_not_of('.') == std::string::npos) {
        return false;
    }
    std::string extension = name.substr(dot);
    for (char &c : extension) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which bytes above 127 have where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return extension == ".exe" || extension == ".dll";
}

bool equalsIgnoringCase(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

std::u16string GlobalConfig::getExeDir() {
    return fromPath(platform::executableFolder());
}

std::u16string GlobalConfig::getLogDir(const std::u16string &subFolder, bool) {
    // Logs belong to the person running the program, never beside an executable
    // that every user (and every simulated host) shares and that an installed
    // program cannot write; the parent flag no longer picks a folder. They say
    // what the person did: every folder on the way is theirs alone, and a
    // folder that cannot be made so gives no log folder (the reason is logged).
    fs::path relative = "log";
    if (!subFolder.empty()) {
        relative /= toPath(subFolder);
    }
    return fromPath(platform::privateFolderBelow(platform::userStateFolder(), relative));
}

bool GlobalConfig::makeSureDirExist(const std::u16string &dir) {
    if (dir.empty()) {
        return false;
    }
    const fs::path path = toPath(dir);
    std::error_code ec;
    // This test follows links, unlike isDirectoryNoFollow(), so a link to a folder counts as an
    // existing folder here.
    if (fs::is_directory(path, ec)) {
        return true;
    }
    fs::create_directories(path, ec);
    // Looks again after creating: when no error is reported but the path is still no folder, the
    // log shows the file_exists code instead of 0.
    if (ec || !fs::is_directory(path)) {
        LOG_ERROR(LogModule::Global) << "SHCreateDirectoryEx failed code:"
                                     << (ec ? ec.value() : static_cast<int>(std::errc::file_exists));
        return false;
    }
    return true;
}

void GlobalConfig::enumTotalFile(const std::u16string &dir, std::vector<std::u16string> &files) {
    const fs::path root = toPath(dir);
    if (!isDirectoryNoFollow(root)) {
        LOG_WARN(LogModule::Global) << "dir not exist dir:" << narrow(dir);
        return;
    }
    // The results begin with the caller's own text for the folder, not with a normalized path,
    // because checkDirValid() later swaps exactly that prefix. A separator is added only when the
    // text does not end in one.
    std::u16string base = dir;
    if (base.back() != u'\\' && base.back() != u'/') {
        base += u'/';
    }
    std::error_code ec;
    // The error_code forms of the constructor and of increment() are used because the plain ones
    // throw. An error ends the loop and is logged below; the files found so far stay in the list.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const fs::file_status status = it->symlink_status(ec);
        if (ec) {
            break;
        }
        if (fs::is_directory(status)) {
            if (equalsIgnoringCase(name, "webviewcache")) {
                LOG_INFO(LogModule::Global) << "ignore file path:"
                                            << "webviewcache";
                continue;
            }
            // A subfolder that cannot be listed is logged by the inner call and does not stop the
            // walk through this folder.
            enumTotalFile(base + xbase::utf8ToUtf16(name), files);
            continue;
        }
        // A link to a folder is not descended into: it may lead out of the tree or round in a cycle.
        std::error_code linkError;
        // The link's target is checked with its own error_code, since an error left in ec would
        // end the loop. A link whose target cannot be reached is therefore listed like a file.
        if (fs::is_symlink(status) && fs::is_directory(fs::status(it->path(), linkError))) {
            continue;
        }
        files.push_back(base + xbase::utf8ToUtf16(name));
    }
    if (ec) {
        LOG_WARN(LogModule::Global) << "enum files failed dir:" << narrow(dir) << " error:" << ec.message();
    }
}

bool GlobalConfig::checkFileSize(const std::u16string &path, uint64_t size, bool log) {
    if (!xbase::pathExists(path)) {
        if (log) {
            LOG_WARN(LogModule::Global) << "file not exist path:" << narrow(path);
        }
        return false;
    }
    const int64_t actual = xbase::queryFileSize(path);
    // The sign is tested before the cast: -1 as an unsigned value would be a huge size. A negative
    // size counts as a mismatch, whatever `size` is.
    if (actual >= 0 && static_cast<uint64_t>(actual) == size) {
        return true;
    }
    if (log) {
        LOG_WARN(LogModule::Global) << "size not equal file_size:" << size << " target_size:" << actual
                                    << " path:" << narrow(path);
    }
    return false;
}

// The source decides what is checked: extra files in the target are not noticed, and files other
// than programs may be missing or differ. Contents are not compared, only sizes. The first
// mismatch ends the check.
bool GlobalConfig::checkDirValid(const std::u16string &sourceDir, const std::u16string &targetDir) {
    std::vector<std::u16string> files;
    enumTotalFile(sourceDir, files);
    LOG_INFO(LogModule::Global) << "file count:" << files.size() << " source_dir:" << narrow(sourceDir)
                                << " target_dir:" << narrow(targetDir);
    if (files.empty()) {
        LOG_INFO(LogModule::Global) << "source dir is empty";
        return true;
    }
    for (const std::u16string &file : files) {
        if (!isProgramFile(file)) {
            continue;
        }
        std::u16string target = file;
        // With source "/a/src" and target "/b/dst", the file "/a/src/bin/x.dll" is looked for at
        // "/b/dst/bin/x.dll". Only the prefix is swapped, so both folder texts must agree on
        // whether they end in a separator.
        if (target.compare(0, sourceDir.size(), sourceDir) == 0) {
            target.replace(0, sourceDir.size(), targetDir);
        }
        const int64_t expected = xbase::queryFileSize(file);
        if (expected < 0 || !checkFileSize(target, static_cast<uint64_t>(expected), true)) {
            LOG_WARN(LogModule::Global) << "checkFileSize failed target_path:" << narrow(target);
            return false;
        }
    }
    LOG_INFO(LogModule::Global) << "check dir pass";
    return true;
}

// Stops at the first failure and leaves what was copied until then. A repeated call passes over
// those files and goes on with the missing ones.
bool GlobalConfig::copyFolder(const std::u16string &sourceDir, const std::u16string &targetDir) {
    const fs::path source = toPath(sourceDir);
    const fs::path target = toPath(targetDir);
    if (!isDirectoryNoFollow(source)) {
        LOG_WARN(LogModule::Global) << "folder not exist source:" << narrow(sourceDir);
        return false;
    }
    // Writing through a link in the target would put files outside it.
    std::error_code linkError;
    // Has to come before makeSureDirExist(), which would accept a link to a folder as the folder
    // itself.
    if (fs::is_symlink(fs::symlink_status(target, linkError))) {
        LOG_WARN(LogModule::Global) << "destination is a link, refused path:" << narrow(targetDir);
        return false;
    }
    if (!isDirectoryNoFollow(target) && !makeSureDirExist(targetDir)) {
        LOG_WARN(LogModule::Global) << "create destination failed path:" << narrow(targetDir);
        return false;
    }
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path from = it->path();
        const fs::path to = target / from.filename();
        const fs::file_status status = it->symlink_status(ec);
        if (ec) {
            break;
        }
        if (fs::is_directory(status)) {
            // The inner call creates the subfolder and repeats the link test for it, so a link
            // deeper in the target is refused as well.
            if (!copyFolder(fromPath(from), fromPath(to))) {
                LOG_WARN(LogModule::Global) << "copy folder failed";
                return false;
            }
            continue;
        }
        // What the target already holds stays unchanged.
        if (fs::exists(fs::symlink_status(to, ec))) {
            continue;
        }
        // A target that does not exist yet is the normal case; what symlink_status() reported
        // about it must not be taken for a copy error.
        ec.clear();
        if (fs::is_symlink(status)) {
            fs::copy_symlink(from, to, ec);
        } else {
            // With copy_options::none, a file that has appeared at the target since the test above
            // gives an error and is not overwritten.
            fs::copy_file(from, to, fs::copy_options::none, ec);
        }
        if (ec) {
            LOG_WARN(LogModule::Global) << "filesystem_error error:" << ec.message() << " path:" << from.string();
            LOG_WARN(LogModule::Global) << "copy file failed";
            return false;
        }
    }
    // Reached with an error when the folder could not be opened or read to its end, so a partly
    // listed source is not reported as copied.
    if (ec) {
        LOG_WARN(LogModule::Global) << "filesystem_error error:" << ec.message() << " path:" << source.string();
        LOG_WARN(LogModule::Global) << "copy folder failed";
        return false;
    }
    return true;
}

QSize GlobalConfig::getNativeResolution(const QWindow *window) {
    const QScreen *screen = window ? window->screen() : nullptr;
    if (!screen) {
        LOG_ERROR(LogModule::Global) << "Get native resolution failed error:" << 1461; // ERROR_INVALID_MONITOR_HANDLE
        return QSize(0, 0);
    }
    // Qt gives the size in device-independent units: 1536x864 at a ratio of 1.25 is 1920x1080
    // pixels.
    const QSize size = screen->size() * screen->devicePixelRatio();
    LOG_INFO(LogModule::Global) << "width:" << size.width() << " height:" << size.height();
    return size;
}

bool GlobalConfig::launchProcess(const std::u16string &program, const std::vector<std::u16string> &arguments,
                                 std::string &error) {
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(platform::localPathBytes(program));
    // Only for the audit call below. The child gets argv, where an argument with spaces stays one
    // argument; in this joined text the borders are lost.
    std::string joined;
    for (const std::u16string &argument : arguments) {
        argv.push_back(platform::localPathBytes(argument));
        joined += (joined.empty() ? "" : " ") + argv.back();
    }
    LOG_INFO(LogModule::Global) << "CreateProcess start";
    AuditProcessLaunchRisk("global_config::execProgram.CreateProcess", argv.front(), joined, "");
    platform::SpawnOptions options;
    // The started program outlives this call on its own, as a program started
    // by the desktop would; nobody waits for it.
    options.detached = true;
    // Starts at 0 because the code alone decides success. `error` is written only on failure, so a
    // caller's earlier text survives a successful start.
    uint32_t code = 0;
    platform::processApi().spawn(argv, options, &code);
    if (code != 0) {
        LOG_ERROR(LogModule::Global) << "exec program error:" << code;
        error = "exec program error: " + std::to_string(code);
        return false;
    }
    LOG_INFO(LogModule::Global) << "CreateProcess success";
    return true;
}
