#include "prefs/plist_format.h"

#include <gtest/gtest.h>

#include <plist/plist.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

TEST(PlistFormat, WhatWeWriteIsReadByLibplist) {
    const auto xml = *toXmlPlist(everyKind());
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(plist_get_node_type(root), PLIST_DICT);
    EXPECT_EQ(plist_dict_get_size(root), everyKind().asDict()->size());
    std::uint64_t n = 0;
    plist_get_uint_val(plist_dict_get_item(root, "int"), &n);
    EXPECT_EQ(n, 8650752u);
    EXPECT_EQ(plist_string_val_compare(plist_dict_get_item(root, "string"),
                                       "⌥⌘← & <tag> \"q\" 'a'\r\n\ttab"),
              0);
    plist_free(root);
}

TEST(PlistFormat, WhatWeWriteIsReadByPython) {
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
    EXPECT_FALSE(toXmlPlist(PlistDict{{"k", PlistDate{-7e10}}}));  // before year 1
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

namespace kadorina {
namespace {

struct XmlCase {
    const char* rule;
    std::string xml;
    std::optional<PlistValue> expected;
};

void PrintTo(const XmlCase& c, std::ostream* os) {
    *os << c.rule;
}

class PlistXmlReading : public ::testing::TestWithParam<XmlCase> {};

TEST_P(PlistXmlReading, ReadsWhatXmlAllowsAndNothingElse) {
    EXPECT_EQ(parsePlist(GetParam().xml), GetParam().expected) << GetParam().rule;
}

std::string wrap(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
           std::string(body) + "</plist>";
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlistXmlReading,
    ::testing::Values(
        XmlCase{"entities and character references",
                wrap("<string>&lt;&amp;&gt;&quot;&apos;&#8592;&#x2190;</string>"),
                PlistValue("<&>\"'←←")},
        XmlCase{"CDATA and comments inside text",
                wrap("<string>a<![CDATA[<b>&]]><!-- note -->c</string>"), PlistValue("a<b>&c")},
        XmlCase{"CR LF and lone CR read as LF", wrap("<string>a\r\nb\rc</string>"),
                PlistValue("a\nb\nc")},
        XmlCase{"CR LF and lone CR inside CDATA read as LF",
                wrap("<string><![CDATA[a\r\nb\rc\r]]>\r\n</string>"), PlistValue("a\nb\nc\n\n")},
        XmlCase{"comments and blanks between elements",
                wrap("<!-- c --><dict> <!-- c --> <key>a</key> <!-- c --> <true></true> </dict>"),
                PlistValue(PlistDict{{"a", true}})},
        XmlCase{"DOCTYPE with an internal subset and a BOM",
                "\xEF\xBB\xBF<!DOCTYPE plist [ <!ELEMENT x (y)> ]><plist><integer>7</integer>"
                "</plist>",
                PlistValue(7)},
        XmlCase{"a bare value without the plist element", "<array><integer>1</integer></array>",
                PlistValue(PlistArray{1})},
        XmlCase{"integers: sign, blanks, hexadecimal, the 64-bit limits",
                wrap("<array><integer> -12 </integer><integer>+3</integer><integer>0x1F</integer>"
                     "<integer>-9223372036854775808</integer>"
                     "<integer>9223372036854775807</integer></array>"),
                PlistValue(PlistArray{-12, 3, 31, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max()})},
        XmlCase{"an integer beyond 64 bits", wrap("<integer>9223372036854775808</integer>"),
                std::nullopt},
        XmlCase{"an integer that is no number", wrap("<integer>12ab</integer>"), std::nullopt},
        XmlCase{"reals", wrap("<array><real>1e3</real><real>-0.5</real><real>+2</real></array>"),
                PlistValue(PlistArray{1000.0, -0.5, 2.0})},
        XmlCase{"reals beyond the double range: infinity above, zero below",
                wrap("<array><real>1e999</real><real>-1e999</real><real>1e-999</real></array>"),
                PlistValue(PlistArray{std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(), 0.0})},
        XmlCase{"data with line breaks", wrap("<data>\n  AAEC\n  /w==\n</data>"),
                PlistValue(PlistData{0, 1, 2, 0xFF})},
        XmlCase{"data with a stray character", wrap("<data>AA*C</data>"), std::nullopt},
        XmlCase{"dates in UTC", wrap("<date>2001-01-01T00:01:00Z</date>"),
                PlistValue(PlistDate{60})},
        XmlCase{"a date before the epoch", wrap("<date>1970-01-01T00:00:00Z</date>"),
                PlistValue(PlistDate{-978307200})},
        XmlCase{"the first day of year 1", wrap("<date>0001-01-01T00:00:00Z</date>"),
                PlistValue(PlistDate{-63113904000})},
        XmlCase{"a date in year 0, which could not be written back",
                wrap("<date>0000-12-31T00:00:00Z</date>"), std::nullopt},
        XmlCase{"a date without its zone", wrap("<date>2001-01-01T00:01:00</date>"), std::nullopt},
        XmlCase{"the last of repeated keys wins",
                wrap("<dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer>"
                     "</dict>"),
                PlistValue(PlistDict{{"a", 2}})},
        XmlCase{"a key without a value", wrap("<dict><key>a</key></dict>"), std::nullopt},
        XmlCase{"a value without a key", wrap("<dict><string>a</string></dict>"), std::nullopt},
        XmlCase{"mismatched closing tag", wrap("<array></dict>"), std::nullopt},
        XmlCase{"an unknown element", wrap("<null/>"), std::nullopt},
        XmlCase{"an unknown entity", wrap("<string>&nbsp;</string>"), std::nullopt},
        XmlCase{"a character reference XML forbids", wrap("<string>&#0;</string>"), std::nullopt},
        XmlCase{"text that is not UTF-8", wrap("<string>\xC3\x28</string>"), std::nullopt},
        XmlCase{"trailing content", wrap("<true/>") + "<false/>", std::nullopt},
        XmlCase{"unterminated comment", wrap("<true/>") + "<!--", std::nullopt}));

TEST(PlistFormat, RealsBeyondTheDoubleRangeReadAsStrtodReadsThem) {
    const std::string texts[] = {
        "1e999",
        "-1e999",
        "1e-999",
        "-1e-999",
        "1" + std::string(400, '0'),
        "-0." + std::string(400, '0') + "1",
        "0.000001e314",
        "123456e-330",
        "1.7976931348623159e308",
        "2e-324",
        "1e99999999999999999999999",
        "-1e-99999999999999999999999",
    };
    for (const auto& text : texts) {
        const auto value = parsePlist(wrap("<real>" + text + "</real>"));
        ASSERT_TRUE(value && value->asReal()) << text;
        const double expected = std::strtod(text.c_str(), nullptr);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*value->asReal()),
                  std::bit_cast<std::uint64_t>(expected))
            << text;
    }
}

// Builds "bplist00" files object by object, for shapes no writer produces.
std::string binaryPlist(const std::vector<std::string>& objects, std::uint8_t top = 0) {
    std::string out = "bplist00";
    std::string table;
    for (const auto& o : objects) {
        table += static_cast<char>(out.size());
        out += o;
    }
    const auto tableOffset = out.size();
    out += table;
    std::string trailer(32, '\0');
    trailer[6] = 1;  // offset size
    trailer[7] = 1;  // reference size
    trailer[15] = static_cast<char>(objects.size());
    trailer[23] = static_cast<char>(top);
    trailer[31] = static_cast<char>(tableOffset);
    return out + trailer;
}

void appendBigEndian(std::string& out, std::uint64_t v, int width) {
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
        out += static_cast<char>((v >> shift) & 0xFF);
    }
}

