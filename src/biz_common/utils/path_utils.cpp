#include "biz_common/utils/path_utils.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>
#include <vector>

#include <Poco/DigestStream.h>
#include <Poco/MD5Engine.h>
#include <Poco/StreamCopier.h>

#include "base/log/log.h"
#include "biz_common/utils/text_utils.h"
#include "platform/local_names.h"

namespace fs = std::filesystem;

namespace {

bool isAsciiLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

bool hasDrivePrefix(const std::u16string &text) {
    return text.size() >= 2 && isAsciiLetter(text[0]) && text[1] == u':';
}

bool hasDevicePrefix(const std::u16string &text) {
    return text.size() >= 4 && text[0] == u'\\' && text[1] == u'\\' && (text[2] == u'?' || text[2] == u'.') &&
           text[3] == u'\\';
}

// The elements of a path written with either separator, empty ones included.
std::vector<std::u16string> peerElements(const std::u16string &text) {
    std::vector<std::u16string> elements;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find_first_of(u"\\/", start);
        elements.push_back(text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
        if (end == std::u16string::npos) {
            return elements;
        }
        start = end + 1;
    }
}

char16_t upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? c - 32 : c;
}

// Windows opens the device for these names whatever the extension, so a peer
// must not be able to name one.
bool isReservedDeviceName(const std::u16string &name) {
    std::u16string stem = name.substr(0, name.find(u'.'));
    while (!stem.empty() && stem.back() == u' ') {
        stem.pop_back();
    }
    for (char16_t &c : stem) {
        c = upper(c);
    }
    static const char16_t *const kPlain[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
    for (const char16_t *reserved : kPlain) {
        if (stem == reserved) {
            return true;
        }
    }
    // The host also reserves the ports numbered with superscript digits.
    const auto portDigit = [](char16_t c) {
        return (c >= u'1' && c <= u'9') || c == u'\u00B9' || c == u'\u00B2' || c == u'\u00B3';
    };
    return stem.size() == 4 && (stem.compare(0, 3, u"COM") == 0 || stem.compare(0, 3, u"LPT") == 0) &&
           portDigit(stem[3]);
}

// Local paths cross to the host's UTF-16 and back in the local-name form, so
// a name that is not UTF-8 still names its own file after the trip.
std::u16string wide(const fs::path &path) {
    return platform::localPathToUtf16(path.native());
}

// No local name or path is longer than these; each unit of the host's text is
// at least one byte of the local form, so a longer text is refused before any
// character of it is looked at.
bool fitsLocalName(const std::u16string &name) {
    return name.size() <= platform::kMaxLocalNameBytes &&
           platform::localPathBytes(name).size() <= platform::kMaxLocalNameBytes;
}

bool fitsLocalPath(const std::u16string &path) {
    return path.size() <= platform::kMaxLocalPathBytes &&
           platform::localPathBytes(path).size() <= platform::kMaxLocalPathBytes;
}

bool fitsLocalPath(const fs::path &path) {
    return path.native().size() <= platform::kMaxLocalPathBytes;
}

// The path as the file system will follow it: every link on the way is replaced
// by its target, dangling links too (writing through one would create the file
// where it points), and ".." applies to the folder reached so far.
//
// The work stays linear in the path: the result grows as text, and once an
// element does not exist (or is no folder) nothing below it can be a link, so
// the elements after it are placed without asking the file system, until ".."
// climbs back to what exists.
bool resolved(const fs::path &path, fs::path &out) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec || absolute.empty() || absolute.root_path() != "/") {
        return false;
    }
    // Whatever opens the path reads it only up to a NUL, so it would reach
    // another file than the one checked here.
    if (absolute.native().find('\0') != std::string::npos) {
        return false;
    }
    std::vector<std::string> pending; // elements still to walk, the next one last
    auto pushElements = [&pending](const fs::path &p) {
        const size_t first = pending.size();
        for (const fs::path &element : p.relative_path()) {
            pending.push_back(element.string());
        }
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    };
    pushElements(absolute);
    std::string result = "/";
    size_t unreal = 0; // trailing elements of result that do not exist as folders
    int links = 0;
    while (!pending.empty()) {
        const std::string element = std::move(pending.back());
        pending.pop_back();
        if (element.empty() || element == ".") {
            continue;
        }
        if (element == "..") {
            const size_t slash = result.rfind('/');
            result.erase(slash == 0 ? 1 : slash);
            unreal -= unreal > 0 ? 1 : 0;
            continue;
        }
        const size_t before = result.size();
        if (result.back() != '/') {
            result += '/';
        }
        result += element;
        if (unreal > 0) {
            ++unreal;
            continue;
        }
        const fs::file_status status = fs::symlink_status(result, ec);
        if (ec || !fs::exists(status)) {
            unreal = 1;
            continue;
        }
        if (fs::is_symlink(status)) {
            if (++links > 40) {
                return false; // a loop of links
            }
            const fs::path target = fs::read_symlink(result, ec);
            if (ec) {
                return false;
            }
            result.erase(before);
            if (target.is_absolute()) {
                result = "/";
            }
            pushElements(target);
            continue;
        }
        if (!fs::is_directory(status)) {
            unreal = 1;
        }
    }
    out = fs::path(std::move(result));
    return true;
}

