/*
 * Formats printf-style text into narrow strings through the C library and into UTF-16 strings
 * through a parser of its own. The narrow path runs vsnprintf on a stack buffer and repeats it on
 * the heap when the text is longer. The wide path takes the format apart, hands each number to
 * snprintf, and builds characters, strings and pointers itself. Both paths finish the text away
 * from the target and append it in one step, so a failure leaves earlier content untouched. The
 * variadic functions wrap the V forms, which pass kMaxFormattedUnits on to the detail functions.
 */
#include "xbase/string_format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "xbase/string_conv.h"

namespace xbase {

namespace {

// Narrow texts of up to 1,023 characters stay on the stack, since the terminator takes the last
// place.
constexpr size_t kStackUnits = 1024;

// Width and precision beyond this are treated as a formatting error.
constexpr long kMaxField = static_cast<long>(kMaxFormattedUnits);

// Goes through unsigned char so that a byte above 127 becomes a unit from 128 to 255 instead of a
// sign-extended one.
void appendWidened(std::u16string &out, const char *ascii, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        out.push_back(static_cast<unsigned char>(ascii[i]));
    }
}

// A width of -1 (none given), or one no larger than the text, adds nothing; longer text is not
// cut. Width 5 with "ab" puts three spaces before the text, or after it when left is set.
void appendPadded(std::u16string &out, std::u16string_view text, long width, bool left) {
    const size_t pad = width > 0 && static_cast<size_t>(width) > text.size() ? width - text.size() : 0;
    if (!left) {
        out.append(pad, u' ');
    }
    out.append(text);
    if (left) {
        out.append(pad, u' ');
    }
}

// Formats one numeric conversion through the C library (all ASCII output).
template <typename T>
bool formatNumber(std::u16string &out, const std::string &formatSpec, long width, long precision, T value) {
    // formatSpec must hold two * fields and end in a conversion that matches T, because width and
    // precision are passed ahead of the value.
    char stackBuffer[128];
    int n = std::snprintf(stackBuffer, sizeof stackBuffer, formatSpec.c_str(), static_cast<int>(width),
                          static_cast<int>(precision), value);
    if (n < 0) {
        return false;
    }
    // snprintf returns the length without the terminator, so 127 characters fit here and 128 take
    // the heap path.
    if (static_cast<size_t>(n) < sizeof stackBuffer) {
        appendWidened(out, stackBuffer, n);
        return true;
    }
    std::unique_ptr<char[]> heap(new char[n + 1]);
    std::snprintf(heap.get(), n + 1, formatSpec.c_str(), static_cast<int>(width), static_cast<int>(precision), value);
    appendWidened(out, heap.get(), n);
    return true;
}

// The wide formatter: walks the format once, formats each conversion, and gives
// up (false) on anything it does not understand.
bool formatWide(std::u16string &out, size_t maxUnits, const char16_t *format, va_list args) {
    if (!format) {
        return false;
    }
    for (const char16_t *p = format; *p; ++p) {
        if (*p != u'%') {
            out.push_back(*p);
            continue;
        }
        // A format that ends in a lone % leaves p on the terminator. The steps below then match
        // nothing, and the check of conv refuses the format.
        ++p;
        if (*p == u'%') {
            out.push_back(u'%');
            continue;
        }
        std::string flags;
        // A leading 0 is taken as a flag, so the digits after it are pure width: %05d gives flags
        // "0" and width 5, and 42 comes out as 00042.
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
            flags.push_back(static_cast<char>(*p++));
        }
        long width = -1;
        if (*p == u'*') {
            width = va_arg(args, int);
            if (width < 0) { // a negative * width means left-justified
                flags.push_back('-');
                width = -width;
            }
            ++p;
        } else if (*p >= u'0' && *p <= u'9') {
            width = 0;
            // Stops once the value passes kMaxField, so a long run of digits cannot overflow it.
            // The largest value reached is 335,544,329, which the check below refuses.
            while (*p >= u'0' && *p <= u'9' && width <= kMaxField) {
                width = width * 10 + (*p++ - u'0');
            }
        }
        long precision = -1;
        if (*p == u'.') {
            ++p;
            // A dot without digits means precision 0, so %.s gives an empty text.
            precision = 0;
            if (*p == u'*') {
                // A negative * precision is kept as it is and counts as none, both in snprintf and
                // in the string branch.
                precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9' && precision <= kMaxField) {
                    precision = precision * 10 + (*p++ - u'0');
                }
            }
        }
        if (width > kMaxField || precision > kMaxField) {
            return false;
        }
        std::string length;
        while (*p == u'h' || *p == u'l' || *p == u'L' || *p == u'z' || *p == u'j' || *p == u't' || *p == u'w') {
            length.push_back(static_cast<char>(*p++));
        }
        const char16_t conv = *p;
        // Must return here: going on would let the loop step past the terminator.
        if (conv == 0) {
            return false;
        }
        const bool leftJustify = flags.find('-') != std::string::npos;
        // Width and precision go in as * arguments; a precision of -1 counts as none.
        const std::string formatSpec = "%" + flags + "*.*";
        const long numPrecision = precision;
        switch (conv) {
        case u'd':
        case u'i':
        case u'u':
        case u'o':
        case u'x':
        case u'X': {
            std::string s = formatSpec;
            bool ok;
            if (length == "ll" || length == "j") {
                s += "ll";
                s.push_back(static_cast<char>(conv));
                ok = formatNumber(out, s, width < 0 ? 0 : width, numPrecision, va_arg(args, long long));
            } else if (length == "l" || length == "z" || length == "t") {
                // z and t are read as long, which relies on size_t and ptrdiff_t having the size
                // of long.
                s += "l";
                s.push_back(static_cast<char>(conv));
                ok = formatNumber(out, s, width < 0 ? 0 : width, numPrecision, va_arg(args, long));
            } else {
                // char and short arguments arrive promoted to int, so int is read for them too.
                // The hh or h makes snprintf narrow the value again: %hhd of 300 prints 44.
                s += length == "hh" ? "hh" : length == "h" ? "h" : "";
                s.push_back(static_cast<char>(conv));
                ok = formatNumber(out, s, width < 0 ? 0 : width, numPrecision, va_arg(args, int));
            }
            if (!ok) {
                return false;
            }
            break;
        }
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A': {
            std::string s = formatSpec;
            if (length == "L") {
                s += "L";
                s.push_back(static_cast<char>(conv));
                if (!formatNumber(out, s, width < 0 ? 0 : width, numPrecision, va_arg(args, long double))) {
                    return false;
                }
            } else {
                s.push_back(static_cast<char>(conv));
                if (!formatNumber(out, s, width < 0 ? 0 : width, numPrecision, va_arg(args, double))) {
                    return false;
                }
            }
            break;
        }
        // Of the flags only - has an effect here, and a precision is ignored.
        case u'p': {
            char buffer[32];
            int n = std::snprintf(buffer, sizeof buffer, "%p", va_arg(args, void *));
            std::u16string text;
            appendWidened(text, buffer, n > 0 ? n : 0);
            appendPadded(out, text, width, leftJustify);
            break;
        }
        case u'c':
        case u'C': {
            const int value = va_arg(args, int);
            // A narrow byte becomes the unit with the same number and is not decoded as UTF-8:
            // 0xE9 gives U+00E9.
            const bool narrow = (conv == u'c' && length == "h") || (conv == u'C' && length != "l" && length != "w");
            char16_t unit =
                narrow ? static_cast<char16_t>(static_cast<unsigned char>(value)) : static_cast<char16_t>(value);
            appendPadded(out, std::u16string_view(&unit, 1), width, leftJustify);
            break;
        }
        case u's':
        case u'S': {
            const bool narrow = (conv == u's' && length == "h") || (conv == u'S' && length != "l" && length != "w");
            std::u16string text;
            if (narrow) {
                const char *s = va_arg(args, const char *);
                // Converted whole before the precision is applied, so narrow text must end in NUL
                // even when a precision is given.
                text = s ? toWideString(s, kCodePageUtf8) : u"(null)";
            } else {
                const char16_t *s = va_arg(args, const char16_t *);
                if (!s) {
                    text = u"(null)";
                } else if (precision >= 0) {
                    // Only read as far as the precision allows: the text need not end in NUL.
                    size_t n = 0;
                    while (n < static_cast<size_t>(precision) && s[n]) {
                        ++n;
                    }
                    text.assign(s, n);
                } else {
                    text = s;
                }
            }
            if (precision >= 0 && text.size() > static_cast<size_t>(precision)) {
                text.resize(precision);
            }
            appendPadded(out, text, width, leftJustify);
            break;
        }
        default:
            return false; // %n and unknown conversions
        }
        // Gives up early, since the text can only grow. Literal characters do not pass this check,
        // so the caller tests the final size again.
        if (out.size() >= maxUnits) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace detail {

void appendFormatV(std::string *target, size_t maxUnits, const char *format, va_list args) {
    if (!target || !format) {
        return;
    }
    char stackBuffer[kStackUnits];
    va_list copy;
    // vsnprintf uses up the list it is given, so each of the two passes needs its own copy of
    // args.
    va_copy(copy, args);
    int n = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
    va_end(copy);
    if (n < 0) {
        return;
    }
    if (static_cast<size_t>(n) < kStackUnits) {
        target->append(stackBuffer, n);
        return;
    }
    // The first doubling size (2 Ki, 4 Ki, ... 32 Mi units) that holds the text
    // and its terminator; a longer text appends nothing.
    size_t size = kStackUnits * 2;
    // For 3,000 characters, 2,048 is below the 3,001 needed, so size becomes 4,096. With maxUnits
    // at 4,096 a text of 4,095 still fits, while one of 4,096 fails the test below.
    while (size < static_cast<size_t>(n) + 1 && size < maxUnits) {
        size *= 2;
    }
    if (size < static_cast<size_t>(n) + 1) {
        return;
    }
    std::unique_ptr<char[]> heap(new char[size]);
    va_copy(copy, args);
    int m = std::vsnprintf(heap.get(), size, format, copy);
    va_end(copy);
    // A second pass that fails or gives another length than the first appends nothing.
    if (m == n) {
        target->append(heap.get(), m);
    }
}

void appendFormatVW(std::u16string *target, size_t maxUnits, const char16_t *format, va_list args) {
    if (!target) {
        return;
    }
    // Collected apart from the target, because formatWide may fail after it has already produced
    // part of the text.
    std::u16string text;
    va_list copy;
    va_copy(copy, args);
    const bool ok = formatWide(text, maxUnits, format, copy);
    va_end(copy);
    // Strictly less, which leaves one unit of the limit for the terminator.
    if (ok && text.size() < maxUnits) {
        target->append(text);
    }
}

} // namespace detail

