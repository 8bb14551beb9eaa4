/*
 * Checks how a window is brought to a target through an accessibility interface, with fakes for
 * that interface, the screens and the workspace. A snap picks an application and its focused or
 * main window, gives up in states where nothing may be written, chooses a screen, writes size,
 * position and size, corrects the position if the window kept another size, and reads back to
 * decide its result. The sections follow these stages, mostly as tables run on a fresh Desktop.
 * The fakes log calls, so tests check both the final frame and what was asked or written.
 */
#include "placement/snapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fake_accessibility.h"
#include "fake_screens.h"
#include "fake_workspace.h"

namespace kadorina {

// gtest finds PrintTo through the namespace of the argument's type, and that lookup does not enter
// an unnamed namespace, so these overloads stand outside the one below. The tables' case types
// live inside it, next to their own overloads.
void PrintTo(const Rect& r, std::ostream* os) {
    *os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}
void PrintTo(const Point& p, std::ostream* os) {
    *os << "(" << p.x << ", " << p.y << ")";
}
void PrintTo(const Size& s, std::ostream* os) {
    *os << s.width << " x " << s.height;
}
void PrintTo(const AXElement& e, std::ostream* os) {
    *os << (e.isApplication() ? "app " : "window ") << e.pid() << "/" << e.windowId();
}

namespace {

using testing::FakeAccessibility;
using testing::FakeScreens;
using testing::FakeWindow;
using testing::FakeWorkspace;
using Op = FakeAccessibility::Op;

// Desktop: a 1440 × 900 primary screen with a menu bar and a dock, a taller
// screen to its right whose panel is at the top, and a screen to its left
// whose visible frame has half units (to show the rounding). All screen
// rectangles bottom-left origin; the primary height 900 flips y.
//
// The primary's visible frame in window coordinates (top-left origin):
// top 900 − 871 = 29, bottom 900 − 70 = 830.
const Screen kPrimary{{0, 0, 1440, 900}, {0, 70, 1440, 801}};
// The visible frame ends at y 1175, above the primary's 900, so in window coordinates its top is
// 900 - 1175 = -275 and its bottom 900.
const Screen kSecond{{1440, 0, 1920, 1200}, {1440, 0, 1920, 1175}};
// In window coordinates the visible top is 900 - (100.5 + 1055.5) = -256 and the bottom 900 -
// 100.5 = 799.5.
const Screen kLeftHalves{{-1921, 100, 1921, 1080}, {-1920.5, 100.5, 1920.5, 1055.5}};

constexpr std::int32_t kOwnPid = 1000;
constexpr std::int32_t kApp = 42;
constexpr std::uint64_t kWin = 0x400001;
// Window frames below are in window coordinates (top-left origin).
constexpr Rect kStart{100, 200, 800, 600};  // centre on the primary screen
constexpr Point kMouseOnPrimary{700, 450};
constexpr Point kMouseOnSecond{2000, 600};

// A fresh desktop for each test: one application (kApp) in front, with one
// standard window at kStart, the pointer on the primary screen.
struct Desktop {
    // The three fakes are declared before snapper, which is built from them; a test keeps access
    // to them to change or inspect them around a snap.
    std::shared_ptr<FakeAccessibility> ax = std::make_shared<FakeAccessibility>();
    std::shared_ptr<FakeScreens> screens = std::make_shared<FakeScreens>(
        std::vector<Screen>{kPrimary, kSecond, kLeftHalves}, kMouseOnPrimary);
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>(kOwnPid);
    Snapper snapper{ax, screens, workspace};

