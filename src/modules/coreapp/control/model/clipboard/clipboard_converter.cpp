/*
 * Translates clipboard format lists and clipboard payloads between the local desktop and a remote
 * peer, doing real conversion only when the peer's client type tests as Mac. setPlatformInfo
 * supplies the device ids and client type that the later calls depend on. Format lists then fill
 * two tables, one for what the peer announced and one for what this side offered, and convertData
 * looks up a format name in one of them to choose a text, HTML or image conversion. The tables and
 * platform fields are shared under one mutex, while the payload converters work only on their
 * arguments. Images pass through libtiff by way of in-memory read, write and seek callbacks.
 */
#include "modules/coreapp/control/model/clipboard/clipboard_converter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <tiffio.h>

#include "base/log/log.h"
#include "biz_common/utils/text_utils.h"
#include "input_transform/input_transform.h"
#include "platform/clipboard/desktop_clipboard.h"
#include "platform/shell_formats.h"

namespace {

constexpr uint32_t kCfText = 1;
constexpr uint32_t kCfDib = 8;
constexpr uint32_t kCfUnicodeText = 13;
constexpr uint32_t kBiBitfields = 3;
// The ten-digit zero runs are placeholders that buildCfHtml overwrites in place at fixed offsets
// 23, 43, 69 and 93. Changing any text here shifts those offsets, so both must be edited together.
constexpr char kHtmlHeader[] = "Version:0.9\r\nStartHTML:0000000000\r\nEndHTML:0000000000\r\n"
                               "StartFragment:0000000000\r\nEndFragment:0000000000\r\n";

// There is no bounds check, so the caller must have verified that offset + sizeof(T) lies inside
// data. Copying with memcpy allows fields at unaligned positions, and the bytes are taken in host
// order.
template <class T> T readLe(const std::string &data, size_t offset) {
    T value{};
    std::memcpy(&value, data.data() + offset, sizeof(T));
    return value;
}

// The string must already be large enough, since this overwrites bytes and never grows it.
template <class T> void writeLe(std::string &data, size_t offset, T value) {
    std::memcpy(&data[offset], &value, sizeof(T));
}

// The size is halved by integer division, so an odd last byte is dropped: 5 bytes give 2 units.
std::u16string unitsOf(const std::string &bytes) {
    std::u16string units(bytes.size() / 2, u'\0');
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    return units;
}

std::string bytesOf(const std::u16string &units) {
    std::string bytes(units.size() * 2, '\0');
    std::memcpy(bytes.data(), units.data(), bytes.size());
    return bytes;
}

// The in-memory stream libtiff reads from or writes into.
struct TiffMemoryIo {
    // A non-null data selects reading from a borrowed buffer of size bytes. Otherwise out is the
    // target, and its current size serves as the stream length. Neither buffer is owned, so both
    // must outlive the TIFF handle.
    const char *data = nullptr;
    uint64_t size = 0;
    std::string *out = nullptr;
    // May lie past the end after a seek. A read there returns 0, and a write there first fills the
    // gap with zeros.
    uint64_t pos = 0;

    uint64_t length() const { return data ? size : (out ? out->size() : 0); }
};

// Reads are cut to what remains: with 10 bytes and pos 8, a request for 4 copies 2 and returns 2.
// The pos >= size test comes first so that the subtraction below cannot wrap.
tmsize_t tiffRead(thandle_t handle, void *buffer, tmsize_t n) {
    auto *io = static_cast<TiffMemoryIo *>(handle);
    const char *source = io->data ? io->data : (io->out ? io->out->data() : nullptr);
    const uint64_t size = io->length();
    if (!source || io->pos >= size || n <= 0) {
        return 0;
    }
    const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), size - io->pos);
    std::memcpy(buffer, source + io->pos, count);
    io->pos += count;
    return static_cast<tmsize_t>(count);
}

// Grows the string only when the write runs past its end, because libtiff also seeks back to patch
// bytes it has already written, and those must be overwritten without shortening the output. A
// stream opened for reading has no out and reports 0 bytes written.
tmsize_t tiffWrite(thandle_t handle, void *buffer, tmsize_t n) {
    auto *io = static_cast<TiffMemoryIo *>(handle);
    if (!io->out || n < 0) {
        return 0;
    }
    if (io->out->size() < io->pos + static_cast<uint64_t>(n)) {
        io->out->resize(io->pos + static_cast<uint64_t>(n), '\0');
    }
    std::memcpy(&(*io->out)[io->pos], buffer, static_cast<size_t>(n));
    io->pos += static_cast<uint64_t>(n);
    return n;
}