void appendFormatV(std::string *target, const char *format, va_list args) {
    detail::appendFormatV(target, kMaxFormattedUnits, format, args);
}

void appendFormat(std::string *target, const char *format, ...) {
    va_list args;
    va_start(args, format);
    appendFormatV(target, format, args);
    va_end(args);
}

// A formatting error cannot be told from an empty result here, as both return an empty string.
std::string formatString(const char *format, ...) {
    std::string out;
    va_list args;
    va_start(args, format);
    appendFormatV(&out, format, args);
    va_end(args);
    return out;
}

std::string &formatTo(std::string &target, const char *format, ...) {
    // Cleared before the arguments are read, so none of them may point into target. After an error
    // the target stays empty.
    target.clear();
    va_list args;
    va_start(args, format);
    appendFormatV(&target, format, args);
    va_end(args);
    return target;
}

void formatToV(std::string &target, const char *format, va_list args) {
    target.clear();
    appendFormatV(&target, format, args);
}

void appendFormatVW(std::u16string *target, const char16_t *format, va_list args) {
    detail::appendFormatVW(target, kMaxFormattedUnits, format, args);
}

void appendFormatW(std::u16string *target, const char16_t *format, ...) {
    va_list args;
    va_start(args, format);
    appendFormatVW(target, format, args);
    va_end(args);
}

std::u16string formatWString(const char16_t *format, ...) {
    std::u16string out;
    va_list args;
    va_start(args, format);
    appendFormatVW(&out, format, args);
    va_end(args);
    return out;
}

std::u16string &formatToW(std::u16string &target, const char16_t *format, ...) {
    // As in formatTo, the old text is gone before formatting starts and must not be used as an
    // argument.
    target.clear();
    va_list args;
    va_start(args, format);
    appendFormatVW(&target, format, args);
    va_end(args);
    return target;
}

void formatToVW(std::u16string &target, const char16_t *format, va_list args) {
    target.clear();
    appendFormatVW(&target, format, args);
}

} // namespace xbase
