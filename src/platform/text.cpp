/*
 * Converts between UTF-8 and UTF-16, the latter held as char16_t units or as little-endian bytes,
 * and compares or lowers text by ASCII rules. Ill-formed input does not stop a conversion: the bad
 * part becomes kReplacement and reading goes on behind it. Both UTF-8 readers advance by the
 * `used` that decodeUtf8 reports, so it must be at least 1 or their loops would hang.
 * utf8ToUtf16Bytes and utf16BytesToUtf8 write by position into a sized buffer and carry their own
 * copy of the encoding steps, which has to agree with appendUtf16 and appendUtf8. A zero unit ends
 * the input in utf16BytesToUtf8 alone; the other conversions carry it through.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace utf {

// Decodes one well-formed UTF-8 sequence. On failure returns -1 with `used` the
// length of the maximal ill-formed subpart (at least 1) and `cut` set when the
// input ended inside a sequence that was well-formed so far.
int32_t decodeUtf8(const unsigned char *p, size_t n, size_t &used, bool &cut) {
    // The first byte is read unchecked, so n must be at least 1.
    cut = false;
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        used = 1;
        return b0;
    }
    size_t need;
    int32_t cp;
    // The range allowed for the next byte. Some lead bytes narrow it for the second byte, which is
    // enough to refuse every overlong form, surrogate and value above 0x10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // After 0xE0 a second byte below 0xA0 would encode a value under 0x800; after 0xED one
        // above 0x9F would give a surrogate, 0xD800 to 0xDFFF.
        lo = b0 == 0xE0 ? 0xA0 : 0x80;
        hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // After 0xF0 a second byte below 0x90 would give a value under 0x10000; after 0xF4 one
        // above 0x8F would pass 0x10FFFF.
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        // A continuation byte without a lead, or a byte that can start no sequence, is skipped
        // alone.
        used = 1;
        return -1;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (k >= n) {
            used = k;
            cut = true;
            return -1;
        }
        const unsigned char b = p[k];
        if (b < lo || b > hi) {
            // The offending byte is not counted, so it is decoded afresh: in E2 82 41 two bytes
            // are used up and the "A" survives.
            used = k;
            return -1;
        }
        lo = 0x80;
        hi = 0xBF;
        // Six bits join per byte: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    used = need + 1;
    return cp;
}

// Surrogates and values above 0x10FFFF are not checked here; the caller has to keep them out.
void appendUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void appendUtf16(std::u16string &out, uint32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // What remains fits in 20 bits, ten for each half: 0x1F600 becomes 0xF600, then 0xD83D and
        // 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

} // namespace utf

std::u16string utf8ToUtf16(std::string_view text) {
    using namespace utf;
    const size_t length = text.size();
    std::u16string out;
    // Enough for the whole result, as no sequence yields more units than it has bytes.
    out.reserve(length);
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t i = 0;
    while (i < length) {
        if (p[i] < 0x80) {
            out.push_back(p[i++]);
            continue;
        }
        size_t used;
        bool cut;
        int32_t cp = decodeUtf8(p + i, length - i, used, cut);
        // `cut` is not used: a sequence broken off by the end of the text is replaced like any
        // other bad part.
        appendUtf16(out, cp < 0 ? kReplacement : static_cast<uint32_t>(cp));
        i += used;
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    using namespace utf;
    const size_t length = text.size();
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = text[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (isHighSurrogate(c) && i + 1 < length && isLowSurrogate(text[i + 1])) {
            // The reverse of appendUtf16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The low half is then skipped so that it is not taken for a lone one.
            appendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

// The low byte goes first whatever the machine's byte order. "A" with terminate gives 41 00 00 00.
std::string utf16Bytes(std::u16string_view text, bool terminate) {
    std::string out;
    out.reserve((text.size() + 1) * 2);
    auto put = [&out](char16_t c) {
        out.push_back(static_cast<char>(c & 0xff));
        out.push_back(static_cast<char>(c >> 8));
    };
    for (char16_t c : text) {
        put(c);
    }
    if (terminate) {
        put(0);
    }
    return out;
}

// Gives the same bytes as utf16Bytes(utf8ToUtf16(text), terminate), without the string in between.
std::string utf8ToUtf16Bytes(std::string_view text, bool terminate) {
    using namespace utf;
    const size_t length = text.size();
    // No sequence takes more UTF-16 bytes than twice its own length (one byte
    // of ASCII or of an ill-formed part becomes one unit, two to four bytes at
    // most two units): one allocation, never grown.
    std::string out(length * 2 + (terminate ? 2 : 0), '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    size_t pos = 0;
    // Writes without a bounds check, relying on the size chosen above. `o` stays valid because
    // `out` is not resized until the last unit is in.
    auto put = [o, &pos](uint32_t unit) {
        o[pos++] = static_cast<unsigned char>(unit & 0xff);
        o[pos++] = static_cast<unsigned char>(unit >> 8);
    };
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t i = 0;
    while (i < length) {
        if (p[i] < 0x80) {
            put(p[i++]);
            continue;
        }
        size_t used;
        bool cut;
        const int32_t decoded = decodeUtf8(p + i, length - i, used, cut);
        uint32_t cp = decoded < 0 ? kReplacement : static_cast<uint32_t>(decoded);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
        i += used;
    }
    if (terminate) {
        put(0);
    }
    out.resize(pos);
    // Text of few ASCII characters needs much less than the bound: what is
    // left over is given back rather than kept with the text.
    if (out.capacity() - out.size() > out.size() / 4) {
        // For example, 100 characters of three bytes fill 200 bytes of a 600-byte buffer, and the
        // spare 400 exceed the limit of 50.
        out.shrink_to_fit();
    }
    return out;
}

std::string utf16BytesToUtf8(std::string_view bytes) {
    using namespace utf;
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.data());
    // An odd last byte is ignored.
    const size_t units = bytes.size() / 2;
    auto unitAt = [in](size_t i) -> uint32_t { return in[2 * i] | (uint32_t{in[2 * i + 1]} << 8); };
    // Sized for ASCII, the common case; grown when longer sequences need it.
    std::string out(units, '\0');
    size_t pos = 0;
    // Grows by half, but at least to what is needed now and at most to the worst case: three bytes
    // for each unit still unread. A surrogate pair stays below that, with four bytes for two
    // units. `i` must already be past the current unit.
    auto room = [&](size_t needed, size_t i) {
        if (pos + needed > out.size()) {
            const size_t most = pos + needed + (units - i) * 3;
            out.resize(std::min(most, std::max(out.size() + out.size() / 2, pos + needed)));
        }
    };
    size_t i = 0;
    while (i < units) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Four units at once while they are ASCII and none is the terminating zero.
        while (i + 4 <= units && pos + 4 <= out.size()) {
            uint64_t four;
            // Copied because the bytes need not be aligned for a 64-bit read.
            std::memcpy(&four, in + 2 * i, 8);
            // The mask covers bits 7 to 15 of every unit; one set bit means a value of 0x80 or
            // more.
            const bool ascii = (four & 0xFF80FF80FF80FF80ull) == 0;
            // Subtracting 1 from a zero unit borrows and sets its top bit, which was clear before.
            // The units 41 42 00 43 leave 0x8000 in the third place.
            const bool zero = ((four - 0x0001000100010001ull) & ~four & 0x8000800080008000ull) != 0;
            if (!ascii || zero) {
                // The loop below then takes one unit the slow way, and this one tries again from
                // the next.
                break;
            }
            // The first unit lies in the lowest 16 bits, which holds on little-endian machines
            // only, and the cast keeps its low byte.
            out[pos] = static_cast<char>(four);
            out[pos + 1] = static_cast<char>(four >> 16);
            out[pos + 2] = static_cast<char>(four >> 32);
            out[pos + 3] = static_cast<char>(four >> 48);
            pos += 4;
            i += 4;
        }
        // Without this, unitAt would read past the input when the fast loop took the last units.
        if (i == units) {
            break;
        }
#endif
        uint32_t c = unitAt(i++);
        if (c == 0) {
            break;
        }
        // `i` already points at the unit after c; it moves on only if that unit completes the
        // pair.
        if (isHighSurrogate(c) && i < units && isLowSurrogate(unitAt(i))) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unitAt(i++) - 0xDC00);
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            c = kReplacement;
        }
        // Asks for the longest sequence before the length is known. It has to come before `o` is
        // taken, since growing may move the buffer.
        room(4, i);
        char *o = out.data() + pos;
        if (c < 0x80) {
            o[0] = static_cast<char>(c);
            pos += 1;
        } else if (c < 0x800) {
            o[0] = static_cast<char>(0xC0 | (c >> 6));
            o[1] = static_cast<char>(0x80 | (c & 0x3F));
            pos += 2;
        } else if (c < 0x10000) {
            o[0] = static_cast<char>(0xE0 | (c >> 12));
            o[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            o[2] = static_cast<char>(0x80 | (c & 0x3F));
            pos += 3;
        } else {
            o[0] = static_cast<char>(0xF0 | (c >> 18));
            o[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            o[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            o[3] = static_cast<char>(0x80 | (c & 0x3F));
            pos += 4;
        }
    }
    // Cuts off the part of the buffer that was not written.
    out.resize(pos);
    return out;
}

// Unlike utf16BytesToUtf8, zero units are kept and surrogates are not checked; an odd last byte is
// dropped.
std::u16string fromUtf16Bytes(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Without the unsigned casts a byte such as 0xAC could be sign-extended and overwrite the
        // high half.
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return out;
}

namespace {
// Independent of the locale, and harmless to UTF-8, whose multi-byte sequences contain no byte
// below 0x80.
template <typename Char> Char foldAscii(Char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <typename Char> bool equalsFolded(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
    // Folding does not change lengths, so texts of different length cannot match.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (foldAscii(a[i]) != foldAscii(b[i])) {
            return false;
        }
    }
    return true;
}

template <typename Char> std::basic_string<Char> lowered(std::basic_string_view<Char> text) {
    std::basic_string<Char> out(text);
    for (auto &c : out) {
        c = foldAscii(c);
    }
    return out;
}
} // namespace

bool equalsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) {
    return equalsFolded(a, b);
}
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    return equalsFolded(a, b);
}
std::u16string toLowerAscii(std::u16string_view text) {
    return lowered(text);
}
std::string toLowerAscii(std::string_view text) {
    return lowered(text);
}

} // namespace platform