// Offsets are unsigned, so a backward move arrives as a wrapped value and the 64-bit addition
// wraps it back to the intended position. The result is not clamped to the stream length.
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto *io = static_cast<TiffMemoryIo *>(handle);
    switch (whence) {
    case SEEK_SET:
        io->pos = offset;
        break;
    case SEEK_CUR:
        io->pos += offset;
        break;
    case SEEK_END:
        io->pos = io->length() + offset;
        break;
    default:
        break;
    }
    return io->pos;
}

// Nothing to release, as the buffers belong to whoever created the TiffMemoryIo.
int tiffClose(thandle_t) {
    return 0;
}

toff_t tiffSize(thandle_t handle) {
    return static_cast<TiffMemoryIo *>(handle)->length();
}

// Returning 0 declines memory mapping, which makes libtiff fetch everything through tiffRead.
int tiffMap(thandle_t, void **, toff_t *) {
    return 0;
}

void tiffUnmap(thandle_t, void *, toff_t) {}

// The handle keeps the io pointer, so io must stay alive until TIFFClose. Returns null when
// libtiff cannot open the stream, for example when the input has no valid TIFF header.
TIFF *openTiff(TiffMemoryIo *io, const char *mode) {
    // libtiff's own messages go nowhere: failures are logged here with their reason.
    static const bool quiet = [] {
        // These handlers are process-wide, so the silence applies to other libtiff users in the
        // same process too. The static initializer makes this run once, even with concurrent
        // callers.
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)quiet;
    return TIFFClientOpen("memory", mode, static_cast<thandle_t>(io), tiffRead, tiffWrite, tiffSeek, tiffClose,
                          tiffSize, tiffMap, tiffUnmap);
}

} // namespace

void ClipboardConverter::setPlatformInfo(int32_t local_device, int32_t peer_device, int32_t peer_client_type) {
    base::MutexLock lock(mutex_);
    local_device_id_ = local_device;
    peer_device_id_ = peer_device;
    peer_client_type_ = peer_client_type;
}

// Without a desktop the result is 0, the value the callers here treat as no format.
uint32_t ClipboardConverter::registerFormat(const std::string &name) const {
    return desktop_ ? desktop_->registerFormat(name) : 0;
}

// Maps a peer's format name to a local clipboard id, or 0 when the name is unknown. Both the UTF-8
// and UTF-16 names yield 13, so the id alone does not tell the encoding and convertData has to
// check the name as well.
uint32_t ClipboardConverter::getLocalFormatId(const std::string &name) const {
    if (name == "public.utf8-plain-text" || name == "public.utf16-plain-text") {
        return kCfUnicodeText;
    }
    if (name == "public.plain-text") {
        return kCfText;
    }
    if (name == "public.tiff") {
        return kCfDib;
    }
    if (name == "public.html") {
        return registerFormat("HTML Format");
    }
    if (name == "public.file-url") {
        return registerFormat(platform::kFileGroupDescriptorW);
    }
    return 0;
}

bool ClipboardConverter::isHtmlFormat(uint32_t id) const {
    // The zero test matters because registerFormat returns 0 without a desktop, and id 0 would
    // then compare equal and pass for HTML.
    return id != 0 && id == registerFormat("HTML Format");
}

// For a Mac peer the id it sent is ignored and the local id stands in on both sides, so later
// lookups by remote id use the local number. For other peers the sent id is kept, and an unnamed
// format, such as a predefined one, uses the same number locally.
void ClipboardConverter::addRemoteFormat(uint32_t remote_id, const std::string &name) {
    FormatEntry entry;
    entry.name = towstring(name);
    int32_t type;
    {
        // The type is copied out in its own scope so that the mutex is not held while the format
        // is registered or the log is written.
        base::MutexLock lock(mutex_);
        type = peer_client_type_;
    }
    if (isMacClientType(type)) {
        entry.local_id = getLocalFormatId(name);
        entry.remote_id = entry.local_id;
    } else {
        entry.remote_id = remote_id;
        entry.local_id = name.empty() ? remote_id : registerFormat(name);
    }
    LOG_INFO(LogModule::Clipboard) << "name: " << name << ", local: " << entry.local_id
                                   << ", remote:" << entry.remote_id;
    base::MutexLock lock(mutex_);
    remote_formats_.push_back(std::move(entry));
}

