#pragma once

#include <QString>
#include <string_view>

namespace kadorina {

// The program keeps its texts as UTF-8; Qt takes them as QString.
inline QString toQString(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace kadorina