    Desktop() {
        workspace->frontmost = kApp;
        // The new window is both the focused and the main one of kApp; tables that change one of
        // the two rely on the other staying.
        ax->addFrontWindow(kApp, kWin, kStart);
    }
    FakeWindow& window() { return ax->window(kWin); }
    Rect frame() { return window().frame(); }
    // A plain snap moves the window once, so a count of 2 tells of a correction.
    std::size_t positionWrites() const {
        std::size_t n = 0;
        for (const auto& c : ax->sets()) {
            n += c.attribute == ax::kPosition ? 1 : 0;
        }
        return n;
    }
};

// gtest builds a new fixture object for each case, and with it a new Desktop, so no window or call
// log carries over. Deriving from Desktop lets the test bodies use ax, screens, workspace and
// snapper by name.
template <class Case>
class Table : public ::testing::TestWithParam<Case>, protected Desktop {};

// ---------------------------------------------------------------------------
// Every target lands on the frame computed in the chosen screen's visible
// frame, converted with the primary screen's height.

struct TargetCase {
    const char* rule;
    Side side;
    // In window coordinates. {1600, -200, 800, 600} has its centre at (2000, 100), which is 800
    // from the bottom and so on the second screen.
    Rect start;
    // Decides only when the centre of start lies on no screen. Several rows put it on another
    // screen than the window to show that it has no say otherwise.
    Point mouse;
    Rect expected;
};
void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.rule;
}

using SnapperTargets = Table<TargetCase>;

// Frames are compared exactly, without a tolerance. The start is set on the fake itself and is not
// logged, so the log holds just the writes of the snap.
TEST_P(SnapperTargets, LandsOnTheTargetWithThreeWrites) {
    const auto& c = GetParam();
    window().position = {c.start.x, c.start.y};
    window().size = c.start.size();
    screens->setMouse(c.mouse);

    EXPECT_TRUE(snapper.snap(c.side));
    EXPECT_EQ(frame(), c.expected);
    // Size, position, size: no correction for a window that takes its size.
    const auto sets = ax->sets();
    ASSERT_EQ(sets.size(), 3U);
    EXPECT_EQ(sets[0].attribute, ax::kSize);
    EXPECT_EQ(sets[1].attribute, ax::kPosition);
    EXPECT_EQ(sets[2].attribute, ax::kSize);
    EXPECT_EQ(sets[0].value, sets[2].value);
}

// A target is computed with a bottom-left origin and then flipped: bottomLeft on the primary has
// height 400 and bottom 70, so its top is 900 - 470 = 430. bottomRight on the second screen has
// height 587, from 587.5, and bottom 0, so y is 900 - 587 = 313. Rounding follows the flip:
// bottomLeft on the left screen has height 527, from 527.75, and 900 - 627.5 = 272.5 becomes 273,
// while x -1920.5 becomes -1921.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapperTargets,
    ::testing::Values(
        TargetCase{"left", Side::left, kStart, kMouseOnPrimary, {0, 29, 720, 801}},
        TargetCase{"top", Side::top, kStart, kMouseOnPrimary, {0, 29, 1440, 400}},
        TargetCase{"right", Side::right, kStart, kMouseOnPrimary, {720, 29, 720, 801}},
        TargetCase{"maximize", Side::maximize, kStart, kMouseOnPrimary, {0, 29, 1440, 801}},
        TargetCase{
            "center keeps the size", Side::center, kStart, kMouseOnPrimary, {320, 130, 800, 600}},
        TargetCase{"topLeft", Side::topLeft, kStart, kMouseOnPrimary, {0, 29, 720, 400}},
        TargetCase{"topRight", Side::topRight, kStart, kMouseOnPrimary, {720, 29, 720, 400}},
        TargetCase{"bottomLeft", Side::bottomLeft, kStart, kMouseOnPrimary, {0, 430, 720, 400}},
        TargetCase{"bottomRight", Side::bottomRight, kStart, kMouseOnPrimary, {720, 430, 720, 400}},
        TargetCase{"centre on the second screen, pointer on the first: second screen",
                   Side::left,
                   {1600, -200, 800, 600},
                   kMouseOnPrimary,
                   {1440, -275, 960, 1175}},
        TargetCase{"second screen, bottomRight: y flipped with the primary's height",
                   Side::bottomRight,
                   {1600, -200, 800, 600},
                   kMouseOnPrimary,
                   {2400, 313, 960, 587}},
        TargetCase{"second screen, center",
                   Side::center,
                   {1600, -200, 800, 600},
                   kMouseOnPrimary,
                   {2000, 13, 800, 600}},
        TargetCase{"pointer on the second screen, centre on the first: first screen",
                   Side::left,
                   kStart,
                   kMouseOnSecond,
                   {0, 29, 720, 801}},
        TargetCase{"centre on no screen: the pointer's screen",
                   Side::left,
                   {5000, 5000, 100, 100},
                   kMouseOnSecond,
                   {1440, -275, 960, 1175}},
        TargetCase{"half units are rounded away from zero",
                   Side::left,
                   {-1500, 100, 800, 600},
                   kMouseOnPrimary,
                   {-1921, -256, 960, 1056}},
        TargetCase{"a positive half unit is rounded up",
                   Side::bottomLeft,
                   {-1500, 100, 800, 600},
                   kMouseOnPrimary,
                   {-1921, 273, 960, 527}}));

// ---------------------------------------------------------------------------
// Which application: the frontmost one, or the one used before this program
// came to the front; never this program itself.

struct ChooseCase {
    const char* rule;
    std::optional<std::int32_t> frontmost;
    std::optional<std::int32_t> lastOther;
    // The pid whose window must move; absent means that snap returns false and the windows stay.
    std::optional<std::int32_t> snapped;
};
void PrintTo(const ChooseCase& c, std::ostream* os) {
    *os << c.rule;
}

using SnapperChoosesApplication = Table<ChooseCase>;

TEST_P(SnapperChoosesApplication, SnapsOnlyTheRightOne) {
    const auto& c = GetParam();
    constexpr std::int32_t kOther = 77;
    // Three applications now own a window at the same frame, so the one that moved shows which pid
    // was chosen.
    ax->addFrontWindow(kOther, 2, kStart);
    ax->addFrontWindow(kOwnPid, 3, kStart);
    workspace->frontmost = c.frontmost;
    snapper.setLastOtherPID(c.lastOther);

    EXPECT_EQ(snapper.snap(Side::left), c.snapped.has_value());

    const Rect target{0, 29, 720, 801};
    // An absent snapped compares unequal to any pid, so in those rows the windows are expected at
    // kStart.
    EXPECT_EQ(ax->window(kWin).frame(), c.snapped == kApp ? target : kStart);
    EXPECT_EQ(ax->window(2).frame(), c.snapped == kOther ? target : kStart);
    EXPECT_EQ(ax->window(3).frame(), kStart) << "own window moved";
    // The log would also show the trust query, so an empty one means that the application is
    // chosen before permission is checked.
    if (!c.snapped) {
        EXPECT_TRUE(ax->calls().empty()) << "no Accessibility call without a window to snap";
    }
}

// The remembered pid counts only if the frontmost one is absent or this program's own. It is
// compared with the own pid too, so kOwnPid in both places leaves nothing to snap.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapperChoosesApplication,
    ::testing::Values(ChooseCase{"another application in front: its window", kApp, 77, kApp},
                      ChooseCase{"this program in front, another used before: that one", kOwnPid,
                                 77, 77},
                      ChooseCase{"this program in front, none used before: nothing", kOwnPid,
                                 std::nullopt, std::nullopt},
                      ChooseCase{"nothing in front: the one used before", std::nullopt, 77, 77},
                      ChooseCase{"nothing in front, none before: nothing", std::nullopt,
                                 std::nullopt, std::nullopt},
                      ChooseCase{"remembered pid is this program's own: nothing", kOwnPid, kOwnPid,
                                 std::nullopt}));

