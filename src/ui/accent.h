#pragma once

#include <QColor>

namespace kadorina {

// The program's accent colour, sRGB #D59A4D: the recorder's text while it
// records and the icons of the settings window.
inline QColor accent() {
    return QColor::fromRgb(213, 154, 77);
}

}  // namespace kadorina