bool isPeerStyle(const fs::path &path) {
    const std::u16string text = towstring(path.string());
    return text.find(u'\\') != std::u16string::npos || hasDrivePrefix(text);
}

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDeltaSeconds = 11644473600LL;

} // namespace

fs::path makePath(const std::u16string &text) {
    // A path is split into its elements as it is made: text longer than any
    // local path can be is refused before that work.
    if (!fitsLocalPath(text)) {
        WLOG_ERROR(LogModule::Global) << u"Failed to make path: " << text.substr(0, 200) << u"...\n"
                                      << u"longer than a local path can be";
        return {};
    }
    try {
        return platform::localPath(text);
    } catch (const std::exception &e) {
        WLOG_ERROR(LogModule::Global) << u"Failed to make path: " << text << u"\n" << e.what();
    }
    return {};
}

fs::path getCanonicalPath(const fs::path &path) {
    if (path.empty()) {
        return {};
    }
    const fs::path normal = path.lexically_normal();
    std::error_code ec;
    const fs::path absolute = fs::absolute(normal, ec);
    if (ec) {
        return normal;
    }
    return absolute.lexically_normal();
}

bool isSafeFileName(const std::u16string &name) {
    if (!fitsLocalName(name) || name.empty() || name == u"." || name == u"..") {
        return false;
    }
    if (hasDrivePrefix(name) || hasDevicePrefix(name)) {
        return false;
    }
    for (char16_t c : name) {
        if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'<' || c == u'>' || c == u'"' || c == u'|' ||
            c == u'?' || c == u'*') {
            return false;
        }
    }
    return !isReservedDeviceName(name);
}

bool foldRelativePath(const std::u16string &relative, std::vector<std::u16string> &components) {
    components.clear();
    if (!fitsLocalPath(relative) || relative.empty() || hasDrivePrefix(relative) || hasDevicePrefix(relative) ||
        relative[0] == u'\\' || relative[0] == u'/') {
        return false;
    }
    for (std::u16string &part : peerElements(relative)) {
        if (part == u"..") {
            if (components.empty()) {
                return false; // above the folder the path starts in
            }
            components.pop_back();
        } else if (part != u".") {
            // A name is checked even when a later ".." takes it back: it was
            // never a name this folder could hold.
            if (!isSafeFileName(part)) {
                components.clear();
                return false;
            }
            components.push_back(std::move(part));
        }
    }
    // "dir/.." names the folder itself, not something below it.
    return !components.empty();
}

bool isSafeRelativePath(const fs::path &path) {
    std::vector<std::u16string> components;
    return fitsLocalPath(path) && foldRelativePath(wide(path), components);
}