// `length` objects, each a one-item array holding the one before it (the
// first holds true), all also listed in the top array, shallowest first: each
// is decoded only two levels down, yet the last is nested `length` deep.
std::string sharedChainPlist(int length) {
    std::string out = "bplist00";
    std::vector<std::size_t> offsets{out.size()};
    out += '\x09';
    for (int k = 1; k <= length; ++k) {
        offsets.push_back(out.size());
        out += '\xA1';
        appendBigEndian(out, static_cast<std::uint64_t>(k - 1), 2);
    }
    const auto top = offsets.size();
    offsets.push_back(out.size());
    out += "\xAF\x11";
    appendBigEndian(out, static_cast<std::uint64_t>(length), 2);
    for (int k = 1; k <= length; ++k) {
        appendBigEndian(out, static_cast<std::uint64_t>(k), 2);
    }
    const auto tableOffset = out.size();
    for (const auto offset : offsets) {
        appendBigEndian(out, offset, 2);
    }
    out += std::string(6, '\0');
    out += "\x02\x02";  // offset and reference sizes
    appendBigEndian(out, offsets.size(), 8);
    appendBigEndian(out, top, 8);
    appendBigEndian(out, tableOffset, 8);
    return out;
}

TEST(PlistBinaryReading, SharedObjectsUtf16AndWideIntegers) {
    const auto bytes = binaryPlist({
        std::string("\xA3\x01\x01\x02", 4),                      // [1, 1, 2]: one object used twice
        std::string("\x63\x21\x90\xD8\x3D\xDE\x00", 7),          // "←😀" in UTF-16
        std::string("\x13\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFB", 9),  // -5 in 8 bytes
    });
    EXPECT_EQ(parsePlist(bytes), PlistValue(PlistArray{"←😀", "←😀", -5}));
}

