/*
 * Runs accelerator text through the two steps the stores need: parseGtkAccelerator reads the text,
 * then comboFor turns the result into a key code and modifiers using a US keyboard lookup. A
 * failure in either step must end as no combo.
 */
#include "gtk_accelerator.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include "keys/modifiers.h"

namespace kadorina {
namespace {

constexpr std::uint32_t kCtrl = carbon::controlKey;
// Both <Alt> and <Meta> are expected to give this one, while <Super> and <Mod4> give kCmd.
constexpr std::uint32_t kOpt = carbon::optionKey;
constexpr std::uint32_t kCmd = carbon::cmdKey;
constexpr std::uint32_t kShift = carbon::shiftKey;

TEST(GtkAccelerator, ReadsAsTheDesktopsWriteThem) {
    const struct {
        const char* text;
        // nullopt covers text that doesn't parse, such as an unclosed "<Alt", as well as a key
        // without a code.
        std::optional<KeyCombo> expected;
    } cases[] = {
        {"<Super><Alt>Left", KeyCombo{123, kCmd | kOpt, "←"}},
        {"<Control><Alt>Return", KeyCombo{36, kCtrl | kOpt, "↩"}},
        {"<Primary><Alt>c", KeyCombo{8, kCtrl | kOpt, "C"}},
        {"<ctrl><alt>K", KeyCombo{40, kCtrl | kOpt, "K"}},
        {"<Shift><Super>a", KeyCombo{0, kShift | kCmd, "A"}},
        {"<Mod4>Up", KeyCombo{126, kCmd, "↑"}},
        {"<Meta>F1", KeyCombo{122, kOpt, "F1"}},
        {"<Super>Page_Up", KeyCombo{116, kCmd, "PgUp"}},
        {"<Control><Alt>KP_Enter", KeyCombo{76, kCtrl | kOpt, "?"}},
        {"<Super>space", KeyCombo{49, kCmd, "Space"}},
        {"disabled", std::nullopt},
        {"", std::nullopt},
        {"<Super>", std::nullopt},
        {"<Hyper>x", std::nullopt},
        {"<Super><Alt", std::nullopt},
        {"<Super>NoSuchKey", std::nullopt},
        {"<Super>XF86AudioPlay", std::nullopt},  // no key of ours
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseGtkAccelerator(c.text);
        const auto combo = parsed ? comboFor(*parsed, usKeyboardKeyCode) : std::nullopt;
        // Must stop the test on a mismatch, since c.expected is dereferenced below.
        ASSERT_EQ(combo.has_value(), c.expected.has_value());
        if (combo) {
            EXPECT_TRUE(combo->same(*c.expected)) << combo->code << " " << combo->mods;
        }
    }
}

}  // namespace
}  // namespace kadorina
