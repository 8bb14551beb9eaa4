#include "xkb_keyboard.h"

#include <memory>
#include <string>

#include "key_table.h"
#include "prefs/utf8.h"

namespace kadorina {

namespace {

// The text of the keysyms on one level of a key; absent when they type none.
std::optional<std::string> textAt(xkb_keymap* keymap, xkb_keycode_t keycode,
                                  xkb_layout_index_t layout, xkb_level_index_t level) {
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap, keycode, layout, level, &syms);
    std::string out;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t cp = xkb_keysym_to_utf32(syms[i]);
        if (cp == 0) {
            return std::nullopt;
        }
        utf8::append(out, static_cast<char32_t>(cp));
    }
    return out.empty() ? std::nullopt : std::optional<std::string>(std::move(out));
}

struct StateFree {
    void operator()(xkb_state* s) const { xkb_state_unref(s); }
};

}  // namespace

std::optional<KeyPress> XkbKeyboard::translate(NativeKeyPress press) {
    const auto code = KeyTable::macCode(press.keycode);
    if (!code) {
        return std::nullopt;
    }
    KeyPress out;
    out.code = *code;
    out.flags = keymap_.modifiers().eventFlags(press.state) | KeyTable::keyFlags(*code);

    xkb_keymap* keymap = keymap_.keymap();
    // The layout (XKB group) sits in bits 13-14 of the state of an XKB-aware
    // client's events (XKB protocol, "Computing A State Field from an XKB State");
    // the keymap decides how an out-of-range group wraps for this key.
    const std::unique_ptr<xkb_state, StateFree> state(xkb_state_new(keymap));
    if (!state) {
        return out;
    }
    const auto group = static_cast<xkb_layout_index_t>((press.state >> 13) & 0x3);
    xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, group);
    const xkb_layout_index_t layout = xkb_state_key_get_layout(state.get(), press.keycode);
    if (layout == XKB_LAYOUT_INVALID) {
        return out;
    }
    out.chars = textAt(keymap, press.keycode, layout, 0);
    if (!out.chars && KeyTable::isKeypad(*code)) {
        // The first level of a keypad digit is its navigation function (KP_Home
        // for 7); a Mac keypad always types the digit, which is the level Num
        // Lock selects.
        out.chars = textAt(keymap, press.keycode, layout, 1);
    }
    return out;
}

}  // namespace kadorina
