#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kadorina {

// macOS virtual key codes ↔ X keycodes of the same physical key.
//
// Shortcuts keep the macOS code (it is the stored format); the X server
// numbers keys by the Linux evdev code + 8 (Xorg with the evdev/libinput
// drivers, Xwayland, Xvfb with the "evdev" rules). The pairs follow the USB
// HID usage both systems derive their numbers from, so an Apple ISO
// keyboard's § key (kVK_ISO_Section) is KEY_102ND and the Help key sits where
// PC keyboards have Insert. Keys one side lacks (Fn, Print Screen) are left
// out. One-to-one in both directions.
class KeyTable {
  public:
    struct Entry {
        std::uint16_t mac;    // kVK_* code
        std::uint16_t evdev;  // KEY_* code
    };

    static constexpr int kEvdevOffset = 8;

    static std::span<const Entry> entries();
    static std::optional<std::uint8_t> xKeycode(std::uint32_t macCode);
    static std::optional<std::uint16_t> macCode(std::uint32_t xKeycode);

    // The NSEventModifierFlags bits macOS itself adds to every event of a key:
    // numericPad for the keypad and arrow keys, function for the function,
    // arrow and navigation keys.
    static std::uint64_t keyFlags(std::uint32_t macCode);
    // The key is on the numeric keypad.
    static bool isKeypad(std::uint32_t macCode);
    // F1...F12, the keys Ctrl+Alt turns into a console switch.
    static bool isConsoleSwitchKey(std::uint32_t macCode);
};

}  // namespace kadorina
