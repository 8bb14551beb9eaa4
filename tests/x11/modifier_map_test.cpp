/*
 * Checks how the roles of modifier keys are worked out from a keyboard's mapping, and how masks
 * are then translated with them. Each test builds a Keyboard, usually the stock one with a few
 * rows changed, and turns it into a ModifierMap without an X server. The map is then asked for X
 * bits from Carbon masks, or for event flags from an X state.
 */
#include "modifier_map.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <map>

#include "keys/modifiers.h"

namespace kadorina {
namespace {

// The values follow the X order of modifiers: row i of Keyboard::bits belongs to mask 1 << i, so
// row 6 is kMod4, or 64.
constexpr std::uint16_t kShift = 1 << 0;
constexpr std::uint16_t kLock = 1 << 1;
constexpr std::uint16_t kControl = 1 << 2;
constexpr std::uint16_t kMod1 = 1 << 3;
constexpr std::uint16_t kMod2 = 1 << 4;
constexpr std::uint16_t kMod3 = 1 << 5;
constexpr std::uint16_t kMod4 = 1 << 6;
constexpr std::uint16_t kMod5 = 1 << 7;

// A keyboard: keysyms per keycode, and the keys of each modifier bit.
struct Keyboard {
    std::map<std::uint8_t, std::vector<std::uint32_t>> syms;
    std::array<std::vector<std::uint8_t>, 8> bits;