bool isPathUnderBase(const fs::path &base, const fs::path &candidate) {
    if (base.empty() || candidate.empty() || !fitsLocalPath(base) || !fitsLocalPath(candidate) ||
        isPeerStyle(candidate)) {
        return false;
    }
    fs::path b, c;
    if (!resolved(getCanonicalPath(base), b) || !resolved(getCanonicalPath(candidate), c)) {
        return false;
    }
    auto bi = b.begin(), ci = c.begin();
    for (; bi != b.end(); ++bi) {
        if (bi->empty()) {
            continue; // a trailing separator of the base
        }
        while (ci != c.end() && ci->empty()) {
            ++ci;
        }
        if (ci == c.end() || *bi != *ci) {
            return false; // whole elements, case-sensitive like this file system
        }
        ++ci;
    }
    return true;
}

bool safeJoinPath(const fs::path &base, const fs::path &relative, fs::path &result) {
    result.clear();
    std::vector<std::u16string> components;
    if (base.empty() || !fitsLocalPath(relative) || !foldRelativePath(wide(relative), components)) {
        return false;
    }
    const fs::path b = getCanonicalPath(base);
    fs::path joined = b;
    for (const std::u16string &component : components) {
        joined /= makePath(component);
    }
    joined = getCanonicalPath(joined);
    if (!isPathUnderBase(b, joined)) {
        return false;
    }
    result = joined;
    return true;
}

std::string fittedName(const std::string &stem, const std::string &number, const std::string &extension,
                       size_t maxBytes) {
    if (stem.size() + number.size() + extension.size() <= maxBytes) {
        return stem + number + extension;
    }
    const size_t tail = number.size() + extension.size();
    if (tail < maxBytes) {
        const std::string_view kept = platform::localNamePrefix(stem, maxBytes - tail);
        if (!kept.empty()) {
            return std::string(kept) + number + extension;
        }
    }
    return std::string(platform::localNamePrefix(stem + extension, maxBytes - std::min(number.size(), maxBytes))) +
           number;
}

fs::path freeSiblingName(const fs::path &wanted, bool folder) {
    std::error_code ec;
    const std::string name = wanted.filename().native();
    const bool fits = name.size() <= platform::kMaxLocalNameBytes;
    if (fits && !fs::exists(fs::symlink_status(wanted, ec))) {
        return wanted;
    }
    const std::string stem = folder ? name : wanted.stem().native();
    const std::string extension = folder ? std::string() : wanted.extension().native();
    // A name too long to be made is first tried cut to fit, without a number.
    for (int n = fits ? 1 : 0; n < 10000; ++n) {
        const std::string number = n == 0 ? std::string() : " (" + std::to_string(n) + ")";
        fs::path candidate = wanted.parent_path() / fittedName(stem, number, extension);
        if (!fs::exists(fs::symlink_status(candidate, ec))) {
            return candidate;
        }
    }
    return {};
}

void getAllFiles(const std::u16string &root, const FileVisitor &callback) {
    const fs::path r = makePath(root);
    std::error_code ec;
    const fs::file_status status = fs::status(r, ec);
    if (ec || !fs::exists(status) || !fs::is_directory(status) || !callback) {
        return;
    }
    fs::path canonicalRoot;
    if (!resolved(r, canonicalRoot)) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        LOG_ERROR(LogModule::Global) << "Error accessing path: " << ec.message();
        return;
    }
    fs::recursive_directory_iterator it(r, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry &entry = *it;
        std::error_code entryError;
        const fs::file_status target = entry.status(entryError);
        if (entryError || !fs::is_regular_file(target) || entry.path().extension() == ".lnk") {
            continue;
        }
        fs::path folder;
        if (!resolved(entry.path().parent_path(), folder)) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
            break;
        }
        if (entry.is_symlink(entryError)) {
            // Never hand out a file outside the tree through a link.
            fs::path linkTarget;
            if (!resolved(entry.path(), linkTarget) || !isPathUnderBase(canonicalRoot, linkTarget)) {
                WLOG_WARN(LogModule::Global) << u"skipping a link that leaves the folder: " << wide(entry.path());
                continue;
            }
        }
        const fs::path rel = (folder / entry.path().filename()).lexically_relative(canonicalRoot);
        if (!callback(entry.path(), rel)) {
            LOG_INFO(LogModule::Global) << "abort";
            return;
        }
    }
    if (ec) {
        LOG_ERROR(LogModule::Global) << "Error accessing path: " << ec.message();
    }
}

