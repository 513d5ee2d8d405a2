#pragma once

// The one table of how the clipboard's formats meet the X11 desktop's
// selection targets: which targets a format is offered as while this program
// owns the clipboard, which targets another program's offer is read from, and
// the conversion of the bytes each way. A target <-> format pair that is not
// in this table is neither offered nor read.
//
//   for (const auto &row : platform::x11::formatMappings()) {
//       const uint32_t id = platform::x11::formatIdOf(row, desktop);
//       ...
//   }
//
// Threading rule: the table is built once, never changes and is never
// destroyed (the clipboard's threads may still answer a paste from it while
// the process's statics go at exit); its conversions keep no state and run on
// any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class DesktopClipboard;
}

namespace platform::x11 {

// A conversion of one format's bytes; std::nullopt refuses (malformed input).
using ByteConversion = std::function<std::optional<std::string>(const std::string &bytes, const std::string &target)>;

struct FormatMapping {
    uint32_t format = 0;        // a predefined format id, or 0 when the format is registered by name
    const char *name = nullptr; // the registered format's name
    // Offered while this program owns the clipboard with the format.
    std::vector<std::string> offered;
    // Read from another program's offer, in order of preference; empty for a
    // format the clipboard synthesises from another row's (CF_TEXT from CF_UNICODETEXT).
    std::vector<std::string> read;
    ByteConversion toTarget;   // the format's bytes -> a target's bytes
    ByteConversion fromTarget; // a target's bytes -> the format's bytes
};

const std::vector<FormatMapping> &formatMappings();

// The row's format id on that clipboard (registering the name when needed).
uint32_t formatIdOf(const FormatMapping &row, DesktopClipboard &desktop);

// The largest selection this program reads from another program or converts
// for one; larger offers are refused.
inline constexpr size_t kMaxSelectionBytes = 64u << 20;

// The widest and tallest image taken or given either way: an image crosses as
// a bitmap and as a PNG, and the PNG library refuses to write or read an
// image wider or taller than this (its default limit).
inline constexpr uint32_t kMaxImageSide = 1000000;

// The conversions of the table, named so their edge cases can be tested.
std::string htmlToCfHtml(const std::string &html);
std::optional<std::string> cfHtmlToHtml(const std::string &cfHtml);
std::optional<std::string> dibToPng(const std::string &dib);
// A PNG or BMP file (by its signature) -> a packed device-independent bitmap.
std::optional<std::string> imageFileToDib(const std::string &file);

} // namespace platform::x11