TEST(SnapperState, LastOtherPIDStartsAbsent) {
    Desktop d;
    EXPECT_EQ(d.snapper.lastOtherPID(), std::nullopt);
    d.snapper.setLastOtherPID(77);
    EXPECT_EQ(d.snapper.lastOtherPID(), 77);
}

// ---------------------------------------------------------------------------
// Which window: the focused one if it is a standard window, else the main
// one if it is.

struct PickCase {
    const char* rule;
    std::function<void(FakeAccessibility&)> setup;
    std::optional<std::uint64_t> chosen;
};
void PrintTo(const PickCase& c, std::ostream* os) {
    *os << c.rule;
}

using SnapperPicksWindow = Table<PickCase>;

constexpr std::uint64_t kDialog = 0x400010;
// The dialog gets the focus while kWin stays the main window. Both stand at kStart, so a test has
// to tell them apart by the element written to, not by where they started.
void withDialogFocused(FakeAccessibility& fake, std::string subrole = "AXDialog") {
    FakeWindow dialog;
    dialog.pid = kApp;
    dialog.id = kDialog;
    dialog.subrole = std::move(subrole);
    dialog.position = {kStart.x, kStart.y};
    dialog.size = kStart.size();
    fake.addWindow(dialog);
    fake.application(kApp).focused = kDialog;
}

TEST_P(SnapperPicksWindow, SnapsThatWindowOrNothing) {
    const auto& c = GetParam();
    c.setup(*ax);

    EXPECT_EQ(snapper.targetWindow(AXElement::application(kApp)),
              c.chosen ? std::optional(AXElement::window(kApp, *c.chosen)) : std::nullopt);

    // Drops the reads made by the direct call above, so that what follows looks at the snap alone.
    ax->clearCalls();
    EXPECT_EQ(snapper.snap(Side::left), c.chosen.has_value());
    for (const auto& set : ax->sets()) {
        ASSERT_TRUE(c.chosen);
        EXPECT_EQ(set.element, AXElement::window(kApp, *c.chosen)) << "wrote to another window";
    }
    if (!c.chosen) {
        EXPECT_TRUE(ax->sets().empty());
    }
}

// An error, an absent value, a value of another type, or a subrole other than AXStandardWindow on
// the focused window each lead to the main window, which faces the same subrole test. A focused
// standard window is taken without regard to the main one.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapperPicksWindow,
    ::testing::Values(PickCase{"focused standard window", [](FakeAccessibility&) {}, kWin},
                      PickCase{"focused dialog, standard main window: main",
                               [](auto& f) { withDialogFocused(f); }, kWin},
                      PickCase{"focused floating window: main",
                               [](auto& f) { withDialogFocused(f, "AXFloatingWindow"); }, kWin},
                      PickCase{"focused window unreadable: main",
                               [](auto& f) {
                                   f.application(kApp).errors["AXFocusedWindow"] =
                                       AXError::cannotComplete;
                               },
                               kWin},
                      PickCase{"no focused window: main",
                               [](auto& f) { f.application(kApp).focused.reset(); }, kWin},
                      PickCase{"focused attribute holds no element: main",
                               [](auto& f) {
                                   f.application(kApp).values["AXFocusedWindow"] =
                                       std::string("window");
                               },
                               kWin},
                      PickCase{"focused window's subrole unreadable: main",
                               [](auto& f) {
                                   withDialogFocused(f);
                                   f.window(kDialog).subrole.reset();
                               },
                               kWin},
                      PickCase{"focused window's subrole not text: main",
                               [](auto& f) {
                                   withDialogFocused(f);
                                   f.window(kDialog).values["AXSubrole"] = true;
                               },
                               kWin},
                      PickCase{"focused standard window wins over the main one",
                               [](auto& f) { withDialogFocused(f, "AXStandardWindow"); }, kDialog},
                      PickCase{"dialog focused and main: nothing",
                               [](auto& f) {
                                   withDialogFocused(f);
                                   // kWin still exists as a standard window, yet it is not
                                   // searched for: the choice covers the focused and the main
                                   // window and no others.
                                   f.application(kApp).main = kDialog;
                               },
                               std::nullopt},
                      PickCase{"no focused and no main window: nothing",
                               [](auto& f) {
                                   f.application(kApp).focused.reset();
                                   f.application(kApp).main.reset();
                               },
                               std::nullopt},
                      PickCase{"main window gone: nothing",
                               [](auto& f) {
                                   withDialogFocused(f);
                                   // The focused dialog is no standard window, so the choice falls
                                   // to a main window that no longer answers.
                                   f.window(kWin).gone = true;
                               },
                               std::nullopt}));

TEST(SnapperApplication, ProcessThatHasGoneGivesFalse) {
    Desktop d;
    // Passes the pid itself, which skips the choice of application; the fake has no application
    // with this pid.
    EXPECT_FALSE(d.snapper.snap(Side::left, 4242));
    EXPECT_TRUE(d.ax->sets().empty());
}

// ---------------------------------------------------------------------------
// Window state and settability gate the snap before anything is written.

struct GateCase {
    const char* rule;
    std::function<void(FakeWindow&)> setup;
    // Whether at least one write was made. Kept apart from result, because a snap may write and
    // still fail.
    bool writes;
    bool result;
    std::vector<std::string> settableAsked;
};
void PrintTo(const GateCase& c, std::ostream* os) {
    *os << c.rule;
}