TEST(PlistBinaryReading, MalformedFilesReadAsNothing) {
    struct Row {
        const char* rule;
        std::string bytes;
    };
    const Row rows[] = {
        {"an array that contains itself", binaryPlist({std::string("\xA1\x00", 2)})},
        {"a reference past the last object", binaryPlist({std::string("\xA1\x05", 2)})},
        {"a length past the end", binaryPlist({std::string("\x4F\x10\xFF", 3)})},
        {"an unpaired surrogate", binaryPlist({std::string("\x61\xD8\x3D", 3)})},
        {"a non-ASCII byte in an ASCII string", binaryPlist({std::string("\x51\xE9", 2)})},
        {"a key that is no string",
         binaryPlist({std::string("\xD1\x01\x01", 3), std::string("\x10\x01", 2)})},
        {"null", binaryPlist({std::string("\x00", 1)})},
        {"a UID", binaryPlist({std::string("\x80\x01", 2)})},
        {"the top object out of range", binaryPlist({std::string("\x09", 1)}, 3)},
        {"a truncated trailer", binaryPlist({std::string("\x09", 1)}).substr(0, 30)},
        {"shared objects nested beyond the limit", sharedChainPlist(kMaxPlistDepth)},
        {"shared objects nested thousands deep", sharedChainPlist(5000)},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(parsePlist(r.bytes), std::nullopt) << r.rule;
    }
    EXPECT_EQ(parsePlist(binaryPlist({std::string("\x09", 1)})), PlistValue(true));
    const auto deepest = parsePlist(sharedChainPlist(kMaxPlistDepth - 1));
    ASSERT_TRUE(deepest && deepest->asArray());
    EXPECT_EQ(deepest->asArray()->size(), static_cast<std::size_t>(kMaxPlistDepth - 1));
}

