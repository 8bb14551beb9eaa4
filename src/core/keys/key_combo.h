#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kadorina {

// A shortcut: a macOS virtual key code, a Carbon modifier mask and the text
// shown for the key. Plain value, compared by value.
struct KeyCombo {
    // Layout-independent key number (123 left arrow, 36 Return, 8 the C key).
    std::uint32_t code = 0;
    // Any subset of carbon::cmdKey, shiftKey, optionKey, controlKey.
    std::uint32_t mods = 0;
    // "F1"..."F12", a named key's glyph, or the upper-cased character the key
    // types with no modifier. Stored under "char" in the JSON form.
    std::string character;

    // Key equivalent text and NSEventModifierFlags for a menu item.
    struct MenuKey {
        std::string key;
        std::uint64_t flags = 0;
        friend bool operator==(const MenuKey&, const MenuKey&) = default;
    };

    // ⌃⌥⇧⌘ in that fixed order, then the key text; no separators.
    std::string display() const;
    MenuKey menuKey() const;

    // Same key: code and mods equal, the text ignored.
    bool same(const KeyCombo& other) const { return code == other.code && mods == other.mods; }
    friend bool operator==(const KeyCombo&, const KeyCombo&) = default;

    // A key-down event as a shortcut. `flags` are NSEventModifierFlags,
    // `chars` the UTF-8 text the key types with no modifier (absent = empty).
    // Absent when the press cannot be a shortcut: no command, option or
    // control (unless F1...F12), no text, or a control character as text.
    static std::optional<KeyCombo> from(std::uint16_t code, std::uint64_t flags,
                                        std::optional<std::string_view> chars);

    // {"code":…,"mods":…,"char":…}. Encoding fails (absent) when the text is
    // not valid UTF-8; decoding fails on anything but an object with all
    // three members of the right type and range. Extra members are ignored.
    std::optional<std::string> toJson() const;
    static std::optional<KeyCombo> fromJson(std::string_view json);

    // F1...F12 by key code.
    static const std::map<std::int64_t, std::string>& fKeys();
    // Keys shown by name or glyph: Space, Return, Tab, arrows, Home/End, Page Up/Down.
    static const std::map<std::int64_t, std::string>& named();
};

// Unicode default (locale-independent) full case mappings; invalid UTF-8 maps
// to an absent value.
std::optional<std::string> upperCased(std::string_view utf8);
std::optional<std::string> lowerCased(std::string_view utf8);
// True when any scalar is in general category Cc or Cf.
bool containsControlCharacter(std::string_view utf8);

}  // namespace kadorina
