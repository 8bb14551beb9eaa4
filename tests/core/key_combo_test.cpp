#include "keys/key_combo.h"

#include <gtest/gtest.h>

#include "keys/modifiers.h"

namespace kadorina {
namespace {

using namespace event_flags;
constexpr std::uint32_t kOptCmd = carbon::optionKey | carbon::cmdKey;
constexpr std::uint32_t kCtrlOpt = carbon::controlKey | carbon::optionKey;

struct FromCase {
    const char* rule;
    std::uint16_t code;
    std::uint64_t flags;
    std::optional<std::string_view> chars;
    std::optional<KeyCombo> expected;
};

void PrintTo(const FromCase& c, std::ostream* os) {
    *os << c.rule;
}

class KeyComboFrom : public ::testing::TestWithParam<FromCase> {};

TEST_P(KeyComboFrom, BuildsOrRefuses) {
    const auto& c = GetParam();
    EXPECT_EQ(KeyCombo::from(c.code, c.flags, c.chars), c.expected) << c.rule;
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyComboFrom,
    ::testing::Values(
        FromCase{"named key keeps its glyph", 123, control | option, "\xEF\x9C\x82",
                 KeyCombo{123, kCtrlOpt, "←"}},
        FromCase{"typed text is upper-cased", 8, control | option, "c", KeyCombo{8, kCtrlOpt, "C"}},
        FromCase{"shift alone never makes a shortcut", 8, shift, "c", std::nullopt},
        FromCase{"no modifier is refused", 8, 0, "c", std::nullopt},
        FromCase{"caps lock is no shortcut modifier", 8, capsLock, "c", std::nullopt},
        FromCase{"function key needs no modifier", 96, 0, std::nullopt, KeyCombo{96, 0, "F5"}},
        FromCase{"function key with shift", 96, shift, std::nullopt,
                 KeyCombo{96, carbon::shiftKey, "F5"}},
        FromCase{"F13 is not a function key here", 105, 0, "\xEF\x9C\x90", std::nullopt},
        FromCase{"Return with command", 36, command, "\r", KeyCombo{36, carbon::cmdKey, "↩"}},
        FromCase{"Delete types a control character", 51, command, "\x7F", std::nullopt},
        FromCase{"Escape types a control character", 53, command, "\x1B", std::nullopt},
        FromCase{"keypad Enter types a control character", 76, command, "\x03", std::nullopt},
        FromCase{"format character (Cf) is refused", 0, command, "\xE2\x80\x8B", std::nullopt},
        FromCase{"absent text", 0, command, std::nullopt, std::nullopt},
        FromCase{"empty text", 0, command, "", std::nullopt},
        FromCase{"invalid UTF-8 is refused", 0, command, "\xFF", std::nullopt},
        FromCase{"caps lock and other flag bits are ignored", 0,
                 command | capsLock | numericPad | help | function, "a",
                 KeyCombo{0, carbon::cmdKey, "A"}},
        FromCase{
            "all four modifiers", 0, command | option | control | shift, "a",
            KeyCombo{0, carbon::cmdKey | carbon::optionKey | carbon::controlKey | carbon::shiftKey,
                     "A"}},
        FromCase{"full case mapping: sharp s becomes SS", 27, option, "ß",
                 KeyCombo{27, carbon::optionKey, "SS"}},
        FromCase{"case mapping is locale-independent (no Turkish dotted I)", 34, control, "i",
                 KeyCombo{34, carbon::controlKey, "I"}},
        FromCase{"non-Latin text", 0, control, "ф", KeyCombo{0, carbon::controlKey, "Ф"}},
        FromCase{"space is named", 49, control | option, " ", KeyCombo{49, kCtrlOpt, "Space"}}));

TEST(KeyCombo, DisplayOrdersModifiersControlOptionShiftCommand) {
    struct Row {
        KeyCombo combo;
        const char* shown;
    };
    const Row rows[] = {
        {{123, kOptCmd, "←"}, "⌥⌘←"},
        {{8, kCtrlOpt, "C"}, "⌃⌥C"},
        {{49, kCtrlOpt, "Space"}, "⌃⌥Space"},
        {{96, 0, "F5"}, "F5"},
        {{96, carbon::shiftKey, "F5"}, "⇧F5"},
        {{0, 0x1F00, "A"}, "⌃⌥⇧⌘A"},
        {{0, carbon::cmdKey | 0x0001 | 0x4000, "A"}, "⌘A"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.combo.display(), r.shown);
    }
}

TEST(KeyCombo, MenuKeyEquivalents) {
    struct Row {
        KeyCombo combo;
        KeyCombo::MenuKey expected;
    };
    const Row rows[] = {
        {{123, kOptCmd, "←"}, {"\xEF\x9C\x82", option | command}},  // U+F702
        {{49, kCtrlOpt, "Space"}, {" ", control | option}},
        {{111, 0, "F12"}, {"\xEF\x9C\x8F", 0}},                   // U+F70F
        {{122, 0, "F1"}, {"\xEF\x9C\x84", 0}},                    // U+F704
        {{121, carbon::shiftKey, "⇟"}, {"\xEF\x9C\xAD", shift}},  // U+F72D
        {{36, carbon::cmdKey, "↩"}, {"\r", command}},
        {{48, carbon::controlKey, "⇥"}, {"\t", control}},
        {{8, kCtrlOpt, "C"}, {"c", control | option}},
        {{0, carbon::cmdKey, "Ä"}, {"ä", command}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.combo.menuKey(), r.expected) << r.combo.display();
    }
}

TEST(KeyCombo, SameComparesKeyAndModifiersOnly) {
    const KeyCombo a{123, kOptCmd, "←"};
    const KeyCombo b{123, kOptCmd, "x"};
    EXPECT_TRUE(a.same(b));
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a.same({123, kCtrlOpt, "←"}));
    EXPECT_FALSE(a.same({124, kOptCmd, "←"}));
}

TEST(KeyCombo, TablesHoldTwelveFunctionKeysAndElevenNamedKeys) {
    EXPECT_EQ(KeyCombo::fKeys().size(), 12u);
    EXPECT_EQ(KeyCombo::fKeys().at(111), "F12");
    EXPECT_EQ(KeyCombo::named().size(), 11u);
    EXPECT_EQ(KeyCombo::named().at(116), "⇞");
}

TEST(KeyComboJson, EncodesAllThreeMembersAndRoundTrips) {
    const KeyCombo left{123, kOptCmd, "←"};
    EXPECT_EQ(left.toJson(), R"({"code":123,"mods":2304,"char":"←"})");
    for (const KeyCombo& c : {left, KeyCombo{0, 0, "\"\\/"}, KeyCombo{0xFFFFFFFF, 0, "é"}}) {
        const auto json = c.toJson();
        ASSERT_TRUE(json);
        EXPECT_EQ(KeyCombo::fromJson(*json), c);
    }
}

TEST(KeyComboJson, EncodingInvalidTextFails) {
    EXPECT_EQ((KeyCombo{0, 0, "\xC3"}.toJson()), std::nullopt);
}

struct DecodeCase {
    const char* rule;
    const char* json;
    std::optional<KeyCombo> expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.rule;
}

class KeyComboDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(KeyComboDecode, IsStrict) {
    EXPECT_EQ(KeyCombo::fromJson(GetParam().json), GetParam().expected) << GetParam().rule;
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyComboDecode,
    ::testing::Values(
        DecodeCase{"all members", R"({"code":123,"mods":2304,"char":"←"})",
                   KeyCombo{123, kOptCmd, "←"}},
        DecodeCase{"member order is free", R"({"char":"C","mods":6144,"code":8})",
                   KeyCombo{8, kCtrlOpt, "C"}},
        DecodeCase{"extra members are ignored", R"({"code":123,"mods":2304,"char":"←","extra":1})",
                   KeyCombo{123, kOptCmd, "←"}},
        DecodeCase{"escaped text", R"({"code":1,"mods":0,"char":"\u2190"})", KeyCombo{1, 0, "←"}},
        DecodeCase{"largest unsigned 32-bit", R"({"code":4294967295,"mods":0,"char":"x"})",
                   KeyCombo{0xFFFFFFFF, 0, "x"}},
        DecodeCase{"a whole number written with a fraction part",
                   R"({"code":8.0,"mods":0,"char":"x"})", KeyCombo{8, 0, "x"}},
        DecodeCase{"missing char", R"({"code":123,"mods":2304})", std::nullopt},
        DecodeCase{"missing code", R"({"mods":2304,"char":"x"})", std::nullopt},
        DecodeCase{"missing mods", R"({"code":1,"char":"x"})", std::nullopt},
        DecodeCase{"code as text", R"({"code":"123","mods":0,"char":"x"})", std::nullopt},
        DecodeCase{"char as number", R"({"code":1,"mods":0,"char":5})", std::nullopt},
        DecodeCase{"char null", R"({"code":1,"mods":0,"char":null})", std::nullopt},
        DecodeCase{"mods boolean", R"({"code":1,"mods":true,"char":"x"})", std::nullopt},
        DecodeCase{"negative", R"({"code":-1,"mods":0,"char":"x"})", std::nullopt},
        DecodeCase{"fractional", R"({"code":1.5,"mods":0,"char":"x"})", std::nullopt},
        DecodeCase{"too large", R"({"code":4294967296,"mods":0,"char":"x"})", std::nullopt},
        DecodeCase{"far too large", R"({"code":1e300,"mods":0,"char":"x"})", std::nullopt},
        DecodeCase{"array", R"([123,2304,"←"])", std::nullopt},
        DecodeCase{"not JSON", "garbage", std::nullopt}, DecodeCase{"empty", "", std::nullopt},
        DecodeCase{"trailing garbage", R"({"code":1,"mods":0,"char":"x"}x)", std::nullopt},
        DecodeCase{"invalid UTF-8 in text", "{\"code\":1,\"mods\":0,\"char\":\"\xFF\"}",
                   std::nullopt}));

}  // namespace
}  // namespace kadorina
