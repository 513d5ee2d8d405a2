#pragma once

#include <QFont>

namespace ZqLiteHomepage {

// The interface family at a pixel size. Weight and style stay unset, so a
// widget keeps what it inherits; the overload with `bold` sets the weight.
inline QFont yaHeiUi(int pixelSize) {
    QFont font("Microsoft YaHei UI");
    font.setPixelSize(pixelSize);
    return font;
}

inline QFont yaHeiUi(int pixelSize, bool bold) {
    QFont font = yaHeiUi(pixelSize);
    font.setBold(bold);
    return font;
}

} // namespace ZqLiteHomepage