    // The lookup points at this keyboard, and stock().map() runs on a temporary, so it may only be
    // called before that expression ends. A key without keysyms yields an empty list.
    ModifierMap map() const {
        return ModifierMap::fromMapping(bits, [this](std::uint8_t k) {
            const auto it = syms.find(k);
            return it == syms.end() ? std::vector<std::uint32_t>{} : it->second;
        });
    }
};

// The mapping Xvfb and a stock Xorg start with (evdev rules, pc105, us).
Keyboard stock() {
    Keyboard k;
    // A leading 0 means no symbol at the first level, so keys such as 205 carry their modifier
    // only at the second.
    k.syms = {{50, {XKB_KEY_Shift_L}},     {62, {XKB_KEY_Shift_R}},
              {66, {XKB_KEY_Caps_Lock}},   {37, {XKB_KEY_Control_L}},
              {105, {XKB_KEY_Control_R}},  {64, {XKB_KEY_Alt_L, XKB_KEY_Meta_L}},
              {108, {XKB_KEY_Alt_R}},      {205, {0, XKB_KEY_Meta_L}},
              {77, {XKB_KEY_Num_Lock}},    {133, {XKB_KEY_Super_L}},
              {134, {XKB_KEY_Super_R}},    {206, {0, XKB_KEY_Super_L}},
              {207, {0, XKB_KEY_Hyper_L}}, {92, {XKB_KEY_ISO_Level3_Shift}}};
    k.bits = {{{50, 62}, {66}, {37, 105}, {64, 108, 205}, {77}, {}, {133, 134, 206, 207}, {92}}};
    return k;
}

TEST(ModifierMapTest, StockMappingPutsAltOnMod1NumLockOnMod2SuperOnMod4) {
    const auto m = stock().map();
    // Where several keys share a row, the expected keycode is the first one listed: 50 here, out
    // of 50 and 62.
    EXPECT_EQ(m.shift, (ModifierMap::Modifier{kShift, 50}));
    EXPECT_EQ(m.capsLock, (ModifierMap::Modifier{kLock, 66}));
    EXPECT_EQ(m.control, (ModifierMap::Modifier{kControl, 37}));
    EXPECT_EQ(m.alt, (ModifierMap::Modifier{kMod1, 64}));
    EXPECT_EQ(m.numLock, (ModifierMap::Modifier{kMod2, 77}));
    EXPECT_EQ(m.super, (ModifierMap::Modifier{kMod4, 133}));
    EXPECT_EQ(m.lockMask(), kLock | kMod2);
}

TEST(ModifierMapTest, ModifiersAreFoundWhereverTheMappingPutsThem) {
    Keyboard k = stock();
    // Super moved to Mod3, Num Lock to Mod5, Alt only reachable as Meta on Mod4.
    k.syms[64] = {XKB_KEY_Meta_L};
    k.syms.erase(108);
    k.bits = {{{50}, {66}, {37}, {}, {}, {133, 134}, {64}, {77}}};
    const auto m = k.map();
    EXPECT_EQ(m.super, (ModifierMap::Modifier{kMod3, 133}));
    EXPECT_EQ(m.numLock, (ModifierMap::Modifier{kMod5, 77}));
    EXPECT_EQ(m.alt, (ModifierMap::Modifier{kMod4, 64}));
    EXPECT_EQ(m.lockMask(), kLock | kMod5);
    // Command follows Super to row 5 and Option follows Meta to row 6, giving 32 | 64 = 96; the
    // stock mapping would give 64 | 8 = 72.
    EXPECT_EQ(m.fromCarbon(carbon::cmdKey | carbon::optionKey), kMod3 | kMod4);
}

TEST(ModifierMapTest, ModifiersOnNoKeyAreMissing) {
    Keyboard k = stock();
    k.bits[4].clear();  // no Num Lock
    k.bits[6].clear();  // no Super
    const auto m = k.map();
    EXPECT_EQ(m.numLock.mask, 0);
    EXPECT_EQ(m.super.mask, 0);
    EXPECT_EQ(m.lockMask(), kLock);
    // A modifier that no key can produce makes the translation fail instead of being dropped,
    // which would leave a combination with fewer modifiers than asked for.
    EXPECT_FALSE(m.fromCarbon(carbon::cmdKey));
    EXPECT_EQ(m.fromCarbon(carbon::controlKey | carbon::optionKey), kControl | kMod1);
}

TEST(ModifierMapTest, CarbonMasksBecomeXBits) {
    const auto m = stock().map();
    const struct {
        std::uint32_t carbon;
        std::uint16_t x;
    } cases[] = {
        {0, 0},
        {carbon::shiftKey, kShift},
        {carbon::controlKey, kControl},
        {carbon::optionKey, kMod1},
        {carbon::cmdKey, kMod4},
        {carbon::cmdKey | carbon::optionKey, kMod4 | kMod1},
        {carbon::controlKey | carbon::optionKey | carbon::shiftKey | carbon::cmdKey,
         kControl | kMod1 | kShift | kMod4},
        {0x0400 /* not a modifier bit */ | carbon::controlKey, kControl},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m.fromCarbon(c.carbon), c.x) << std::hex << c.carbon;
    }
}

TEST(ModifierMapTest, AModifierSharingItsBitWithALockIsRefused) {
    Keyboard k = stock();
    k.bits[4] = {77, 133};  // Num Lock and Super both on Mod2
    // Row 6 must be emptied too, or keys 206 and 134 would still offer Super on Mod4. Super is
    // still found on Mod2, but that bit is also set by Num Lock alone, so it cannot show that
    // Super is held.
    k.bits[6].clear();
    const auto m = k.map();
    EXPECT_EQ(m.super.mask, kMod2);
    EXPECT_FALSE(m.fromCarbon(carbon::cmdKey));
}

TEST(ModifierMapTest, XStatesBecomeEventFlags) {
    const auto m = stock().map();
    const struct {
        std::uint32_t state;
        std::uint64_t flags;
    } cases[] = {
        {0, 0},
        {kControl | kMod1, event_flags::control | event_flags::option},
        {kMod4, event_flags::command},
        {kShift | kLock, event_flags::shift | event_flags::capsLock},
        {kMod2 | kMod5 | (1u << 13) | 0x100 /* Num Lock, AltGr, group 2, a button */, 0},
    };
    // The last state is 0x10 | 0x80 | 0x2000 | 0x100 = 0x2190: bits without a matching flag are
    // dropped, and Caps Lock is the one lock that is passed on.
    for (const auto& c : cases) {
        EXPECT_EQ(m.eventFlags(c.state), c.flags) << std::hex << c.state;
    }
}

}  // namespace
}  // namespace kadorina
