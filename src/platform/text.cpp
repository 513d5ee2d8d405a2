#include "platform/text.h"

#include <QString>

namespace platform {

std::u16string utf8ToUtf16(std::string_view text) {
    const QString s = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    return std::u16string(reinterpret_cast<const char16_t *>(s.utf16()), static_cast<size_t>(s.size()));
}

std::string utf16ToUtf8(std::u16string_view text) {
    const QByteArray bytes = QString::fromUtf16(text.data(), static_cast<int>(text.size())).toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

namespace {
template <typename Char> Char foldAscii(Char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <typename Char> bool equalsFolded(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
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
