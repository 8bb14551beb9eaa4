#pragma once

#include "ports/keyboard.h"
#include "x_keymap.h"

namespace kadorina {

// The keyboard port over the server's keymap: the physical key through the
// key table, the modifiers through the server's modifier map, and the text
// through xkbcommon (the first-level keysym of the key in the layout the
// press's state selects).
//
// Main thread only; must not outlive its keymap.
class XkbKeyboard final : public Keyboard {
  public:
    explicit XkbKeyboard(const XKeymap& keymap) : keymap_(keymap) {}

    std::optional<KeyPress> translate(NativeKeyPress press) override;

  private:
    const XKeymap& keymap_;
};

}  // namespace kadorina