void ClipboardConverter::clearRemoteFormats() {
    base::MutexLock lock(mutex_);
    remote_formats_.clear();
}

// Returns a copy, so the caller can walk it without the lock while the table changes.
std::vector<ClipboardConverter::FormatEntry> ClipboardConverter::remoteFormats() const {
    base::MutexLock lock(mutex_);
    return remote_formats_;
}

// Rewrites the request in place for a Mac peer and leaves it untouched for others. Outgoing lists
// also replace offered_formats_, which convertData and findOffered consult later; incoming lists
// are only rewritten, and their entries reach remote_formats_ through addRemoteFormat.
void ClipboardConverter::convertFormatList(zq_pb::ClipboardFormatListRequest &request, bool outgoing) {
    int32_t type;
    int32_t local;
    int32_t peer;
    {
        base::MutexLock lock(mutex_);
        type = peer_client_type_;
        local = local_device_id_;
        peer = peer_device_id_;
    }
    if (!isMacClientType(type)) {
        return;
    }
    LOG_INFO(LogModule::Clipboard) << "Converting format list. formats_size: " << request.formats_size();
    std::vector<InputTransform::ClipboardFormatEntry> input;
    // The formats are collected before clear_formats empties the request that they come from.
    for (const auto &format : request.formats()) {
        input.push_back({format.name(), format.id()});
    }
    const auto converted = outgoing ? InputTransform::convertClipboardFormats(local, peer, input)
                                    : InputTransform::convertClipboardFormats(peer, local, input);
    std::vector<FormatEntry> offered;
    request.clear_formats();
    for (size_t n = 0; n < converted.size(); ++n) {
        const std::string &name = converted[n].name;
        auto *format = request.add_formats();
        // Ids are renumbered from 1 by position, so three converted formats become 1, 2 and 3. The
        // same number is stored as remote_id, which ties a later data request back to its entry.
        format->set_id(static_cast<uint32_t>(n + 1));
        format->set_name(name);
        if (!outgoing) {
            continue;
        }
        FormatEntry entry;
        entry.remote_id = static_cast<uint32_t>(n + 1);
        entry.name = towstring(name);
        entry.local_id = getLocalFormatId(name);
        // The local id is found in three steps: the known name table, then an input format with
        // the same name, then the input format at the same position. The last step assumes that
        // conversion kept the order, and n is checked because the converted list may be longer
        // than the input.
        if (entry.local_id == 0) {
            for (const auto &pair : input) {
                if (pair.name == name) {
                    entry.local_id = pair.id;
                    break;
                }
            }
        }
        if (entry.local_id == 0 && n < input.size()) {
            LOG_ERROR(LogModule::Clipboard) << "Failed to get local format id for remote format " << name;
            entry.local_id = input[n].id;
        }
        LOG_INFO(LogModule::Clipboard) << "name: " << name << ", local: " << entry.local_id
                                       << ", remote:" << entry.remote_id;
        offered.push_back(std::move(entry));
    }
    if (outgoing) {
        base::MutexLock lock(mutex_);
        // The new table is built aside and swapped in whole, so readers see either the old offer
        // or the new one.
        offered_formats_ = std::move(offered);
    }
}

// The first match wins when several entries share a local id. An id with no entry is returned
// unchanged, as if both sides used the same number.
uint32_t ClipboardConverter::getRemoteFormatId(uint32_t local_id) const {
    base::MutexLock lock(mutex_);
    for (const auto &entry : remote_formats_) {
        if (entry.local_id == local_id) {
            return entry.remote_id;
        }
    }
    return local_id;
}

// The offered flag picks the table: true searches what this side announced, false what the peer
// announced. An unknown id gives an empty string, which convertData takes as a sign to pass the
// data through.
std::string ClipboardConverter::getFormatName(uint32_t id, bool offered) const {
    base::MutexLock lock(mutex_);
    for (const auto &entry : offered ? offered_formats_ : remote_formats_) {
        if (entry.remote_id == id) {
            return tostring(entry.name);
        }
    }
    return std::string();
}

