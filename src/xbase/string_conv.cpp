/*
 * Converts text between UTF-8, UTF-16, UTF-32 and numbered code pages, and tests whether bytes fit
 * an encoding. The code-page functions toWide and toNarrow go through decodeCodePage and
 * encodeCodePage, which hand UTF-8 to the platform converters and the rest to iconv, with
 * replacements for bad input. The conversions from UTF-16 and UTF-8 to other Unicode forms use two
 * decoders that feed code points to a sink, and give an empty string when decoding fails. The byte
 * tests at the end convert nothing.
 */
#include "xbase/string_conv.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <iconv.h>

#include "platform/text.h"

namespace xbase {

namespace {

using platform::utf::appendUtf16;
using platform::utf::appendUtf8;
using platform::utf::decodeUtf8;
using platform::utf::isHighSurrogate;
using platform::utf::isLowSurrogate;
using platform::utf::kReplacement;

std::u16string utf8ToWideReplacing(const char *text, size_t length) {
    return platform::utf8ToUtf16(std::string_view(text, length));
}

std::string wideToUtf8Replacing(const char16_t *text, size_t length) {
    return platform::utf16ToUtf8(std::u16string_view(text, length));
}

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The byte order is named explicitly to match char16_t in memory, so buffers can be copied
// directly; plain "UTF-16" could also add a byte order mark to the output.
constexpr const char *kUtf16Native = "UTF-16LE";
#else
constexpr const char *kUtf16Native = "UTF-16BE";
#endif

// Code pages outside the list use the "CP" form, so 1252 becomes "CP1252". A name iconv does not
// know makes iconv_open fail, which the callers report as an empty optional.
std::string iconvName(unsigned int codePage) {
    switch (codePage) {
    case 936:
        return "GBK";
    case 950:
        return "BIG5";
    case 54936:
        return "GB18030";
    case 20127:
        return "ASCII";
    case 20932:
        return "EUC-JP";
    case 28591:
        return "ISO-8859-1";
    default:
        return "CP" + std::to_string(codePage);
    }
}

// Owns one conversion descriptor; copying is disabled because two owners would close it twice.
// Check ok() before calling run.
class Iconv {
public:
    Iconv(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) {
            iconv_close(cd_);
        }
    }
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;
    // iconv_open signals failure with -1 cast to the descriptor type, not with null.
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts all of the input; an unconvertible or cut unit of `unitSize` bytes
    // (two for a surrogate pair) is replaced by `replacement`.
    std::string run(const char *in, size_t inLeft, size_t unitSize, const std::string &replacement) {
        std::string out;
        char buffer[4096];
        auto *src = const_cast<char *>(in);
        while (inLeft > 0) {
            char *dst = buffer;
            size_t outLeft = sizeof buffer;
            // iconv moves src and dst forward and lowers inLeft itself, so whatever was converted
            // before an error is kept by the append below.
            size_t r = iconv(cd_, &src, &inLeft, &dst, &outLeft);
            out.append(buffer, dst);
            if (r != static_cast<size_t>(-1)) {
                continue;
            }
            // Only the output buffer was full; the next pass goes on from src with an empty one.
            if (errno == E2BIG) {
                continue;
            }
            out += replacement;
            // EINVAL means the input ends inside a character: one replacement stands for the rest
            // and nothing is left to resume.
            if (errno == EINVAL) {
                break;
            }
            // Skips one unit and resumes after it. A valid surrogate pair that the target cannot
            // express is skipped as 4 bytes, so U+1F600 (D83D DE00) becomes one replacement, not
            // two.
            size_t skip = std::min(inLeft, unitSize);
            if (unitSize == 2 && inLeft >= 4) {
                uint16_t first;
                std::memcpy(&first, src, 2);
                uint16_t second;
                std::memcpy(&second, src + 2, 2);
                if (isHighSurrogate(first) && isLowSurrogate(second)) {
                    skip = 4;
                }
            }
            src += skip;
            inLeft -= skip;
        }
        char *dst = buffer;
        size_t outLeft = sizeof buffer;
        iconv(cd_, nullptr, nullptr, &dst, &outLeft); // end a stateful encoding's shift
        out.append(buffer, dst);
        return out;
    }

private:
    iconv_t cd_;
};

// The ANSI code page is treated as UTF-8 here, so neither of the two reaches iconv.
bool isUtf8CodePage(unsigned int codePage) {
    return codePage == kCodePageAnsi || codePage == kCodePageUtf8;
}

std::optional<std::u16string> decodeCodePage(const char *text, size_t length, unsigned int codePage) {
    if (isUtf8CodePage(codePage)) {
        return utf8ToWideReplacing(text, length);
    }
    Iconv cd(kUtf16Native, iconvName(codePage).c_str());
    if (!cd.ok()) {
        return std::nullopt;
    }
    const char16_t replacement = 0xFFFD;
    // The replacement U+FFFD is passed as its two bytes in native order, the same form iconv
    // writes, so it can be inserted straight into the output.
    std::string bytes = cd.run(text, length, 1, std::string(reinterpret_cast<const char *>(&replacement), 2));
    std::u16string out(bytes.size() / 2, u'\0');
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

std::optional<std::string> encodeCodePage(const char16_t *text, size_t length, unsigned int codePage) {
    if (isUtf8CodePage(codePage)) {
        return wideToUtf8Replacing(text, length);
    }
    Iconv cd(iconvName(codePage).c_str(), kUtf16Native);
    if (!cd.ok()) {
        return std::nullopt;
    }
    // Lengths are in bytes here, hence the doubling. The "?" is inserted as it is, without passing
    // through iconv.
    return cd.run(reinterpret_cast<const char *>(text), length * 2, 2, "?");
}

// Bytes below 0x80 stand alone; any other byte must start a pair that isPair accepts. With isGbk,
// 41 C4 E3 passes as one single byte and one pair, while 41 C4 fails because the second byte of
// the pair is missing. Empty input passes, even with a null pointer.
template <typename Units> bool doubleByteScan(const unsigned char *data, uint32_t length, Units isPair) {
    if (!data && length) {
        return false;
    }
    for (uint32_t i = 0; i < length; ++i) {
        if (data[i] < 0x80) {
            continue;
        }
        if (i + 1 >= length || !isPair(data[i], data[i + 1])) {
            return false;
        }
        // Consumes the second byte with its lead; it may itself be below 0x80 and must not be
        // judged alone.
        ++i;
    }
    return true;
}

} // namespace

namespace {

// The shared shape of the code-page forms: empty the output, convert, and report
// whether the code page was usable.
template <typename Out, typename Converted> bool storeConverted(Out &out, Converted converted) {
    // Cleared first, so an unusable code page leaves an empty output, not the caller's old text.
    out.clear();
    if (!converted) {
        return false;
    }
    out = std::move(*converted);
    return true;
}

} // namespace

std::u16string toWideString(const std::string &text, unsigned int codePage) {
    std::u16string out;
    toWide(text, out, codePage);
    return out;
}

// The result is true in each case; an unusable code page shows only as an empty output. The length
// comes from the string, so embedded nulls are converted too.
bool toWide(const std::string &text, std::u16string &out, unsigned int codePage) {
    storeConverted(out, decodeCodePage(text.data(), text.size(), codePage));
    return true;
}

bool toWide(const char *text, std::u16string &out, unsigned int codePage) {
    // Null text takes the same way as an unusable code page: empty output and false. The text ends
    // at its first null.
    return storeConverted(out, text ? decodeCodePage(text, std::strlen(text), codePage) : std::nullopt);
}

std::string toNarrowString(const std::u16string &text, unsigned int codePage) {
    std::string out;
    toNarrow(text, out, codePage);
    return out;
}

// Like the string form of toWide, this returns true even when the output is left empty by an
// unusable code page.
bool toNarrow(const std::u16string &text, std::string &out, unsigned int codePage) {
    storeConverted(out, encodeCodePage(text.data(), text.size(), codePage));
    return true;
}

bool toNarrow(const char16_t *text, std::string &out, unsigned int codePage) {
    return storeConverted(out, text ? encodeCodePage(text, std::char_traits<char16_t>::length(text), codePage)
                                    : std::nullopt);
}

namespace {

// Lenient UTF-16 decoding: pairs combine, unpaired surrogates pass through as
// code points; a high surrogate as the last unit ends with false.
template <typename Sink> bool decodeUtf16Lenient(const char16_t *text, size_t length, Sink sink) {
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = text[i];
        if (isHighSurrogate(c)) {
            if (i + 1 == length) {
                return false;
            }
            // A high surrogate without a low one after it goes to the sink unchanged, and the next
            // unit is handled on its own turn.
            if (isLowSurrogate(text[i + 1])) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            }
        }
        sink(c);
    }
    return true;
}

