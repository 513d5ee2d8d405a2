/*
 * Implements replacing, splitting, trimming, ASCII case changes and hexadecimal conversion. The
 * text functions share one template for narrow and UTF-16 strings, and the public overloads pick
 * the string type. Overloads taking a reference change the caller's string, while those taking a
 * pointer or named make... work on a copy and return it.
 */
#include "xbase/string_util.h"

#include <algorithm>

namespace xbase {

namespace {

// Chooses between two methods by length: a longer replacement builds a new string, any other is
// written into the subject itself.
template <typename S> int replaceAllImpl(const S &find, const S &replacement, S &subject) {
    if (find.empty() || subject.empty()) {
        return 0;
    }
    if (replacement.size() > find.size()) {
        // Count first so that the subject grows once.
        int count = 0;
        for (size_t pos = subject.find(find); pos != S::npos; pos = subject.find(find, pos + find.size())) {
            ++count;
        }
        if (count == 0) {
            return 0;
        }
        S result;
        // Replacing "," by ", " in "a,b" reserves 3 + 1 * (2 - 1) = 4 units, the exact final size.
        result.reserve(subject.size() + count * (replacement.size() - find.size()));
        size_t from = 0;
        for (size_t pos = subject.find(find); pos != S::npos; pos = subject.find(find, from)) {
            result.append(subject, from, pos - from);
            result.append(replacement);
            from = pos + find.size();
        }
        result.append(subject, from, S::npos);
        subject.swap(result);
        return count;
    }
    // Not longer: compact in place.
    int count = 0;
    // Everything before write is finished output and everything from read on is unread input.
    // write never passes read because the replacement is not longer, so no unread text is
    // overwritten. Turning "::" into "-" in "a::b::c" leaves write at 2 and read at 3, then 4 and
    // 6; the tail "c" goes to index 4 and the size becomes 5.
    size_t write = 0, read = 0;
    for (size_t pos = subject.find(find); pos != S::npos; pos = subject.find(find, read)) {
        // While both are equal the text already stands in its place and needs no copy.
        if (write != read) {
            std::copy(subject.begin() + read, subject.begin() + pos, subject.begin() + write);
        }
        write += pos - read;
        std::copy(replacement.begin(), replacement.end(), subject.begin() + write);
        write += replacement.size();
        read = pos + find.size();
        ++count;
    }
    if (count == 0) {
        return 0;
    }
    std::copy(subject.begin() + read, subject.end(), subject.begin() + write);
    // subject still has its old size here, so the difference is the length of the tail just moved.
    subject.resize(write + (subject.size() - read));
    return count;
}

// With "," as delimiter, ",,a,b," gives "a" and "b". Empty delimiters give the whole input as one
// token, and an empty input gives none. out is cleared first, so input must not be one of its
// elements.
template <typename S, typename L> int tokenizeImpl(const S &input, const S &delimiters, L &out) {
    out.clear();
    size_t pos = input.find_first_not_of(delimiters);
    while (pos != S::npos) {
        size_t end = input.find_first_of(delimiters, pos);
        out.push_back(input.substr(pos, end == S::npos ? S::npos : end - pos));
        if (end == S::npos) {
            break;
        }
        pos = input.find_first_not_of(delimiters, end);
    }
    return static_cast<int>(out.size());
}

template <typename C> bool isBlank(C c) {
    // A signed char above 127 would be negative and pass as a blank; the unsigned form keeps UTF-8
    // bytes from being trimmed.
    const auto u = static_cast<std::make_unsigned_t<C>>(c);
    return u == 32 || u <= 29;
}

template <typename S> S &trimLeftImpl(S &text) {
    auto it = std::find_if(text.begin(), text.end(), [](auto c) { return !isBlank(c); });
    text.erase(text.begin(), it);
    return text;
}

template <typename S> S &trimRightImpl(S &text) {
    auto it = std::find_if(text.rbegin(), text.rend(), [](auto c) { return !isBlank(c); });
    // base() of the reverse iterator is the position just after the last character to keep. For a
    // text of blanks only it is begin(), so everything is erased.
    text.erase(it.base(), text.end());
    return text;
}

// Only A to Z change, by the ASCII distance of 32 ('A' 65 to 'a' 97), so the bytes of multi-byte
// UTF-8 characters stay intact.
template <typename S> void lowerImpl(S &text) {
    for (auto &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c += 32;
        }
    }
}

template <typename S> void upperImpl(S &text) {
    for (auto &c : text) {
        if (c >= 'a' && c <= 'z') {
            c -= 32;
        }
    }
}

} // namespace

int replaceAll(const std::string &find, const std::string &replacement, std::string &subject) {
    return replaceAllImpl(find, replacement, subject);
}
int replaceAll(const std::u16string &find, const std::u16string &replacement, std::u16string &subject) {
    return replaceAllImpl(find, replacement, subject);
}