std::optional<ClipboardConverter::FormatEntry> ClipboardConverter::findOffered(const std::u16string &name) const {
    base::MutexLock lock(mutex_);
    for (const auto &entry : offered_formats_) {
        if (entry.name == name) {
            return entry;
        }
    }
    return std::nullopt;
}

// Both the local format and the peer's format name must match for a conversion to run; any other
// pairing returns the data as it came. An empty optional arises only from the image branch, when a
// picture cannot be converted.
std::optional<std::string> ClipboardConverter::convertData(uint32_t local_format, uint32_t remote_id,
                                                           const std::string &data, bool to_peer) const {
    {
        // The scope ends before getFormatName, which takes the same mutex itself.
        base::MutexLock lock(mutex_);
        if (!isMacClientType(peer_client_type_)) {
            return data;
        }
    }
    const std::string name = getFormatName(remote_id, to_peer);
    if (name.empty()) {
        return data;
    }
    if (local_format == kCfUnicodeText && name == "public.utf8-plain-text") {
        if (to_peer) {
            std::u16string units = unitsOf(data);
            // Local clipboard text carries a terminating zero that the peer's format does not, so
            // one is removed on the way out and one added on the way in. Incoming "hi" is 2 bytes
            // and becomes 6: two 16-bit units plus the terminator.
            if (!units.empty() && units.back() == u'\0') {
                units.pop_back();
            }
            return tostring(crlfToLf(units));
        }
        return bytesOf(towstring(lfToCrlf(data)) + std::u16string(1, u'\0'));
    }
    if (local_format == kCfUnicodeText && name == "public.utf16-plain-text") {
        std::u16string units = unitsOf(data);
        if (to_peer) {
            if (!units.empty() && units.back() == u'\0') {
                units.pop_back();
            }
            return bytesOf(crlfToLf(units));
        }
        return bytesOf(lfToCrlf(units) + std::u16string(1, u'\0'));
    }
    if (local_format == kCfText && name == "public.plain-text") {
        if (to_peer) {
            std::string text = data;
            if (!text.empty() && text.back() == '\0') {
                text.pop_back();
            }
            return crlfToLf(text);
        }
        return lfToCrlf(data) + std::string(1, '\0');
    }
    if (isHtmlFormat(local_format) && name == "public.html") {
        return to_peer ? extractCfHtml(data) : buildCfHtml(data);
    }
    if (local_format == kCfDib && name == "public.tiff") {
        return to_peer ? synthesizeTiffFromDib(data) : synthesizeDibFromTiff(data);
    }
    return data;
}

// Wraps HTML in the Windows clipboard envelope, whose header gives byte offsets into the finished
// text. Any re-encoding therefore has to come before the offsets are measured.
std::string ClipboardConverter::buildCfHtml(const std::string &input) {
    std::string data = input;
    if (data.size() > 2 &&
        ((static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xFE) ||
         (static_cast<unsigned char>(data[0]) == 0xFE && static_cast<unsigned char>(data[1]) == 0xFF))) {
        data = tostring(unitsOf(data.substr(2)));
    }
    // A document with its own body tag gets only the fragment markers, placed around the whole
    // input; a bare snippet also gets an HTML and BODY wrapper.
    const bool full = data.find("<body") != std::string::npos || data.find("<BODY") != std::string::npos;
    std::string out = kHtmlHeader;
    if (!full) {
        out += "<HTML><BODY>";
    }
    out += "<!--StartFragment-->";
    const size_t startFragment = out.size();
    out += data;
    const size_t endFragment = out.size();
    out += "<!--EndFragment-->";
    if (!full) {
        out += "</BODY></HTML>";
    }
    // Each number is padded to ten digits and replaces exactly ten characters, so filling one
    // field moves nothing and the positions already measured stay valid.
    auto fill = [&out](size_t offset, size_t value) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%010zu", value);
        out.replace(offset, 10, digits, 10);
    };
    // For the input "hi" the header takes 105 bytes, the opening tags end at 117 and the start
    // marker at 137. The fields become StartHTML 105, EndHTML 171, StartFragment 137 and
    // EndFragment 139.
    fill(23, sizeof(kHtmlHeader) - 1);
    fill(43, out.size());
    fill(69, startFragment);
    fill(93, endFragment);
    return out;
}

