/*
 * Translates between Qt's key numbers, their written form, and X keysyms with modifiers. A Qt key
 * is one number: the low bits name a character or a special key, the high bits are modifiers, and
 * one of these marks the keypad. Each conversion separates the two parts and looks the key up in
 * the same table, so both directions agree on special keys. The keypad mark selects another keysym
 * and does not become a modifier.
 */
#include "qt_key.h"

#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdio>
#include <string_view>

#include "keys/modifiers.h"
#include "prefs/utf8.h"

namespace kadorina {

namespace {

// Codes below this are characters, stored as their Unicode value; the special keys start here.
constexpr std::uint32_t kFirstSpecial = 0x01000000;  // Qt::Key_Escape
// F1 to F35 are consecutive, so they are computed: F12 is 0x01000030 + 11 = 0x0100003b.
constexpr std::uint32_t kF1 = 0x01000030;            // Qt::Key_F1
constexpr std::uint32_t kF35 = 0x01000052;           // Qt::Key_F35
constexpr std::uint32_t kEnter = 0x01000005;         // Qt::Key_Enter, the keypad's

struct Special {
    std::uint32_t qt;
    std::string_view text;  // QKeySequence::PortableText
    std::uint32_t keysym;
    std::uint32_t keypadKeysym;  // with the keypad modifier; 0: none
};

// Qt::Key codes of keys that type no character (qnamespace.h) and the names
// QKeySequence gives them.
constexpr std::array<Special, 20> kSpecial = {{
    {0x01000000, "Esc", XKB_KEY_Escape, 0},
    {0x01000001, "Tab", XKB_KEY_Tab, 0},
    {0x01000002, "Backtab", XKB_KEY_ISO_Left_Tab, 0},
    {0x01000003, "Backspace", XKB_KEY_BackSpace, 0},
    {0x01000004, "Return", XKB_KEY_Return, 0},
    {kEnter, "Enter", XKB_KEY_KP_Enter, XKB_KEY_KP_Enter},
    {0x01000006, "Ins", XKB_KEY_Insert, XKB_KEY_KP_Insert},
    {0x01000007, "Del", XKB_KEY_Delete, XKB_KEY_KP_Delete},
    {0x01000008, "Pause", XKB_KEY_Pause, 0},
    {0x01000009, "Print", XKB_KEY_Print, 0},
    {0x0100000a, "SysReq", XKB_KEY_Sys_Req, 0},
    {0x0100000b, "Clear", XKB_KEY_Clear, XKB_KEY_KP_Begin},
    {0x01000010, "Home", XKB_KEY_Home, XKB_KEY_KP_Home},
    {0x01000011, "End", XKB_KEY_End, XKB_KEY_KP_End},
    {0x01000012, "Left", XKB_KEY_Left, XKB_KEY_KP_Left},
    {0x01000013, "Up", XKB_KEY_Up, XKB_KEY_KP_Up},
    {0x01000014, "Right", XKB_KEY_Right, XKB_KEY_KP_Right},
    {0x01000015, "Down", XKB_KEY_Down, XKB_KEY_KP_Down},
    {0x01000016, "PgUp", XKB_KEY_Page_Up, XKB_KEY_KP_Page_Up},
    {0x01000017, "PgDown", XKB_KEY_Page_Down, XKB_KEY_KP_Page_Down},
}};

constexpr std::uint32_t kMenu = 0x01000055;  // Qt::Key_Menu

// Null when the code is not in the table, which includes function keys, Menu and all characters.
const Special* special(std::uint32_t code) {
    for (const auto& s : kSpecial) {
        if (s.qt == code) {
            return &s;
        }
    }
    return nullptr;
}

// The keypad's own keysym for a character key, as X reports it with Num
// Lock on.
std::uint32_t keypadCharacter(std::uint32_t code) {
    // Both ranges are consecutive: '7' is 7 past '0' and gives XKB_KEY_KP_7.
    if (code >= '0' && code <= '9') {
        return XKB_KEY_KP_0 + (code - '0');
    }
    switch (code) {
        case '*':
            return XKB_KEY_KP_Multiply;
        case '+':
            return XKB_KEY_KP_Add;
        case '-':
            return XKB_KEY_KP_Subtract;
        case '.':
            return XKB_KEY_KP_Decimal;
        case '/':
            return XKB_KEY_KP_Divide;
        case '=':
            return XKB_KEY_KP_Equal;
        case ',':
            return XKB_KEY_KP_Separator;
        default:
            // No keypad key types this character.
            return 0;
    }
}

// The Qt key of `keysym` with the keypad modifier where it is the keypad's;
// 0 for none.
std::uint32_t baseKey(std::uint32_t keysym) {
    // Within a row the plain keysym is tested first. XKB_KEY_KP_Enter fills both columns of its
    // row, so it gives kEnter without the keypad mark.
    for (const auto& s : kSpecial) {
        if (s.keysym == keysym) {
            return s.qt;
        }
        // A 0 in the table means that there is no keypad key, so it must not match a keysym of 0.
        if (s.keypadKeysym != 0 && s.keypadKeysym == keysym) {
            return s.qt | qt_key::kKeypad;
        }
    }
    if (keysym >= XKB_KEY_F1 && keysym <= XKB_KEY_F35) {
        return kF1 + (keysym - XKB_KEY_F1);
    }
    if (keysym == XKB_KEY_Menu) {
        return kMenu;
    }
    // '*' to '=' spans every character that keypadCharacter knows. It also returns 0 for some in
    // between, such as ':', hence the test for a keysym of 0.
    for (std::uint32_t c = '*'; c <= '='; ++c) {
        if (keypadCharacter(c) == keysym && keysym != 0) {
            return c | qt_key::kKeypad;
        }
    }
    // Qt numbers letters by their upper case, so the keysym for "a" gives 0x41, "A".
    const std::uint32_t upper = xkb_keysym_to_utf32(xkb_keysym_to_upper(keysym));
    // Refuses control characters and, as 0 is below the blank, keysyms that type no character.
    if (upper < ' ' || upper == 0x7f || (upper >= 0x80 && upper < 0xa0) || upper >= kFirstSpecial) {
        return 0;
    }
    return upper;
}

}  // namespace

// Modifiers are written in a fixed order: Meta, Alt and 0x01000012 give "Meta+Alt+Left".
// KGlobalAccelStore finds the key to switch off by comparing this text, so a change here must keep
// listing and planning alike.
std::string qtKeyText(std::uint32_t key) {
    std::string text;
    const auto add = [&](std::uint32_t bit, std::string_view name) {
        if ((key & bit) != 0) {
            text += name;
            text += '+';
        }
    };
    add(qt_key::kMeta, "Meta");
    add(qt_key::kControl, "Ctrl");
    add(qt_key::kAlt, "Alt");
    add(qt_key::kShift, "Shift");
    add(qt_key::kKeypad, "Num");
    const std::uint32_t code = key & ~qt_key::kModifierMask;
    if (const Special* s = special(code)) {
        text += s->text;
    } else if (code >= kF1 && code <= kF35) {
        text += "F" + std::to_string(code - kF1 + 1);
    } else if (code == kMenu) {
        text += "Menu";
    } else if (code == ' ') {
        text += "Space";
    } else if (code > ' ' && code < kFirstSpecial && code != 0x7f &&
               !(code >= 0x80 && code < 0xa0)) {
        utf8::append(text, static_cast<char32_t>(code));
    } else {
        // A code without a name still gets a text. At most "0x", eight digits and the null are
        // written, 11 of the 16 bytes.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", code);
        text += hex;
    }
    return text;
}

// Absent when the key has no keysym or carries a modifier that cannot be expressed.
std::optional<GtkAccelerator> qtKeyAccelerator(std::uint32_t key) {
    if ((key & qt_key::kOtherModifiers) != 0) {
        return std::nullopt;  // no key of ours has the group switch
    }
    const std::uint32_t code = key & ~qt_key::kModifierMask;
    const bool keypad = (key & qt_key::kKeypad) != 0;
    std::uint32_t keysym = 0;
    if (const Special* s = special(code)) {
        // The keypad column is 0 for keys the keypad lacks, so Esc with the keypad mark ends as
        // absent below.
        keysym = keypad ? s->keypadKeysym : s->keysym;
    } else if (code >= kF1 && code <= kF35 && !keypad) {
        keysym = XKB_KEY_F1 + (code - kF1);
    } else if (code == kMenu && !keypad) {
        keysym = XKB_KEY_Menu;
    } else if (code >= ' ' && code < kFirstSpecial) {
        // Function keys and Menu with the keypad mark do not get in here either, as their codes
        // lie above the range; their keysym stays 0.
        keysym = keypad ? keypadCharacter(code) : xkb_utf32_to_keysym(code);
    }
    if (keysym == 0) {
        return std::nullopt;
    }
    GtkAccelerator out;
    // Letters are stored upper case; the key is the one that types the
    // lower case letter, as with GTK's accelerators.
    out.keysym = xkb_keysym_to_lower(keysym);
    // Only these four are carried over. The keypad mark has already done its work in choosing the
    // keysym.
    if ((key & qt_key::kMeta) != 0) {
        out.mods |= carbon::cmdKey;
    }
    if ((key & qt_key::kAlt) != 0) {
        out.mods |= carbon::optionKey;
    }
    if ((key & qt_key::kControl) != 0) {
        out.mods |= carbon::controlKey;
    }
    if ((key & qt_key::kShift) != 0) {
        out.mods |= carbon::shiftKey;
    }
    return out;
}

// The opposite direction of qtKeyAccelerator. Bits of `mods` other than the four tested here are
// ignored, and a keysym without a Qt key gives no result.
std::optional<std::uint32_t> qtKeyFor(std::uint32_t keysym, std::uint32_t mods) {
    std::uint32_t key = baseKey(keysym);
    if (key == 0) {
        return std::nullopt;
    }
    if ((mods & carbon::cmdKey) != 0) {
        key |= qt_key::kMeta;
    }
    if ((mods & carbon::optionKey) != 0) {
        key |= qt_key::kAlt;
    }
    if ((mods & carbon::controlKey) != 0) {
        key |= qt_key::kControl;
    }
    if ((mods & carbon::shiftKey) != 0) {
        key |= qt_key::kShift;
    }
    return key;
}

// Absent if either step fails: the key has no accelerator, or the resolver finds no key for it.
std::optional<KeyCombo> qtKeyCombo(std::uint32_t key, const KeysymResolver& resolver) {
    const auto accelerator = qtKeyAccelerator(key);
    return accelerator ? comboFor(*accelerator, resolver) : std::nullopt;
}

}  // namespace kadorina
