/*
 * Carries out a shell verb on a program, document or folder. shellExecuteEx settles the verb
 * first, then sends the request either to the service manager or to openFile, which picks between
 * running the file, handing it to the desktop and a PATH lookup. Each route answers with an error
 * code, 0 for success, which becomes the last error. shellExecute is a thin layer that narrows
 * this code to the older small return values.
 */
#include "platform/shell_open.h"

#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "platform/last_error.h"
#include "platform/private_profile.h"
#include "platform/processes.h"
#include "platform/service_control.h"
#include "platform/sysroot.h"
#include "platform/text.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kErrorNoAssociation = 1155;

bool elevationDeclined() {
    std::u16string value;
    getPrivateProfileString(u"host", u"elevation", u"", value, 256, hostConfigPath());
    // Cut at the first zero unit, which the comparison would otherwise count as part of the value.
    const size_t nul = value.find(u'\0');
    if (nul != std::u16string::npos) {
        value.resize(nul);
    }
    return equalsIgnoreAsciiCase(value, u"decline");
}

// Removes one outer pair only. The length test keeps a lone quote, which is both first and last
// character, as it is.
std::string stripQuotes(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    return std::string(text);
}

bool isNetTool(std::string_view file) {
    const std::string name = fs::path(stripQuotes(file)).filename().string();
    return equalsIgnoreAsciiCase(name, "net.exe") || equalsIgnoreAsciiCase(name, "net");
}

// "net start <name>" / "net stop <name>", the only uses of the tool here.
uint32_t runNetTool(std::string_view parameters) {
    // Exactly two arguments are taken, so a service name with blanks must be quoted: start "My
    // Service".
    const std::vector<std::string> args = splitCommandLine(parameters);
    if (args.size() != 2) {
        return error::kInvalidParameter;
    }
    ServiceControlManager &scm = serviceControlManager();
    if (equalsIgnoreAsciiCase(args[0], "start")) {
        return scm.start(args[1]);
    }
    if (equalsIgnoreAsciiCase(args[0], "stop")) {
        return scm.control(args[1], kServiceControlStop);
    }
    return error::kInvalidParameter;
}

uint32_t openFile(const ShellExecuteInfo &info) {
    const std::string file = stripQuotes(info.file);
    if (file.empty()) {
        return error::kFileNotFound;
    }
    fs::path path(file);
    // The working folder is tried first. When the file is not there the path stays relative, so it
    // is tested against the caller's folder and a bare name can still reach the PATH lookup.
    if (path.is_relative() && !info.directory.empty() && fs::exists(fs::path(info.directory) / path)) {
        path = fs::path(info.directory) / path;
    }
    std::error_code ec;
    SpawnOptions options;
    options.detached = true;
    if (!info.directory.empty()) {
        if (!fs::is_directory(info.directory, ec)) {
            return error::kPathNotFound;
        }
        options.workingDirectory = info.directory;
    }
    std::vector<std::string> argv;
    const bool exists = fs::exists(path, ec);
    // Folders usually carry the execute bit as well, so without the regular-file test a folder
    // would be run instead of opened.
    if (exists && fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0) {
        argv.push_back(path.string());
        for (std::string &a : splitCommandLine(info.parameters)) {
            argv.push_back(std::move(a));
        }
    } else if (exists) {
        // A document or a folder: the desktop's handler opens it.
        argv = {"xdg-open", path.string()};
    } else if (path.is_relative() && !path.has_parent_path()) {
        // A bare program name is looked up in PATH by the spawn.
        argv.push_back(file);
        for (std::string &a : splitCommandLine(info.parameters)) {
            argv.push_back(std::move(a));
        }
    } else {
        // Tells a missing folder from a missing file: /a/b/c gives path not found when /a/b does
        // not exist, and file not found when only c is missing.
        return path.has_parent_path() && !fs::exists(path.parent_path(), ec) ? error::kPathNotFound
                                                                             : error::kFileNotFound;
    }
    uint32_t spawnError = 0;
    processApi().spawn(argv, options, &spawnError);
    // If the desktop's opener cannot be started, nothing can handle the document, whatever the
    // spawn's own error was.
    if (spawnError != 0 && argv[0] == "xdg-open") {
        return kErrorNoAssociation;
    }
    return spawnError;
}

} // namespace

// Each outer turn builds one argument, ended by a blank outside quotes or by the end of the text,
// so an unclosed quote takes in all that remains. A pair of quotes with nothing between them still
// yields an empty argument.
std::vector<std::string> splitCommandLine(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        while (i < n && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
            if (text[i] == '\\') {
                size_t slashes = 0;
                while (i < n && text[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && text[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                    // An even count leaves the quote to the next round.
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (text[i] == '"') {
                // The group stays open after the doubled quote: "a""b" becomes the single argument
                // a"b.
                if (quoted && i + 1 < n && text[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg.push_back(text[i]);
            ++i;
        }
        out.push_back(std::move(arg));
    }
    return out;
}

// Elevation is decided before the file is looked at, so a declined "runas" starts or stops no
// service either. Once accepted, "runas" takes the same route as "open".
uint32_t shellExecuteEx(const ShellExecuteInfo &info) {
    uint32_t result = error::kSuccess;
    if (equalsIgnoreAsciiCase(info.verb, "runas") && elevationDeclined()) {
        result = service_error::kCancelled;
    } else if (!info.verb.empty() && !equalsIgnoreAsciiCase(info.verb, "open") &&
               !equalsIgnoreAsciiCase(info.verb, "runas")) {
        result = kErrorNoAssociation;
    } else if (isNetTool(info.file)) {
        result = runNetTool(info.parameters);
    } else {
        result = openFile(info);
    }
    // Set on success too, so that an earlier error does not linger.
    setLastError(result);
    return result;
}

intptr_t shellExecute(std::string_view verb, std::string_view file, std::string_view parameters,
                      std::string_view directory, int show) {
    ShellExecuteInfo info{std::string(verb), std::string(file), std::string(parameters), std::string(directory), show};
    const uint32_t error = shellExecuteEx(info);
    if (error == 0) {
        return 42;
    }
    setLastError(error);
    // The first three codes are small enough to return as they are. Others, such as a declined
    // elevation, become 0, and the caller finds the detail in the last error.
    switch (error) {
    case error::kFileNotFound:
    case error::kPathNotFound:
    case error::kAccessDenied:
        return static_cast<intptr_t>(error);
    case kErrorNoAssociation:
        return 31; // SE_ERR_NOASSOC
    default:
        return 0;
    }
}

} // namespace platform
