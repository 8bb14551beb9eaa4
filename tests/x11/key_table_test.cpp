/*
 * Checks the table that translates between macOS key codes and X keycodes. One test looks up each
 * entry in both directions, while others compare chosen keys with fixed numbers, demand that codes
 * are present or absent, and check properties looked up by macOS code. The tests share no state,
 * so their order does not matter.
 */
#include "key_table.h"

#include <gtest/gtest.h>

#include <set>

#include "keys/key_combo.h"
#include "keys/modifiers.h"

namespace kadorina {
namespace {

TEST(KeyTableTest, EveryEntryRoundTripsBothWaysAndNoKeyIsListedTwice) {
    std::set<std::uint16_t> macs;
    std::set<std::uint16_t> xs;
    for (const auto& e : KeyTable::entries()) {
        const int x = e.evdev + KeyTable::kEvdevOffset;
        SCOPED_TRACE(::testing::Message() << "mac " << e.mac << " x " << x);
        EXPECT_TRUE(macs.insert(e.mac).second) << "mac code listed twice";
        EXPECT_TRUE(xs.insert(static_cast<std::uint16_t>(x)).second) << "X keycode listed twice";
        // An ASSERT ends the whole test at the first keycode outside X's range of 8 to 255, so
        // later entries go unchecked in that run.
        ASSERT_GE(x, 8);
        ASSERT_LE(x, 255);
        EXPECT_EQ(KeyTable::xKeycode(e.mac), x);
        EXPECT_EQ(KeyTable::macCode(static_cast<std::uint32_t>(x)), e.mac);
    }
}

// Fixed numbers catch a table that agrees with itself but is wrong, which the round trip cannot.
// Return is 36 on both sides and would hide a swapped direction, whereas 111 is F12 on macOS but
// Up in X.
TEST(KeyTableTest, MeasuredPairs) {
    const struct {
        const char* key;
        std::uint32_t mac;
        std::uint32_t x;
    } facts[] = {
        {"left arrow (evdev 105)", 123, 113},
        {"Return", 36, 36},
        {"C", 8, 54},
        {"F12", 111, 96},
        {"Delete (backspace)", 51, 22},
        {"Forward Delete", 117, 119},
        {"Escape", 53, 9},
        {"up arrow: X 111 is Up, not F12", 126, 111},
        {"Space", 49, 65},
        {"Tab", 48, 23},
        {"F1", 122, 67},
        {"Home", 115, 110},
        {"Page Down", 121, 117},
        {"keypad Enter", 76, 104},
        {"Command", 55, 133},
        {"Option", 58, 64},
        {"Control", 59, 37},
        {"Shift", 56, 50},
    };
    for (const auto& f : facts) {
        SCOPED_TRACE(f.key);
        EXPECT_EQ(KeyTable::xKeycode(f.mac), f.x);
        EXPECT_EQ(KeyTable::macCode(f.x), f.mac);
    }
}

TEST(KeyTableTest, CoversEveryKeyAShortcutCanBeMadeOf) {
    // Every key that has a fixed text: F1...F12 and the named keys.
    for (const auto& [code, text] : KeyCombo::fKeys()) {
        EXPECT_TRUE(KeyTable::xKeycode(static_cast<std::uint32_t>(code))) << text;
    }
    for (const auto& [code, text] : KeyCombo::named()) {
        EXPECT_TRUE(KeyTable::xKeycode(static_cast<std::uint32_t>(code))) << text;
    }
    // Letters A-Z, digits, F13-F20, the keypad and the modifiers.
    const std::uint32_t more[] = {
        0x00, 0x0B, 0x08, 0x02, 0x0E, 0x03, 0x05, 0x04, 0x22, 0x26, 0x28, 0x25, 0x2E, 0x2D, 0x1F,
        0x23, 0x0C, 0x0F, 0x01, 0x11, 0x20, 0x09, 0x0D, 0x07, 0x10, 0x06, 0x12, 0x13, 0x14, 0x15,
        0x17, 0x16, 0x1A, 0x1C, 0x19, 0x1D, 0x69, 0x6B, 0x71, 0x6A, 0x40, 0x4F, 0x50, 0x5A, 0x52,
        0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5B, 0x5C, 0x41, 0x43, 0x45, 0x4E, 0x4B, 0x4C,
        0x51, 0x47, 0x37, 0x36, 0x38, 0x3C, 0x3A, 0x3D, 0x3B, 0x3E, 0x39, 0x33, 0x75, 0x35,
    };
    // Only presence is checked, not which keycode comes back. A missing code is printed in
    // decimal, so 0x69 shows as 105.
    for (const auto code : more) {
        EXPECT_TRUE(KeyTable::xKeycode(code)) << code;
    }
}

TEST(KeyTableTest, KeysWithoutACounterpartAreAbsent) {
    EXPECT_FALSE(KeyTable::xKeycode(0x3F));    // Fn: no evdev key an X server can report
    EXPECT_FALSE(KeyTable::xKeycode(0x34));    // unused code
    EXPECT_FALSE(KeyTable::xKeycode(0x1234));  // far outside
    EXPECT_FALSE(KeyTable::macCode(107));      // Print Screen
    EXPECT_FALSE(KeyTable::macCode(0));
    // Above the X range of 255; cut to 8 bits it would wrongly read as 44.
    EXPECT_FALSE(KeyTable::macCode(300));
}

TEST(KeyTableTest, ConsoleSwitchKeysAreExactlyF1ToF12) {
    for (const auto& e : KeyTable::entries()) {
        // The expected answer comes from KeyCombo, so the table must say yes for its keys and no
        // for all other entries, F13 (0x69) among them.
        const bool f1to12 = KeyCombo::fKeys().count(e.mac) != 0;
        EXPECT_EQ(KeyTable::isConsoleSwitchKey(e.mac), f1to12) << e.mac;
    }
}

TEST(KeyTableTest, KeyFlagsFollowWhatMacOSReports) {
    const struct {
        const char* key;
        std::uint32_t mac;
        std::uint64_t flags;
    } cases[] = {
        {"letter C", 8, 0},
        {"Return", 36, 0},
        {"F5", 96, event_flags::function},
        {"F13", 0x69, event_flags::function},
        {"left arrow", 123, event_flags::function | event_flags::numericPad},
        {"Home", 115, event_flags::function},
        {"Forward Delete", 117, event_flags::function},
        {"keypad 7", 0x59, event_flags::numericPad},
        {"keypad Enter", 76, event_flags::numericPad},
    };
    // Home has the function flag alone and keypad keys the keypad flag alone, so neither flag
    // implies the other.
    for (const auto& c : cases) {
        EXPECT_EQ(KeyTable::keyFlags(c.mac), c.flags) << c.key;
    }
}

}  // namespace
}  // namespace kadorina
