#pragma once

// Makes the clipboard protocol work with a peer on macOS: it keeps the peer's
// formats of the current offer and the formats last offered to the peer,
// renames outgoing format lists, maps ids both ways and converts text, CF_HTML
// and device-independent bitmaps (to and from TIFF). For any other peer lists
// and data pass unchanged and ids map to themselves.
//
// Threading rule: the tables are filled on the delivery thread and read on the
// engine thread during a paste; one mutex guards them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "clipboard.pb.h"

namespace platform {
class DesktopClipboard;
}

class ClipboardConverter {
public:
    struct FormatEntry {
        uint32_t remote_id = 0;
        uint32_t local_id = 0;
        std::u16string name;
    };

    static constexpr int32_t kClientMac = 4;
    static bool isMacClientType(int32_t type) { return type == kClientMac; }

    void setDesktop(platform::DesktopClipboard *desktop) { desktop_ = desktop; }
    void setPlatformInfo(int32_t local_device, int32_t peer_device, int32_t peer_client_type);

    void addRemoteFormat(uint32_t remote_id, const std::string &name);
    void clearRemoteFormats();
    std::vector<FormatEntry> remoteFormats() const;
    void convertFormatList(zq_pb::ClipboardFormatListRequest &request, bool outgoing);
    uint32_t getRemoteFormatId(uint32_t local_id) const;
    std::string getFormatName(uint32_t id, bool offered) const;
    // The offered format with exactly this name.
    std::optional<FormatEntry> findOffered(const std::u16string &name) const;
    uint32_t getLocalFormatId(const std::string &name) const;
    bool isHtmlFormat(uint32_t id) const;

    // Converts one format's data; std::nullopt when an image cannot be
    // converted (the format then fails rather than travelling mislabelled).
    std::optional<std::string> convertData(uint32_t local_format, uint32_t remote_id, const std::string &data,
                                           bool to_peer) const;

    static std::string buildCfHtml(const std::string &data);
    static std::string extractCfHtml(const std::string &data);
    static std::optional<std::string> synthesizeTiffFromDib(const std::string &dib);
    static std::optional<std::string> synthesizeDibFromTiff(const std::string &tiff);
    // LF -> CR LF and CR LF -> LF on 8-bit or 16-bit units; a lone CR stays.
    template <class Text> static Text lfToCrlf(const Text &text);
    template <class Text> static Text crlfToLf(const Text &text);

    // Largest image the converter decodes or encodes, in bytes of 32-bit pixels.
    static constexpr uint64_t kMaxImageBytes = 256ull << 20;

private:
    uint32_t registerFormat(const std::string &name) const;

    platform::DesktopClipboard *desktop_ = nullptr;
    mutable base::Mutex mutex_;
    std::vector<FormatEntry> remote_formats_ GUARDED_BY(mutex_);
    std::vector<FormatEntry> offered_formats_ GUARDED_BY(mutex_);
    int32_t local_device_id_ GUARDED_BY(mutex_) = -1;
    int32_t peer_device_id_ GUARDED_BY(mutex_) = -1;
    int32_t peer_client_type_ GUARDED_BY(mutex_) = -1;
};

template <class Text> Text ClipboardConverter::lfToCrlf(const Text &text) {
    Text out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            out.push_back('\r');
        }
        out.push_back(text[i]);
    }
    return out;
}

template <class Text> Text ClipboardConverter::crlfToLf(const Text &text) {
    Text out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}
