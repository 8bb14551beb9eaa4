/*
 * Parameterised tests that run a Snapper through three adapters over one scripted compositor link,
 * and that check the JSON parsing of snapshots and frames on its own. A typical test installs a
 * snapshot on the link, calls the Snapper or an adapter, then compares the frames the link was
 * sent with the frame the window ended in. The fixture builds these objects afresh for each case,
 * so recorded calls do not carry over. Snapshots and expected frames are in the compositor's
 * space, while the accessibility adapter measures positions from the primary screen's top-left
 * corner.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compositor/compositor_snapshot.h"
#include "compositor/snapshot_accessibility.h"
#include "compositor/snapshot_screens.h"
#include "compositor/snapshot_workspace.h"
#include "fake_compositor_link.h"
#include "fake_workspace.h"
#include "placement/snapper.h"

namespace kadorina {

// GoogleTest finds a PrintTo through the namespace of its argument's type, so these overloads
// stand in kadorina itself, outside the unnamed namespace below. Without them a failed comparison
// would fall back to a dump of the value's bytes.
void PrintTo(const Rect& r, std::ostream* os) {
    *os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}
void PrintTo(const Point& p, std::ostream* os) {
    *os << "(" << p.x << ", " << p.y << ")";
}
void PrintTo(const Size& s, std::ostream* os) {
    *os << s.width << " x " << s.height;
}
// The pid and window id together name the element, so two windows of one application can be told
// apart in a failure.
void PrintTo(const AXElement& e, std::ostream* os) {
    *os << (e.isApplication() ? "app " : "window ") << e.pid() << "/" << e.windowId();
}
// The error's numeric value is the index into the names, so they must stand in the order of the
// enum's values. The eight names cover 0 to 7; a new enumerator needs its name here, or the index
// runs past the array.
void PrintTo(AXError e, std::ostream* os) {
    static constexpr const char* kNames[] = {
        "success",        "failure", "illegalArgument", "invalidElement", "attributeUnsupported",
        "cannotComplete", "noValue", "apiDisabled"};
    *os << kNames[static_cast<int>(e)];
}
// The states are written as words and just when set, so a window with no state prints its id, pid
// and frame alone, and a difference in one flag shows as one word more or less.
void PrintTo(const SnapshotWindow& w, std::ostream* os) {
    *os << "{" << w.id << " pid " << w.pid << " ";
    PrintTo(w.frame, os);
    *os << (w.normal ? " normal" : "") << (w.dialog ? " dialog" : "")
        << (w.fullScreen ? " fullScreen" : "") << (w.minimized ? " minimized" : "")
        << (w.moveable ? " moveable" : "") << (w.resizeable ? " resizeable" : "") << "}";
}
void PrintTo(const SnapshotScreen& s, std::ostream* os) {
    *os << "{frame ";
    PrintTo(s.frame, os);
    *os << " area ";
    PrintTo(s.area, os);
    *os << "}";
}
// Calls the overloads above for the parts, so this has to come after them or rely on lookup by
// argument type. A missing pointer is printed as "none", which keeps it distinct from a pointer at
// (0, 0).
void PrintTo(const CompositorSnapshot& s, std::ostream* os) {
    *os << "windows [";
    for (const auto& w : s.windows) {
        PrintTo(w, os);
    }
    *os << "] active " << s.active << " screens [";
    for (const auto& screen : s.screens) {
        PrintTo(screen, os);
    }
    *os << "] pointer ";
    if (s.pointer) {
        PrintTo(*s.pointer, os);
    } else {
        *os << "none";
    }
}

namespace testing {
// This overload sits in the nested testing namespace because that is where the fake link's types
// live, and lookup by argument type searches there.
void PrintTo(const FakeCompositorLink::MoveResize& m, std::ostream* os) {
    *os << m.id << " to ";
    // Qualified because the PrintTo being defined here hides the overloads of the enclosing
    // namespace from ordinary name lookup.
    kadorina::PrintTo(m.frame, os);
    *os << " within " << m.timeout.count() << " ms";
}
}  // namespace testing

namespace {

using testing::FakeCompositorLink;
using testing::FakeWorkspace;
using MoveResize = FakeCompositorLink::MoveResize;
using std::chrono::milliseconds;

// The three pids must differ from one another and from 0: the tests tell this program, the snapped
// application and another application apart by pid alone, and 0 marks a process that is not known.
constexpr std::int32_t kOwnPid = 1000;
constexpr std::int32_t kApp = 42;
constexpr std::int32_t kOther = 77;
// The compositor names a window by text. The adapters' elements carry an id derived from this
// text, while the link's records are compared with the text itself.
constexpr const char* kWin = "{3f0c9a52-7d1e-4b8a-9c61-5e2f4d7a8b90}";
// The Snapper's messaging timeout, as each frame's wait reaches the link.
constexpr milliseconds kSnapWait{500};

// Screens in the compositor's space (top-left origin, y down).
//
// One 1920 × 1080 screen at the origin; a 27-pixel top bar and a 64-pixel
// dock on the left leave an area of odd height (1053: the middle row belongs
// to neither half).
const SnapshotScreen kSolo{{0, 0, 1920, 1080}, {64, 27, 1856, 1053}};
// The same primary at (1280, 200), with a 1280 × 1024 screen to its left
// that reaches above it: that screen is at negative x in the ports' space.
const SnapshotScreen kPrimaryRight{{1280, 200, 1920, 1080}, {1344, 227, 1856, 1053}};
// Measured from the primary's corner at (1280, 200), this screen starts at (-1280, -200). A
// conversion that left out the primary's offset, or clamped negatives to 0, would show up in the
// cases that use it.
const SnapshotScreen kLeftOf{{0, 0, 1280, 1024}, {0, 0, 1280, 1024}};
// A primary with a 40-pixel panel at the bottom, and a 2560 × 1440 screen
// above it at negative compositor coordinates.
const SnapshotScreen kBelow{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}};
// Spans x from -320 to 2240 and y from -1440 to 0, so its bottom edge touches the top row of the
// screen below. The pointer cases near y = 0 depend on that contact.
const SnapshotScreen kAbove{{-320, -1440, 2560, 1440}, {-320, -1440, 2560, 1440}};

// The centre is (300 + 400, 200 + 300) = (700, 500), well inside the solo screen, so the choice of
// screen does not depend on the pointer.
constexpr Rect kSoloStart{300, 200, 800, 600};
constexpr Point kSoloPointer{960, 540};
// The left half of the solo area: 1856 / 2 = 928 wide and the full 1053 high, starting at the
// area's corner and not the frame's. Several tests below use it as the expected result of
// Side::left.
constexpr Rect kSoloLeft{64, 27, 928, 1053};

// Builds a window the Snapper is willing to move: normal, moveable and resizeable. The other
// states keep their defaults, and a test that wants a window left alone changes a flag afterwards.
SnapshotWindow appWindow(std::string id, std::int32_t pid, Rect frame) {
    return {.id = std::move(id),
            .pid = pid,
            .frame = frame,
            .normal = true,
            .moveable = true,
            .resizeable = true};
}

// The order of both lists carries meaning. The first screen is the primary, from whose corner the
// adapters' coordinates are measured, and windows run from the most recent down. With active true
// the first window is the active one.
CompositorSnapshot desktop(std::vector<SnapshotScreen> screens, std::vector<SnapshotWindow> windows,
                           std::optional<Point> pointer, bool active = true) {
    // Filled by position, so the order here must follow the snapshot's members, which differs from
    // the order of this function's parameters.
    return {std::move(windows), active, std::move(screens), pointer};
}

// Builds the full list of requests the link should have recorded. Tests compare whole lists, so
// one check covers the number of requests, their order, the window, the frame and the wait; a
// surplus request fails as surely as a wrong one.
std::vector<MoveResize> sentTo(const std::string& id, const std::vector<Rect>& frames,
                               milliseconds wait = kSnapWait) {
    std::vector<MoveResize> out;
    for (const Rect& f : frames) {
        out.push_back({id, f, wait});
    }
    return out;
}

// The Snapper over the three adapters and one scripted compositor side.
struct Desk {
    // Members are initialised in the order they are declared, so the link and the process list
    // must stay above the adapters built from them, and the adapters above the Snapper.
    // Destruction runs the other way, so the link outlives its users.
    FakeCompositorLink link;
    // Given the same own pid as the workspace adapter below, so both sides agree on which windows
    // belong to this program.
    FakeWorkspace processes{kOwnPid};
    std::shared_ptr<SnapshotAccessibility> access = std::make_shared<SnapshotAccessibility>(link);
    std::shared_ptr<SnapshotScreens> screens = std::make_shared<SnapshotScreens>(link);
    std::shared_ptr<SnapshotWorkspace> workspace =
        std::make_shared<SnapshotWorkspace>(link, processes, kOwnPid);
    // Shares the adapters with the test body, so a test may call an adapter directly or go through
    // the Snapper and meet the same pending state.
    Snapper snapper{access, screens, workspace};
};

// GoogleTest constructs a new fixture for each parameter, which gives each case its own link,
// counters and adapters. Deriving from Desk lets a test body name its members directly and pass
// *this on as a Desk. The leading :: is needed because a plain testing would mean
// kadorina::testing here.
template <class Case>
class Table : public ::testing::TestWithParam<Case>, protected Desk {};

// Prints a case by its sentence, so that a listing or failure names the rule at stake. A case type
// needs a member called rule to use it, and its own PrintTo overload that forwards here.
template <class Case>
void printRule(const Case& c, std::ostream* os) {
    *os << c.rule;
}

// ---------------------------------------------------------------------------
// What survives of a snapshot the compositor side sent.

struct ParseCase {
    const char* rule;
    std::string_view json;
    // An empty optional means the whole text is refused. That is a different outcome from a
    // snapshot with nothing in it, which is what the text {} yields.
    std::optional<CompositorSnapshot> parsed;
};
// Declared in the same unnamed namespace as the case type, where lookup by argument type finds it.
// The same holds for the matching overloads further down.
void PrintTo(const ParseCase& c, std::ostream* os) {
    printRule(c, os);
}

using SnapshotParse = ::testing::TestWithParam<ParseCase>;

// Compares optionals, so a refused text and an empty snapshot do not count as equal, and each
// member left at its default is checked along with those the case names.
TEST_P(SnapshotParse, KeepsExactlyWhatParses) {
    EXPECT_EQ(parseCompositorSnapshot(GetParam().json), GetParam().parsed);
}

// Damage is contained at the smallest part that can be dropped. Text that is not a JSON object
// loses everything, a bad frame loses its window or screen, and a bad pid loses just the pid. The
// pid 4294967338 is 2^32 + 42, so cutting it to 32 bits would wrongly name process 42; 2147483647
// is the largest that fits and is kept. An area is checked against its frame's far edge: 60 + 41 =
// 101 passes the edge at 100, so the whole frame is used.
INSTANTIATE_TEST_SUITE_P(
    snapshot, SnapshotParse,
    ::testing::Values(
        ParseCase{"not JSON", R"({"windows": [)", std::nullopt},
        ParseCase{"JSON, but not an object", R"([{"windows": []}])", std::nullopt},
        ParseCase{"a number beyond a double's range anywhere: not JSON this reads",
                  R"({"windows": [], "pointer": {"x": 1e400, "y": 0}})", std::nullopt},
        ParseCase{"an empty object: an empty snapshot", "{}", CompositorSnapshot{}},
        ParseCase{
            "everything in place",
            R"({"windows": [{"id": "a", "pid": 42, "frame": {"x": -5, "y": 10.5, "width": 800,
                  "height": 600}, "normal": true, "dialog": false, "fullScreen": true,
                  "minimized": true, "moveable": true, "resizeable": false},
                 {"id": "b", "pid": 77, "frame": {"x": 0, "y": 0, "width": 1, "height": 1},
                  "dialog": true, "resizeable": true}],
                "active": true,
                "screens": [{"frame": {"x": 0, "y": 0, "width": 1920, "height": 1080},
                             "area": {"x": 0, "y": 32, "width": 1920, "height": 1048}},
                            {"frame": {"x": -1280, "y": -100, "width": 1280, "height": 1024},
                             "area": {"x": -1280, "y": -100, "width": 1280, "height": 1024}}],
                "pointer": {"x": 512, "y": 300.5}})",
            CompositorSnapshot{
                {{.id = "a",
                  .pid = 42,
                  .frame = {-5, 10.5, 800, 600},
                  .normal = true,
                  .fullScreen = true,
                  .minimized = true,
                  .moveable = true},
                 {.id = "b", .pid = 77, .frame = {0, 0, 1, 1}, .dialog = true, .resizeable = true}},
                true,
                {{{0, 0, 1920, 1080}, {0, 32, 1920, 1048}},
                 {{-1280, -100, 1280, 1024}, {-1280, -100, 1280, 1024}}},
                Point{512, 300.5}}},
        ParseCase{"windows without a usable id or frame are left out, the others kept in order",
                  R"({"windows": [{"pid": 1, "frame": {"x": 0, "y": 0, "width": 9, "height": 9}},
                     {"id": "", "frame": {"x": 0, "y": 0, "width": 9, "height": 9}},
                     {"id": 7, "frame": {"x": 0, "y": 0, "width": 9, "height": 9}},
                     {"id": "no frame"},
                     {"id": "frame not an object", "frame": [0, 0, 9, 9]},
                     "not an object",
                     {"id": "kept", "frame": {"x": 1, "y": 2, "width": 3, "height": 4}},
                     {"id": "also kept", "frame": {"x": 0, "y": 0, "width": 9, "height": 9}}]})",
                  CompositorSnapshot{{{.id = "kept", .frame = {1, 2, 3, 4}},
                                      {.id = "also kept", .frame = {0, 0, 9, 9}}},
                                     false,
                                     {},
                                     std::nullopt}},
        ParseCase{"a negative size leaves that window or screen out; a window of no size stays",
                  R"({"windows": [{"id": "w-", "frame": {"x": 0, "y": 0, "width": -1, "height": 9}},
                     {"id": "h-", "frame": {"x": 0, "y": 0, "width": 9, "height": -0.5}},
                     {"id": "zero", "frame": {"x": 5, "y": 5, "width": 0, "height": 0}}],
                     "screens": [{"frame": {"x": 0, "y": 0, "width": -1920, "height": 1080}},
                     {"frame": {"x": 0, "y": 0, "width": 1920, "height": 1080}}]})",
                  CompositorSnapshot{{{.id = "zero", .frame = {5, 5, 0, 0}}},
                                     false,
                                     {{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}},
                                     std::nullopt}},
        ParseCase{
            "NaN or Infinity (JavaScript writes them as null) or a number as text: "
            "that window left out",
            R"({"windows": [{"id": "nan", "frame": {"x": null, "y": 0, "width": 9, "height": 9}},
                     {"id": "inf", "frame": {"x": 0, "y": 0, "width": null, "height": 9}},
                     {"id": "text", "frame": {"x": 0, "y": 0, "width": "800", "height": 9}},
                     {"id": "ok", "frame": {"x": 0, "y": 0, "width": 9, "height": 9}}]})",
            CompositorSnapshot{{{.id = "ok", .frame = {0, 0, 9, 9}}}, false, {}, std::nullopt}},
        ParseCase{
            "a frame far beyond any screen is none; a pid beyond 32 bits, negative or text is "
            "nobody's",
            R"({"windows": [{"id": "far", "pid": 42,
                       "frame": {"x": 1e300, "y": -1e300, "width": 1e300, "height": 0}},
                     {"id": "big", "pid": 4294967338,
                       "frame": {"x": 0, "y": 0, "width": 9, "height": 9}},
                     {"id": "neg", "pid": -42, "frame": {"x": 0, "y": 0, "width": 9, "height": 9}},
                     {"id": "text", "pid": "42", "frame": {"x": 0, "y": 0, "width": 9, "height": 9}},
                     {"id": "max", "pid": 2147483647,
                      "frame": {"x": 0, "y": 0, "width": 9, "height": 9}}]})",
            CompositorSnapshot{{{.id = "big", .frame = {0, 0, 9, 9}},
                                {.id = "neg", .frame = {0, 0, 9, 9}},
                                {.id = "text", .frame = {0, 0, 9, 9}},
                                {.id = "max", .pid = 2147483647, .frame = {0, 0, 9, 9}}},
                               false,
                               {},
                               std::nullopt}},
        ParseCase{"a screen's area outside its frame, empty or missing is the whole frame",
                  R"({"screens": [
                     {"frame": {"x": 0, "y": 0, "width": 100, "height": 100},
                      "area": {"x": -1, "y": 0, "width": 50, "height": 50}},
                     {"frame": {"x": 0, "y": 0, "width": 100, "height": 100},
                      "area": {"x": 0, "y": 10, "width": 100, "height": 100}},
                     {"frame": {"x": 0, "y": 0, "width": 100, "height": 100},
                      "area": {"x": 60, "y": 0, "width": 41, "height": 100}},
                     {"frame": {"x": 0, "y": 0, "width": 100, "height": 100},
                      "area": {"x": 0, "y": 0, "width": 0, "height": 100}},
                     {"frame": {"x": 0, "y": 0, "width": 100, "height": 100},
                      "area": {"x": 0, "y": 0, "width": 100, "height": -100}},
                     {"frame": {"x": 0, "y": 0, "width": 100, "height": 100},
                      "area": "top bar"},
                     {"frame": {"x": 0, "y": 0, "width": 100, "height": 100}},
                     {"frame": {"x": -50, "y": -50, "width": 100, "height": 100},
                      "area": {"x": -50, "y": -40, "width": 100, "height": 90}},
                     {"frame": {"x": 0, "y": 0, "width": 100, "height": 100},
                      "area": {"x": 0, "y": 0, "width": 100, "height": 100}}]})",
                  CompositorSnapshot{{},
                                     false,
                                     {{{0, 0, 100, 100}, {0, 0, 100, 100}},
                                      {{0, 0, 100, 100}, {0, 0, 100, 100}},
                                      {{0, 0, 100, 100}, {0, 0, 100, 100}},
                                      {{0, 0, 100, 100}, {0, 0, 100, 100}},
                                      {{0, 0, 100, 100}, {0, 0, 100, 100}},
                                      {{0, 0, 100, 100}, {0, 0, 100, 100}},
                                      {{0, 0, 100, 100}, {0, 0, 100, 100}},
                                      {{-50, -50, 100, 100}, {-50, -40, 100, 90}},
                                      {{0, 0, 100, 100}, {0, 0, 100, 100}}},
                                     std::nullopt}},
        ParseCase{"a screen of no area or without a frame is left out: the next is the primary",
                  R"({"screens": [{"frame": {"x": 0, "y": 0, "width": 0, "height": 1080}},
                     {"area": {"x": 0, "y": 0, "width": 10, "height": 10}}, 3,
                     {"frame": {"x": 1920, "y": 0, "width": 1280, "height": 1024}}]})",
                  CompositorSnapshot{
                      {}, false, {{{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}}}, std::nullopt}},
        ParseCase{"a pointer missing a coordinate: none", R"({"pointer": {"x": 5, "y": null}})",
                  CompositorSnapshot{}},
        ParseCase{"a pointer not an object: none", R"({"pointer": [5, 6]})", CompositorSnapshot{}},
        ParseCase{"active with no windows: not active", R"({"active": true, "windows": []})",
                  CompositorSnapshot{}},
        ParseCase{"active, but the active window is left out: no window kept is active",
                  R"({"active": true, "windows": [
                     {"id": "", "pid": 42, "frame": {"x": 0, "y": 0, "width": 9, "height": 9}},
                     {"id": "b", "pid": 77, "frame": {"x": 0, "y": 0, "width": 9, "height": 9}}]})",
                  CompositorSnapshot{
                      {{.id = "b", .pid = 77, .frame = {0, 0, 9, 9}}}, false, {}, std::nullopt}},
        ParseCase{
            "states that are not Booleans are false",
            R"({"active": 1, "windows": [{"id": "a", "normal": "true", "minimized": 1,
                     "fullScreen": null, "moveable": [true],
                     "frame": {"x": 0, "y": 0, "width": 9, "height": 9}}]})",
            CompositorSnapshot{{{.id = "a", .frame = {0, 0, 9, 9}}}, false, {}, std::nullopt}},
        ParseCase{"windows and screens that are not lists: none, the pointer still read",
                  R"({"windows": {"id": "a"}, "screens": "eDP-1", "pointer": {"x": 1, "y": 2}})",
                  CompositorSnapshot{{}, false, {}, Point{1, 2}}}));

// A frame goes out whole (halves away from zero, as the Snapper rounds) and
// comes back as the compositor side writes it.
struct FrameCase {
    // The frame is given in fractions where a case needs them, and sent holds the whole numbers
    // expected after rounding. The id must come back unchanged whatever characters it holds.
    const char* rule;
    std::string id;
    Rect frame;
    Rect sent;
};
void PrintTo(const FrameCase& c, std::ostream* os) {
    printRule(c, os);
}

using SnapshotFrameText = ::testing::TestWithParam<FrameCase>;

// Checks the outgoing text twice: with a general JSON parser for its types and id, then with
// parseFrame, so that the writer and the reader of a frame stay in agreement.
TEST_P(SnapshotFrameText, GoesOutWholeAndReadsBack) {
    const auto& c = GetParam();
    const std::string text = frameRequestJson(c.id, c.frame);
    // The last argument turns exceptions off. Text that is not JSON then gives a discarded value,
    // which the next check reports together with the text.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    // An ASSERT and not an EXPECT, since the lookups by key that follow need an object; value()
    // throws on anything else.
    ASSERT_TRUE(doc.is_object()) << text;
    // The fallback differs from each id in the table, so a missing id fails the comparison and is
    // named as such.
    EXPECT_EQ(doc.value("id", std::string("(none)")), c.id) << text;
    for (const char* key : {"x", "y", "width", "height"}) {
        // contains() has to come first: doc is const, and operator[] on a const object must not be
        // given a key that is absent. The type check also refuses a number written as 11.0, which
        // is equal in value but not written as an integer.
        EXPECT_TRUE(doc.contains(key) && doc[key].is_number_integer()) << key << " in " << text;
    }
    // The same text still holds the id, which parseFrame passes over.
    EXPECT_EQ(parseFrame(text), c.sent) << text;
}

// In the second case 10.5 becomes 11 and -10.5 becomes -11, so rounding is symmetric about zero;
// always rounding halves up would give -10. Then 99.4 drops to 99 and 100.5 rises to 101. The
// third id mixes quotes, a backslash, a newline and text outside ASCII, which a request pasted
// together without escaping would break.
INSTANTIATE_TEST_SUITE_P(snapshot, SnapshotFrameText,
                         ::testing::Values(FrameCase{"whole numbers as they are",
                                                     "a",
                                                     {1344, -227, 928, 1053},
                                                     {1344, -227, 928, 1053}},
                                           FrameCase{"halves away from zero",
                                                     "{3f0c9a52-7d1e}",
                                                     {10.5, -10.5, 99.4, 100.5},
                                                     {11, -11, 99, 101}},
                                           FrameCase{"an id that needs escaping",
                                                     "\"quoted\" \\ ウィンドウ\n",
                                                     {0, 0, 1, 1},
                                                     {0, 0, 1, 1}}));

struct FrameReadCase {
    const char* rule;
    std::string_view json;
    // Empty when any of the four numbers is missing or unusable: a frame is read complete or not
    // at all.
    std::optional<Rect> frame;
};
void PrintTo(const FrameReadCase& c, std::ostream* os) {
    printRule(c, os);
}

using SnapshotFrameRead = ::testing::TestWithParam<FrameReadCase>;

// Reading does not round. A fraction such as 20.5 stays as it is, in contrast to the outgoing
// direction tested above.
TEST_P(SnapshotFrameRead, ReadsOnlyAWholeFrame) {
    EXPECT_EQ(parseFrame(GetParam().json), GetParam().frame);
}

// The bounds of a size lie at zero: a height of 0 is read, a height of -1 refuses the frame. Empty
// text is refused like other text that is not JSON, with no exception reaching the caller.
INSTANTIATE_TEST_SUITE_P(
    snapshot, SnapshotFrameRead,
    ::testing::Values(
        FrameReadCase{"a frame, other keys ignored",
                      R"({"id": "a", "x": -10, "y": 20.5, "width": 300, "height": 0})",
                      Rect{-10, 20.5, 300, 0}},
        FrameReadCase{"a negative size", R"({"x": 0, "y": 0, "width": 300, "height": -1})",
                      std::nullopt},
        FrameReadCase{"a coordinate missing", R"({"x": 0, "width": 300, "height": 200})",
                      std::nullopt},
        FrameReadCase{"NaN written as null", R"({"x": null, "y": 0, "width": 3, "height": 2})",
                      std::nullopt},
        FrameReadCase{"not an object", "[0, 0, 300, 200]", std::nullopt},
        FrameReadCase{"not JSON", "x=0 y=0", std::nullopt},
        FrameReadCase{"nothing", "", std::nullopt}));

// ---------------------------------------------------------------------------
// The Snapper over the adapters lands every target exactly, in one frame
// sent, on the screen the window's centre is on (else the pointer's). The
// expected frames are in the compositor's space.

struct TargetCase {
    const char* rule;
    // The primary comes first, as in the snapshot.
    std::vector<SnapshotScreen> screens;
    Side side;
    // Its centre, not its corner or its largest overlap, chooses the screen. The pointer below
    // matters when that centre is on none of them.
    Rect start;
    Point pointer;
    // Doubles as the one frame that should be sent and the frame the window should end in.
    Rect expected;
};
void PrintTo(const TargetCase& c, std::ostream* os) {
    printRule(c, os);
}

using SnapshotSnapperTargets = Table<TargetCase>;

// No settle rule is installed, so the link lets the window take the frame it is asked to. A
// correct target therefore needs a single request, and a second one would make the list comparison
// fail.
TEST_P(SnapshotSnapperTargets, OneFrameSentThatLandsExactly) {
    const auto& c = GetParam();
    // The window is the first and active one, so the Snapper picks it without needing an
    // application used before.
    link.setSnapshot(desktop(c.screens, {appWindow(kWin, kApp, c.start)}, c.pointer));

    EXPECT_TRUE(snapper.snap(c.side));
    EXPECT_EQ(link.moveResizes(), sentTo(kWin, {c.expected}));
    // Asked of the link and not of the adapter, so an error made alike in both directions of the
    // coordinate conversion would still be seen.
    EXPECT_EQ(link.frameOf(kWin), c.expected);
}

// The primary is listed first although it stands to the right of the other screen; a list sorted
// by position would give the adapters a different origin.
const std::vector<SnapshotScreen> kOffset{kPrimaryRight, kLeftOf};
const std::vector<SnapshotScreen> kStacked{kBelow, kAbove};
// This is the solo start moved by the primary's offset: (300 + 1280, 200 + 200). Measured from the
// primary, the window stands at (300, 200) in both layouts.
constexpr Rect kOffsetStart{1580, 400, 800, 600};  // centre on the primary
// The middle of the primary: 1280 + 960 = 2240 and 200 + 540 = 740.
constexpr Point kOffsetPointer{2240, 740};
constexpr Rect kOnLeftScreen{100, 100, 800, 600};
// Inside the left screen and far from the primary, so a case can set the window's centre and the
// pointer against each other.
constexpr Point kPointerOnLeftScreen{500, 500};
// Centre (500, 1150): below the left screen, left of the primary.
constexpr Rect kInTheGap{300, 1000, 400, 300};
// The centre is (-200 + 500, -1000 + 350) = (300, -650), on the upper screen. Its x would also fit
// the primary, so y alone decides.
constexpr Rect kOnAbove{-200, -1000, 1000, 700};
// The centre (5050, 5050) lies beyond both stacked screens, which leaves the pointer to decide.
constexpr Rect kNowhere{5000, 5000, 100, 100};

// Halves come from the area, not the frame. On the solo screen 1856 / 2 = 928, so the right half
// starts at 64 + 928 = 992. The height 1053 is odd, so each half takes 526 rows: the top one ends
// before row 553, the bottom one starts at 1080 - 526 = 554. Centring an 800 × 600 window gives x
// = 64 + 528 = 592 and y = 27 + 226.5, which lands on 254. With the offset primary the same sums
// hold, moved by (1280, 200).
INSTANTIATE_TEST_SUITE_P(
    snapshot, SnapshotSnapperTargets,
    ::testing::Values(
        TargetCase{"left", {kSolo}, Side::left, kSoloStart, kSoloPointer, {64, 27, 928, 1053}},
        TargetCase{"top", {kSolo}, Side::top, kSoloStart, kSoloPointer, {64, 27, 1856, 526}},
        TargetCase{"right", {kSolo}, Side::right, kSoloStart, kSoloPointer, {992, 27, 928, 1053}},
        TargetCase{
            "maximize", {kSolo}, Side::maximize, kSoloStart, kSoloPointer, {64, 27, 1856, 1053}},
        TargetCase{"center keeps the size, the odd row above",
                   {kSolo},
                   Side::center,
                   kSoloStart,
                   kSoloPointer,
                   {592, 254, 800, 600}},
        TargetCase{"topLeft", {kSolo}, Side::topLeft, kSoloStart, kSoloPointer, {64, 27, 928, 526}},
        TargetCase{
            "topRight", {kSolo}, Side::topRight, kSoloStart, kSoloPointer, {992, 27, 928, 526}},
        TargetCase{"bottomLeft: the odd row belongs to neither half",
                   {kSolo},
                   Side::bottomLeft,
                   kSoloStart,
                   kSoloPointer,
                   {64, 554, 928, 526}},
        TargetCase{"bottomRight",
                   {kSolo},
                   Side::bottomRight,
                   kSoloStart,
                   kSoloPointer,
                   {992, 554, 928, 526}},

        TargetCase{"primary not at the origin: left",
                   kOffset,
                   Side::left,
                   kOffsetStart,
                   kOffsetPointer,
                   {1344, 227, 928, 1053}},
        TargetCase{"primary not at the origin: top",
                   kOffset,
                   Side::top,
                   kOffsetStart,
                   kOffsetPointer,
                   {1344, 227, 1856, 526}},
        TargetCase{"primary not at the origin: right",
                   kOffset,
                   Side::right,
                   kOffsetStart,
                   kOffsetPointer,
                   {2272, 227, 928, 1053}},
        TargetCase{"primary not at the origin: maximize",
                   kOffset,
                   Side::maximize,
                   kOffsetStart,
                   kOffsetPointer,
                   {1344, 227, 1856, 1053}},
        TargetCase{"primary not at the origin: center",
                   kOffset,
                   Side::center,
                   kOffsetStart,
                   kOffsetPointer,
                   {1872, 454, 800, 600}},
        TargetCase{"primary not at the origin: topLeft",
                   kOffset,
                   Side::topLeft,
                   kOffsetStart,
                   kOffsetPointer,
                   {1344, 227, 928, 526}},
        TargetCase{"primary not at the origin: topRight",
                   kOffset,
                   Side::topRight,
                   kOffsetStart,
                   kOffsetPointer,
                   {2272, 227, 928, 526}},
        TargetCase{"primary not at the origin: bottomLeft",
                   kOffset,
                   Side::bottomLeft,
                   kOffsetStart,
                   kOffsetPointer,
                   {1344, 754, 928, 526}},
        TargetCase{"primary not at the origin: bottomRight",
                   kOffset,
                   Side::bottomRight,
                   kOffsetStart,
                   kOffsetPointer,
                   {2272, 754, 928, 526}},

        TargetCase{"centre on the screen left of the primary, pointer on the primary: left screen",
                   kOffset,
                   Side::left,
                   kOnLeftScreen,
                   kOffsetPointer,
                   {0, 0, 640, 1024}},
        TargetCase{"left screen, bottomRight",
                   kOffset,
                   Side::bottomRight,
                   kOnLeftScreen,
                   kOffsetPointer,
                   {640, 512, 640, 512}},
        TargetCase{"left screen, center",
                   kOffset,
                   Side::center,
                   kOnLeftScreen,
                   kOffsetPointer,
                   {240, 212, 800, 600}},
        TargetCase{"centre on the primary, pointer on the left screen: primary",
                   kOffset,
                   Side::left,
                   {1000, 500, 800, 600},
                   kPointerOnLeftScreen,
                   {1344, 227, 928, 1053}},
        TargetCase{"centre on no screen: the pointer's, the left one",
                   kOffset,
                   Side::left,
                   kInTheGap,
                   kPointerOnLeftScreen,
                   {0, 0, 640, 1024}},
        TargetCase{"centre on no screen: the pointer's, the primary",
                   kOffset,
                   Side::left,
                   kInTheGap,
                   kOffsetPointer,
                   {1344, 227, 928, 1053}},

        TargetCase{"centre on the screen above, at negative coordinates: right",
                   kStacked,
                   Side::right,
                   kOnAbove,
                   kSoloPointer,
                   {960, -1440, 1280, 1440}},
        TargetCase{"screen above: bottomLeft ends on its bottom edge",
                   kStacked,
                   Side::bottomLeft,
                   kOnAbove,
                   kSoloPointer,
                   {-320, -720, 1280, 720}},
        TargetCase{"screen above: center",
                   kStacked,
                   Side::center,
                   kOnAbove,
                   kSoloPointer,
                   {460, -1070, 1000, 700}},
        TargetCase{"centre on the primary below, pointer above: primary, panel at the bottom",
                   kStacked,
                   Side::bottomLeft,
                   kSoloStart,
                   {0, -700},
                   {0, 520, 960, 520}},
        // The pointer names a pixel: on a screen's top row it is on that
        // screen, not on the one whose bottom edge touches it.
        TargetCase{"centre on no screen, pointer on the primary's top row: primary",
                   kStacked,
                   Side::left,
                   kNowhere,
                   {960, 0},
                   {0, 0, 960, 1040}},
        TargetCase{"centre on no screen, pointer on the top row of the screen above: that one",
                   kStacked,
                   Side::left,
                   kNowhere,
                   {960, -1440},
                   {-320, -1440, 1280, 1440}},
        TargetCase{"centre on no screen, pointer on the screen above's bottom row: that one",
                   kStacked,
                   Side::left,
                   kNowhere,
                   {2239, -1},
                   {-320, -1440, 1280, 1440}},
        TargetCase{"centre on no screen, pointer on the primary's bottom-right pixel: primary",
                   kStacked,
                   Side::left,
                   kNowhere,
                   {1919, 1079},
                   {0, 0, 960, 1040}}));

// ---------------------------------------------------------------------------
// How the window settles decides what else is sent and the result: a window
// that keeps a size of its own is moved once more with that size, against
// the edges its target clings to.

struct SettleCase {
    const char* rule;
    std::vector<SnapshotScreen> screens;
    // Decides how the window answers a request: it is called with the window and the frame asked
    // for, and returns the frame the window takes.
    FakeCompositorLink::Settle settle;
    Rect start;
    Side side;
    // The requests in the order they should go out. A second entry is the correction; a single
    // entry means that none should follow.
    std::vector<Rect> sent;
    // May differ from the last frame sent, as for a window that answers but stays where it was.
    Rect end;
    bool result;
};
void PrintTo(const SettleCase& c, std::ostream* os) {
    printRule(c, os);
}

using SnapshotSnapperSettles = Table<SettleCase>;

// The Snapper asks for the target, reads back what the window made of it, and asks again if the
// size came out different. The result says whether the window ended where the target or its
// correction wanted it.
TEST_P(SnapshotSnapperSettles, SendsTheCorrectionWithTheSizeKept) {
    const auto& c = GetParam();
    link.setSettle(c.settle);
    // The pointer is the same in each case. With the offset layout (960, 540) is on the left
    // screen while the window's centre, (1980, 700), is on the primary, so that case also shows
    // that the centre wins over the pointer.
    link.setSnapshot(desktop(c.screens, {appWindow(kWin, kApp, c.start)}, kSoloPointer));

    // The result is checked together with the requests, since a snap can send a correction and
    // still return false.
    EXPECT_EQ(snapper.snap(c.side), c.result);
    EXPECT_EQ(link.moveResizes(), sentTo(kWin, c.sent));
    // Ties the returned value to what happened: the window stands at the corrected frame, or at
    // its start when it ignored the requests.
    EXPECT_EQ(link.frameOf(kWin), c.end);
}

// A terminal: 20 × 40 of borders and 9 × 19 cells.
const FakeCompositorLink::Settle kCells = FakeCompositorLink::sizeSteps({20, 40}, {9, 19});
// Taking 1000 × 700 in the lower right corner means starting at 1920 - 1000 = 920 and 1080 - 700 =
// 380, further up and left than the 992 and 554 of the plain target.
const FakeCompositorLink::Settle kAtLeast1000x700 = FakeCompositorLink::minimumSize({1000, 700});

// For a terminal asked to be 928 wide, (928 - 20) / 9 leaves 100 whole cells, so it takes 100 × 9
// + 20 = 920; of 1053 rows it takes 53 × 19 + 40 = 1047. A right-hand target then starts at 1920 -
// 920 = 1000, while its top stays at 27. In the upper screen's bottom-left quarter the width fits
// exactly, 140 × 9 + 20 = 1280, and the height falls to 705, which moves the top to -705 so that
// the bottom edge stays at 0.
INSTANTIATE_TEST_SUITE_P(
    snapshot, SnapshotSnapperSettles,
    ::testing::Values(
        SettleCase{"size steps, right: flush with the right edge",
                   {kSolo},
                   kCells,
                   kSoloStart,
                   Side::right,
                   {{992, 27, 928, 1053}, {1000, 27, 920, 1047}},
                   {1000, 27, 920, 1047},
                   true},
        SettleCase{"size steps, bottomRight: flush with the right and bottom edges",
                   {kSolo},
                   kCells,
                   kSoloStart,
                   Side::bottomRight,
                   {{992, 554, 928, 526}, {1000, 565, 920, 515}},
                   {1000, 565, 920, 515},
                   true},
        SettleCase{"size steps, left: the correction keeps the left edge",
                   {kSolo},
                   kCells,
                   kSoloStart,
                   Side::left,
                   {{64, 27, 928, 1053}, {64, 27, 920, 1047}},
                   {64, 27, 920, 1047},
                   true},
        SettleCase{"size steps, center: centred on the size kept",
                   {kSolo},
                   kCells,
                   kSoloStart,
                   Side::center,
                   {{592, 254, 800, 600}, {595, 258, 794, 591}},
                   {595, 258, 794, 591},
                   true},
        SettleCase{"size steps, snapped again where it already stands: still arrived",
                   {kSolo},
                   kCells,
                   {1000, 27, 920, 1047},
                   Side::right,
                   {{992, 27, 928, 1053}, {1000, 27, 920, 1047}},
                   {1000, 27, 920, 1047},
                   true},
        SettleCase{"size steps on a primary not at the origin",
                   kOffset,
                   kCells,
                   kOffsetStart,
                   Side::right,
                   {{2272, 227, 928, 1053}, {2280, 227, 920, 1047}},
                   {2280, 227, 920, 1047},
                   true},
        SettleCase{"size steps on the screen above: flush with its bottom edge",
                   kStacked,
                   kCells,
                   kOnAbove,
                   Side::bottomLeft,
                   {{-320, -720, 1280, 720}, {-320, -705, 1280, 705}},
                   {-320, -705, 1280, 705},
                   true},
        SettleCase{"minimum size, bottomRight: flush with the right and bottom edges",
                   {kSolo},
                   kAtLeast1000x700,
                   kSoloStart,
                   Side::bottomRight,
                   {{992, 554, 928, 526}, {920, 380, 1000, 700}},
                   {920, 380, 1000, 700},
                   true},
        SettleCase{"minimum size, topRight",
                   {kSolo},
                   kAtLeast1000x700,
                   kSoloStart,
                   Side::topRight,
                   {{992, 27, 928, 526}, {920, 27, 1000, 700}},
                   {920, 27, 1000, 700},
                   true},
        SettleCase{"minimum size beyond the area: its top-left corner stays in the area",
                   {kSolo},
                   FakeCompositorLink::minimumSize({2000, 1200}),
                   kSoloStart,
                   Side::maximize,
                   {{64, 27, 1856, 1053}, {64, 27, 2000, 1200}},
                   {64, 27, 2000, 1200},
                   true},
        SettleCase{"no answer: false, the window where it was",
                   {kSolo},
                   FakeCompositorLink::noAnswer(),
                   kSoloStart,
                   Side::right,
                   {{992, 27, 928, 1053}},
                   kSoloStart,
                   false},
        SettleCase{"answers but keeps its frame: the correction is tried, false",
                   {kSolo},
                   FakeCompositorLink::keepsFrame(),
                   kSoloStart,
                   Side::right,
                   {{992, 27, 928, 1053}, {1120, 27, 800, 600}},
                   kSoloStart,
                   false},
        SettleCase{
            "settles 10 pixels off: false",
            {kSolo},
            [](const SnapshotWindow&, Rect asked) {
                // The size is granted as asked and just the x is off, 992 + 10 = 1002. With no
                // other size to correct for, no second request is expected, and the missed
                // position makes the result false.
                return std::optional<Rect>(Rect{asked.x + 10, asked.y, asked.width, asked.height});
            },
            kSoloStart,
            Side::right,
            {{992, 27, 928, 1053}},
            {1002, 27, 928, 1053},
            false}));

// ---------------------------------------------------------------------------
// Windows and states the Snapper must leave alone: nothing is sent at all.

struct LeaveCase {
    const char* rule;
    // Changes the scene before it is installed. The optional is passed by reference so that a case
    // can also take the snapshot away, and the Desk so that it can change the link or the Snapper.
    std::function<void(std::optional<CompositorSnapshot>&, Desk&)> setup;
    // Set to false for a case in which even asking for a snapshot would be wrong. True makes no
    // claim about how many times it is asked.
    bool snapshotAsked = true;
};
void PrintTo(const LeaveCase& c, std::ostream* os) {
    printRule(c, os);
}

using SnapshotSnapperLeavesAlone = Table<LeaveCase>;

// The scene as first built could be snapped: an ordinary active window on one screen. Each case
// spoils one condition, so a refusal can be traced to that condition.
TEST_P(SnapshotSnapperLeavesAlone, SendsNothingAndFails) {
    const auto& c = GetParam();
    // The second window belongs to another application. It is there to be moved by mistake, if the
    // Snapper turned to whichever window comes next.
    std::optional<CompositorSnapshot> sent = desktop(
        {kSolo}, {appWindow(kWin, kApp, kSoloStart), appWindow("other", kOther, {0, 0, 640, 480})},
        kSoloPointer);
    // Has to run before the snapshot is given to the link, because the case edits this local copy.
    c.setup(sent, *this);
    link.setSnapshot(sent);

    EXPECT_FALSE(snapper.snap(Side::left));
    EXPECT_EQ(link.moveResizes(), std::vector<MoveResize>{});
    // Compares the whole scene, so a change to the other window or to a state would fail too. It
    // also holds for the case without a snapshot, where both sides are empty.
    EXPECT_EQ(link.current(), sent);
    // The count is read after the snap, so it covers everything the Snapper and its adapters asked
    // for.
    if (!c.snapshotAsked) {
        EXPECT_EQ(link.snapshotCalls(), 0);
    }
}

using Sent = std::optional<CompositorSnapshot>;

// The cases fall into three groups: a window whose state or kind rules it out, a desktop that
// cannot be read or has no screen, and no application to turn to. In the last group the pid used
// before is absent, this program's own, or one without a window in the snapshot.
INSTANTIATE_TEST_SUITE_P(
    snapshot, SnapshotSnapperLeavesAlone,
    ::testing::Values(
        LeaveCase{"minimised", [](Sent& s, Desk&) { s->windows[0].minimized = true; }},
        LeaveCase{"full screen", [](Sent& s, Desk&) { s->windows[0].fullScreen = true; }},
        LeaveCase{"the application's only window is a dialog",
                  [](Sent& s, Desk&) {
                      // The application's pid stays the same and it has no second window, so there
                      // is no normal window to take the dialog's place. The other application's
                      // window must not be used instead.
                      s->windows[0].normal = false;
                      s->windows[0].dialog = true;
                  }},
        LeaveCase{"a window of no known kind (utility, splash)",
                  [](Sent& s, Desk&) { s->windows[0].normal = false; }},
        LeaveCase{"neither moveable nor resizeable",
                  [](Sent& s, Desk&) {
                      // Both permissions are withdrawn together, so neither a move nor a resize
                      // would be allowed.
                      s->windows[0].moveable = false;
                      s->windows[0].resizeable = false;
                  }},
        LeaveCase{"the compositor side not in place: not even a snapshot asked",
                  [](Sent&, Desk& d) {
                      // The snapshot itself stays good, so the refusal comes from the link not
                      // being ready and not from missing data.
                      d.link.setReady(false);
                      // Gives the Snapper an application it could fall back on, one that has a
                      // window in the scene, to show that this route is closed as well.
                      d.snapper.setLastOtherPID(kOther);
                  },
                  false},
        LeaveCase{"no snapshot in time", [](Sent& s, Desk&) { s.reset(); }},
        LeaveCase{"no screen", [](Sent& s, Desk&) { s->screens.clear(); }},
        LeaveCase{"this program's window active, none used before",
                  [](Sent& s, Desk&) { s->windows[0].pid = kOwnPid; }},
        LeaveCase{"this program's window active, the one used before is this program",
                  [](Sent& s, Desk& d) {
                      // With this program in front the application used before would be the next
                      // choice, but the line below names this program again, so nothing is left to
                      // move.
                      s->windows[0].pid = kOwnPid;
                      d.snapper.setLastOtherPID(kOwnPid);
                  }},
        LeaveCase{"no window active, none used before", [](Sent& s, Desk&) { s->active = false; }},
        LeaveCase{"no window active, the application used before has none",
                  [](Sent& s, Desk& d) {
                      // The windows are still listed; the flag alone says that the first of them
                      // is not active. The pid 4242 set below matches neither 42 nor 77, so the
                      // search for a window comes up empty.
                      s->active = false;
                      d.snapper.setLastOtherPID(4242);
                  }},
        LeaveCase{"the active window's process unknown, none used before",
                  [](Sent& s, Desk&) { s->windows[0].pid = 0; }}));

// ---------------------------------------------------------------------------
// Which window moves: the active window's application's, or with none active
// (or this program active) the most recent window of the application used
// before; a dialog never, its application's window instead.

struct ChooseCase {
    const char* rule;
    std::vector<SnapshotWindow> windows;  // most recent first
    // Speaks of the first window in the list. When false, that window is merely the most recent
    // one.
    bool active;
    // The application the Snapper falls back on. Empty means none has been used before.
    std::optional<std::int32_t> lastOther;
    std::string moved;
};
void PrintTo(const ChooseCase& c, std::ostream* os) {
    printRule(c, os);
}

using SnapshotSnapperChooses = Table<ChooseCase>;

// Each case expects the left half of the solo area, so the id of the window moved is the one thing
// that varies between them.
TEST_P(SnapshotSnapperChooses, MovesThatWindowOnly) {
    const auto& c = GetParam();
    link.setSnapshot(desktop({kSolo}, c.windows, kSoloPointer, c.active));
    // Set directly, which spares the test from sending activations to build up the same history.
    snapper.setLastOtherPID(c.lastOther);

    EXPECT_TRUE(snapper.snap(Side::left));
    EXPECT_EQ(link.moveResizes(), sentTo(c.moved, {kSoloLeft}));
    // Looks at each window in the scene, not just the chosen one: the others must still have the
    // frame they began with, including a second window of the same application.
    for (const auto& w : c.windows) {
        EXPECT_EQ(link.frameOf(w.id), w.id == c.moved ? kSoloLeft : w.frame) << w.id;
    }
}

const SnapshotWindow kA = appWindow("a", kApp, kSoloStart);
// Shares its pid with the next window and differs in id and frame. Which of the two moves must
// follow from their order in the list, not from their names.
const SnapshotWindow kB1 = appWindow("b1", kOther, {400, 250, 700, 500});
const SnapshotWindow kB2 = appWindow("b2", kOther, {500, 300, 700, 500});
const SnapshotWindow kOwn = appWindow("own", kOwnPid, {200, 100, 400, 300});
// The normal flag is left at its default, so this counts as a dialog and nothing else. It has the
// pid of window a, which is the one that should move in its place.
const SnapshotWindow kADialog{
    .id = "a-dialog", .pid = kApp, .frame = {700, 400, 400, 200}, .dialog = true, .moveable = true};

// Two steps are at work: first an application is chosen, then its most recent normal window. With
// the dialog active and b1 next in the list, b1 is passed over because its pid is 77 and not 42,
// and a is moved. With b2 listed before b1 the choice is b2. When this program is in front its own
// window is skipped although it is active.
INSTANTIATE_TEST_SUITE_P(
    snapshot, SnapshotSnapperChooses,
    ::testing::Values(
        ChooseCase{
            "the active window's, whatever was used before", {kA, kB1, kOwn}, true, kOther, "a"},
        ChooseCase{"none active: the most recent window of the application used before",
                   {kA, kB1, kB2},
                   false,
                   kOther,
                   "b1"},
        ChooseCase{"none active, the one used before further down",
                   {kOwn, kA, kB2, kB1},
                   false,
                   kOther,
                   "b2"},
        ChooseCase{"this program active: the application used before",
                   {kOwn, kA, kB1},
                   true,
                   kOther,
                   "b1"},
        ChooseCase{"a dialog active: its application's window",
                   {kADialog, kB1, kA},
                   true,
                   std::nullopt,
                   "a"},
        ChooseCase{"this program active, the dialog of the one used before most recent",
                   {kOwn, kADialog, kA},
                   true,
                   kApp,
                   "a"}));

// ---------------------------------------------------------------------------
// Writes wait for a read: size, position, size go out as one frame, in the
// compositor's space, within the element's messaging timeout.

struct Write {
    std::string_view attribute;
    AXValue value;
    // What the write itself should return. Success means that the value was accepted, not that the
    // window has changed yet.
    AXError result = AXError::success;
};
struct WriteCase {
    const char* rule;
    std::vector<Write> writes;
    // The one frame expected in the compositor's space, or empty when the reads should send
    // nothing.
    std::optional<Rect> sent;
};
void PrintTo(const WriteCase& c, std::ostream* os) {
    printRule(c, os);
}

using SnapshotWrites = Table<WriteCase>;

// On the primary at (1280, 200): window position (300, 200).
const AXElement kOffsetWindow = AXElement::window(kApp, SnapshotAccessibility::windowId(kWin));

// Uses the accessibility adapter without the Snapper, to pin down when a request leaves. Holding
// writes back turns the usual size, position, size sequence into one movement of the window.
TEST_P(SnapshotWrites, SentAsOneFrameByTheNextRead) {
    const auto& c = GetParam();
    link.setSnapshot(desktop(kOffset, {appWindow(kWin, kApp, kOffsetStart)}, kOffsetPointer));

    for (const Write& w : c.writes) {
        // A refused write must leave what is already pending as it was; the case with a position
        // of the wrong type goes on to write a size and still expects it to be sent.
        EXPECT_EQ(access->setAttributeValue(kOffsetWindow, w.attribute, w.value), w.result)
            << w.attribute;
    }
    // Has to stand before the first read, as that read is what sends the frame.
    EXPECT_EQ(link.moveResizes(), std::vector<MoveResize>{}) << "sent before a read";

    // This read sends the pending values and waits for the window to settle, so the position
    // returned is the one it really took.
    const auto position = access->copyAttributeValue(kOffsetWindow, ax::kPosition);
    // A second read with nothing new written. It must not send again, which the list of at most
    // one request below confirms.
    const auto size = access->copyAttributeValue(kOffsetWindow, ax::kSize);
    // No timeout was set on the element, so the wait recorded must be the adapter's default.
    EXPECT_EQ(link.moveResizes(),
              c.sent ? sentTo(kWin, {*c.sent}, SnapshotAccessibility::kDefaultTimeout)
                     : std::vector<MoveResize>{});
    // Without a request the window is still where the snapshot put it.
    const Rect settled = c.sent.value_or(kOffsetStart);
    EXPECT_EQ(position.error, AXError::success);
    // Back from the compositor's space to that of the ports by taking off the primary's corner: a
    // frame at (1380, 250) reads as (100, 50).
    EXPECT_EQ(position.value, AXValue(Point{settled.x - 1280, settled.y - 200}));
    EXPECT_EQ(size.value, AXValue(settled.size()));
}

// The position (100, 50) is moved by (1280, 200) to (1380, 250), and the second size, 640 × 480,
// replaces the 500 × 400 written before it. A part that is not written is filled in from the
// window's present frame: a position alone keeps 800 × 600, a size alone keeps (1580, 400). When
// the one write is refused, nothing is pending and so nothing goes out.
INSTANTIATE_TEST_SUITE_P(
    snapshot, SnapshotWrites,
    ::testing::Values(WriteCase{"size, position, size: one frame, the last size",
                                {{ax::kSize, Size{500, 400}},
                                 {ax::kPosition, Point{100, 50}},
                                 {ax::kSize, Size{640, 480}}},
                                Rect{1380, 250, 640, 480}},
                      WriteCase{"position only: onto the screen left of the primary, its size kept",
                                {{ax::kPosition, Point{-1280, -200}}},
                                Rect{0, 0, 800, 600}},
                      WriteCase{"size only: where it stands",
                                {{ax::kSize, Size{1000, 700}}},
                                Rect{1580, 400, 1000, 700}},
                      WriteCase{"nothing written: nothing sent", {}, std::nullopt},
                      WriteCase{"a position of the wrong type refused, the size still sent",
                                {{ax::kPosition, Size{1, 2}, AXError::illegalArgument},
                                 {ax::kSize, Size{640, 480}}},
                                Rect{1580, 400, 640, 480}},
                      WriteCase{"a negative size refused",
                                {{ax::kSize, Size{-1, 480}, AXError::illegalArgument}},
                                std::nullopt},
                      WriteCase{"a state is not written",
                                {{ax::kMinimized, true, AXError::attributeUnsupported}},
                                std::nullopt}));

struct TimeoutCase {
    const char* rule;
    float seconds;
    AXError result;
    // The wait seen by the link, in milliseconds, whereas the element's timeout is set in seconds.
    milliseconds waited;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) {
    printRule(c, os);
}

using SnapshotTimeouts = Table<TimeoutCase>;

// The timeout has no effect that can be seen by itself, so the test writes a size and reads it
// back to make the adapter send a request that carries it.
TEST_P(SnapshotTimeouts, BoundTheWaitForTheFrame) {
    const auto& c = GetParam();
    link.setSnapshot(desktop(kOffset, {appWindow(kWin, kApp, kOffsetStart)}, kOffsetPointer));
    // Begins with 250 ms, which differs from the default of 500 ms. A refused value that wrongly
    // reset the timeout would then show as 500 and not pass for the earlier one being kept.
    ASSERT_EQ(access->setMessagingTimeout(kOffsetWindow, 0.25F), AXError::success);

    EXPECT_EQ(access->setMessagingTimeout(kOffsetWindow, c.seconds), c.result);
    // Something must be pending, or the read on the next line would send no request and there
    // would be no wait to look at.
    access->setAttributeValue(kOffsetWindow, ax::kSize, Size{640, 480});
    (void)access->copyAttributeValue(kOffsetWindow, ax::kSize);
    // Stops the test here when the list is empty, as the next line reads its first entry.
    ASSERT_EQ(link.moveResizes().size(), 1U);
    EXPECT_EQ(link.moveResizes()[0].timeout, c.waited);
}

// Zero is accepted and has a meaning of its own, a return to 500 ms, so it must not be handled
// like the negative values. NaN needs its own case because each ordered comparison with it is
// false, and a check written as seconds < 0 would let it through.
INSTANTIATE_TEST_SUITE_P(
    snapshot, SnapshotTimeouts,
    ::testing::Values(
        TimeoutCase{"another one replaces it", 2.0F, AXError::success, milliseconds(2000)},
        TimeoutCase{"0 restores the default", 0.0F, AXError::success, milliseconds(500)},
        TimeoutCase{"negative: refused, the earlier one kept", -1.0F, AXError::illegalArgument,
                    milliseconds(250)},
        TimeoutCase{"NaN: refused, the earlier one kept", std::numeric_limits<float>::quiet_NaN(),
                    AXError::illegalArgument, milliseconds(250)},
        TimeoutCase{"infinity: refused, the earlier one kept",
                    std::numeric_limits<float>::infinity(), AXError::illegalArgument,
                    milliseconds(250)}));

// ---------------------------------------------------------------------------
// The frontmost application and activations come from the compositor.

struct FrontCase {
    const char* rule;
    bool ready;
    std::optional<CompositorSnapshot> snapshot;
    // The process last reported active, apart from any snapshot. It is meant to count when no
    // snapshot arrives.
    std::optional<std::int32_t> activePid;
    std::optional<std::int32_t> frontmost;
};
void PrintTo(const FrontCase& c, std::ostream* os) {
    printRule(c, os);
}

using SnapshotFrontmost = Table<FrontCase>;

// Two sources can answer: the active window of a snapshot, and the last activation reported. The
// table settles which one is heard when they disagree.
TEST_P(SnapshotFrontmost, IsTheActiveWindowsProcess) {
    const auto& c = GetParam();
    link.setReady(c.ready);
    link.setSnapshot(c.snapshot);
    // Differs from the front window's pid in the table, so the answer reveals which source it came
    // from.
    link.setActivePid(c.activePid);

    EXPECT_EQ(workspace->frontmostApplicationPid(), c.frontmost);
    // With the link not ready the answer must be given without waiting for a snapshot.
    if (!c.ready) {
        EXPECT_EQ(link.snapshotCalls(), 0);
    }
}

// The second window belongs to the process also used as the one reported active. A wrong turn,
// either to the next window or to that report, would give 77 where the table expects 42 or none.
CompositorSnapshot frontOf(std::int32_t pid, bool active) {
    return desktop({kSolo}, {appWindow("front", pid, kSoloStart), kB1}, kSoloPointer, active);
}

// A snapshot that arrives is final: if it shows no active window, or one with pid 0, the answer is
// none even though 77 was reported active. The report is used when there is no snapshot at all. A
// link that is not ready overrides both.
INSTANTIATE_TEST_SUITE_P(
    snapshot, SnapshotFrontmost,
    ::testing::Values(
        FrontCase{"the active window's process", true, frontOf(kApp, true), kOther, kApp},
        FrontCase{"no window active: none, whatever was reported active before", true,
                  frontOf(kApp, false), kOther, std::nullopt},
        FrontCase{"the active window's process unknown: none", true, frontOf(0, true), kOther,
                  std::nullopt},
        FrontCase{"active with no window at all: none", true,
                  CompositorSnapshot{{}, true, {kSolo}, std::nullopt}, kOther, std::nullopt},
        FrontCase{"no snapshot in time: the process reported active last", true, std::nullopt,
                  kOther, kOther},
        FrontCase{"no snapshot, nothing reported active: none", true, std::nullopt, std::nullopt,
                  std::nullopt},
        FrontCase{"not in place: none", false, frontOf(kApp, true), kOther, std::nullopt}));

struct ActivationCase {
    const char* rule;
    bool removed;
    // In the order of the activations, since the lists are compared element by element.
    std::vector<std::int32_t> heard;
};
void PrintTo(const ActivationCase& c, std::ostream* os) {
    printRule(c, os);
}

using SnapshotActivations = Table<ActivationCase>;

TEST_P(SnapshotActivations, ReachObserversUntilRemoved) {
    const auto& c = GetParam();
    // The observer holds a reference to this local. In the case without removal it is still
    // registered when the body ends, so no activation may be sent after that point.
    std::vector<std::int32_t> heard;
    const auto id =
        workspace->addActivationObserver([&](std::int32_t pid) { heard.push_back(pid); });
    // Adding an observer must not report the present application at once; a caller can therefore
    // register before it is ready to be called.
    EXPECT_TRUE(heard.empty()) << "called inside the call that added it";
    if (c.removed) {
        workspace->removeActivationObserver(id);
    }
    // Two different pids in a fixed order show that events are neither merged nor reordered. The
    // second is this program's own, which the adapter passes on without filtering.
    link.activate(kOther);
    link.activate(kOwnPid);

    EXPECT_EQ(heard, c.heard);
    // Counted at the link, so removal from the adapter must reach through to it. The count of 1
    // also means that the adapter keeps no further observer of its own there.
    EXPECT_EQ(link.observerCount(), c.removed ? 0U : 1U);
}

INSTANTIATE_TEST_SUITE_P(snapshot, SnapshotActivations,
                         ::testing::Values(ActivationCase{"added: every activation, this program's "
                                                          "own included",
                                                          false,
                                                          {kOther, kOwnPid}},
                                           ActivationCase{"removed: none", true, {}}));

// ---------------------------------------------------------------------------
// Trust is the compositor side being in place; asking for it tries to put it
// in place, and a snap goes through once it is.

struct TrustCase {
    const char* rule;
    bool ready;
    // Whether the fake link becomes ready when asked to reconnect. It has no bearing on a link
    // that already is.
    bool reconnectMakesReady;
    bool trustedAfterAsking;
};
void PrintTo(const TrustCase& c, std::ostream* os) {
    printRule(c, os);
}

using SnapshotTrust = Table<TrustCase>;

// Reads trust, asks for it, reads it again and then snaps, in that order: the call counts in
// between show which step reconnects, and the snap shows that the change in trust takes effect.
TEST_P(SnapshotTrust, AskingReconnects) {
    const auto& c = GetParam();
    // The scene is one that can be snapped from the start, so a snap that fails can be put down to
    // the link alone.
    link.setSnapshot(desktop({kSolo}, {appWindow(kWin, kApp, kSoloStart)}, kSoloPointer));
    link.setReady(c.ready);
    link.setReconnectMakesReady(c.reconnectMakesReady);

    EXPECT_EQ(snapper.trusted(), c.ready);
    // Reading trust has to be free of side effects, since a caller may do it often.
    EXPECT_EQ(link.reconnectCalls(), 0) << "reading trust reconnects";
    snapper.askForTrust();
    // One attempt is expected in each case, also when the link was in place before.
    EXPECT_EQ(link.reconnectCalls(), 1);
    EXPECT_EQ(snapper.trusted(), c.trustedAfterAsking);

    // The same Snapper is used before and after the reconnect, so it must not hold on to the
    // earlier answer about trust.
    EXPECT_EQ(snapper.snap(Side::left), c.trustedAfterAsking);
    EXPECT_EQ(link.moveResizes(),
              c.trustedAfterAsking ? sentTo(kWin, {kSoloLeft}) : std::vector<MoveResize>{});
}

// The first case also covers a link that is ready while reconnecting is set to achieve nothing:
// asking again must not take away the trust that was there. The last one is the full recovery,
// from no trust to a window moved.
INSTANTIATE_TEST_SUITE_P(
    snapshot, SnapshotTrust,
    ::testing::Values(TrustCase{"in place", true, false, true},
                      TrustCase{"not in place, reconnecting fails", false, false, false},
                      TrustCase{"not in place, reconnecting puts it in place", false, true, true}));

}  // namespace
}  // namespace kadorina
