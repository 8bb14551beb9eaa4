/*
 * Turns the words of a window manager's key bindings into the modifier bits and keysyms the
 * program compares shortcuts by. A caller looks each modifier word up with wmModifier, folds the
 * result into a GtkAccelerator with addModifier, and hands the key word to wmKeysym. For example
 * "Mod4" becomes WmModifier::super and then carbon::cmdKey. Nothing is kept between calls, and a
 * word that cannot be mapped is reported through an absent or false result.
 */
#include "window_manager_keys.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "config_text.h"
#include "keys/modifiers.h"

namespace kadorina {

using config_text::equalsIgnoringCase;

std::optional<WmModifier> wmModifier(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, WmModifier>, 15> kWords = {{
        {"None", WmModifier::none},
        {"Shift", WmModifier::shift},
        {"Control", WmModifier::control},
        {"Ctrl", WmModifier::control},
        {"Mod1", WmModifier::alt},
        {"Alt", WmModifier::alt},
        {"Meta", WmModifier::alt},
        {"Mod4", WmModifier::super},
        {"Super", WmModifier::super},
        {"Hyper", WmModifier::unknown},
        {"Lock", WmModifier::unknown},
        {"Mod2", WmModifier::unknown},
        {"Mod3", WmModifier::unknown},
        {"Mod5", WmModifier::unknown},
        {"Mode_switch", WmModifier::unknown},
    }};
    for (const auto& [name, modifier] : kWords) {
        if (equalsIgnoringCase(name, word)) {
            return modifier;
        }
    }
    return std::nullopt;
}

bool addModifier(GtkAccelerator& accelerator, WmModifier modifier) {
    switch (modifier) {
        // Counts as success with the bits unchanged, so a "None" word does not spoil the binding
        // it stands in.
        case WmModifier::none:
            return true;
        case WmModifier::shift:
            accelerator.mods |= carbon::shiftKey;
            return true;
        case WmModifier::control:
            accelerator.mods |= carbon::controlKey;
            return true;
        case WmModifier::alt:
            accelerator.mods |= carbon::optionKey;
            return true;
        case WmModifier::super:
            accelerator.mods |= carbon::cmdKey;
            return true;
        case WmModifier::unknown:
            return false;
    }
    return false;
}

std::optional<std::uint32_t> wmKeysym(std::string_view word) {
    // True for an empty word as well, which is why emptiness is tested separately below.
    const bool number = std::all_of(word.begin(), word.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    // "0x…" and numbers of two digits or more are keycodes, which depend on
    // the keyboard; a single digit is the keysym of that digit.
    if (word.empty() || (number && word.size() > 1) || word.starts_with("0x") ||
        word.starts_with("0X")) {
        return std::nullopt;
    }
    const std::string name(word);
    // The exact spelling goes first because case can tell two keysyms apart; only a miss such as
    // "RETURN" gets the second, caseless lookup.
    xkb_keysym_t keysym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (keysym == XKB_KEY_NoSymbol) {
        keysym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    }
    if (keysym == XKB_KEY_NoSymbol) {
        return std::nullopt;
    }
    // "A" and "a" both give the keysym of "a"; a keysym without a lower case comes back unchanged.
    return xkb_keysym_to_lower(keysym);
}

}  // namespace kadorina