using SnapperGates = Table<GateCase>;

TEST_P(SnapperGates, WritesOnlyWhenTheWindowCanTakeAFrame) {
    const auto& c = GetParam();
    c.setup(window());

    EXPECT_EQ(snapper.snap(Side::left), c.result);
    EXPECT_EQ(!ax->sets().empty(), c.writes);
    std::vector<std::string> asked;
    for (const auto& call : ax->calls(Op::isSettable)) {
        asked.push_back(call.attribute);
    }
    EXPECT_EQ(asked, c.settableAsked);
    if (!c.writes) {
        EXPECT_EQ(frame(), kStart);
    }
}

// Size is asked first, and position only when size is not settable or its query fails, so one
// positive answer is enough to go on. A state that cannot be read, or has another type, counts as
// normal. A window that can be resized but not moved does get writes, yet it stays at (100, 200)
// instead of (0, 29), and the read-back makes the result false.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapperGates,
    ::testing::Values(
        GateCase{"minimised: nothing written",
                 [](FakeWindow& w) { w.minimized = true; },
                 false,
                 false,
                 {}},
        GateCase{"full screen: nothing written",
                 [](FakeWindow& w) { w.fullScreen = true; },
                 false,
                 false,
                 {}},
        GateCase{"full-screen state unsupported reads as not full screen",
                 [](FakeWindow& w) { w.errors["AXFullScreen"] = AXError::attributeUnsupported; },
                 true,
                 true,
                 {"AXSize"}},
        GateCase{"minimised state not a Boolean reads as not minimised",
                 [](FakeWindow& w) { w.values["AXMinimized"] = std::string("1"); },
                 true,
                 true,
                 {"AXSize"}},
        GateCase{"minimised state unreadable reads as not minimised",
                 [](FakeWindow& w) { w.errors["AXMinimized"] = AXError::cannotComplete; },
                 true,
                 true,
                 {"AXSize"}},
        GateCase{"size settable: position not asked", [](FakeWindow&) {}, true, true, {"AXSize"}},
        GateCase{"only position settable (fixed size): moved",
                 [](FakeWindow& w) { w.sizeSettable = false; },
                 true,
                 true,
                 {"AXSize", "AXPosition"}},
        GateCase{"size query fails, position settable: moved",
                 [](FakeWindow& w) { w.settableErrors["AXSize"] = AXError::cannotComplete; },
                 true,
                 true,
                 {"AXSize", "AXPosition"}},
        GateCase{"only size settable: tried, but the position check fails",
                 [](FakeWindow& w) { w.positionSettable = false; },
                 true,
                 false,
                 {"AXSize"}},
        GateCase{"neither settable: nothing written",
                 [](FakeWindow& w) {
                     // Both answers are negative, so the snap gives up before its first write.
                     w.sizeSettable = false;
                     w.positionSettable = false;
                 },
                 false,
                 false,
                 {"AXSize", "AXPosition"}},
        GateCase{"size not settable, position query fails: nothing written",
                 [](FakeWindow& w) {
                     w.sizeSettable = false;
                     w.settableErrors["AXPosition"] = AXError::attributeUnsupported;
                 },
                 false,
                 false,
                 {"AXSize", "AXPosition"}}));

// ---------------------------------------------------------------------------
// A window that keeps a size of its own is placed against the edges its
// target clings to, and kept inside the visible frame.

struct CorrectionCase {
    const char* rule;
    Side side;
    std::function<void(FakeWindow&)> setup;
    Rect expected;
    // 1 for the regular move, 2 when a correction followed.
    std::size_t positionWrites;
};
void PrintTo(const CorrectionCase& c, std::ostream* os) {
    *os << c.rule;
}

using SnapperCorrects = Table<CorrectionCase>;

// snap has to return true even where the size differs from the target, since a window at the
// corrected position counts as arrived.
TEST_P(SnapperCorrects, PlacesTheSizeTheWindowKept) {
    const auto& c = GetParam();
    c.setup(window());

    EXPECT_TRUE(snapper.snap(c.side));
    EXPECT_EQ(frame(), c.expected);
    EXPECT_EQ(positionWrites(), c.positionWrites);
}

// Enlarges the current size as well, so the fake does not start below its own minimum: with {900,
// 1} the window goes from 800 x 600 to 900 x 600.
void minSize(FakeWindow& w, Size min) {
    w.minSize = min;
    w.size = {std::max(w.size.width, min.width), std::max(w.size.height, min.height)};
}

