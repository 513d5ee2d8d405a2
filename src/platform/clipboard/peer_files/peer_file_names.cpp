/*
 * Turns a peer's backslash-separated name into UTF-8 components, refusing the whole name at the
 * first bad one. splitPeerFileName checks the overall length, cuts at each backslash and passes
 * every piece through peerComponentProblem before converting it, so the returned list holds
 * checked parts only. Inside these functions an empty problem string means acceptable.
 */
#include "platform/clipboard/peer_files/peer_file_names.h"

#include <algorithm>

#include "platform/shell_formats.h"
#include "platform/text.h"

namespace platform {

namespace {

// A Linux folder holds names of at most this many bytes.
constexpr size_t kNameMaxBytes = 255;

std::u16string upperAscii(std::u16string text) {
    for (char16_t &c : text) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return text;
}

// Compares the part before the first dot, so "con.tar.gz" gives "CON" and "aux .txt" gives "AUX "
// and then "AUX"; "console" stays whole and passes.
bool isReservedDeviceName(const std::u16string &component) {
    // The device names hold with any extension ("con.txt") and trailing blanks.
    std::u16string stem = upperAscii(component.substr(0, component.find(u'.')));
    while (!stem.empty() && stem.back() == u' ') {
        stem.pop_back();
    }
    static const std::u16string plain[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
    if (std::find(std::begin(plain), std::end(plain), stem) != std::end(plain)) {
        return true;
    }
    // The exact length keeps "COM10" and "COM" acceptable, and the digit range does the same for
    // "COM0".
    return stem.size() == 4 && (stem.compare(0, 3, u"COM") == 0 || stem.compare(0, 3, u"LPT") == 0) &&
           stem[3] >= u'1' && stem[3] <= u'9';
}

} // namespace

std::string peerComponentProblem(const std::u16string &component) {
    if (component.empty()) {
        return "an empty component (a root, a doubled or a trailing separator)";
    }
    if (component == u"." || component == u"..") {
        return "a \".\" or \"..\" component";
    }
    for (char16_t c : component) {
        if (c == 0) {
            return "a NUL character";
        }
        if (c < 0x20) {
            return "a control character";
        }
        if (c == u'/') {
            return "a \"/\" separator";
        }
        if (c == u':') {
            return "a \":\" (a drive or a stream name)";
        }
        if (c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*') {
            return "a character a file name cannot hold";
        }
    }
    if (isReservedDeviceName(component)) {
        return "a reserved device name";
    }
    // Measured after conversion, because the limit is in bytes: 100 characters of three UTF-8
    // bytes each make 300 and are refused.
    if (utf16ToUtf8(component).size() > kNameMaxBytes) {
        return "a component longer than 255 bytes";
    }
    return {};
}

std::optional<std::vector<std::string>> splitPeerFileName(const std::u16string &name, std::string *reason) {
    std::string problem;
    std::vector<std::string> parts;
    if (name.empty()) {
        problem = "an empty name";
    } else if (name.size() >= kMaxPath) {
        problem = "a name of " + std::to_string(name.size()) + " characters, longer than a descriptor holds";
    } else {
        size_t start = 0;
        // For "docs\a.txt" the first pass takes 0 to 4 and the second starts at 5. After a
        // trailing separator start equals the size, where substr still yields an empty component,
        // which is then refused.
        while (problem.empty()) {
            const size_t end = name.find(u'\\', start);
            const std::u16string component = name.substr(start, end == std::u16string::npos ? end : end - start);
            problem = peerComponentProblem(component);
            if (problem.empty()) {
                parts.push_back(utf16ToUtf8(component));
            }
            if (end == std::u16string::npos) {
                break;
            }
            start = end + 1;
        }
    }
    // Components accepted before the bad one are dropped with parts, so a caller gets no partial
    // path.
    if (!problem.empty()) {
        if (reason) {
            *reason = problem;
        }
        return std::nullopt;
    }
    return parts;
}

} // namespace platform