// An array that holds one string or data object `uses` times: `kind` is its
// marker (0x5F ASCII, 0x6F UTF-16, 0x4F data) and `length` the characters or
// bytes it holds, each 'k'.
std::string fanOutPlist(char kind, std::uint64_t length, std::uint64_t uses) {
    std::string out = "bplist00";
    const std::uint64_t arrayAt = out.size();
    out += "\xAF\x13";  // an array, its length in the 8-byte integer that follows
    appendBigEndian(out, uses, 8);
    out += std::string(uses, '\x01');
    const std::uint64_t objectAt = out.size();
    out += kind;
    out += '\x13';
    appendBigEndian(out, length, 8);
    for (std::uint64_t i = 0; i < length; ++i) {
        if (kind == '\x6F') {
            out += '\0';
        }
        out += 'k';
    }
    const auto tableOffset = out.size();
    appendBigEndian(out, arrayAt, 8);
    appendBigEndian(out, objectAt, 8);
    out += std::string(6, '\0');
    out += "\x08\x01";  // offset and reference sizes
    appendBigEndian(out, 2, 8);
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, tableOffset, 8);
    return out;
}

TEST(PlistBinaryReading, SharedObjectsCountInFullAgainstTheSizeLimit) {
    // The array counts a value, each use of the object a value and its bytes
    // (as UTF-8 for text). The uses divide what is left after the array, so
    // the largest object that fits brings the count to the limit exactly.
    constexpr std::uint64_t kValue = sizeof(PlistValue);
    constexpr std::uint64_t kLeft = kMaxPlistExpandedSize - kValue;
    constexpr std::uint64_t kUses = std::min<std::uint64_t>(16, kLeft & (~kLeft + 1));
    static_assert(kLeft % kUses == 0);
    constexpr std::uint64_t kFits = kLeft / kUses - kValue;
    struct Row {
        const char* rule;
        char kind;
        std::uint64_t length;
        bool accepted;
    };
    const Row rows[] = {
        {"small text", '\x5F', 1000, true},
        {"text exactly at the limit", '\x5F', kFits, true},
        {"text a byte over the limit", '\x5F', kFits + 1, false},
        {"UTF-16 text exactly at the limit", '\x6F', kFits, true},
        {"UTF-16 text a character over the limit", '\x6F', kFits + 1, false},
        {"data exactly at the limit", '\x4F', kFits, true},
        {"data a byte over the limit", '\x4F', kFits + 1, false},
    };
    for (const auto& r : rows) {
        const auto value = parsePlist(fanOutPlist(r.kind, r.length, kUses));
        EXPECT_EQ(value.has_value(), r.accepted) << r.rule;
        if (value && value->asArray()) {
            ASSERT_EQ(value->asArray()->size(), kUses) << r.rule;
            const PlistValue& last = value->asArray()->back();
            const std::size_t size =
                last.asString() ? last.asString()->size() : last.asData()->size();
            EXPECT_EQ(size, r.length) << r.rule;
        }
    }
    // 2^24 uses of a 1 KiB string would be 16 GiB; 2^24 uses of an empty one
    // are 640 MiB of values. Both are refused before that is made.
    EXPECT_EQ(parsePlist(fanOutPlist('\x5F', 1024, 1u << 24)), std::nullopt);
    EXPECT_EQ(parsePlist(fanOutPlist('\x5F', 0, 1u << 24)), std::nullopt);
}

TEST(PlistBinaryReading, DeeplySharedStructureIsRefusedInLinearTime) {
    // Each array holds the next one twice: 2^depth values from depth + 1
    // objects.
    const auto doubling = [](int depth) {
        std::vector<std::string> objects;
        for (int i = 0; i < depth; ++i) {
            objects.push_back(std::string("\xA2", 1) + static_cast<char>(i + 1) +
                              static_cast<char>(i + 1));
        }
        objects.emplace_back("\x09", 1);
        return binaryPlist(objects);
    };
    EXPECT_EQ(parsePlist(doubling(60)), std::nullopt);
    const auto value = parsePlist(doubling(10));
    ASSERT_TRUE(value && value->asArray());
    EXPECT_EQ(value->asArray()->size(), 2u);
}

}  // namespace
}  // namespace kadorina
