#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "gtk_accelerator.h"

namespace kadorina {

// What one modifier word of a window manager's configuration means to us.
enum class WmModifier {
    none,  // contributes nothing ("None" in fluxbox)
    shift,
    control,
    alt,      // Mod1, Alt, Meta: Alt on the keymaps X ships
    super,    // Mod4, Super
    unknown,  // Hyper, Lock, Mod2, Mod3, Mod5: no key of ours
};

// Modifier words as openbox, fluxbox and i3 spell them, matched without
// regard to case as all three do; absent when the word is no modifier.
std::optional<WmModifier> wmModifier(std::string_view word);

// Adds `modifier` to `accelerator`; false for `unknown`.
bool addModifier(GtkAccelerator& accelerator, WmModifier modifier);

// The keysym a key word names, as XStringToKeysym reads it (exact case
// first, then any case), lower-cased as the key is grabbed by its keycode
// either way. Absent for an unknown name and for a bare number, which these
// window managers take as a keycode.
std::optional<std::uint32_t> wmKeysym(std::string_view word);

}  // namespace kadorina