// The first move uses the target's own corner. If the size read back after the three writes is
// more than 1 off, the corner is computed again for that size from the anchored edges and kept
// inside the visible frame, with left and top taking precedence. In window coordinates that frame
// runs from 0 to 1440 across and from 29 to 830 down.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapperCorrects,
    ::testing::Values(CorrectionCase{"min width over half, right: flush with the right edge",
                                     Side::right,
                                     [](FakeWindow& w) {
                                         // The target is 720 wide at x 720, where a width of 900
                                         // would end at 1620; flush right means 1440 - 900 = 540.
                                         minSize(w, {900, 1});
                                     },
                                     {540, 29, 900, 801},
                                     2},
                      CorrectionCase{"min width over half, topRight: flush right, top kept",
                                     Side::topRight,
                                     [](FakeWindow& w) {
                                         minSize(w, {900, 1});
                                     },
                                     {540, 29, 900, 400},
                                     2},
                      CorrectionCase{"min width over half, left: flush left",
                                     Side::left,
                                     [](FakeWindow& w) {
                                         // The corner is already right at (0, 29), yet the
                                         // position is written again because the size differs,
                                         // hence 2 writes.
                                         minSize(w, {900, 1});
                                     },
                                     {0, 29, 900, 801},
                                     2},
                      CorrectionCase{"min height over half, bottomLeft: flush with the bottom",
                                     Side::bottomLeft,
                                     [](FakeWindow& w) {
                                         // bottomLeft asks for height 400; with 500 the top has to
                                         // rise from 430 to 830 - 500 = 330 to keep the bottom
                                         // edge.
                                         minSize(w, {1, 500});
                                     },
                                     {0, 330, 720, 500},
                                     2},
                      CorrectionCase{"min size over a quarter, bottomRight: both anchors",
                                     Side::bottomRight,
                                     [](FakeWindow& w) {
                                         minSize(w, {900, 500});
                                     },
                                     {540, 330, 900, 500},
                                     2},
                      CorrectionCase{"top has no bottom anchor: the top edge stays",
                                     Side::top,
                                     [](FakeWindow& w) {
                                         // The window grows downwards from 29 to 529, past the
                                         // lower end of the target at 429.
                                         minSize(w, {1, 500});
                                     },
                                     {0, 29, 1440, 500},
                                     2},
                      CorrectionCase{"min size beyond the visible frame, maximize: top-left corner",
                                     Side::maximize,
                                     [](FakeWindow& w) {
                                         minSize(w, {1600, 1000});
                                     },
                                     {0, 29, 1600, 1000},
                                     2},
                      CorrectionCase{
                          "min size beyond the visible frame, bottomRight: top-left wins",
                          Side::bottomRight,
                          [](FakeWindow& w) {
                              // The anchors alone would give x 1440 - 1600 = -160 and y 830 - 1000
                              // = -170; both lie outside the visible frame and are raised to 0 and
                              // 29.
                              minSize(w, {1600, 1000});
                          },
                          {0, 29, 1600, 1000},
                          2},
                      CorrectionCase{"min size beyond the visible frame, center: top-left wins",
                                     Side::center,
                                     [](FakeWindow& w) {
                                         // Centring gives a negative offset on both axes, (1440 -
                                         // 1600) / 2 = -80 across, and the corner is raised in the
                                         // same way.
                                         minSize(w, {1600, 1000});
                                     },
                                     {0, 29, 1600, 1000},
                                     2},
                      CorrectionCase{"size steps, center: offsets floored for the size taken",
                                     Side::center,
                                     [](FakeWindow& w) {
                                         // Center asks for 800 x 600 and the window takes whole
                                         // steps: 61 x 13 = 793 and 46 x 13 = 598. The new offsets
                                         // are 647 / 2 = 323.5 and 203 / 2 = 101.5, floored from
                                         // the left and top edges to 323 and 29 + 101 = 130.
                                         w.sizeIncrement = {13, 13};
                                     },
                                     {323, 130, 793, 598},
                                     2},
                      CorrectionCase{"terminal size steps, bottomRight: flush right and bottom",
                                     Side::bottomRight,
                                     [](FakeWindow& w) {
                                         // Of 720 x 400 the window takes 4 + 79 x 9 = 715 and 4 +
                                         // 23 x 17 = 395, so the corner moves to 1440 - 715 = 725
                                         // and 830 - 395 = 435.
                                         w.baseSize = {4, 4};
                                         w.sizeIncrement = {9, 17};
                                     },
                                     {725, 435, 715, 395},
                                     2},
                      CorrectionCase{"fixed size, right: moved flush right",
                                     Side::right,
                                     [](FakeWindow& w) { w.sizeSettable = false; },
                                     {640, 29, 800, 600},
                                     2},
                      CorrectionCase{"1.0 off: taken as the size asked, no correction",
                                     Side::right,
                                     [](FakeWindow& w) {
                                         // 719 against 720 lies within the tolerance of 1, so x
                                         // stays 720 and a gap of 1 at the right edge is accepted.
                                         w.maxSize = Size{719, 10000};
                                     },
                                     {720, 29, 719, 801},
                                     1},
                      CorrectionCase{"1.5 off: corrected, the half rounded away from zero",
                                     Side::right,
                                     [](FakeWindow& w) {
                                         // 1440 - 718.5 = 721.5 is written as 722; the size stays
                                         // as the window has it.
                                         w.maxSize = Size{718.5, 10000};
                                     },
                                     {722, 29, 718.5, 801},
                                     2}));

// ---------------------------------------------------------------------------
// The read-back decides: the window must stand at the expected position, and
// a window that did not change at all must already have had the target size.

struct VerifyCase {
    const char* rule;
    Side side;
    std::function<void(Desktop&)> setup;
    bool result;
};
void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.rule;
}

using SnapperVerifies = Table<VerifyCase>;

TEST_P(SnapperVerifies, TellsWhetherTheWindowArrived) {
    const auto& c = GetParam();
    // The test body belongs to a class derived from the fixture, so *this converts to Desktop& in
    // spite of the protected base.
    c.setup(*this);
    EXPECT_EQ(snapper.snap(c.side), c.result);
}

