#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gtk_accelerator.h"
#include "keys/key_combo.h"

namespace kadorina {

// Keys as Qt encodes them in an int, the form KDE's kglobalaccel speaks on
// D-Bus: a Qt::Key (a Latin-1 character in upper case, or a code from
// 0x01000000 up for keys that type none) or'ed with modifier bits (Qt 5 and
// 6 alike, qnamespace.h).
namespace qt_key {
inline constexpr std::uint32_t kShift = 0x02000000;
inline constexpr std::uint32_t kControl = 0x04000000;
inline constexpr std::uint32_t kAlt = 0x08000000;
inline constexpr std::uint32_t kMeta = 0x10000000;
inline constexpr std::uint32_t kKeypad = 0x20000000;
// Qt::GroupSwitchModifier and the unused top bit.
inline constexpr std::uint32_t kOtherModifiers = 0xC0000000;
inline constexpr std::uint32_t kModifierMask = 0xFE000000;
}  // namespace qt_key

// The key as QKeySequence::PortableText spells it, which is also how
// kglobalshortcutsrc stores it: modifiers in Qt's fixed order
// ("Meta+Ctrl+Alt+Shift+Num+"), then the key's name ("Left", "Return",
// "PgUp", "F5", "Esc") or its character ("C", ","). A key Qt would name in a
// way not known here is shown as "0x" and its code.
std::string qtKeyText(std::uint32_t key);

// The X keysym of the key part of `key` (the keypad's own keysyms when the
// keypad modifier is set), and the modifiers as Carbon bits (Meta is the
// Super key: ⌘; Alt: ⌥). Absent for 0 (an empty slot), for keys that are no
// key of ours, and for a keypad modifier on a key the keypad does not have.
std::optional<GtkAccelerator> qtKeyAccelerator(std::uint32_t key);

// The Qt key for the key producing `keysym` with the Carbon modifiers
// `mods`: the inverse of `qtKeyAccelerator` (letters upper case, the keypad's
// keys with the keypad modifier). Absent for keysyms Qt has no key for here.
std::optional<std::uint32_t> qtKeyFor(std::uint32_t keysym, std::uint32_t mods);

// The shortcut `key` stands for, through `resolver` as for GTK accelerators.
std::optional<KeyCombo> qtKeyCombo(std::uint32_t key, const KeysymResolver& resolver);

}  // namespace kadorina
