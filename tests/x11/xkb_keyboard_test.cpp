/*
 * Checks that an X11 key press, given as a keycode plus a state mask, becomes the Mac key code,
 * modifier flags and text that a shortcut is built from. The fixture tests share one way in: a
 * keymap from an X connection feeds the keyboard, whose result is compared directly or passed on
 * to `KeyCombo::from`. The layout test opens its own session, remaps a key from a second
 * connection and waits for the keymap to notice before translating.
 */
#include "xkb_keyboard.h"

#include <gtest/gtest.h>

#include "keys/key_combo.h"
#include "keys/modifiers.h"
#include "x_fixture.h"

namespace kadorina {
namespace {

using testing::XStack;
using namespace event_flags;

constexpr std::uint32_t kShift = XCB_MOD_MASK_SHIFT;
constexpr std::uint32_t kLock = XCB_MOD_MASK_LOCK;
constexpr std::uint32_t kControl = XCB_MOD_MASK_CONTROL;
constexpr std::uint32_t kAlt = XCB_MOD_MASK_1;
constexpr std::uint32_t kNumLock = XCB_MOD_MASK_2;
constexpr std::uint32_t kSuper = XCB_MOD_MASK_4;

class XkbKeyboardTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(x.keymap); }

    // Must stay above `keyboard`: members are initialised in declaration order, and `keyboard` is
    // built from this object's keymap.
    XStack x;
    XkbKeyboard keyboard{*x.keymap};
};

TEST_F(XkbKeyboardTest, TranslatesNativePressesIntoWhatARecorderNeeds) {
    // `native` holds an X keycode and state, `expected` a Mac key code, flags and text. In the
    // last row `1u << 13` sets the XKB group bits (13 and 14) to 1, the second group.
    const struct {
        const char* press;
        NativeKeyPress native;
        KeyPress expected;
    } cases[] = {
        {"⌃⌥C", {54, kControl | kAlt}, {8, control | option, "c"}},
        {"⌘ Return", {36, kSuper}, {36, command, "\r"}},
        {"⌥⌘←", {113, kSuper | kAlt}, {123, command | option | numericPad | function, {}}},
        {"F5", {71, 0}, {96, function, {}}},
        {"⇧1 types 1 without modifiers", {10, kShift}, {0x12, shift, "1"}},
        {"Caps Lock A", {38, kLock}, {0, capsLock, "a"}},
        {"Num Lock is no modifier", {45, kControl | kAlt | kNumLock}, {40, control | option, "k"}},
        {"Delete", {22, 0}, {51, 0, "\b"}},
        {"Forward Delete", {119, 0}, {117, function, "\x7f"}},
        {"Escape", {9, 0}, {53, 0, "\x1b"}},
        {"Space", {65, kControl}, {49, control, " "}},
        {"keypad 7 types 7 as on a Mac", {79, kControl}, {0x59, control | numericPad, "7"}},
        {"keypad Enter", {104, kSuper}, {76, command | numericPad, "\r"}},
        {"a second layout group wraps to the only layout",
         {54, kControl | (1u << 13)},
         {8, control, "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.press);
        EXPECT_EQ(keyboard.translate(c.native), c.expected);
    }
}

TEST_F(XkbKeyboardTest, KeysWithoutAMacKeyCodeTranslateToNothing) {
    // Besides an unmapped key, this covers both ends: X keycodes run from 8 to 255, so 0 and 300
    // can't come from a real key.
    EXPECT_FALSE(keyboard.translate({107, kControl}));  // Print Screen
    EXPECT_FALSE(keyboard.translate({0, 0}));
    EXPECT_FALSE(keyboard.translate({300, 0}));
}

TEST_F(XkbKeyboardTest, TranslatedPressesMakeTheExpectedShortcuts) {
    const auto combo = [&](NativeKeyPress native) -> std::optional<KeyCombo> {
        const auto press = keyboard.translate(native);
        if (!press) {
            return std::nullopt;
        }
        return KeyCombo::from(press->code, press->flags, press->chars);
    };
    // The flags are repacked: control gives 0x1000 and option 0x0800, together 0x1800. Command
    // gives 0x0100, while Caps Lock, numeric pad and function bits add nothing.
    EXPECT_EQ(combo({45, kControl | kAlt}), (KeyCombo{40, 0x1800, "K"}));
    EXPECT_EQ(combo({54, kControl | kAlt | kLock}), (KeyCombo{8, 0x1800, "C"}));
    EXPECT_EQ(combo({113, kSuper | kAlt}), (KeyCombo{123, 0x0900, "←"}));
    EXPECT_EQ(combo({71, 0}), (KeyCombo{96, 0, "F5"}));
    EXPECT_EQ(combo({36, kSuper}), (KeyCombo{36, 0x0100, "↩"}));
    EXPECT_EQ(combo({22, kSuper}), std::nullopt);   // ⌘Delete types a control character
    EXPECT_EQ(combo({9, kSuper}), std::nullopt);    // ⌘Escape likewise
    EXPECT_EQ(combo({104, kSuper}), std::nullopt);  // ⌘ keypad Enter likewise
    EXPECT_EQ(combo({38, kShift}), std::nullopt);   // shift alone never makes a shortcut
}

TEST(XkbKeyboardLayoutTest, TheTextFollowsTheCurrentLayout) {
    const auto session = testing::privateSession();
    ASSERT_TRUE(session);
    XStack x(session->display().c_str());
    ASSERT_TRUE(x.keymap);
    XkbKeyboard keyboard(*x.keymap);
    testing::OtherClient other(session->display().c_str());
    // Read before the remap, so the wait below can't mistake an earlier revision for the new one.
    const auto revision = x.keymap->revision();
    const xcb_keysym_t q = 'q';
    xcb_change_keyboard_mapping(other.conn(), 1, 54, 1, &q);
    // xcb buffers requests, so without the flush the server might not see the change while the
    // test waits.
    xcb_flush(other.conn());
    ASSERT_TRUE(x.runUntil([&] { return x.keymap->revision() > revision; }));

    const auto press = keyboard.translate({54, kControl | kAlt});
    ASSERT_TRUE(press);
    EXPECT_EQ(press->code, 8);  // still the C key
    EXPECT_EQ(press->chars, "q");
}

}  // namespace
}  // namespace kadorina
