#include "input_transform/clipboard/clipboard_format_map.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace InputTransform {
namespace {

using FormatList = std::vector<ClipboardFormatEntry>;
using FormatTable = std::unordered_map<std::string, FormatList>;

// Windows has no fixed numbers for registered formats; these are ours.
const ClipboardFormatEntry kCfText{"CF_TEXT", 1};
const ClipboardFormatEntry kCfDib{"CF_DIB", 8};
const ClipboardFormatEntry kCfUnicodeText{"CF_UNICODETEXT", 13};
const ClipboardFormatEntry kHtmlFormat{"HTML Format", 5000};
const ClipboardFormatEntry kFileGroupDescriptor{"FileGroupDescriptorW", 5001};
const ClipboardFormatEntry kFileContents{"FileContents", 5002};

const ClipboardFormatEntry kMacUtf16Text{"public.utf16-plain-text", 0};
const ClipboardFormatEntry kMacUtf8Text{"public.utf8-plain-text", 0};
const ClipboardFormatEntry kMacPlainText{"public.plain-text", 0};
const ClipboardFormatEntry kMacTiff{"public.tiff", 0};
const ClipboardFormatEntry kMacHtml{"public.html", 0};
const ClipboardFormatEntry kMacFileUrl{"public.file-url", 0};

const char kPredefinedPrefix[] = "predefined_";

// Built on first use rather than by static initialisation, so a converter
// called from another static object still finds the tables ready.
const FormatTable &macToWindowsFormats() {
    static const FormatTable table{
        {kMacUtf16Text.name, {kCfUnicodeText}}, {kMacUtf8Text.name, {kCfUnicodeText}},
        {kMacPlainText.name, {kCfText}},        {kMacTiff.name, {kCfDib}},
        {kMacHtml.name, {kHtmlFormat}},         {kMacFileUrl.name, {kFileGroupDescriptor, kFileContents}},
    };
    return table;
}

const FormatTable &windowsToMacFormats() {
    static const FormatTable table{
        {"CF_UNICODETEXT", {kMacUtf16Text, kMacUtf8Text}},
        {"predefined_13", {kMacUtf16Text, kMacUtf8Text}},
        {"CF_TEXT", {kMacPlainText}},
        {"predefined_1", {kMacPlainText}},
        {"CF_DIB", {kMacTiff}},
        {"predefined_8", {kMacTiff}},
        {"HTML Format", {kMacHtml}},
        // Files are announced as a descriptor/contents pair; convert() maps
        // the pair as a whole, so these two rows are never looked up.
        {"FileGroupDescriptorW", {kMacFileUrl}},
        {"FileContents", {kMacFileUrl}},
    };
    return table;
}

// Adds the entry unless the output already holds one of that name.
void appendOnce(FormatList &out, const ClipboardFormatEntry &entry) {
    bool present = std::any_of(out.begin(), out.end(),
                               [&](const ClipboardFormatEntry &existing) { return existing.name == entry.name; });
    if (!present) {
        out.push_back(entry);
    }
}

void appendMapped(FormatList &out, const FormatTable &table, const std::string &key) {
    auto it = table.find(key);
    if (it == table.end()) {
        return;
    }
    for (const ClipboardFormatEntry &entry : it->second) {
        appendOnce(out, entry);
    }
}

FormatList macToWindows(const FormatList &formats) {
    FormatList out;
    for (const ClipboardFormatEntry &entry : formats) {
        appendMapped(out, macToWindowsFormats(), entry.name);
    }
    return out;
}

FormatList windowsToMac(const FormatList &formats) {
    FormatList out;
    bool descriptorSeen = false;
    bool contentsSeen = false;
    for (const ClipboardFormatEntry &entry : formats) {
        if (entry.name == kFileGroupDescriptor.name) {
            descriptorSeen = true;
            continue;
        }
        if (entry.name == kFileContents.name) {
            contentsSeen = true;
            continue;
        }
        // A standard format may come by number alone.
        std::string key =
            !entry.name.empty() ? entry.name : kPredefinedPrefix + std::to_string(static_cast<int32_t>(entry.id));
        appendMapped(out, windowsToMacFormats(), key);
    }
    // Files can be pasted on the Mac only when both halves are there.
    if (descriptorSeen && contentsSeen) {
        appendOnce(out, kMacFileUrl);
    }
    return out;
}

} // namespace

FormatList ClipboardFormatMap::convert(PlatformType source, PlatformType target, const FormatList &formats) const {
    if (source == target) {
        return formats;
    }
    if (source == kPlatformMac && target == kPlatformWindows) {
        return macToWindows(formats);
    }
    if (source == kPlatformWindows && target == kPlatformMac) {
        return windowsToMac(formats);
    }
    return {};
}

FormatList ClipboardFormatMap::getSupportedFormats(PlatformType platform) const {
    switch (platform) {
    case kPlatformWindows:
        return {kCfUnicodeText, kCfText, kCfDib, kHtmlFormat, kFileGroupDescriptor, kFileContents};
    case kPlatformMac:
        return {kMacUtf16Text, kMacUtf8Text, kMacPlainText, kMacTiff, kMacHtml, kMacFileUrl};
    default:
        return {};
    }
}

} // namespace InputTransform
