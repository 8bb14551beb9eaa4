#include "key_table.h"

#include <algorithm>
#include <array>

#include "keys/modifiers.h"

namespace kadorina {

namespace {

// kVK_* codes (Carbon HIToolbox Events.h) against KEY_* codes
// (linux/input-event-codes.h).
constexpr KeyTable::Entry kEntries[] = {
    // Letters.
    {0x00, 30},  // A
    {0x0B, 48},  // B
    {0x08, 46},  // C
    {0x02, 32},  // D
    {0x0E, 18},  // E
    {0x03, 33},  // F
    {0x05, 34},  // G
    {0x04, 35},  // H
    {0x22, 23},  // I
    {0x26, 36},  // J
    {0x28, 37},  // K
    {0x25, 38},  // L
    {0x2E, 50},  // M
    {0x2D, 49},  // N
    {0x1F, 24},  // O
    {0x23, 25},  // P
    {0x0C, 16},  // Q
    {0x0F, 19},  // R
    {0x01, 31},  // S
    {0x11, 20},  // T
    {0x20, 22},  // U
    {0x09, 47},  // V
    {0x0D, 17},  // W
    {0x07, 45},  // X
    {0x10, 21},  // Y
    {0x06, 44},  // Z
    // Digits.
    {0x12, 2},   // 1
    {0x13, 3},   // 2
    {0x14, 4},   // 3
    {0x15, 5},   // 4
    {0x17, 6},   // 5
    {0x16, 7},   // 6
    {0x1A, 8},   // 7
    {0x1C, 9},   // 8
    {0x19, 10},  // 9
    {0x1D, 11},  // 0
    // Punctuation.
    {0x1B, 12},  // Minus
    {0x18, 13},  // Equal
    {0x21, 26},  // LeftBracket
    {0x1E, 27},  // RightBracket
    {0x29, 39},  // Semicolon
    {0x27, 40},  // Quote
    {0x32, 41},  // Grave
    {0x2A, 43},  // Backslash
    {0x2B, 51},  // Comma
    {0x2F, 52},  // Period
    {0x2C, 53},  // Slash
    {0x0A, 86},  // ISO Section ↔ KEY_102ND
    // Editing and whitespace.
    {0x24, 28},   // Return
    {0x30, 15},   // Tab
    {0x31, 57},   // Space
    {0x33, 14},   // Delete ↔ KEY_BACKSPACE
    {0x35, 1},    // Escape
    {0x75, 111},  // Forward Delete ↔ KEY_DELETE
    {0x72, 110},  // Help ↔ KEY_INSERT
    // Navigation.
    {0x73, 102},  // Home
    {0x77, 107},  // End
    {0x74, 104},  // Page Up
    {0x79, 109},  // Page Down
    {0x7B, 105},  // Left
    {0x7C, 106},  // Right
    {0x7D, 108},  // Down
    {0x7E, 103},  // Up
    // Function keys.
    {0x7A, 59},   // F1
    {0x78, 60},   // F2
    {0x63, 61},   // F3
    {0x76, 62},   // F4
    {0x60, 63},   // F5
    {0x61, 64},   // F6
    {0x62, 65},   // F7
    {0x64, 66},   // F8
    {0x65, 67},   // F9
    {0x6D, 68},   // F10
    {0x67, 87},   // F11
    {0x6F, 88},   // F12
    {0x69, 183},  // F13
    {0x6B, 184},  // F14
    {0x71, 185},  // F15
    {0x6A, 186},  // F16
    {0x40, 187},  // F17
    {0x4F, 188},  // F18
    {0x50, 189},  // F19
    {0x5A, 190},  // F20
    // Keypad.
    {0x52, 82},   // 0
    {0x53, 79},   // 1
    {0x54, 80},   // 2
    {0x55, 81},   // 3
    {0x56, 75},   // 4
    {0x57, 76},   // 5
    {0x58, 77},   // 6
    {0x59, 71},   // 7
    {0x5B, 72},   // 8
    {0x5C, 73},   // 9
    {0x41, 83},   // Decimal
    {0x43, 55},   // Multiply
    {0x45, 78},   // Plus
    {0x4E, 74},   // Minus
    {0x4B, 98},   // Divide
    {0x4C, 96},   // Enter
    {0x51, 117},  // Equals
    {0x47, 69},   // Clear ↔ KEY_NUMLOCK (the same key on Apple keyboards)
    {0x5F, 121},  // JIS keypad comma ↔ KEY_KPCOMMA
    // Modifiers.
    {0x37, 125},  // Command ↔ KEY_LEFTMETA
    {0x36, 126},  // Right Command
    {0x38, 42},   // Shift
    {0x3C, 54},   // Right Shift
    {0x3A, 56},   // Option ↔ KEY_LEFTALT
    {0x3D, 100},  // Right Option
    {0x3B, 29},   // Control
    {0x3E, 97},   // Right Control
    {0x39, 58},   // Caps Lock
    // Japanese keyboards.
    {0x5D, 124},  // Yen
    {0x5E, 89},   // Underscore ↔ KEY_RO
    {0x66, 123},  // Eisu ↔ KEY_HANJA (HID LANG2)
    {0x68, 122},  // Kana ↔ KEY_HANGEUL (HID LANG1)
    // Media and the menu key.
    {0x48, 115},  // Volume Up
    {0x49, 114},  // Volume Down
    {0x4A, 113},  // Mute
    {0x6E, 127},  // Contextual Menu ↔ KEY_COMPOSE
};

constexpr std::array<std::uint16_t, 12> kConsoleSwitchKeys = {0x7A, 0x78, 0x63, 0x76, 0x60, 0x61,
                                                              0x62, 0x64, 0x65, 0x6D, 0x67, 0x6F};
constexpr std::array<std::uint16_t, 8> kMoreFunctionKeys = {0x69, 0x6B, 0x71, 0x6A,
                                                            0x40, 0x4F, 0x50, 0x5A};
constexpr std::array<std::uint16_t, 7> kNavigationKeys = {0x73, 0x77, 0x74, 0x79, 0x75, 0x72, 0x6E};
constexpr std::array<std::uint16_t, 4> kArrowKeys = {0x7B, 0x7C, 0x7D, 0x7E};
constexpr std::array<std::uint16_t, 19> kKeypadKeys = {0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                                                       0x59, 0x5B, 0x5C, 0x41, 0x43, 0x45, 0x4E,
                                                       0x4B, 0x4C, 0x51, 0x47, 0x5F};

template <std::size_t N>
bool contains(const std::array<std::uint16_t, N>& codes, std::uint32_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

std::span<const KeyTable::Entry> KeyTable::entries() {
    return kEntries;
}

std::optional<std::uint8_t> KeyTable::xKeycode(std::uint32_t macCode) {
    for (const auto& e : kEntries) {
        if (e.mac == macCode) {
            return static_cast<std::uint8_t>(e.evdev + kEvdevOffset);
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> KeyTable::macCode(std::uint32_t xKeycode) {
    for (const auto& e : kEntries) {
        if (e.evdev + kEvdevOffset == static_cast<int>(xKeycode)) {
            return e.mac;
        }
    }
    return std::nullopt;
}

bool KeyTable::isKeypad(std::uint32_t macCode) {
    return contains(kKeypadKeys, macCode);
}

bool KeyTable::isConsoleSwitchKey(std::uint32_t macCode) {
    return contains(kConsoleSwitchKeys, macCode);
}

std::uint64_t KeyTable::keyFlags(std::uint32_t macCode) {
    std::uint64_t flags = 0;
    if (isKeypad(macCode) || contains(kArrowKeys, macCode)) {
        flags |= event_flags::numericPad;
    }
    if (contains(kConsoleSwitchKeys, macCode) || contains(kMoreFunctionKeys, macCode) ||
        contains(kArrowKeys, macCode) || contains(kNavigationKeys, macCode)) {
        flags |= event_flags::function;
    }
    return flags;
}

}  // namespace kadorina