// Prefers the header's StartHTML and EndHTML offsets, and without both markers falls back to the
// first html tag. The whole document is returned, not just the fragment, so the fragment comments
// stay in the text.
std::string ClipboardConverter::extractCfHtml(const std::string &data) {
    const std::string text(data.c_str()); // as a zero-terminated string
    const size_t startMarker = text.find("StartHTML:");
    const size_t endMarker = text.find("EndHTML:");
    if (startMarker != std::string::npos && endMarker != std::string::npos) {
        auto parse = [&text](size_t at, long *value) {
            // strtol reports overflow only through errno and never resets it, so a stale value
            // would look like a failure. The end != begin test catches a field with no digits,
            // which otherwise reads as 0.
            errno = 0;
            char *end = nullptr;
            const char *begin = text.c_str() + at;
            *value = std::strtol(begin, &end, 10);
            return errno == 0 && end != begin && *value >= std::numeric_limits<int32_t>::min() &&
                   *value <= std::numeric_limits<int32_t>::max();
        };
        long start = 0;
        long end = 0;
        // Both offsets must lie within the data and be in order before the substr. If not, as with
        // a StartHTML of -1, the input is returned unchanged and the tag search is not tried.
        if (!parse(startMarker + 10, &start) || !parse(endMarker + 8, &end) || start < 0 || end < 0 ||
            static_cast<unsigned long>(start) > data.size() || static_cast<unsigned long>(end) > data.size() ||
            start >= end) {
            return data;
        }
        return crlfToLf(data.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    }
    size_t html = text.find("<html");
    if (html == std::string::npos) {
        html = text.find("<HTML");
    }
    if (html == std::string::npos) {
        return data;
    }
    return crlfToLf(data.substr(html));
}

// Turns an uncompressed 24-bit or 32-bit DIB into a top-down RGBA TIFF. The size checks all
// precede the first pixel access, as every header field comes from the clipboard data.
std::optional<std::string> ClipboardConverter::synthesizeTiffFromDib(const std::string &dib) {
    if (dib.size() < 40) {
        LOG_ERROR(LogModule::Clipboard) << "DIB data too small: " << dib.size();
        return std::nullopt;
    }
    const uint32_t headerSize = readLe<uint32_t>(dib, 0);
    const int32_t width = readLe<int32_t>(dib, 4);
    const int32_t rawHeight = readLe<int32_t>(dib, 8);
    const uint16_t bits = readLe<uint16_t>(dib, 14);
    const uint32_t compression = readLe<uint32_t>(dib, 16);
    // Widened before negation, because the lowest 32-bit value has no positive counterpart in 32
    // bits.
    const int64_t height = rawHeight < 0 ? -static_cast<int64_t>(rawHeight) : rawHeight;
    if (width <= 0 || height <= 0 || (bits != 24 && bits != 32)) {
        LOG_ERROR(LogModule::Clipboard) << "Unsupported DIB format: " << width << "x" << height << "@" << bits;
        return std::nullopt;
    }
    // With a plain 40-byte header, bitfield compression puts three 4-byte colour masks before the
    // pixels, so they start at 52. Larger headers hold the masks inside themselves and need no
    // addition.
    const uint64_t offset =
        static_cast<uint64_t>(headerSize) + (compression == kBiBitfields && headerSize == 40 ? 12 : 0);
    // DIB rows are padded to 4 bytes: a 24-bit row 3 pixels wide has 9 bytes of colour and a
    // stride of 12.
    const uint64_t stride = ((static_cast<uint64_t>(width) * bits + 31) / 32) * 4;
    // Every row read must lie inside the data, and the image must be one we are willing to hold.
    if (offset > dib.size() || stride * static_cast<uint64_t>(height) > dib.size() - offset) {
        LOG_ERROR(LogModule::Clipboard) << "DIB bits offset out of range";
        return std::nullopt;
    }
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 > kMaxImageBytes) {
        LOG_ERROR(LogModule::Clipboard) << "Unsupported DIB format: " << width << "x" << height << "@" << bits;
        return std::nullopt;
    }
    std::string out;
    TiffMemoryIo io;
    io.out = &out;
    TIFF *tiff = openTiff(&io, "w");
    if (!tiff) {
        LOG_ERROR(LogModule::Clipboard) << "Failed to open TIFF for writing";
        return std::nullopt;
    }
    const uint16_t extra[1] = {EXTRASAMPLE_ASSOCALPHA};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    // The default strip size is derived from the scanline size, so the width and sample fields
    // must be set before this call.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 72.0);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 72.0);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::string row(static_cast<size_t>(width) * 4, '\0');
    const size_t bytesPerPixel = bits / 8;
    for (int64_t r = 0; r < height; ++r) {
        // A positive height means the rows are stored bottom-up, so a 3-row image is read in the
        // order 2, 1, 0. A negative height means they are already top-down.
        const int64_t source = rawHeight <= 0 ? r : height - 1 - r;
        const char *pixels = dib.data() + offset + static_cast<uint64_t>(source) * stride;
        for (int32_t x = 0; x < width; ++x) {
            const char *p = pixels + static_cast<size_t>(x) * bytesPerPixel;
            // DIB pixels are stored blue, green, red, so the first and third bytes trade places. A
            // 24-bit source has no alpha and is made opaque.
            row[x * 4 + 0] = p[2];
            row[x * 4 + 1] = p[1];
            row[x * 4 + 2] = p[0];
            row[x * 4 + 3] = bits == 32 ? p[3] : static_cast<char>(0xFF);
        }
        TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(r), 0);
    }
    // Closing flushes the last strip and writes the directory, so out is complete only after this
    // call.
    TIFFClose(tiff);
    LOG_INFO(LogModule::Clipboard) << "Successfully, size: " << out.size();
    return out;
}

