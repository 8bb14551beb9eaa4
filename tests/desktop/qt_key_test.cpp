#include "qt_key.h"

#include <gtest/gtest.h>

#include "keys/modifiers.h"

namespace kadorina {
namespace {

constexpr std::uint32_t kCmd = carbon::cmdKey;
constexpr std::uint32_t kOpt = carbon::optionKey;
constexpr std::uint32_t kCtrl = carbon::controlKey;
constexpr std::uint32_t kShift = carbon::shiftKey;

// The texts are what QKeySequence::toString(PortableText) gives for the same
// ints, and how kglobalshortcutsrc stores them.
TEST(QtKey, ReadsAsTheKeyItNamesAndIsWrittenAsQtWritesIt) {
    const struct {
        std::uint32_t key;
        const char* text;  // null: nothing Qt would write
        std::optional<std::pair<std::uint32_t, std::uint32_t>> combo;  // code, mods
    } cases[] = {
        {0x19000012, "Meta+Alt+Left", {{123, kCmd | kOpt}}},
        {0x19000014, "Meta+Alt+Right", {{124, kCmd | kOpt}}},
        {0x19000013, "Meta+Alt+Up", {{126, kCmd | kOpt}}},
        {0x0D000004, "Ctrl+Alt+Return", {{36, kCtrl | kOpt}}},
        {0x0C000043, "Ctrl+Alt+C", {{8, kCtrl | kOpt}}},
        {0x0C00004B, "Ctrl+Alt+K", {{40, kCtrl | kOpt}}},
        {0x1F000012, "Meta+Ctrl+Alt+Shift+Left", {{123, kCmd | kCtrl | kOpt | kShift}}},
        {0x12000041, "Meta+Shift+A", {{0, kCmd | kShift}}},
        {0x0C00002C, "Ctrl+Alt+,", {{0x2B, kCtrl | kOpt}}},
        {0x08000020, "Alt+Space", {{0x31, kOpt}}},
        {0x11000030, "Meta+F1", {{0x7A, kCmd}}},
        {0x1100003B, "Meta+F12", {{0x6F, kCmd}}},
        {0x01000016, "PgUp", {{0x74, 0}}},
        {0x01000000, "Esc", {{0x35, 0}}},
        // The keypad's keys are their own.
        {0x2D000005, "Ctrl+Alt+Num+Enter", {{0x4C, kCtrl | kOpt}}},
        {0x01000005, "Enter", {{0x4C, 0}}},
        {0x24000031, "Ctrl+Num+1", {{0x53, kCtrl}}},
        {0x21000012, "Num+Left", std::nullopt},  // KP_Left: no key of a US keyboard's map
        // No key of ours.
        {0x100000C4, "Meta+\xC3\x84", std::nullopt},
        {0x00000000, nullptr, std::nullopt},  // an empty slot
        {0x40000041, nullptr, std::nullopt},  // with the group switch
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        if (c.text != nullptr) {
            EXPECT_EQ(qtKeyText(c.key), c.text);
        }
        const auto combo = qtKeyCombo(c.key, usKeyboardKeyCode);
        ASSERT_EQ(combo.has_value(), c.combo.has_value());
        if (combo) {
            EXPECT_EQ(combo->code, c.combo->first);
            EXPECT_EQ(combo->mods, c.combo->second);
        }
    }
    // Shown as the other stores show them.
    EXPECT_EQ(qtKeyCombo(0x19000012, usKeyboardKeyCode)->display(), "⌥⌘←");
    EXPECT_EQ(qtKeyCombo(0x0C000043, usKeyboardKeyCode)->display(), "⌃⌥C");
}

}  // namespace
}  // namespace kadorina