uint64_t getFileSize(const fs::path &path) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        WLOG_ERROR(LogModule::Global) << u"Failed to get file size for path: " << wide(path);
        return 0;
    }
    return size;
}

int64_t getFileLastWriteTime(const fs::path &path) {
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(path, ec);
    if (ec) {
        return 0;
    }
    // The file clock's epoch differs from the system clock's by a whole number of
    // seconds; measure it once and round, so truncation stays exact.
    static const int64_t fileToSystemSeconds = [] {
        const auto system = std::chrono::system_clock::now().time_since_epoch();
        const auto file = fs::file_time_type::clock::now().time_since_epoch();
        const double diff = std::chrono::duration<double>(system).count() - std::chrono::duration<double>(file).count();
        return static_cast<int64_t>(diff < 0 ? diff - 0.5 : diff + 0.5);
    }();
    const auto sinceFileEpoch = written.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(sinceFileEpoch).count();
    return seconds + fileToSystemSeconds + kEpochDeltaSeconds;
}

std::string calculateFileMD5(const std::u16string &file) {
    const fs::path path = makePath(file);
    std::error_code ec;
    // This system opens a folder as a stream that reads nothing; without the
    // check a folder would get the digest of no bytes.
    std::ifstream in;
    if (!fs::is_directory(path, ec)) {
        in.open(path, std::ios::binary);
    }
    if (!in.is_open()) {
        WLOG_ERROR(LogModule::Global) << u"Failed to open file: " << file;
        return {};
    }
    Poco::MD5Engine engine;
    Poco::DigestOutputStream digest(engine);
    Poco::StreamCopier::copyStream(in, digest);
    digest.flush();
    if (in.bad()) {
        // A digest of part of the file must not pass for the file's digest.
        WLOG_ERROR(LogModule::Global) << u"Failed to read file: " << file;
        return {};
    }
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::u16string getKnownFolderPath(platform::KnownFolder folder) {
    const fs::path path = platform::knownFolder(folder);
    if (path.empty()) {
        LOG_ERROR(LogModule::Global) << "Unable to retrieve the folder path:";
        return {};
    }
    return wide(path);
}

namespace utils_detail {

fs::path downloadPathForExecutable(const fs::path &executable) {
    fs::path result = ".";
    if (!executable.empty()) {
        const fs::path folder = executable.parent_path();
        if (!folder.empty()) {
            result = folder.parent_path() / "Download";
        }
    }
    return result;
}

} // namespace utils_detail

fs::path getDefaultDownloadPath() {
    return utils_detail::downloadPathForExecutable(platform::executablePath());
}

namespace {

bool isPeerSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

} // namespace

std::u16string joinPeerPath(const std::u16string &base, const std::u16string &name) {
    if (base.empty()) {
        return name;
    }
    if (isPeerSeparator(base.back())) {
        return base + name;
    }
    return base + u'\\' + name;
}

std::u16string rootedPeerPath(const std::u16string &path) {
    if (hasDrivePrefix(path)) {
        if (path.size() == 2) {
            return path + u'\\';
        }
        if (!isPeerSeparator(path[2])) {
            return path.substr(0, 2) + u'\\' + path.substr(2);
        }
        return path;
    }
    // \\host without a share: the server's root name alone.
    if (path.size() > 2 && isPeerSeparator(path[0]) && isPeerSeparator(path[1]) && !isPeerSeparator(path[2]) &&
        path.find_first_of(u"\\/", 2) == std::u16string::npos && path[2] != u'?' && path[2] != u'.') {
        return path + u'\\';
    }
    return path;
}

bool splitPeerRelativePath(const std::u16string &relative, std::vector<std::u16string> &components) {
    components.clear();
    if (!fitsLocalPath(relative) || relative.empty() || isPeerSeparator(relative[0])) {
        return false;
    }
    for (std::u16string &part : peerElements(relative)) {
        if (!isSafeFileName(part)) {
            components.clear();
            return false;
        }
        components.push_back(std::move(part));
    }
    return true;
}
