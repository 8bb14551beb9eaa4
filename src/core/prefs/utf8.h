/*
 * Decodes and encodes UTF-8 one scalar at a time. The string checks start an index at 0 and let
 * next move it, stopping at the first sequence it refuses. The index moves only on success, so a
 * caller that carries on after a failure must advance it itself or loop forever.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kadorina::utf8 {

// Decodes the scalar at `s[i]` and advances `i`; nothing for an invalid,
// overlong or truncated sequence, or a surrogate.
inline std::optional<char32_t> next(std::string_view s, std::size_t& i) {
    // The byte is read unchecked, so i must be below s.size().
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
        ++i;
        return c;
    }
    if ((c & 0xE0) == 0xC0) {
        cp = c & 0x1F;
        len = 2;
    } else if ((c & 0xF0) == 0xE0) {
        cp = c & 0x0F;
        len = 3;
    } else if ((c & 0xF8) == 0xF0) {
        cp = c & 0x07;
        len = 4;
    } else {
        return std::nullopt;
    }
    // Tested before the loop, so that reading continuation bytes stays inside s.
    if (i + len > s.size()) {
        return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by len: the smallest scalar that needs that many bytes. C0 80 decodes to 0 with len
    // 2, below 0x80, and is refused as overlong.
    constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    i += len;
    return cp;
}

inline bool valid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (!next(s, i)) {
            return false;
        }
    }
    return true;
}

// Appends a scalar (the caller guarantees it is one).
inline void append(std::string& out, char32_t cp) {
    // A surrogate passed here would come out as three bytes that next refuses.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// XML 1.0 `Char`.
inline bool isXmlChar(char32_t cp) {
    return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// UTF-8 made only of XML 1.0 characters: what XML text can carry.
inline bool isXmlText(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto cp = next(s, i);
        if (!cp || !isXmlChar(*cp)) {
            return false;
        }
    }
    return true;
}

}  // namespace kadorina::utf8
