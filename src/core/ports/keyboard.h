#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kadorina {

// A key press as the platform reports it: its key number and its modifier
// state. On X11 these are the event's keycode and state fields (what a Qt key
// event gives as nativeScanCode and nativeModifiers).
struct NativeKeyPress {
    std::uint32_t keycode = 0;
    std::uint32_t state = 0;
};

// A key press in the form `KeyCombo::from` takes.
struct KeyPress {
    // macOS virtual key code of the physical key.
    std::uint16_t code = 0;
    // NSEventModifierFlags (keys/modifiers.h, event_flags).
    std::uint64_t flags = 0;
    // UTF-8 text the key types with no modifier held in the current layout;
    // absent when it types no text.
    std::optional<std::string> chars;
    friend bool operator==(const KeyPress&, const KeyPress&) = default;
};

// The keyboard as the shortcut recorder sees it.
//
// Contract: main thread only. `translate` reads the keyboard layout that is
// current when it is called. It returns nothing for a key that has no macOS
// virtual key code (such a key cannot be stored as a shortcut); nothing
// throws.
class Keyboard {
  public:
    virtual ~Keyboard() = default;

    virtual std::optional<KeyPress> translate(NativeKeyPress press) = 0;
};

}  // namespace kadorina
