#include "prefs/plist_format.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "temp_dir.h"

namespace kadorina {
namespace {

PlistValue everyKind() {
    return PlistDict{
        {"bool", true},
        {"false", false},
        {"int", 8650752},
        {"negative", -5},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"real", 0.1},
        {"string", "⌥⌘← & <tag> \"q\" 'a'\r\n\ttab"},
        {"empty string", ""},
        {"data", PlistData{0, 1, 2, 0xFF, 0x7F}},
        {"empty data", PlistData{}},
        {"date", PlistDate{726842096}},
        {"array", PlistArray{1, "two", PlistArray{}, PlistDict{}}},
        {"nested",
         PlistDict{{"AppleSymbolicHotKeys", PlistDict{{"79", PlistDict{{"enabled", false}}}}}}},
        {"ключ <&>", "value"},
    };
}

TEST(PlistFormat, XmlRoundTripsEveryKind) {
    const auto xml = toXmlPlist(everyKind());
    ASSERT_TRUE(xml);
    EXPECT_EQ(parsePlist(*xml), everyKind());
}

TEST(PlistFormat, ReadsABinaryListWrittenByAnotherWriter) {
    plist_t root = plist_new_dict();
    plist_t hotkeys = plist_new_dict();
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "enabled", plist_new_bool(1));
    plist_t params = plist_new_array();
    plist_array_append_item(params, plist_new_uint(65535));
    plist_array_append_item(params, plist_new_uint(123));
    plist_array_append_item(params, plist_new_uint(8650752));
    plist_t value = plist_new_dict();
    plist_dict_set_item(value, "parameters", params);
    plist_dict_set_item(value, "type", plist_new_string("standard"));
    plist_dict_set_item(entry, "value", value);
    plist_dict_set_item(hotkeys, "79", entry);
    plist_dict_set_item(root, "AppleSymbolicHotKeys", hotkeys);
    plist_dict_set_item(root, "data", plist_new_data("\x01\x02", 2));
    plist_dict_set_item(root, "real", plist_new_real(2.5));
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    plist_free(root);
    const std::string bytes(bin, length);
    plist_to_bin_free(bin);
    ASSERT_EQ(bytes.substr(0, 6), "bplist");

    const PlistValue expected = PlistDict{
        {"AppleSymbolicHotKeys",
         PlistDict{
             {"79", PlistDict{{"enabled", true},
                              {"value", PlistDict{{"parameters", PlistArray{65535, 123, 8650752}},
                                                  {"type", "standard"}}}}}}},
        {"data", PlistData{1, 2}},
        {"real", 2.5},
    };
    EXPECT_EQ(parsePlist(bytes), expected);
}

TEST(PlistFormat, WhatWeWriteIsReadByAnIndependentReader) {
    if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 with plistlib is not installed";
    }
    testing::TempDir dir;
    const auto file = dir.path() / "out.plist";
    std::ofstream(file) << *toXmlPlist(everyKind());
    // plistlib re-serialises what it parsed; compare a few values it must see.
    const std::string cmd =
        "python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
        "assert d[\"int\"]==8650752 and d[\"negative\"]==-5 and d[\"real\"]==0.1; "
        "assert d[\"string\"]==\"\\u2325\\u2318\\u2190 & <tag> \\\"q\\\" "
        "\\x27a\\x27\\r\\n\\ttab\"; "
        "assert d[\"data\"]==bytes([0,1,2,255,127]); "
        "assert d[\"nested\"][\"AppleSymbolicHotKeys\"][\"79\"][\"enabled\"] is False; "
        "assert d[\"date\"].year==2024' " +
        file.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(PlistFormat, SpecialRealsRoundTrip) {
    for (const double d : {std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e-300, -0.0}) {
        const auto back = parsePlist(*toXmlPlist(PlistArray{d}));
        ASSERT_TRUE(back && back->asArray());
        EXPECT_EQ(back->asArray()->at(0).asReal(), d);
    }
}

TEST(PlistFormat, RefusesTextThatXmlCannotCarry) {
    EXPECT_FALSE(toXmlPlist(PlistDict{{"k", "bell\x07"}}));
    EXPECT_FALSE(toXmlPlist(PlistDict{{"k\x01", "v"}}));
    EXPECT_FALSE(toXmlPlist(PlistDict{{"k", "\xC3\x28"}}));      // broken UTF-8
    EXPECT_FALSE(toXmlPlist(PlistDict{{"k", "\xED\xA0\x80"}}));  // surrogate
    EXPECT_FALSE(toXmlPlist(PlistDict{{"k", PlistDate{std::nan("")}}}));
}

TEST(PlistFormat, NestingBeyondTheLimitIsRefusedBothWays) {
    PlistValue deep = PlistArray{};
    for (int i = 0; i < kMaxPlistDepth + 5; ++i) {
        deep = PlistArray{deep};
    }
    EXPECT_FALSE(toXmlPlist(deep));
    std::string xml = "<plist version=\"1.0\">";
    for (int i = 0; i < kMaxPlistDepth + 5; ++i) {
        xml += "<array>";
    }
    for (int i = 0; i < kMaxPlistDepth + 5; ++i) {
        xml += "</array>";
    }
    xml += "</plist>";
    EXPECT_FALSE(parsePlist(xml));
}

TEST(PlistFormat, GarbageIsNoPropertyList) {
    const std::string cases[] = {
        "",
        "garbage",
        std::string("\0\0\0\0", 4),
        "bplist00",
        "bplist00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF",
        "<?xml version=\"1.0\"?><plist><dict><key>a</key>",
        "<plist><dict><key>a</key></dict></plist>",
        "{\"json\": true}",
        std::string(100000, '<'),
    };
    for (const auto& bytes : cases) {
        const auto v = parsePlist(bytes);
        EXPECT_TRUE(!v || v->kind() != PlistValue::Kind::dict || v->asDict()->empty())
            << bytes.substr(0, 40);
    }
}

}  // namespace
}  // namespace kadorina