void placeAt(FakeWindow& w, Rect r) {
    w.position = {r.x, r.y};
    w.size = r.size();
}
// Models a window on which writes have no effect, so that the snap can learn of it only by reading
// back.
void ignoresWrites(FakeWindow& w) {
    w.ignoresMove = true;
    w.ignoresResize = true;
}
// After the n-th write, runs `then` once.
void afterWrite(Desktop& d, std::size_t n, std::function<void(Desktop&)> then) {
    // seen lives in the closure and counts the writes made since the hook was set. The writes of a
    // snap are 1 size, 2 position, 3 size and, with a correction, 4 position, so n = 3 acts just
    // before the first read-back and n = 4 after the correcting move.
    d.ax->afterSet = [&d, n, then = std::move(then), seen = std::size_t{0}](const auto&) mutable {
        if (++seen == n) {
            then(d);
        }
    };
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnapperVerifies,
    ::testing::Values(
        VerifyCase{"2.0 off in both coordinates still arrived", Side::left,
                   [](Desktop& d) {
                       // The window lands at (2, 27) instead of (0, 29); a difference of 2 in each
                       // coordinate is still accepted.
                       d.window().moveSkew = {2, -2};
                   },
                   true},
        VerifyCase{"2.5 off: not arrived", Side::left,
                   [](Desktop& d) {
                       d.window().moveSkew = {2.5, 0};
                   },
                   false},
        VerifyCase{"ignores every write while standing elsewhere", Side::left,
                   [](Desktop& d) { ignoresWrites(d.window()); }, false},
        VerifyCase{"already exactly at the target: nothing changed, still true", Side::left,
                   [](Desktop& d) {
                       placeAt(d.window(), {0, 29, 720, 801});
                   },
                   true},
        VerifyCase{"ignores writes but stands at the target", Side::maximize,
                   [](Desktop& d) {
                       placeAt(d.window(), {0, 29, 1440, 801});
                       ignoresWrites(d.window());
                   },
                   true},
        VerifyCase{"unchanged, size not read back, 2.0 off the target size", Side::left,
                   [](Desktop& d) {
                       // Stands at the right corner, but 2 wider and 2 less high than 720 x 801.
                       // With the read-back failing no correction runs, and the unchanged window
                       // is judged by its distance from the target size, where 2 is still
                       // accepted.
                       placeAt(d.window(), {0, 29, 722, 799});
                       ignoresWrites(d.window());
                       // Fails one read, the size read that follows the third write; later size
                       // reads work again.
                       afterWrite(d, 3, [](Desktop& d) { d.window().failSizeReads = 1; });
                   },
                   true},
        VerifyCase{"unchanged, size not read back, 2.5 off the target size", Side::left,
                   [](Desktop& d) {
                       // 2.5 exceeds that tolerance. A successful read-back would have shown a
                       // width more than 1 off and led to a correction instead.
                       placeAt(d.window(), {0, 29, 722.5, 801});
                       ignoresWrites(d.window());
                       afterWrite(d, 3, [](Desktop& d) { d.window().failSizeReads = 1; });
                   },
                   false},
        VerifyCase{"size not read back after the writes: no correction, position decides",
                   Side::left,
                   [](Desktop& d) {
                       // The window is 900 wide, but left needs no shift for that: the corner from
                       // the regular move is already (0, 29), and this position is enough.
                       minSize(d.window(), {900, 1});
                       afterWrite(d, 3, [](Desktop& d) { d.window().failSizeReads = 1; });
                   },
                   true},
        VerifyCase{"final position unreadable", Side::left,
                   [](Desktop& d) {
                       // The position is read once after the three writes, so a single failure
                       // leaves nothing to judge by.
                       afterWrite(d, 3, [](Desktop& d) { d.window().failPositionReads = 1; });
                   },
                   false},
        VerifyCase{"window destroyed after the first write", Side::left,
                   [](Desktop& d) { afterWrite(d, 1, [](Desktop& d) { d.window().gone = true; }); },
                   false},
        VerifyCase{"window destroyed after the correcting write", Side::right,
                   [](Desktop& d) {
                       // The minimum width forces a correction, which is the fourth write; the
                       // window then disappears before its final position can be read.
                       minSize(d.window(), {900, 1});
                       afterWrite(d, 4, [](Desktop& d) { d.window().gone = true; });
                   },
                   false}));

// Pressing the same shortcut twice must not report failure the second time
// just because the window cannot take the exact size asked for: it already
// stands where the first press put it.
struct RepeatCase {
    const char* rule;
    Side side;
    std::function<void(FakeWindow&)> setup;
    Rect expected;
};
void PrintTo(const RepeatCase& c, std::ostream* os) {
    *os << c.rule;
}

using SnapperRepeats = Table<RepeatCase>;