// Decodes a TIFF to a bottom-up 32-bit DIB. After a successful open, each exit path has to close
// the handle.
std::optional<std::string> ClipboardConverter::synthesizeDibFromTiff(const std::string &data) {
    TiffMemoryIo io;
    io.data = data.data();
    io.size = data.size();
    TIFF *tiff = openTiff(&io, "r");
    if (!tiff) {
        LOG_ERROR(LogModule::Clipboard) << "Failed to open TIFF for reading";
        return std::nullopt;
    }
    // Starting at zero makes a missing dimension tag fail the check below.
    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    // The raster is width x height 32-bit values: refuse before allocating what
    // a hostile header claims.
    if (width == 0 || height == 0 ||
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 > kMaxImageBytes) {
        LOG_ERROR(LogModule::Clipboard) << "Failed to read TIFF image data";
        TIFFClose(tiff);
        return std::nullopt;
    }
    std::vector<uint32_t> raster(static_cast<size_t>(width) * height, 0);
    // The last argument of 0 asks libtiff to carry on past decoding errors, so a partly damaged
    // image may still give a result.
    if (!TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
        LOG_ERROR(LogModule::Clipboard) << "Failed to read TIFF image data";
        TIFFClose(tiff);
        return std::nullopt;
    }
    TIFFClose(tiff);
    const uint32_t stride = ((width * 32 + 31) / 32) * 4;
    std::string out(40 + static_cast<size_t>(height) * stride, '\0');
    // Fields not written here, compression among them, keep the zero fill, and zero compression
    // marks plain RGB. The positive height announces bottom-up rows, which the loop below must
    // match.
    writeLe<uint32_t>(out, 0, 40);
    writeLe<int32_t>(out, 4, static_cast<int32_t>(width));
    writeLe<int32_t>(out, 8, static_cast<int32_t>(height));
    writeLe<uint16_t>(out, 12, 1);
    writeLe<uint16_t>(out, 14, 32);
    writeLe<uint32_t>(out, 20, height * stride);
    for (uint32_t i = 0; i < height; ++i) {
        // For a 2x3 image the stride is 8 and the total 64 bytes; top row 0 goes to offset 56 and
        // row 2 to offset 40.
        char *row = &out[40 + static_cast<size_t>(height - 1 - i) * stride];
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t value = raster[static_cast<size_t>(i) * width + x];
            // libtiff packs red in the lowest byte and alpha in the highest, while the DIB wants
            // blue first. Opaque red, 0xFF0000FF, is stored as the bytes 00 00 FF FF.
            row[x * 4 + 0] = static_cast<char>((value >> 16) & 0xFF);
            row[x * 4 + 1] = static_cast<char>((value >> 8) & 0xFF);
            row[x * 4 + 2] = static_cast<char>(value & 0xFF);
            row[x * 4 + 3] = static_cast<char>((value >> 24) & 0xFF);
        }
    }
    LOG_INFO(LogModule::Clipboard) << "Successfully converted TIFF to DIB using libtiff, size: " << out.size();
    return out;
}
