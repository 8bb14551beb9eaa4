// The program as it runs on KDE Plasma's Wayland session: the real kadorina in
// a headless KWin (kwin_wayland with Xwayland, a bus of its own), its script
// loaded into KWin, its shortcuts held by KWin's kglobalaccel and pressed
// through KWin's fake input; windows are read back from KWin itself.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expected_frame.h"
#include "kglobalaccel_client.h"
#include "kwin_session.h"
#include "placement/side.h"
#include "user_preferences.h"
#include "x_client.h"

#ifndef KADORINA_EXECUTABLE
#error "KADORINA_EXECUTABLE must name the built program"
#endif

namespace kadorina::testing {
namespace {

using namespace std::chrono_literals;
using Keys = KGlobalAccelClient::Keys;

// Qt's key ints, as kglobalaccel carries them: Qt::Key | Qt::KeyboardModifier.
constexpr std::int32_t kQtMeta = 0x10000000;
constexpr std::int32_t kQtAlt = 0x08000000;
constexpr std::int32_t kQtCtrl = 0x04000000;
constexpr std::int32_t kQtLeft = 0x01000012;
constexpr std::int32_t kQtUp = 0x01000013;
constexpr std::int32_t kQtRight = 0x01000014;
constexpr std::int32_t kQtReturn = 0x01000004;

// Each target, the keys its default shortcut is pressed with (evdev codes:
// ⌘ is the Super key, ⌥ Alt, ⌃ Ctrl), the key kglobalaccel holds for it and
// the name of its action in KWin's component.
struct Target {
    Side side;
    std::vector<int> press;
    std::int32_t qtKey;
    const char* action;
};

const Target kTargets[] = {
    {Side::left,
     {KEY_LEFTALT, KEY_LEFTMETA, KEY_LEFT},
     kQtMeta | kQtAlt | kQtLeft,
     "kadorina-left"},
    {Side::top, {KEY_LEFTALT, KEY_LEFTMETA, KEY_UP}, kQtMeta | kQtAlt | kQtUp, "kadorina-top"},
    {Side::right,
     {KEY_LEFTALT, KEY_LEFTMETA, KEY_RIGHT},
     kQtMeta | kQtAlt | kQtRight,
     "kadorina-right"},
    {Side::maximize,
     {KEY_LEFTCTRL, KEY_LEFTALT, KEY_ENTER},
     kQtCtrl | kQtAlt | kQtReturn,
     "kadorina-maximize"},
    {Side::center, {KEY_LEFTCTRL, KEY_LEFTALT, KEY_C}, kQtCtrl | kQtAlt | 'C', "kadorina-center"},
    {Side::topLeft, {KEY_LEFTCTRL, KEY_LEFTALT, KEY_U}, kQtCtrl | kQtAlt | 'U', "kadorina-topLeft"},
    {Side::topRight,
     {KEY_LEFTCTRL, KEY_LEFTALT, KEY_I},
     kQtCtrl | kQtAlt | 'I',
     "kadorina-topRight"},
    {Side::bottomLeft,
     {KEY_LEFTCTRL, KEY_LEFTALT, KEY_J},
     kQtCtrl | kQtAlt | 'J',
     "kadorina-bottomLeft"},
    {Side::bottomRight,
     {KEY_LEFTCTRL, KEY_LEFTALT, KEY_K},
     kQtCtrl | kQtAlt | 'K',
     "kadorina-bottomRight"},
};

const Target& target(Side side) {
    return *std::find_if(std::begin(kTargets), std::end(kTargets),
                         [&](const Target& t) { return t.side == side; });
}

// KWin's own actions that hold the defaults of the left, top and right
// halves in KDE's default settings.
constexpr struct {
    const char* action;
    Side side;
} kKWinClashes[] = {
    {"Switch Window Left", Side::left},
    {"Switch Window Up", Side::top},
    {"Switch Window Right", Side::right},
};

bool clashesWithKWin(Side side) {
    return std::any_of(std::begin(kKWinClashes), std::end(kKWinClashes),
                       [&](const auto& c) { return c.side == side; });
}

RootRect root(const KWinRect& r) {
    return {r.x, r.y, r.width, r.height};
}

KWinRect kwin(const RootRect& r) {
    return {r.x, r.y, r.width, r.height};
}

KWinRect expected(Side side, const KWinRect& area, const KWinRect& before) {
    return kwin(expectedFrame(side, root(area), root(before)));
}

// Which edges of the area a target touches on the right and at the bottom:
// a window that keeps a larger or smaller size than its target stays against
// those (and against the left and top edges otherwise).
bool clingsRight(Side side) {
    return side == Side::right || side == Side::topRight || side == Side::bottomRight;
}
bool clingsBottom(Side side) {
    return side == Side::bottomLeft || side == Side::bottomRight;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The test's own connection to the session bus: a client like any other.
class TestBus {
  public:
    struct Reply {
        GVariant* value = nullptr;  // owned; null on an error
        std::string error;          // the D-Bus error name
        std::string message;
        // " answered <value>" when there was an answer, for failure messages.
        std::string printed() const {
            if (value == nullptr) {
                return {};
            }
            gchar* text = g_variant_print(value, TRUE);
            std::string out = std::string(" answered ") + text;
            g_free(text);
            return out;
        }
        ~Reply() {
            if (value != nullptr) {
                g_variant_unref(value);
            }
        }
    };

    explicit TestBus(const std::string& address) {
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (connection_ != nullptr) {
            g_dbus_connection_set_exit_on_close(connection_, FALSE);
        }
    }
    ~TestBus() {
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    TestBus(const TestBus&) = delete;
    TestBus& operator=(const TestBus&) = delete;

    bool ok() const { return connection_ != nullptr; }

    // Takes `args`.
    std::unique_ptr<Reply> call(const std::string& service, const char* path, const char* interface,
                                const char* method, GVariant* args) {
        auto reply = std::make_unique<Reply>();
        GError* e = nullptr;
        reply->value = g_dbus_connection_call_sync(
            connection_, service.c_str(), path, interface, method, args, nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &e);
        if (e != nullptr) {
            gchar* name = g_dbus_error_get_remote_error(e);
            reply->error = name != nullptr ? name : "(not a D-Bus error)";
            reply->message = e->message;
            g_free(name);
            g_error_free(e);
        }
        return reply;
    }

  private:
    GDBusConnection* connection_ = nullptr;
};

// How the program is set up before it is launched.
struct Launch {
    KWinSession::Options session;
    // "重なるデスクトップ標準のキーを止める": KWin's clashing keys are
    // switched off while the program runs.
    bool stopClashes = true;
    bool paused = false;
};

class KWinBackendTest : public ::testing::Test {
  protected:
    // Starts the session and the program, and waits until the program is
    // in: its script loaded, kglobalaccel giving each action the key it
    // should have, and its own window (the settings window, as there is no
    // tray) listed by KWin, which it shows once its shortcuts are applied.
    void launch(const Launch& how) {
        if (const auto why = KWinSession::unavailable()) {
            GTEST_SKIP() << *why;
        }
        std::string error;
        session_ = KWinSession::start(how.session, &error);
        ASSERT_NE(session_, nullptr) << error;
        const auto env = session_->environment();
        kglobalaccel_ = KGlobalAccelClient::open(session_->busAddress(), &error);
        ASSERT_TRUE(kglobalaccel_) << error;
        configHome_ = env.at("XDG_CONFIG_HOME");
        runtimeDir_ = env.at("XDG_RUNTIME_DIR");

        // KWin's own defaults, written by kglobalaccel at its start.
        ASSERT_TRUE(eventually(
            [&] {
                const auto lines = kwinLines();
                return std::find(lines.begin(), lines.end(),
                                 "Switch Window Left=Meta+Alt+Left,Meta+Alt+Left,Switch to "
                                 "Window to the Left") != lines.end();
            },
            5s))
            << "kglobalaccel did not write KWin's defaults\n"
            << session_->logs();
        kwinLinesBefore_ = kwinLines();

        Preferences prefs(env.at("HOME"), configHome_);
        prefs.systemKeys->setWantStop(how.stopClashes);
        prefs.shortcuts->setPaused(how.paused);

        app_ = session_->launch({KADORINA_EXECUTABLE}, "kadorina", {}, &error);
        ASSERT_TRUE(app_) << error;
        const bool in = eventually(
            [&] {
                return session_->isScriptLoaded("kadorina") &&
                       std::all_of(std::begin(kTargets), std::end(kTargets), [&](const Target& t) {
                           return actionKeys(t.action) == keysWanted(how, t.side);
                       });
            },
            10s);
        ASSERT_TRUE(in) << "the program's script and keys are not in place\n"
                        << keyReport() << report();
        const pid_t pid = app_->pid();
        ASSERT_TRUE(
            session_->waitForWindow([&](const KWinWindow& w) { return w.pid == pid; }, 10s, &error))
            << "the program shows no window: " << error << report();
    }

    static Keys keysWanted(const Launch& how, Side side) {
        if (how.paused || (!how.stopClashes && clashesWithKWin(side))) {
            return {};
        }
        return {target(side).qtKey};
    }

    // What kglobalaccel holds for one of KWin's actions, without the 0 it
    // answers for an action with no key; {-1} when it could not be asked.
    Keys actionKeys(const std::string& action) {
        auto keys = kglobalaccel_->keys("kwin", action).value_or(Keys{-1});
        std::erase(keys, 0);
        return keys;
    }

    std::vector<std::string> kwinLines() const {
        return shortcutFileGroup(configHome_ / "kglobalshortcutsrc", "kwin");
    }

    std::string keyReport() {
        std::string out = "kglobalaccel:";
        for (const auto& t : kTargets) {
            out += std::string("\n  ") + t.action + " =";
            for (const auto k : actionKeys(t.action)) {
                out += " " + std::to_string(k);
            }
        }
        for (const auto& c : kKWinClashes) {
            out += std::string("\n  ") + c.action + " =";
            for (const auto k : actionKeys(c.action)) {
                out += " " + std::to_string(k);
            }
        }
        return out + "\n";
    }

    // The windows as KWin has them now, the program's standard error and
    // every log of the session.
    std::string report() {
        std::string out = "\nwindows:";
        if (const auto now = session_->snapshot()) {
            for (const auto& w : now->windows) {
                out += "\n  " + toString(w.frame) + "  pid " + std::to_string(w.pid) + "  \"" +
                       w.caption + "\"" + (w.active ? "  active" : "") + (w.x11 ? "  x11" : "");
            }
            for (const auto& s : now->screens) {
                out += "\n  screen " + toString(s.geometry) + ", maximize area " +
                       toString(s.maximizeArea);
            }
        } else {
            out += " (KWin did not answer)";
        }
        return out + "\n" + session_->logs();
    }

    // Opens a window and waits until KWin has made it the active one.
    std::optional<KWinSession::OpenedWindow> openActive(
        const std::function<std::optional<KWinSession::OpenedWindow>(std::string*)>& open) {
        std::string error;
        auto opened = open(&error);
        EXPECT_TRUE(opened) << error << report();
        if (!opened) {
            return std::nullopt;
        }
        const auto active = session_->waitUntil(
            [&](const KWinSnapshot& s) { return s.activeUuid == opened->window.uuid; }, 5s, &error);
        EXPECT_TRUE(active) << "never active: " << error << report();
        if (!active) {
            return std::nullopt;
        }
        return opened;
    }
    std::optional<KWinSession::OpenedWindow> openActive(const KWinSession::TestWindow& window) {
        return openActive(
            [&](std::string* error) { return session_->openTestWindow(window, error); });
    }

    KWinRect frameOf(const std::string& uuid) {
        return session_->windowFrame(uuid).value_or(KWinRect{-1, -1, -1, -1});
    }

    // Reads the window's frame until `good` holds of it, for at most
    // `timeout`; the last frame read.
    KWinRect waitForFrame(const std::string& uuid, const std::function<bool(const KWinRect&)>& good,
                          std::chrono::milliseconds timeout = 3s) {
        KWinRect frame;
        eventually(
            [&] {
                frame = frameOf(uuid);
                return good(frame);
            },
            timeout);
        return frame;
    }

    // True when the window keeps `frame` for `span` (a press that should do
    // nothing: the script's answer and a move take a few milliseconds).
    bool staysAt(const std::string& uuid, const KWinRect& frame,
                 std::chrono::milliseconds span = 1s) {
        return !eventually([&] { return frameOf(uuid) != frame; }, span);
    }

    KWinScreen screen(int index) {
        const auto now = session_->snapshot();
        if (!now || index >= static_cast<int>(now->screens.size())) {
            ADD_FAILURE() << "KWin shows no screen " << index;
            return {};
        }
        return now->screens[static_cast<std::size_t>(index)];
    }

    bool press(Side side) {
        std::string error;
        const bool pressed = session_->pressKey(target(side).press, &error);
        EXPECT_TRUE(pressed) << error;
        return pressed;
    }

    // The script the program wrote for KWin, and the program's bus name from
    // its first line: var kadorina = {...};
    std::filesystem::path scriptFile() const {
        return runtimeDir_ / ("kadorina-kwin-" + session_->waylandDisplay() + ".js");
    }
    std::string programBusName() const {
        std::ifstream in(scriptFile());
        std::string first;
        std::getline(in, first);
        const std::string prefix = "var kadorina = ";
        if (!first.starts_with(prefix) || !first.ends_with(";")) {
            return {};
        }
        const auto config = nlohmann::json::parse(
            first.substr(prefix.size(), first.size() - prefix.size() - 1), nullptr, false);
        return config.is_object() && config.contains("service") && config["service"].is_string()
                   ? config["service"].get<std::string>()
                   : std::string();
    }

    void TearDown() override {
        if (app_) {
            app_->stop();
        }
    }

    std::unique_ptr<KWinSession> session_;
    std::unique_ptr<KGlobalAccelClient> kglobalaccel_;
    std::unique_ptr<SessionProcess> app_;
    std::filesystem::path configHome_;
    std::filesystem::path runtimeDir_;
    std::vector<std::string> kwinLinesBefore_;
};

// --- Where windows land ---

// What a snapped window should look like.
enum class Check {
    // Exactly the target (the centre keeps the size the window had).
    exact,
    // The target grown to the window's minimum size, against the edges the
    // target touches.
    grownToMinimum,
    // A size of the window's own, no larger than the target and less than a
    // character cell (and the decoration's rounding) short of it, against
    // the edges the target touches.
    ownSize,
};

enum class Opened {
    testWindow,
    // weston-terminal: Wayland, with decorations and shadows of its own.
    waylandTerminal,
    // xterm on Xwayland: size steps in WM_NORMAL_HINTS, which KWin applies
    // a moment after a new frame.
    x11Terminal,
};

// What is done to the session before the first press.
enum class Setup {
    none,
    // The window is moved to the second output first.
    onSecondScreen,
    // Two X11 docks reserve a strip on the left and one at the bottom
    // (_NET_WM_STRUT_PARTIAL), as a panel does.
    panels,
};

struct SnapCase {
    const char* name;
    KWinSession::Options session;
    Opened opened;
    KWinSession::TestWindow window;
    Setup setup;
    // Through kglobalaccel's invokeShortcut on the script's action instead of
    // a key press: what a click in KDE's shortcut settings or another
    // program's menu does.
    bool invoked;
    std::vector<Side> sides;
    Check check;
};

void PrintTo(const SnapCase& c, std::ostream* out) {
    *out << c.name;
}

// An odd-sized output, so that the halves' rounding shows.
constexpr KWinSession::Options kOdd{.width = 1281, .height = 721};
const std::vector<Side> kAllNine = {Side::left,     Side::top,        Side::right,
                                    Side::maximize, Side::topLeft,    Side::center,
                                    Side::topRight, Side::bottomLeft, Side::bottomRight};

const SnapCase kSnapCases[] = {
    {"NineTargetsWayland",
     kOdd,
     Opened::testWindow,
     {.title = "nine-wayland"},
     Setup::none,
     false,
     kAllNine,
     Check::exact},
    {"NineTargetsXwayland",
     kOdd,
     Opened::testWindow,
     {.x11 = true, .title = "nine-x11"},
     Setup::none,
     false,
     kAllNine,
     Check::exact},
    {"WaylandTerminalWithSizeSteps",
     {},
     Opened::waylandTerminal,
     {.title = "steps"},
     Setup::none,
     false,
     {Side::right, Side::bottomRight},
     Check::ownSize},
    {"XwaylandTerminalWithSizeSteps",
     {},
     Opened::x11Terminal,
     {.title = "steps-x11"},
     Setup::none,
     false,
     {Side::right, Side::bottomRight, Side::left},
     Check::ownSize},
    {"MinimumSizeLargerThanTheHalf",
     {},
     Opened::testWindow,
     {.minWidth = 1100, .minHeight = 700, .title = "minimum"},
     Setup::none,
     false,
     {Side::right, Side::bottomRight, Side::top, Side::bottomLeft},
     Check::grownToMinimum},
    {"MinimumSizeXwayland",
     {},
     Opened::testWindow,
     {.x11 = true, .minWidth = 1100, .minHeight = 700, .title = "minimum-x11"},
     Setup::none,
     false,
     {Side::right, Side::bottomRight, Side::top, Side::bottomLeft},
     Check::grownToMinimum},
    {"MaximizedWayland",
     kOdd,
     Opened::testWindow,
     {.title = "maximized", .maximized = true},
     Setup::none,
     false,
     {Side::left},
     Check::exact},
    {"MaximizedXwayland",
     kOdd,
     Opened::testWindow,
     {.x11 = true, .title = "maximized-x11", .maximized = true},
     Setup::none,
     false,
     {Side::left},
     Check::exact},
    {"SecondScreen",
     {.width = 1280, .height = 720, .outputCount = 2},
     Opened::testWindow,
     {.title = "second"},
     Setup::onSecondScreen,
     false,
     {Side::left, Side::bottomRight, Side::center, Side::right},
     Check::exact},
    {"PanelsReserveSpace",
     kOdd,
     Opened::testWindow,
     {.title = "panels"},
     Setup::panels,
     false,
     {Side::left, Side::bottomRight, Side::center, Side::top, Side::maximize},
     Check::exact},
    {"InvokedThroughKGlobalAccel",
     kOdd,
     Opened::testWindow,
     {.title = "invoked"},
     Setup::none,
     true,
     {Side::right, Side::topLeft},
     Check::exact},
};

class KWinSnapTest : public KWinBackendTest, public ::testing::WithParamInterface<SnapCase> {
  protected:
    // Docks of the test's own X11 client on Xwayland: a strip of `left`
    // pixels along the left edge, one of `bottom` pixels along the bottom.
    void addPanels(int left, int bottom) {
        x_ = std::make_unique<PlainXClient>(session_->x11Display().c_str());
        ASSERT_TRUE(x_->ok());
        const auto s = screen(0).geometry;
        const auto last = [](int extent) { return static_cast<std::uint32_t>(extent - 1); };
        dock({s.x, s.y, left, s.height},
             {static_cast<std::uint32_t>(left), 0, 0, 0, 0, last(s.height), 0, 0, 0, 0, 0, 0});
        dock({s.x, s.y + s.height - bottom, s.width, bottom},
             {0, 0, 0, static_cast<std::uint32_t>(bottom), 0, 0, 0, 0, 0, 0, 0, last(s.width)});
    }

    void dock(const KWinRect& r, const std::array<std::uint32_t, 12>& strut) {
        xcb_connection_t* c = x_->conn();
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, x_->root(), static_cast<std::int16_t>(r.x),
                          static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                          static_cast<std::uint16_t>(r.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          x_->screen()->root_visual, 0, nullptr);
        const xcb_atom_t type = x_->atom("_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, x_->atom("_NET_WM_WINDOW_TYPE"),
                            XCB_ATOM_ATOM, 32, 1, &type);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, x_->atom("_NET_WM_STRUT_PARTIAL"),
                            XCB_ATOM_CARDINAL, 32, 12, strut.data());
        xcb_map_window(c, w);
        xcb_flush(c);
    }

    // Moves the active window with a script of the test's own.
    void moveActive(const KWinRect& to) {
        const auto script = session_->directory() / "move.js";
        std::ofstream(script) << "workspace.activeClient.frameGeometry = {x: " << to.x
                              << ", y: " << to.y << ", width: " << to.width
                              << ", height: " << to.height << "};\n";
        std::string error;
        ASSERT_TRUE(session_->loadScript(script, "kadorina-test-move", &error)) << error;
        // Unloaded only once it has run: start() runs a loaded script later.
        (void)session_->waitUntil(
            [&](const KWinSnapshot& s) { return s.active() && s.active()->frame == to; }, 5s);
        session_->unloadScript("kadorina-test-move");
    }

    std::optional<KWinSession::OpenedWindow> openXterm(const std::string& title,
                                                       std::string* error) {
        auto process = session_->launch({"xterm", "-T", title, "-e", "cat"}, "xterm", {}, error);
        if (!process) {
            return std::nullopt;
        }
        const pid_t pid = process->pid();
        auto window = session_->waitForWindow(
            [&](const KWinWindow& w) { return w.pid == pid && w.caption == title; }, 10s, error);
        if (!window) {
            return std::nullopt;
        }
        return KWinSession::OpenedWindow{std::move(process), std::move(*window)};
    }

    bool invoke(Side side) {
        TestBus bus(session_->busAddress());
        const auto reply =
            bus.call("org.kde.kglobalaccel", "/component/kwin", "org.kde.kglobalaccel.Component",
                     "invokeShortcut", g_variant_new("(s)", target(side).action));
        EXPECT_TRUE(reply->error.empty()) << reply->error << ": " << reply->message;
        return reply->error.empty();
    }

    std::unique_ptr<PlainXClient> x_;
};

// Each press lands the active window where its target says, as KWin reports
// the frame afterwards, measured against the area KWin gives a maximised
// window on the window's screen.
TEST_P(KWinSnapTest, Lands) {
    const SnapCase& c = GetParam();
    launch({.session = c.session});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    std::optional<KWinSession::OpenedWindow> opened;
    switch (c.opened) {
        case Opened::testWindow:
            opened = openActive(c.window);
            break;
        case Opened::waylandTerminal:
            opened = openActive(
                [&](std::string* error) { return session_->openTerminal(c.window.title, error); });
            break;
        case Opened::x11Terminal:
            opened =
                openActive([&](std::string* error) { return openXterm(c.window.title, error); });
            break;
    }
    ASSERT_TRUE(opened);
    const std::string uuid = opened->window.uuid;

    int screenIndex = 0;
    switch (c.setup) {
        case Setup::none:
            break;
        case Setup::onSecondScreen: {
            screenIndex = 1;
            const auto second = screen(1).geometry;
            ASSERT_NO_FATAL_FAILURE(moveActive({second.x + 150, second.y + 100, 640, 480}));
            const KWinRect moved{second.x + 150, second.y + 100, 640, 480};
            ASSERT_EQ(waitForFrame(uuid, [&](const KWinRect& f) { return f == moved; }), moved)
                << report();
            break;
        }
        case Setup::panels: {
            const auto whole = screen(0).geometry;
            // What is left is odd-sized again.
            ASSERT_NO_FATAL_FAILURE(addPanels(60, 36));
            const KWinRect free{whole.x + 60, whole.y, whole.width - 60, whole.height - 36};
            ASSERT_TRUE(eventually([&] { return screen(0).maximizeArea == free; }, 5s))
                << "KWin does not keep the docks' space free" << report();
            // Docks take no focus.
            const auto now = session_->snapshot();
            ASSERT_TRUE(now && now->activeUuid == uuid) << report();
            break;
        }
    }
    const KWinRect area = screen(screenIndex).maximizeArea;

    for (const Side side : c.sides) {
        SCOPED_TRACE(std::string(side.title()) + " (" + target(side).action + ")");
        const KWinRect before = frameOf(uuid);
        const KWinRect exact = expected(side, area, before);
        KWinRect want = exact;
        std::function<bool(const KWinRect&)> good = [&](const KWinRect& f) { return f == want; };
        if (c.check == Check::grownToMinimum) {
            want.width = std::max(exact.width, c.window.minWidth);
            want.height = std::max(exact.height, c.window.minHeight);
            if (clingsRight(side)) {
                want.x = area.x + area.width - want.width;
            }
            if (clingsBottom(side)) {
                want.y = area.y + area.height - want.height;
            }
        } else if (c.check == Check::ownSize) {
            // The terminals' cells are under 20 x 40 pixels.
            good = [&](const KWinRect& f) {
                const bool x =
                    clingsRight(side) ? f.x + f.width == exact.x + exact.width : f.x == exact.x;
                const bool y =
                    clingsBottom(side) ? f.y + f.height == exact.y + exact.height : f.y == exact.y;
                return x && y && f.width <= exact.width && f.height <= exact.height &&
                       f.width > exact.width - 20 && f.height > exact.height - 40;
            };
        }
        ASSERT_TRUE(c.invoked ? invoke(side) : press(side));
        const KWinRect got = waitForFrame(uuid, good);
        ASSERT_TRUE(good(got)) << "before " << before << ", area " << area << ", target " << exact
                               << ", wanted " << want << ", got " << got << report();
        if (c.check == Check::ownSize) {
            // A window that fits itself to its cells a moment later (an X11
            // one may show the frame sent for a moment first) ends up just as
            // well placed: the program's correction came after it. Judged
            // once the frame has kept still for longer than the compositor
            // side waits for a window to settle.
            KWinRect last = got;
            auto stillSince = std::chrono::steady_clock::now();
            const auto deadline = stillSince + 3s;
            while (std::chrono::steady_clock::now() - stillSince < 600ms &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(20ms);
                const KWinRect now = frameOf(uuid);
                if (now != last) {
                    last = now;
                    stillSince = std::chrono::steady_clock::now();
                }
            }
            EXPECT_TRUE(good(last)) << "it moved on from " << got << " to " << last << " (target "
                                    << exact << ")" << report();
            EXPECT_NE(last, exact) << "the terminal's cells fit the target exactly, so the case "
                                      "shows nothing of a size of its own";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KWinSnapTest, ::testing::ValuesIn(kSnapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Keys, pause, the program's object, quitting ---

// With the option off, the three defaults KWin's own "Switch Window ..."
// actions hold stay theirs: the program's actions get no key, and ⌥⌘←
// switches to the window on the left instead of snapping; a default nobody
// holds works.
TEST_F(KWinBackendTest, KeyKWinHoldsIsRefusedAndAFreeOneWorks) {
    launch({.session = {}, .stopClashes = false});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    for (const auto& clash : kKWinClashes) {
        EXPECT_EQ(actionKeys(clash.action), Keys{target(clash.side).qtKey}) << keyReport();
        EXPECT_EQ(actionKeys(target(clash.side).action), Keys{}) << keyReport();
    }
    // The program's own window out of the way: it would otherwise be the
    // window to the left of a window on the right.
    const pid_t pid = app_->pid();
    const auto script = session_->directory() / "minimize.js";
    std::ofstream(script) << "workspace.clientList().forEach(function (c) {\n"
                             "    if (c.pid === "
                          << pid << ") { c.minimized = true; }\n});\n";
    ASSERT_TRUE(session_->loadScript(script, "kadorina-test-minimize"));
    // Unloaded only once it has run: start() runs a loaded script later.
    (void)session_->waitUntil(
        [&](const KWinSnapshot& s) {
            for (const auto& w : s.windows) {
                if (w.pid == pid && !w.minimized) {
                    return false;
                }
            }
            return true;
        },
        5s);
    session_->unloadScript("kadorina-test-minimize");

    const KWinRect area = screen(0).maximizeArea;
    auto left = openActive(KWinSession::TestWindow{.title = "on-the-left"});
    ASSERT_TRUE(left);
    ASSERT_TRUE(press(Side::bottomLeft));
    const KWinRect bottomLeft = expected(Side::bottomLeft, area, {});
    ASSERT_EQ(waitForFrame(left->window.uuid, [&](auto& f) { return f == bottomLeft; }), bottomLeft)
        << "a free default does not snap" << report();

    auto right = openActive(KWinSession::TestWindow{.title = "on-the-right"});
    ASSERT_TRUE(right);
    ASSERT_TRUE(press(Side::bottomRight));
    const KWinRect bottomRight = expected(Side::bottomRight, area, {});
    ASSERT_EQ(waitForFrame(right->window.uuid, [&](auto& f) { return f == bottomRight; }),
              bottomRight)
        << report();

    ASSERT_TRUE(press(Side::left));
    std::string error;
    EXPECT_TRUE(session_->waitUntil(
        [&](const KWinSnapshot& s) { return s.activeUuid == left->window.uuid; }, 3s, &error))
        << "KWin's Switch Window Left did not run: " << error << report();
    EXPECT_TRUE(staysAt(right->window.uuid, bottomRight)) << report();
    EXPECT_EQ(frameOf(left->window.uuid), bottomLeft) << report();
}

// Launched paused, the program gives its actions no key: presses of its
// defaults do nothing.
TEST_F(KWinBackendTest, PausedLaunchHoldsNoKey) {
    launch({.session = {}, .stopClashes = false, .paused = true});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    auto window = openActive(KWinSession::TestWindow{.title = "paused"});
    ASSERT_TRUE(window);
    const KWinRect before = frameOf(window->window.uuid);
    for (const Side side : {Side::bottomLeft, Side::maximize, Side::center}) {
        SCOPED_TRACE(side.title());
        ASSERT_TRUE(press(side));
        EXPECT_TRUE(staysAt(window->window.uuid, before, 500ms)) << report();
    }
    EXPECT_TRUE(std::all_of(std::begin(kTargets), std::end(kTargets), [&](const Target& t) {
        return actionKeys(t.action).empty();
    })) << keyReport();
}

// The program never moves its own windows: a press while one of them is in
// front, before any other application was, moves nothing; once another
// application has been active, a press while the program is in front snaps
// that application's window.
TEST_F(KWinBackendTest, PressWhileTheProgramIsInFront) {
    launch({});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    const pid_t pid = app_->pid();
    std::string error;
    auto own = session_->waitUntil(
        [&](const KWinSnapshot& s) { return s.active() != nullptr && s.active()->pid == pid; }, 5s,
        &error);
    ASSERT_TRUE(own) << "the program's window is not in front: " << error << report();
    const std::string ownUuid = own->activeUuid;
    const KWinRect ownFrame = own->active()->frame;
    ASSERT_TRUE(press(Side::bottomLeft));
    EXPECT_TRUE(staysAt(ownUuid, ownFrame, 500ms)) << report();

    auto window = openActive(KWinSession::TestWindow{.title = "behind"});
    ASSERT_TRUE(window);
    const auto script = session_->directory() / "activate.js";
    std::ofstream(script) << "workspace.clientList().forEach(function (c) {\n"
                             "    if (String(c.internalId) === \""
                          << ownUuid << "\") { workspace.activeClient = c; }\n});\n";
    // Unloaded only once it has run: start() runs a loaded script later,
    // and one unloaded before then never runs.
    ASSERT_TRUE(session_->loadScript(script, "kadorina-test-activate"));
    const bool activated =
        session_
            ->waitUntil([&](const KWinSnapshot& s) { return s.activeUuid == ownUuid; }, 5s, &error)
            .has_value();
    session_->unloadScript("kadorina-test-activate");
    ASSERT_TRUE(activated) << error << report();

    const KWinRect before = frameOf(window->window.uuid);
    ASSERT_TRUE(press(Side::bottomLeft));
    const KWinRect quarter = expected(Side::bottomLeft, screen(0).maximizeArea, before);
    EXPECT_EQ(waitForFrame(window->window.uuid, [&](auto& f) { return f == quarter; }), quarter)
        << report();
    EXPECT_EQ(frameOf(ownUuid), ownFrame) << report();
}

// Windows come and go: once windows the user worked in have closed (one of
// each kind), a press still snaps the active window.
TEST_F(KWinBackendTest, SnapsAfterOtherWindowsHaveClosed) {
    launch({});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    auto wayland = openActive(KWinSession::TestWindow{.title = "closing-wayland"});
    auto x11 = openActive(KWinSession::TestWindow{.x11 = true, .title = "closing-x11"});
    auto staying = openActive(KWinSession::TestWindow{.title = "staying"});
    ASSERT_TRUE(wayland && x11 && staying);
    const KWinRect area = screen(0).maximizeArea;
    ASSERT_TRUE(press(Side::right));
    const KWinRect right = expected(Side::right, area, {});
    ASSERT_EQ(waitForFrame(staying->window.uuid, [&](auto& f) { return f == right; }), right)
        << "before any window closed" << report();

    wayland->process->stop();
    x11->process->stop();
    std::string error;
    ASSERT_TRUE(session_->waitUntil(
        [&](const KWinSnapshot& s) {
            return s.find(wayland->window.uuid) == nullptr && s.find(x11->window.uuid) == nullptr &&
                   s.activeUuid == staying->window.uuid;
        },
        5s, &error))
        << error << report();
    ASSERT_TRUE(press(Side::bottomLeft));
    const KWinRect quarter = expected(Side::bottomLeft, area, {});
    EXPECT_EQ(waitForFrame(staying->window.uuid, [&](auto& f) { return f == quarter; }), quarter)
        << "after two windows closed" << report();
}

// A second launch hands over to the program that runs (and ends, status 0)
// without touching what that one has in KWin: its script stays loaded, its
// keys stay given, and presses still snap.
TEST_F(KWinBackendTest, SecondLaunchLeavesTheFirstInCharge) {
    launch({});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    std::string error;
    auto second = session_->launch({KADORINA_EXECUTABLE}, "kadorina-second", {}, &error);
    ASSERT_TRUE(second) << error;
    const auto status = second->wait(10s);
    ASSERT_TRUE(status) << "the second launch still runs" << report();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << report();
    EXPECT_TRUE(app_->running());
    EXPECT_TRUE(session_->isScriptLoaded("kadorina"));
    for (const auto& t : kTargets) {
        EXPECT_EQ(actionKeys(t.action), Keys{t.qtKey}) << keyReport();
    }
    auto window = openActive(KWinSession::TestWindow{.title = "after-second"});
    ASSERT_TRUE(window);
    ASSERT_TRUE(press(Side::left));
    const KWinRect left = expected(Side::left, screen(0).maximizeArea, {});
    EXPECT_EQ(waitForFrame(window->window.uuid, [&](auto& f) { return f == left; }), left)
        << report();
}

// Only KWin may call the program's object: any other client of the session
// bus is refused, whatever it sends, and nothing moves; the refusals leave
// the program answering KWin as before.
TEST_F(KWinBackendTest, OnlyKWinMayCallTheProgram) {
    launch({});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    auto window = openActive(KWinSession::TestWindow{.title = "victim"});
    ASSERT_TRUE(window);
    const std::string uuid = window->window.uuid;
    const KWinRect before = frameOf(uuid);
    const KWinScreen s = screen(0);
    const auto rect = [](const KWinRect& r) {
        return nlohmann::json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
    };
    // A snapshot as the script would send it, naming the real window: taken
    // from anyone, it would move that window.
    const std::string snapshot = nlohmann::json{
        {"windows",
         {{{"id", uuid},
           {"pid", window->process->pid()},
           {"frame", rect(before)},
           {"normal", true},
           {"moveable", true},
           {"resizeable", true}}}},
        {"active", true},
        {"screens", {{{"frame", rect(s.geometry)}, {"area", rect(s.maximizeArea)}}}},
        {"pointer",
         {{"x", 10}, {"y", 10}}}}.dump();

    const std::string service = programBusName();
    ASSERT_TRUE(service.starts_with(":")) << readFile(scriptFile()).substr(0, 400);
    TestBus bus(session_->busAddress());
    ASSERT_TRUE(bus.ok());
    const struct {
        const char* method;
        std::function<GVariant*()> args;
    } calls[] = {
        {"Pressed", [&] { return g_variant_new("(ss)", "1", snapshot.c_str()); }},
        {"Snapshot", [&] { return g_variant_new("(s)", snapshot.c_str()); }},
        {"Settled", [&] { return g_variant_new("(ss)", "1", rect(s.geometry).dump().c_str()); }},
        {"Hello", [] { return g_variant_new("(s)", "5"); }},
        {"Activated",
         [&] { return g_variant_new("(s)", std::to_string(window->process->pid()).c_str()); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.method);
        const auto reply = bus.call(service, "/com/larkfen_apps/Kadorina",
                                    "com.larkfen_apps.Kadorina.KWin", call.method, call.args());
        EXPECT_EQ(reply->error, "org.freedesktop.DBus.Error.AccessDenied")
            << reply->message << reply->printed();
    }
    EXPECT_TRUE(staysAt(uuid, before, 500ms)) << report();

    ASSERT_TRUE(press(Side::left));
    const KWinRect left = expected(Side::left, s.maximizeArea, before);
    EXPECT_EQ(waitForFrame(uuid, [&](auto& f) { return f == left; }), left) << report();
}

// Quitting, or being killed (the guard started with the program cleans up
// then), leaves KWin as the program found it: its script unloaded, its
// actions gone from kglobalaccel (or without a key), KWin's switch-window
// keys back, kglobalaccel's file (KWin's group) as before the launch, line
// for line, and the script file removed.
struct Ending {
    const char* name;
    int signal;
};

void PrintTo(const Ending& e, std::ostream* out) {
    *out << e.name;
}

class KWinEndingTest : public KWinBackendTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(KWinEndingTest, LeavesKWinAsItWas) {
    launch({});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    for (const auto& clash : kKWinClashes) {
        EXPECT_EQ(actionKeys(clash.action), Keys{}) << keyReport();
    }
    const auto file = scriptFile();
    ASSERT_TRUE(std::filesystem::exists(file));

    ASSERT_EQ(::kill(app_->pid(), GetParam().signal), 0);
    const auto status = app_->wait(10s);
    ASSERT_TRUE(status) << "still running" << report();
    if (GetParam().signal == SIGKILL) {
        EXPECT_TRUE(WIFSIGNALED(*status)) << *status;
    } else {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << report();
    }

    // The guard notices within a second.
    EXPECT_TRUE(eventually([&] { return !session_->isScriptLoaded("kadorina"); }, 3s)) << report();
    for (const auto& t : kTargets) {
        EXPECT_TRUE(eventually(
            [&] {
                const auto actions = kglobalaccel_->actions("kwin");
                return actions &&
                       (std::find(actions->begin(), actions->end(), t.action) == actions->end() ||
                        actionKeys(t.action).empty());
            },
            3s))
            << t.action << " is still there" << keyReport();
    }
    for (const auto& clash : kKWinClashes) {
        EXPECT_TRUE(eventually(
            [&] { return actionKeys(clash.action) == Keys{target(clash.side).qtKey}; }, 5s))
            << clash.action << " has not got its key back" << keyReport() << report();
    }
    // kglobalaccel writes its file half a second after a change.
    EXPECT_TRUE(eventually([&] { return kwinLines() == kwinLinesBefore_; }, 5s))
        << ::testing::PrintToString(kwinLines()) << report();
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(file); }, 3s)) << report();
}

INSTANTIATE_TEST_SUITE_P(Signals, KWinEndingTest,
                         ::testing::Values(Ending{"Quit", SIGTERM}, Ending{"Killed", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kadorina::testing