// In the second round the frame is the same before and after, and except in the plain row its size
// differs from the target. A size that was corrected for has to count as arrived; otherwise 900
// against 720 would look like a window that ignored the snap.
TEST_P(SnapperRepeats, SecondSnapOfAWindowWithItsOwnSizeSucceeds) {
    const auto& c = GetParam();
    c.setup(window());

    EXPECT_TRUE(snapper.snap(c.side));
    EXPECT_EQ(frame(), c.expected);
    EXPECT_TRUE(snapper.snap(c.side)) << "second snap of the same window";
    EXPECT_EQ(frame(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SnapperRepeats,
                         ::testing::Values(RepeatCase{"min width over half, right",
                                                      Side::right,
                                                      [](FakeWindow& w) {
                                                          minSize(w, {900, 1});
                                                      },
                                                      {540, 29, 900, 801}},
                                           RepeatCase{"terminal size steps, left",
                                                      Side::left,
                                                      [](FakeWindow& w) {
                                                          // Height 801 leaves 797 above the base, which holds
                                                          // 46 steps of 17: 4 + 782 = 786. The width is 4 + 79
                                                          // x 9 = 715.
                                                          w.baseSize = {4, 4};
                                                          w.sizeIncrement = {9, 17};
                                                      },
                                                      {0, 29, 715, 786}},
                                           RepeatCase{"fixed size, topRight",
                                                      Side::topRight,
                                                      [](FakeWindow& w) { w.sizeSettable = false; },
                                                      {640, 29, 800, 600}},
                                           RepeatCase{"plain window, bottomLeft",
                                                      Side::bottomLeft,
                                                      [](FakeWindow&) {},
                                                      {0, 430, 720, 400}}));

// The pointer only stands in for a window that cannot choose the screen
// itself; reading it costs the X11 backend a round trip, so it is read only
// then.
TEST(SnapperPointer, IsReadOnlyWhenTheWindowCannotChooseTheScreen) {
    const struct {
        const char* rule;
        // At (-4000, -4000) the centre is (-3600, -3700), outside the three screens.
        Rect start;
        int failPositionReads;
        int mouseReads;
    } cases[] = {
        {"centre on a screen", kStart, 0, 0},
        {"centre on no screen", {-4000, -4000, 800, 600}, 0, 1},
        {"frame unreadable", kStart, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // A new Desktop per row, as the count of pointer reads would otherwise add up.
        Desktop d;
        d.window().position = {c.start.x, c.start.y};
        d.window().size = c.start.size();
        d.window().failPositionReads = c.failPositionReads;
        EXPECT_TRUE(d.snapper.snap(Side::left));
        EXPECT_EQ(d.screens->mouseReads(), c.mouseReads);
    }
}

// ---------------------------------------------------------------------------
// A window whose frame cannot be read before the snap goes to the pointer's
// screen with a zero size, and only its final position decides.

struct UnreadableCase {
    const char* rule;
    Side side;
    std::function<void(FakeWindow&)> setup;
    std::optional<Point> mouse;
    bool result;
    std::optional<Rect> expected;
};
void PrintTo(const UnreadableCase& c, std::ostream* os) {
    *os << c.rule;
}

using SnapperUnreadableFrame = Table<UnreadableCase>;

TEST_P(SnapperUnreadableFrame, UsesThePointerScreen) {
    const auto& c = GetParam();
    c.setup(window());
    screens->setMouse(c.mouse);

    EXPECT_EQ(snapper.snap(c.side), c.result);
    if (c.expected) {
        EXPECT_EQ(frame(), *c.expected);
    }
}

// A single failure hits the read before the writes, so the final position can be read and decides.
// The screen falls back in two steps: the pointer's, then the primary if the pointer is unknown or
// on no screen. In the second row the window's centre is on the primary, so a result at x 1440
// shows that a position without a size is not used. With 1000 failures the final read fails too.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapperUnreadableFrame,
    ::testing::Values(UnreadableCase{"position unreadable: pointer on the primary", Side::left,
                                     [](FakeWindow& w) { w.failPositionReads = 1; },
                                     kMouseOnPrimary, true, Rect{0, 29, 720, 801}},
                      UnreadableCase{
                          "size unreadable: the pointer's second screen, not the centre's",
                          Side::left, [](FakeWindow& w) { w.failSizeReads = 1; }, kMouseOnSecond,
                          true, Rect{1440, -275, 960, 1175}},
                      UnreadableCase{"pointer on no screen: primary", Side::topRight,
                                     [](FakeWindow& w) { w.failPositionReads = 1; },
                                     Point{-5000, -5000}, true, Rect{720, 29, 720, 400}},
                      UnreadableCase{"pointer unknown: primary", Side::right,
                                     [](FakeWindow& w) { w.failPositionReads = 1; }, std::nullopt,
                                     true, Rect{720, 29, 720, 801}},
                      UnreadableCase{"size refused: the position alone decides", Side::left,
                                     [](FakeWindow& w) {
                                         w.failPositionReads = 1;
                                         // The window keeps 800 x 600 at (0, 29); for left this
                                         // corner is right with any size.
                                         w.ignoresResize = true;
                                     },
                                     kMouseOnPrimary, true, Rect{0, 29, 800, 600}},
                      UnreadableCase{"move refused: false", Side::left,
                                     [](FakeWindow& w) {
                                         w.failPositionReads = 1;
                                         w.ignoresMove = true;
                                     },
                                     kMouseOnPrimary, false, std::nullopt},
                      UnreadableCase{"never readable: false", Side::left,
                                     [](FakeWindow& w) { w.failPositionReads = 1000; },
                                     kMouseOnPrimary, false, std::nullopt}));

// Centring keeps the window's size; with the size unknown there is nothing to
// centre, and writing the zero-sized target would shrink the window.
TEST(SnapperUnknownSize, CenterOfAWindowWithAnUnreadableFrameWritesNothing) {
    // Either half of the frame is enough to make it unreadable, so the loop fails first the
    // position read and then the size read.
    for (const bool sizeUnreadable : {false, true}) {
        Desktop d;
        (sizeUnreadable ? d.window().failSizeReads : d.window().failPositionReads) = 1;
        EXPECT_FALSE(d.snapper.snap(Side::center));
        EXPECT_TRUE(d.ax->sets().empty());
        EXPECT_EQ(d.frame(), kStart);
    }
}

// ---------------------------------------------------------------------------
// Permission and screens.

TEST(SnapperTrust, UntrustedSnapTouchesNoApplication) {
    Desktop d;
    d.ax->trusted = false;
    EXPECT_FALSE(d.snapper.trusted());
    EXPECT_FALSE(d.snapper.snap(Side::left));
    // The trust query is no call on an element, so it may be made; calls on the application or its
    // windows may not.
    EXPECT_EQ(d.ax->elementCalls(), 0U);
}

TEST(SnapperTrust, AskForTrustPromptsOnce) {
    Desktop d;
    d.ax->trusted = false;
    d.snapper.askForTrust();
    const auto prompts = d.ax->calls(Op::isProcessTrustedWithPrompt);
    ASSERT_EQ(prompts.size(), 1U);
    EXPECT_TRUE(prompts[0].prompt);
    // The prompt is the only call: asking does not query the trust quietly first.
    EXPECT_EQ(d.ax->calls().size(), 1U);
    d.ax->trusted = true;
    EXPECT_TRUE(d.snapper.trusted());
}

TEST(SnapperScreens, NoScreensWritesNothing) {
    Desktop d;
    d.screens->setScreens({});
    EXPECT_FALSE(d.snapper.snap(Side::left));
    EXPECT_TRUE(d.ax->sets().empty());
}

TEST(SnapperScreens, ScreensGoneBetweenReadsWritesNothing) {
    Desktop d;
    // The first read answers two screens and the second none. A snap reads the screens more than
    // once, so it must also cope with a list that turns empty after it has begun.
    d.screens->scriptReads({{kPrimary, kSecond}, {}});
    EXPECT_FALSE(d.snapper.snap(Side::left));
    EXPECT_TRUE(d.ax->sets().empty());
}

// ---------------------------------------------------------------------------
// The calls made for one plain snap, in order: the timeouts bound every call
// on the other application, and the probes come before any write.

TEST(SnapperProtocol, CallsInOrder) {
    Desktop d;
    ASSERT_TRUE(d.snapper.snap(Side::left));

    const auto app = AXElement::application(kApp);
    const auto win = AXElement::window(kApp, kWin);
    using Step = std::tuple<Op, std::optional<AXElement>, std::string>;
    std::vector<Step> steps;
    for (const auto& c : d.ax->calls()) {
        steps.emplace_back(c.op, c.element, c.attribute);
    }
    // The trust query comes first and has no element. AXPosition and AXSize before the writes give
    // the centre and the size; of the three reads after them, the first size decides on a
    // correction, and the position and last size serve the final check. ElementsAre also fails on
    // an extra call, so an added round trip to the other application shows up here.
    EXPECT_THAT(steps,
                ::testing::ElementsAre(
                    Step{Op::isProcessTrusted, std::nullopt, ""},
                    Step{Op::createApplication, app, ""}, Step{Op::setMessagingTimeout, app, ""},
                    Step{Op::copy, app, "AXFocusedWindow"}, Step{Op::copy, win, "AXSubrole"},
                    Step{Op::setMessagingTimeout, win, ""}, Step{Op::copy, win, "AXFullScreen"},
                    Step{Op::copy, win, "AXMinimized"}, Step{Op::isSettable, win, "AXSize"},
                    Step{Op::copy, win, "AXPosition"}, Step{Op::copy, win, "AXSize"},
                    Step{Op::set, win, "AXSize"}, Step{Op::set, win, "AXPosition"},
                    Step{Op::set, win, "AXSize"}, Step{Op::copy, win, "AXSize"},
                    Step{Op::copy, win, "AXPosition"}, Step{Op::copy, win, "AXSize"}));
    for (const auto& c : d.ax->calls(Op::setMessagingTimeout)) {
        EXPECT_EQ(c.timeout, 0.5F);
    }
    const auto sets = d.ax->sets();
    EXPECT_EQ(sets[0].value, AXValue(Size{720, 801}));
    EXPECT_EQ(sets[1].value, AXValue(Point{0, 29}));
}

// ---------------------------------------------------------------------------
// The small readers: anything but a value of the expected type reads as
// false or absent.

struct ReaderCase {
    const char* rule;
    std::optional<AXValue> value;  // absent: the read fails
    bool asBool;
    std::optional<Point> asPoint;
    std::optional<Size> asSize;
};
void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.rule;
}

using SnapperReaders = Table<ReaderCase>;

TEST_P(SnapperReaders, AcceptOnlyTheirOwnType) {
    const auto& c = GetParam();
    auto& w = window();
    // The same value goes into the three attributes, so each reader also meets the types meant for
    // the others; the point row, for example, must give a point but neither true nor a size.
    for (const char* attribute : {"AXMinimized", "AXPosition", "AXSize"}) {
        if (c.value) {
            w.values[attribute] = *c.value;
        } else {
            w.errors[attribute] = AXError::noValue;
        }
    }
    const auto e = w.element();
    EXPECT_EQ(snapper.boolAttribute(e, ax::kMinimized), c.asBool);
    EXPECT_EQ(snapper.point(e), c.asPoint);
    EXPECT_EQ(snapper.size(e), c.asSize);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnapperReaders,
    ::testing::Values(ReaderCase{"true", AXValue(true), true, std::nullopt, std::nullopt},
                      ReaderCase{"false", AXValue(false), false, std::nullopt, std::nullopt},
                      ReaderCase{"text", AXValue(std::string("true")), false, std::nullopt,
                                 std::nullopt},
                      ReaderCase{"a point", AXValue(Point{3, 4}), false, Point{3, 4}, std::nullopt},
                      ReaderCase{"a size", AXValue(Size{5, 6}), false, std::nullopt, Size{5, 6}},
                      ReaderCase{"an element", AXValue(AXElement::application(1)), false,
                                 std::nullopt, std::nullopt},
                      ReaderCase{"read fails", std::nullopt, false, std::nullopt, std::nullopt}));

}  // namespace
}  // namespace kadorina
