#pragma once

// Ill-formed text that a conversion must turn into a bounded result: cut
// sequences, overlong forms, encoded surrogates, values above U+10FFFF, the
// old five- and six-byte forms, stray continuation bytes, runs of 0xFF and
// embedded NULs, alone and mixed with path separators; and UTF-16 with lone
// or reversed surrogates. A decoding makes at most one UTF-16 unit per byte.

#include <string>
#include <vector>

namespace quillon::test {

inline std::vector<std::string> illFormedUtf8() {
    using namespace std::string_literals;
    std::vector<std::string> texts = {
        "\xE4\xB8"s,                         // cut three-byte sequence
        "a\xF0\x9F\x98"s,                    // cut four-byte sequence
        "\xC0\xAF"s,                         // overlong "/"
        "\xE0\x80\xAF"s,                     // overlong "/" in three bytes
        "\xF0\x80\x80\xAF"s,                 // overlong "/" in four bytes
        "\xC0\x80"s,                         // overlong NUL
        "\xED\xA0\x80\xED\xBF\xBF"s,         // encoded surrogates
        "\xF4\x90\x80\x80"s,                 // above U+10FFFF
        "\xF8\x88\x80\x80\x80"s,             // five-byte form
        "\xFC\x84\x80\x80\x80\x80"s,         // six-byte form
        "\x80\x80\xBF"s,                     // stray continuation bytes
        std::string(4096, '\xFF'),           // a run of 0xFF
        "a\0\xFF\0b"s,                       // embedded NULs
        std::string(300, '\0') + "\xFF\xFE", // NULs before ill-formed bytes
        "\xA5U/\xFF\x03\xF8[/\0\xFF\xFF\xFF"
        "AA"s, // a short path that once made a fold of thousands of elements
    };
    std::string mixed;
    for (int i = 0; i < 512; ++i) {
        mixed += "\xF8[/\0\xFF\xE4\xB8/"s;
    }
    texts.push_back(mixed);
    return texts;
}

inline std::vector<std::u16string> illFormedUtf16() {
    return {
        std::u16string(1, u'\xD800'),               // lone high surrogate at the end
        std::u16string(1, u'\xDC00'),               // lone low surrogate
        std::u16string{u'\xDC00', u'\xD800', u'a'}, // reversed pair
        std::u16string(2048, u'\xD83D'),            // a run of high surrogates
        std::u16string{u'a', u'\0', u'\xDFFF', u'\0', u'\xFFFF', u'/'},
    };
}

} // namespace quillon::test