// Strict UTF-8 decoding: any ill-formed or cut sequence ends with false.
template <typename Sink> bool decodeUtf8Strict(const char *text, size_t length, Sink sink) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < length;) {
        if (p[i] < 0x80) {
            sink(p[i++]);
            continue;
        }
        size_t used;
        bool cut;
        const int32_t cp = decodeUtf8(p + i, length - i, used, cut);
        // A negative value marks an ill-formed or cut sequence; code points already sent to the
        // sink are discarded by the callers.
        if (cp < 0) {
            return false;
        }
        sink(static_cast<uint32_t>(cp));
        i += used;
    }
    return true;
}

} // namespace

std::u32string utf16ToUtf32(const char16_t *text, size_t length) {
    std::u32string out;
    out.reserve(length);
    // Partial output is thrown away on failure, so an empty result means either empty input or a
    // high surrogate at the end.
    return decodeUtf16Lenient(text, length, [&out](uint32_t c) { out.push_back(c); }) ? out : std::u32string();
}

std::u32string utf16ToUtf32(const std::u16string &text) {
    return utf16ToUtf32(text.data(), text.size());
}

std::string utf16ToUtf8(const char16_t *text, size_t length) {
    std::string out;
    // Only a starting size: one unit may need up to three bytes, and the string grows as required.
    out.reserve(length);
    return decodeUtf16Lenient(text, length, [&out](uint32_t c) { appendUtf8(out, c); }) ? out : std::string();
}

