/*
 * Checks the value type for the nine snap targets: the frame each one computes inside a visible
 * frame, its raw value, texts, anchors and hash. Coordinates have a bottom-left origin, so upper
 * targets sit at larger y. A parameterised test compares target(in, size) with a table of frames,
 * in which halves and centring offsets are floored to whole units; the plain tests walk kAllSides
 * or a table of labels.
 */
#include "placement/side.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace kadorina {
namespace {

struct TargetCase {
    const char* rule;
    Side side;
    Rect in;
    // Matters for center, which keeps the window's size; the other rows leave it empty.
    Size size;
    Rect expected;
};

void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.rule;
}

class SideTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(SideTarget, LandsOnTheTableFrame) {
    const auto& c = GetParam();
    EXPECT_EQ(c.side.target(c.in, c.size), c.expected) << c.rule;
}

// The right edge is 1440 and the top edge 70 + 801 = 871; the odd height gives halves of 400, from
// 400.5.
constexpr Rect kPrimary{0, 70, 1440, 801};
// Lies left of the origin: the right edge is -1920 + 1920 = 0 and the top edge 100 + 1055 = 1155.
// A half is 527 high, from 527.5, so topLeft starts at 1155 - 527 = 628.
constexpr Rect kLeftScreen{-1920, 100, 1920, 1055};

// Upper targets are measured down from the top edge, 871 - 400 = 471, so the spare unit of an odd
// height stays in the middle. Width 1001 likewise gives halves of 500 with right at 501, and
// column 500 stays free. For center, 801 x 601 leaves 639 and 200, hence x 319 and y 70 + 100 =
// 170.
INSTANTIATE_TEST_SUITE_P(
    Table, SideTarget,
    ::testing::Values(
        TargetCase{
            "maximize returns the visible frame", Side::maximize, kPrimary, {}, {0, 70, 1440, 801}},
        TargetCase{"left keeps the full height", Side::left, kPrimary, {}, {0, 70, 720, 801}},
        TargetCase{"right is placed from maxX", Side::right, kPrimary, {}, {720, 70, 720, 801}},
        TargetCase{"top keeps the full width, odd height floored",
                   Side::top,
                   kPrimary,
                   {},
                   {0, 471, 1440, 400}},
        TargetCase{"topLeft from maxY", Side::topLeft, kPrimary, {}, {0, 471, 720, 400}},
        TargetCase{
            "topRight from maxX and maxY", Side::topRight, kPrimary, {}, {720, 471, 720, 400}},
        TargetCase{"bottomLeft at the origin", Side::bottomLeft, kPrimary, {}, {0, 70, 720, 400}},
        TargetCase{"bottomRight from maxX", Side::bottomRight, kPrimary, {}, {720, 70, 720, 400}},
        TargetCase{
            "center keeps the size", Side::center, kPrimary, {800, 600}, {320, 170, 800, 600}},
        TargetCase{
            "center floors half offsets", Side::center, kPrimary, {801, 601}, {319, 170, 801, 601}},
        TargetCase{"center clamps a window larger than the frame",
                   Side::center,
                   kPrimary,
                   {2000, 1000},
                   {0, 70, 1440, 801}},
        TargetCase{"center with no size is a point in the middle",
                   Side::center,
                   kPrimary,
                   {},
                   {720, 470, 0, 0}},
        TargetCase{
            "negative screen: topLeft", Side::topLeft, kLeftScreen, {}, {-1920, 628, 960, 527}},
        TargetCase{"negative screen: bottomRight",
                   Side::bottomRight,
                   kLeftScreen,
                   {},
                   {-960, 100, 960, 527}},
        TargetCase{"negative screen: center",
                   Side::center,
                   kLeftScreen,
                   {1000, 700},
                   {-1460, 277, 1000, 700}},
        TargetCase{"odd width: the middle column belongs to neither half",
                   Side::right,
                   {0, 0, 1001, 10},
                   {},
                   {501, 0, 500, 10}},
        TargetCase{"odd offset floored before a negative origin is added",
                   Side::center,
                   {-10, -10, 5, 5},
                   {2, 2},
                   {-9, -9, 2, 2}}));

// Stored shortcuts use these numbers as dictionary keys, left as "1" and center as "5", so another
// order would attach saved keys to other targets.
TEST(Side, RawValuesAreOneToNineInDeclarationOrder) {
    std::uint32_t expected = 1;
    for (const Side side : kAllSides) {
        EXPECT_EQ(side.rawValue(), expected);
        EXPECT_EQ(Side::fromRaw(expected), side);
        ++expected;
    }
    // The numbers next to the range and the largest 32-bit value give no side, rather than a
    // wrapped or clamped one.
    EXPECT_EQ(Side::fromRaw(0), std::nullopt);
    EXPECT_EQ(Side::fromRaw(10), std::nullopt);
    EXPECT_EQ(Side::fromRaw(0xFFFFFFFFu), std::nullopt);
    EXPECT_EQ(Side::fromRaw(1), Side::left);
    EXPECT_EQ(Side::fromRaw(9), Side::bottomRight);
}

TEST(Side, LabelsSymbolsAndAnchors) {
    struct Row {
        Side side;
        const char* title;
        const char* name;
        const char* symbol;
        // Edges the target clings to. The top edge has no column, so top, maximize and center have
        // three false values.
        bool left, right, bottom;
    };
    const Row rows[] = {
        {Side::left, "左に寄せる", "左", "rectangle.lefthalf.filled", true, false, false},
        {Side::top, "上に寄せる", "上", "rectangle.tophalf.filled", false, false, false},
        {Side::right, "右に寄せる", "右", "rectangle.righthalf.filled", false, true, false},
        {Side::maximize, "最大化", "最大化", "rectangle.fill", false, false, false},
        {Side::center, "中央", "中央", "rectangle.center.inset.filled", false, false, false},
        {Side::topLeft, "左上", "左上", "rectangle.inset.topleft.filled", true, false, false},
        {Side::topRight, "右上", "右上", "rectangle.inset.topright.filled", false, true, false},
        {Side::bottomLeft, "左下", "左下", "rectangle.inset.bottomleft.filled", true, false, true},
        {Side::bottomRight, "右下", "右下", "rectangle.inset.bottomright.filled", false, true,
         true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        EXPECT_EQ(r.side.title(), r.title);
        EXPECT_EQ(r.side.name(), r.name);
        EXPECT_EQ(r.side.symbol(), r.symbol);
        EXPECT_EQ(r.side.anchorsLeft(), r.left);
        EXPECT_EQ(r.side.anchorsRight(), r.right);
        EXPECT_EQ(r.side.anchorsBottom(), r.bottom);
    }
}

TEST(Side, HashesByIdentity) {
    // A set drops equal elements, so a size of 9 shows that no two sides compare equal.
    const std::unordered_set<Side> set(kAllSides.begin(), kAllSides.end());
    EXPECT_EQ(set.size(), 9u);
    EXPECT_TRUE(set.contains(Side::center));
}

}  // namespace
}  // namespace kadorina
