#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "keys/key_combo.h"

namespace kadorina {

// Accelerators as GTK and GSettings spell them ("<Super><Alt>Left",
// "<Primary>c", "<Control><Alt>KP_Enter"): modifiers in angle brackets, then
// one keysym name.
struct GtkAccelerator {
    std::uint32_t keysym = 0;
    // Any subset of carbon::cmdKey, optionKey, controlKey, shiftKey.
    std::uint32_t mods = 0;
};

// The macOS key code of the key that produces `keysym` with no modifier.
using KeysymResolver = std::function<std::optional<std::uint32_t>(std::uint32_t keysym)>;

// Absent for an empty text, "disabled", an unknown modifier (<Hyper>, a
// modifier that is no key of ours) or keysym name, or anything else that is
// no accelerator. Modifier names are matched as GTK matches them, without
// regard to case; <Mod4> is Super and <Mod1> and <Meta> are Alt, as the
// desktops that use this syntax map them.
std::optional<GtkAccelerator> parseGtkAccelerator(std::string_view text);

// The accelerator as GTK writes it (gtk_accelerator_name):
// "<Shift><Control><Alt><Super>" as held, then the keysym's name ("Left",
// "a"); empty for a keysym with no name.
std::string gtkAcceleratorText(const GtkAccelerator& accelerator);

// The shortcut an accelerator stands for, or absent when no key of ours
// produces its keysym.
std::optional<KeyCombo> comboFor(const GtkAccelerator& accelerator, const KeysymResolver& resolver);

// Keysyms of a US keyboard without modifiers, by the key's position: the
// resolver for when the user's own keymap cannot be asked.
std::optional<std::uint32_t> usKeyboardKeyCode(std::uint32_t keysym);

}  // namespace kadorina