std::string utf16ToUtf8(const std::u16string &text) {
    return utf16ToUtf8(text.data(), text.size());
}

std::u16string utf32ToUtf16(const char32_t *text, size_t length) {
    std::u16string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = text[i];
        // Surrogate values and anything above 0x10FFFF cannot be written as UTF-16 characters, so
        // each is replaced and the conversion goes on.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = kReplacement;
        }
        appendUtf16(out, c);
    }
    return out;
}

std::u16string utf32ToUtf16(const std::u32string &text) {
    return utf32ToUtf16(text.data(), text.size());
}

std::string utf32ToUtf8(const char32_t *text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        // Unlike utf32ToUtf16, one value out of range empties the whole result.
        if (text[i] > 0x10FFFF) {
            return {};
        }
        appendUtf8(out, text[i]); // surrogate values are encoded as they are
    }
    return out;
}

std::string utf32ToUtf8(const std::u32string &text) {
    return utf32ToUtf8(text.data(), text.size());
}

std::u16string utf8ToUtf16(const char *text, size_t length) {
    std::u16string out;
    out.reserve(length);
    // One bad sequence anywhere empties the result; toWide with the UTF-8 code page takes the
    // replacing converter instead.
    return decodeUtf8Strict(text, length, [&out](uint32_t c) { appendUtf16(out, c); }) ? out : std::u16string();
}

std::u16string utf8ToUtf16(const std::string &text) {
    return utf8ToUtf16(text.data(), text.size());
}

std::u32string utf8ToUtf32(const char *text, size_t length) {
    std::u32string out;
    out.reserve(length);
    return decodeUtf8Strict(text, length, [&out](uint32_t c) { out.push_back(c); }) ? out : std::u32string();
}

std::u32string utf8ToUtf32(const std::string &text) {
    return utf8ToUtf32(text.data(), text.size());
}

bool isUtf8(const unsigned char *data, uint32_t length) {
    // Sequence length per lead byte; 0 for continuation bytes and 0xF8-0xFF.
    static const auto table = [] {
        // Built once, on the first call; initialization of a local static is thread-safe.
        struct Table {
            unsigned char len[256];
        } t{};
        for (int b = 0; b < 256; ++b) {
            t.len[b] = b < 0x80 ? 1 : b < 0xC0 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 0;
        }
        return t;
    }();
    if (!data && length) {
        return false;
    }
    uint32_t i = 0;
    while (i < length) {
        // Checks the shape of each sequence: E4 BD A0 has a lead of length 3 followed by two bytes
        // with table value 0, so it passes, while E4 BD alone fails on length.
        const unsigned char len = table.len[data[i]];
        // Compared with the bytes left, since i + len could overflow near the top of the 32-bit
        // range.
        if (len == 0 || len > length - i) {
            return false;
        }
        for (uint32_t k = 1; k < len; ++k) {
            if (table.len[data[i + k]] != 0) {
                return false;
            }
        }
        i += len;
    }
    return true;
}

// A true result means the bytes fit, not that this is their encoding: C4 E3 passes isGbk, isGb2312
// and isBig5 alike, and so does pure ASCII.
bool isGbk(const unsigned char *data, uint32_t length) {
    return doubleByteScan(data, length, [](unsigned char lead, unsigned char trail) {
        return lead >= 0x81 && lead <= 0xFE && trail >= 0x40 && trail <= 0xFE;
    });
}

bool isGb2312(const unsigned char *data, uint32_t length) {
    return doubleByteScan(data, length, [](unsigned char lead, unsigned char trail) {
        return lead >= 0xA1 && lead <= 0xE7 && trail >= 0xA1 && trail <= 0xFE;
    });
}

bool isBig5(const unsigned char *data, uint32_t length) {
    return doubleByteScan(data, length, [](unsigned char lead, unsigned char trail) {
        // The second byte has two separate ranges: A4 80 falls in the gap and fails here, though
        // isGbk accepts it.
        return lead >= 0xA1 && lead <= 0xF9 && ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0xA1 && trail <= 0xFE));
    });
}

} // namespace xbase