int tokenize(const std::string &input, const std::string &delimiters, std::list<std::string> &out) {
    return tokenizeImpl(input, delimiters, out);
}
int tokenize(const std::u16string &input, const std::u16string &delimiters, std::list<std::u16string> &out) {
    return tokenizeImpl(input, delimiters, out);
}

// Same tokens as strtok, without its hidden state.
std::list<std::string> split(const char *input, const char *delimiters) {
    std::list<std::string> out;
    // A null input or null delimiters give an empty list.
    if (input && delimiters) {
        tokenize(std::string(input), std::string(delimiters), out);
    }
    return out;
}
std::list<std::u16string> split(const char16_t *input, const char16_t *delimiters) {
    std::list<std::u16string> out;
    if (input && delimiters) {
        tokenize(std::u16string(input), std::u16string(delimiters), out);
    }
    return out;
}

std::string &trimLeft(std::string &text) {
    return trimLeftImpl(text);
}
std::string &trimRight(std::string &text) {
    return trimRightImpl(text);
}
std::string &trim(std::string &text) {
    // Trimming the right end first leaves fewer characters to move when the left end is erased.
    return trimLeftImpl(trimRightImpl(text));
}
std::u16string &trimLeft(std::u16string &text) {
    return trimLeftImpl(text);
}
std::u16string &trimRight(std::u16string &text) {
    return trimRightImpl(text);
}
std::u16string &trim(std::u16string &text) {
    return trimLeftImpl(trimRightImpl(text));
}

std::string trimLeft(const char *text) {
    // A null pointer counts as empty text, here and in the other pointer overloads.
    std::string s(text ? text : "");
    return trimLeftImpl(s);
}
std::string trimRight(const char *text) {
    std::string s(text ? text : "");
    return trimRightImpl(s);
}
std::string trim(const char *text) {
    std::string s(text ? text : "");
    return trim(s);
}
std::u16string trimLeft(const char16_t *text) {
    std::u16string s(text ? text : u"");
    return trimLeftImpl(s);
}
std::u16string trimRight(const char16_t *text) {
    std::u16string s(text ? text : u"");
    return trimRightImpl(s);
}
std::u16string trim(const char16_t *text) {
    std::u16string s(text ? text : u"");
    return trim(s);
}

void toLower(std::string &text) {
    lowerImpl(text);
}
void toUpper(std::string &text) {
    upperImpl(text);
}
void toLower(std::u16string &text) {
    lowerImpl(text);
}
void toUpper(std::u16string &text) {
    upperImpl(text);
}
std::string makeLower(const std::string &text) {
    std::string s(text);
    lowerImpl(s);
    return s;
}
std::string makeUpper(const std::string &text) {
    std::string s(text);
    upperImpl(s);
    return s;
}
std::u16string makeLower(const std::u16string &text) {
    std::u16string s(text);
    lowerImpl(s);
    return s;
}
std::u16string makeUpper(const std::u16string &text) {
    std::u16string s(text);
    upperImpl(s);
    return s;
}

// Null data gives an empty result whatever the length. out is cleared and resized before data is
// read, so data must not point into it.
void bytesToHex(const void *data, size_t length, std::string &out) {
    static const char kDigits[] = "0123456789abcdef";
    out.clear();
    if (!data) {
        return;
    }
    out.resize(length * 2);
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < length; ++i) {
        // The byte 0x4F gives "4" from its upper four bits and "f" from its lower four.
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 0x0F];
    }
}

std::string bytesToHex(const void *data, size_t length) {
    std::string out;
    bytesToHex(data, length, out);
    return out;
}

std::string bytesToHex(const std::string &bytes) {
    return bytesToHex(bytes.data(), bytes.size());
}

unsigned char hexCharToInt(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned char>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned char>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned char>(c - 'A' + 10);
    }
    // Lies outside the digit values 0 to 15, so hexToBytes can use it as its stop sign.
    return 255;
}

// "4f1" gives one byte, as 3 / 2 is 1. "4fzz12" also gives one, because decoding stops at "zz" and
// does not resume. hex must not point into out, which is cleared first.
size_t hexToBytes(const char *hex, size_t length, std::string &out) {
    out.clear();
    if (!hex) {
        return 0;
    }
    out.resize(length / 2);
    size_t decoded = 0;
    for (; decoded < length / 2; ++decoded) {
        unsigned char high = hexCharToInt(hex[2 * decoded]);
        unsigned char low = hexCharToInt(hex[2 * decoded + 1]);
        if (high == 255 || low == 255) {
            break;
        }
        out[decoded] = static_cast<char>((high << 4) | low);
    }
    // Drops the places reserved for pairs that were not decoded.
    out.resize(decoded);
    return decoded;
}

// Returns just the bytes; a caller that must notice an early stop can compare their number with
// half the input length.
std::string hexToBytes(const std::string &hex) {
    std::string out;
    hexToBytes(hex.data(), hex.size(), out);
    return out;
}

} // namespace xbase
