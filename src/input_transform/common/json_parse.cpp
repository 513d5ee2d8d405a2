// How the input library turns JSON text into a document. RapidJSON checks the
// syntax and builds the tree, but it hands every number over as its text, which
// is converted here: the conversions of the installed RapidJSON (1.1.0) misread
// some numbers. With full precision, a zero significand with a large exponent
// ("0.0e-30") is undefined behaviour inside it, some long or tiny numbers round
// wrongly and some overflows ("10e308") come out as tiny negatives; without it,
// many numbers come out a unit off in the last place and no longer read back as
// the double that was written.

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "input_transform/common/json_util.h"

namespace InputTransform::json {
namespace {

constexpr unsigned kReadFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
constexpr size_t kNone = std::string_view::npos;

bool isNumberByte(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Where the exponent digits of a zero written with an exponent start ("0e400",
// "-0.00E+5"), or kNone for any other token, a text that is no number included.
size_t zeroExponentDigits(std::string_view token) {
    size_t at = token.substr(0, 1) == "-" ? 1 : 0;
    if (token.substr(at, 1) != "0") {
        return kNone;
    }
    ++at;
    if (token.substr(at, 1) == ".") {
        const size_t fraction = ++at;
        while (at < token.size() && token[at] == '0') {
            ++at;
        }
        if (at == fraction) {
            return kNone;
        }
    }
    if (at == token.size() || (token[at] != 'e' && token[at] != 'E')) {
        return kNone;
    }
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) {
        ++at;
    }
    if (at == token.size() || token.find_first_not_of("0123456789", at) != kNone) {
        return kNone;
    }
    return at;
}

// RapidJSON refuses a number whose exponent could overflow a double before it
// looks at the significand, and so refuses "0e400", a zero. The exponent of a
// zero changes nothing, so each is written as 0 ("0e0", still a double zero of
// the same sign) before the reader sees the text. Only bytes outside strings
// are looked at; there a '-' or a digit can only begin a number. A text that
// holds no such zero is not copied.
std::optional<std::string> withZeroExponentsCleared(std::string_view text) {
    std::optional<std::string> cleared;
    size_t copied = 0;
    bool inString = false;
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (inString) {
            inString = c != '"';
            at += c == '\\' ? 2 : 1;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            inString = c == '"';
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && isNumberByte(text[end])) {
            ++end;
        }
        const size_t digits = zeroExponentDigits(text.substr(at, end - at));
        if (digits != kNone) {
            if (!cleared) {
                cleared.emplace();
            }
            cleared->append(text.substr(copied, at + digits - copied)).push_back('0');
            copied = end;
        }
        at = end;
    }
    if (cleared) {
        cleared->append(text.substr(copied));
    }
    return cleared;
}

template <typename Integer> bool readWholeInteger(std::string_view text, Integer &out) {
    const char *end = text.data() + text.size();
    const std::from_chars_result result = std::from_chars(text.data(), end, out);
    return result.ec == std::errc() && result.ptr == end;
}

// The text always has a '.' as its decimal point, whatever locale the
// application has set.
locale_t numericCLocale() {
    static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    return locale;
}

// The correctly rounded double of a JSON number's text; nothing when it is
// beyond the range of a double. An underflow reads as a zero of its sign.
std::optional<double> readDouble(std::string_view text) {
    const locale_t locale = numericCLocale();
    if (locale == nullptr) {
        return std::nullopt;
    }
    const std::string terminated(text); // the reader's number texts need not end in a NUL
    const double value = strtod_l(terminated.c_str(), nullptr, locale);
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// The document's own SAX handler, but each number arrives as its text and is
// pushed with the type RapidJSON would have given it: an integer as int or
// unsigned when it fits 32 bits, else as a 64-bit integer, else as a double;
// a number with a fraction or an exponent as a double.
class NumberReadingBuilder {
public:
    explicit NumberReadingBuilder(rapidjson::Document &doc) : doc_(doc) {}

    bool RawNumber(const char *text, rapidjson::SizeType length, bool) { return number({text, length}); }

    bool Null() { return doc_.Null(); }
    bool Bool(bool b) { return doc_.Bool(b); }
    bool Int(int i) { return doc_.Int(i); }
    bool Uint(unsigned u) { return doc_.Uint(u); }
    bool Int64(int64_t i) { return doc_.Int64(i); }
    bool Uint64(uint64_t u) { return doc_.Uint64(u); }
    bool Double(double d) { return doc_.Double(d); }
    bool String(const char *s, rapidjson::SizeType length, bool copy) { return doc_.String(s, length, copy); }
    bool StartObject() { return doc_.StartObject(); }
    bool Key(const char *s, rapidjson::SizeType length, bool copy) { return doc_.Key(s, length, copy); }
    bool EndObject(rapidjson::SizeType members) { return doc_.EndObject(members); }
    bool StartArray() { return doc_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) { return doc_.EndArray(elements); }

private:
    bool number(std::string_view text) {
        if (text.find_first_of(".eE") == kNone) {
            if (text.front() == '-') {
                int64_t value = 0;
                if (readWholeInteger(text, value)) {
                    return value >= std::numeric_limits<int32_t>::min() ? doc_.Int(static_cast<int32_t>(value))
                                                                        : doc_.Int64(value);
                }
            } else {
                uint64_t value = 0;
                if (readWholeInteger(text, value)) {
                    return value <= std::numeric_limits<uint32_t>::max() ? doc_.Uint(static_cast<uint32_t>(value))
                                                                         : doc_.Uint64(value);
                }
            }
        }
        const std::optional<double> value = readDouble(text);
        return value && doc_.Double(*value); // false ends the parse as an error
    }

    rapidjson::Document &doc_;
};

} // namespace

bool parse(rapidjson::Document &doc, std::string_view text) {
    const std::optional<std::string> cleared = withZeroExponentsCleared(text);
    if (cleared) {
        text = *cleared;
    }
    bool parsed = false;
    auto build = [&](rapidjson::Document &target) {
        // The streams of RapidJSON's own parse of a text, a UTF-8 byte order mark skipped.
        rapidjson::MemoryStream bytes(text.data(), text.size());
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
        NumberReadingBuilder builder(target);
        rapidjson::Reader reader;
        parsed = !reader.Parse<kReadFlags>(stream, builder).IsError();
        return parsed;
    };
    doc.Populate(build);
    return parsed;
}

} // namespace InputTransform::json
