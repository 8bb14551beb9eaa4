// The program as it runs on GNOME's Wayland session: the real kadorina in a
// headless GNOME Shell (with Xwayland, which the program's own windows need),
// its extension installed and enabled, its shortcuts held as GNOME Shell
// keybindings and pressed through mutter's remote desktop; windows are read
// back from the shell through the test probe, settings from dconf.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compositor/compositor_snapshot.h"
#include "expected_frame.h"
#include "gnome_extension_files.h"
#include "gnome_session.h"
#include "placement/side.h"
#include "scoped_env.h"
#include "user_preferences.h"

#ifndef KADORINA_EXECUTABLE
#error "KADORINA_EXECUTABLE must name the built program"
#endif
#ifndef KADORINA_GNOME_EXTENSION_DIR
#error "KADORINA_GNOME_EXTENSION_DIR must name the built extensions' directory"
#endif

namespace kadorina::testing {
namespace {

using namespace std::chrono_literals;
using Settings = std::map<std::string, std::string>;

constexpr const char* kUuid = "kadorina@larkfen-apps.com";
constexpr const char* kProgramName = "com.larkfen_apps.Kadorina";
constexpr const char* kAgentName = "com.larkfen_apps.Kadorina.Shell";
constexpr const char* kAgentPath = "/com/larkfen_apps/Kadorina/Shell";
constexpr const char* kAgentInterface = "com.larkfen_apps.Kadorina.Shell";
constexpr const char* kExtensionSettings = "/org/gnome/shell/extensions/kadorina/";
constexpr const char* kWmKeys = "/org/gnome/desktop/wm/keybindings/";
constexpr const char* kShellKeys = "/org/gnome/shell/keybindings/";
constexpr const char* kNotRunning =
    "GNOME Shell's extension kadorina@larkfen-apps.com is not running: windows cannot be moved "
    "until it is switched on";

// Each target, the keys its default shortcut is pressed with (evdev codes:
// ⌘ is the Super key, ⌥ Alt, ⌃ Ctrl) and the accelerator the extension's
// settings should hold for it (GTK's syntax).
struct Target {
    Side side;
    std::vector<int> press;
    const char* accelerator;
};

const Target kTargets[] = {
    {Side::left, {KEY_LEFTALT, KEY_LEFTMETA, KEY_LEFT}, "<Alt><Super>Left"},
    {Side::top, {KEY_LEFTALT, KEY_LEFTMETA, KEY_UP}, "<Alt><Super>Up"},
    {Side::right, {KEY_LEFTALT, KEY_LEFTMETA, KEY_RIGHT}, "<Alt><Super>Right"},
    {Side::maximize, {KEY_LEFTCTRL, KEY_LEFTALT, KEY_ENTER}, "<Control><Alt>Return"},
    {Side::center, {KEY_LEFTCTRL, KEY_LEFTALT, KEY_C}, "<Control><Alt>c"},
    {Side::topLeft, {KEY_LEFTCTRL, KEY_LEFTALT, KEY_U}, "<Control><Alt>u"},
    {Side::topRight, {KEY_LEFTCTRL, KEY_LEFTALT, KEY_I}, "<Control><Alt>i"},
    {Side::bottomLeft, {KEY_LEFTCTRL, KEY_LEFTALT, KEY_J}, "<Control><Alt>j"},
    {Side::bottomRight, {KEY_LEFTCTRL, KEY_LEFTALT, KEY_K}, "<Control><Alt>k"},
};

const Target& target(Side side) {
    return *std::find_if(std::begin(kTargets), std::end(kTargets),
                         [&](const Target& t) { return t.side == side; });
}

// GNOME 43's own keybindings that hold the defaults of the left, top and
// right halves.
constexpr struct {
    const char* dir;
    const char* key;
    Side side;
} kGnomeClashes[] = {
    {kWmKeys, "switch-to-workspace-left", Side::left},
    {kShellKeys, "shift-overview-up", Side::top},
    {kWmKeys, "switch-to-workspace-right", Side::right},
};

bool clashesWithGnome(Side side) {
    return std::any_of(std::begin(kGnomeClashes), std::end(kGnomeClashes),
                       [&](const auto& c) { return c.side == side; });
}

GnomeRect expected(Side side, const GnomeRect& area, const GnomeRect& before) {
    const RootRect r = expectedFrame(side, {area.x, area.y, area.width, area.height},
                                     {before.x, before.y, before.width, before.height});
    return {r.x, r.y, r.width, r.height};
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

std::string printed(const Settings& settings) {
    std::string out;
    for (const auto& [key, value] : settings) {
        out += "\n  " + key + "=" + value;
    }
    return out.empty() ? " (none)" : out;
}

// The test's own connection to the session bus: a client like any other.
class TestBus {
  public:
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

    // The D-Bus error name the call ended with, empty when it was answered
    // (`answer` then holds the reply as text); takes `args`.
    std::string call(const char* service, const char* path, const char* interface,
                     const char* method, GVariant* args, std::string* answer = nullptr) {
        GError* e = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, service, path, interface, method, args, nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &e);
        std::string error;
        if (e != nullptr) {
            gchar* name = g_dbus_error_get_remote_error(e);
            error = name != nullptr ? name : std::string("(not a D-Bus error) ") + e->message;
            g_free(name);
            g_error_free(e);
        }
        if (reply != nullptr) {
            if (answer != nullptr) {
                gchar* text = g_variant_print(reply, TRUE);
                *answer = text;
                g_free(text);
            }
            g_variant_unref(reply);
        }
        return error;
    }

    // Sends a call without waiting for its answer; takes `args`.
    void send(const char* service, const char* path, const char* interface, const char* method,
              GVariant* args) {
        g_dbus_connection_call(connection_, service, path, interface, method, args, nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

    // The unique name that owns `name`, empty when none does.
    std::string owner(const char* name) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        if (reply == nullptr) {
            return {};
        }
        const gchar* unique = nullptr;
        g_variant_get(reply, "(&s)", &unique);
        std::string out = unique;
        g_variant_unref(reply);
        return out;
    }

    std::optional<pid_t> ownerPid(const char* name) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        if (reply == nullptr) {
            return std::nullopt;
        }
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return static_cast<pid_t>(pid);
    }

    // Sends a signal to `destination` alone, as the extension sends its own.
    bool emit(const std::string& destination, const char* path, const char* interface,
              const char* signal, GVariant* args) {
        const bool sent = g_dbus_connection_emit_signal(connection_, destination.c_str(), path,
                                                        interface, signal, args, nullptr) != FALSE;
        return sent && g_dbus_connection_flush_sync(connection_, nullptr, nullptr) != FALSE;
    }

  private:
    GDBusConnection* connection_ = nullptr;
};

// How the program is set up before it is launched.
struct Launch {
    GnomeShellSession::Options session{};
    // "重なるデスクトップ標準のキーを止める": GNOME's clashing keybindings
    // are switched off while the program runs.
    bool stopClashes = true;
    bool paused = false;
    // The extension switched off before the program starts.
    bool extensionOff = false;
};

class GnomeBackendTest : public ::testing::Test {
  protected:
    // The extension in the form this shell loads.
    static std::filesystem::path extensionDir() {
        const auto version = GnomeShellSession::shellVersion().value_or(0);
        return std::filesystem::path(KADORINA_GNOME_EXTENSION_DIR) /
               (version >= 45 ? "module" : "legacy") / kUuid;
    }

    // Starts the session with the extension and Xwayland, writes the
    // program's preferences and starts the program; waits until it is in:
    // it owns its bus name, the extension's settings give each target the
    // key it should have (unless the extension is off), and its own window
    // (the settings window, as GNOME Shell has no tray) is listed, which it
    // shows once its shortcuts are applied.
    void launch(const Launch& how) {
        if (const auto why = GnomeShellSession::unavailable()) {
            GTEST_SKIP() << *why;
        }
        GnomeShellSession::Options options = how.session;
        options.extensions = {extensionDir()};
        options.x11 = true;
        std::string error;
        session_ = GnomeShellSession::start(options, &error);
        ASSERT_NE(session_, nullptr) << error;
        bus_ = std::make_unique<TestBus>(session_->busAddress());
        ASSERT_TRUE(bus_->ok());
        if (how.extensionOff) {
            ASSERT_TRUE(session_->disableExtension(kUuid, &error)) << error;
            ASSERT_EQ(session_->waitForExtensionState(kUuid, GnomeExtensionState::Disabled, 3s),
                      GnomeExtensionState::Disabled);
        }
        wmBefore_ = dump(kWmKeys);
        shellBefore_ = dump(kShellKeys);

        const auto env = session_->environment();
        Preferences prefs(env.at("HOME"), env.at("XDG_CONFIG_HOME"));
        prefs.systemKeys->setWantStop(how.stopClashes);
        prefs.shortcuts->setPaused(how.paused);

        app_ = session_->launch({KADORINA_EXECUTABLE}, "kadorina", {}, &error);
        ASSERT_TRUE(app_) << error;
        const pid_t pid = app_->pid();
        ASSERT_TRUE(eventually([&] { return bus_->ownerPid(kProgramName) == pid; }, 10s))
            << "the program does not own " << kProgramName << report();
        if (!how.extensionOff) {
            ASSERT_TRUE(eventually([&] { return keysAre(how); }, 10s))
                << "the program's keys are not in place:" << printed(extensionKeys()) << report();
        }
        ASSERT_TRUE(session_->waitForWindow([&](const GnomeWindow& w) { return w.pid == pid; }, 10s,
                                            &error))
            << "the program shows no window: " << error << report();
    }

    // The accelerators the extension's settings should hold, each as dconf
    // dump prints a key holding it alone, sorted.
    static std::vector<std::string> keysWanted(const Launch& how) {
        std::vector<std::string> out;
        for (const auto& t : kTargets) {
            if (!how.paused && (how.stopClashes || !clashesWithGnome(t.side))) {
                out.push_back(std::string("['") + t.accelerator + "']");
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // What the extension's settings hold, sorted, whatever its keys are
    // called.
    std::vector<std::string> keysHeld() {
        std::vector<std::string> out;
        for (const auto& [key, value] : extensionKeys()) {
            out.push_back(value);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    bool keysAre(const Launch& how) { return keysHeld() == keysWanted(how); }

    // Every key set in a dconf directory, as `dconf dump` prints it.
    Settings dump(const std::string& dir) {
        std::string error;
        auto dconf = session_->launch({"dconf", "dump", dir}, "dconf-dump", {}, &error);
        EXPECT_TRUE(dconf) << error;
        if (!dconf) {
            return {{"(dconf)", "did not start"}};
        }
        // Up to the end of its output.
        (void)dconf->waitForLine([](const std::string&) { return false; }, 5s);
        Settings out;
        for (const auto& line : dconf->lines()) {
            const auto eq = line.find('=');
            if (eq != std::string::npos && !line.starts_with("[")) {
                out[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        return out;
    }

    // The extension's settings, a key set to no accelerator left out.
    Settings extensionKeys() {
        auto keys = dump(kExtensionSettings);
        std::erase_if(keys, [](const auto& entry) { return entry.second == "@as []"; });
        return keys;
    }

    // The windows as the shell has them now, the program's standard error
    // and every log of the session.
    std::string report() {
        std::string out = "\nwindows:";
        if (const auto now = session_->snapshot()) {
            for (const auto& w : now->windows) {
                out += "\n  " + toString(w.frame) + "  pid " + std::to_string(w.pid) + "  \"" +
                       w.title + "\"" + (w.focus ? "  focus" : "") + (w.x11 ? "  x11" : "") +
                       (w.maximizedHorizontally || w.maximizedVertically ? "  maximized" : "");
            }
            for (const auto& m : now->monitors) {
                out +=
                    "\n  monitor " + toString(m.geometry) + ", work area " + toString(m.workArea);
            }
        } else {
            out += " (the shell did not answer)";
        }
        return out + "\n" + session_->logs();
    }

    // Opens a window and waits until it has the focus.
    std::optional<GnomeShellSession::OpenedWindow> openFocused(
        const std::function<std::optional<GnomeShellSession::OpenedWindow>(std::string*)>& open) {
        std::string error;
        auto opened = open(&error);
        EXPECT_TRUE(opened) << error << report();
        if (!opened) {
            return std::nullopt;
        }
        if (!focusedIs(opened->window.id)) {
            ADD_FAILURE() << "never focused" << report();
            return std::nullopt;
        }
        return opened;
    }
    std::optional<GnomeShellSession::OpenedWindow> openFocused(
        const GnomeShellSession::TestWindow& window) {
        return openFocused(
            [&](std::string* error) { return session_->openTestWindow(window, error); });
    }

    bool focusedIs(std::uint64_t id, std::chrono::milliseconds limit = 5s) {
        return session_
            ->waitUntil(
                [&](const GnomeSnapshot& s) {
                    const auto* focused = s.focused();
                    return focused != nullptr && focused->id == id;
                },
                limit)
            .has_value();
    }

    GnomeRect frameOf(std::uint64_t id) {
        return session_->windowFrame(id).value_or(GnomeRect{-1, -1, -1, -1});
    }

    // Reads the window's frame until `good` holds of it, for at most
    // `timeout`; the last frame read.
    GnomeRect waitForFrame(std::uint64_t id, const std::function<bool(const GnomeRect&)>& good,
                           std::chrono::milliseconds timeout = 3s) {
        GnomeRect frame;
        eventually(
            [&] {
                frame = frameOf(id);
                return good(frame);
            },
            timeout);
        return frame;
    }
    GnomeRect waitForFrame(std::uint64_t id, const GnomeRect& want) {
        return waitForFrame(id, [&](const GnomeRect& f) { return f == want; });
    }

    // True when the window keeps `frame` for `span` (a press that should do
    // nothing: a snap takes a few milliseconds).
    bool staysAt(std::uint64_t id, const GnomeRect& frame, std::chrono::milliseconds span = 700ms) {
        return !eventually([&] { return frameOf(id) != frame; }, span);
    }

    // The work area of the monitor the window is on, as mutter gives it
    // (get_work_area_for_monitor: the top bar left out).
    GnomeRect workArea(std::uint64_t id) {
        const auto now = session_->snapshot();
        const auto* w = now ? now->find(id) : nullptr;
        if (w == nullptr || w->monitor < 0 ||
            w->monitor >= static_cast<int>(now->monitors.size())) {
            ADD_FAILURE() << "the shell shows no monitor for window " << id;
            return {};
        }
        const GnomeRect area = now->monitors[static_cast<std::size_t>(w->monitor)].workArea;
        if (w->monitor == now->primaryMonitor) {
            EXPECT_EQ(area.y, now->topBar.y + now->topBar.height) << "the top bar is in the way";
        }
        return area;
    }

    bool press(Side side) {
        std::string error;
        const bool pressed = session_->pressKey(target(side).press, &error);
        EXPECT_TRUE(pressed) << error << report();
        return pressed;
    }

    std::string programLog() const {
        return session_tools::readFile(session_->directory() / "kadorina.log");
    }

    void TearDown() override {
        if (app_) {
            app_->stop();
        }
    }

    std::unique_ptr<GnomeShellSession> session_;
    std::unique_ptr<TestBus> bus_;
    std::unique_ptr<SessionProcess> app_;
    Settings wmBefore_;
    Settings shellBefore_;
};

// --- Where windows land ---

enum class Opened {
    testWindow,
    // weston-terminal: client-side decorations with a shadow outside the
    // frame, and a size of whole character cells.
    terminal,
};

enum class Check {
    // Exactly the target (the centre keeps the size the window had).
    exact,
    // A size of the window's own, no larger than the target and less than a
    // character cell short of it, against the edges the target touches.
    ownSize,
};

struct SnapCase {
    const char* name;
    GnomeShellSession::Options session{};
    Opened opened;
    GnomeShellSession::TestWindow window;
    // The window is moved to this monitor first.
    int monitor;
    std::vector<Side> sides;
    Check check;
};

void PrintTo(const SnapCase& c, std::ostream* out) {
    *out << c.name;
}

// An odd-sized monitor, so that the halves' rounding shows.
const GnomeShellSession::Options kOdd{.width = 1281, .height = 721};

const SnapCase kSnapCases[] = {
    {"NineTargets",
     kOdd,
     Opened::testWindow,
     {.title = "nine"},
     0,
     {Side::left, Side::top, Side::right, Side::maximize, Side::topLeft, Side::center,
      Side::topRight, Side::bottomLeft, Side::bottomRight},
     Check::exact},
    {"TerminalWithSizeSteps",
     {},
     Opened::terminal,
     {.title = "steps"},
     0,
     {Side::right, Side::bottomRight, Side::left},
     Check::ownSize},
    {"Maximized",
     kOdd,
     Opened::testWindow,
     {.title = "maximized", .maximized = true},
     0,
     {Side::left},
     Check::exact},
    // mutter decorates an X11 window: its frame is the decoration's.
    {"Xwayland",
     kOdd,
     Opened::testWindow,
     {.x11 = true, .title = "nine-x11"},
     0,
     {Side::right, Side::bottomLeft, Side::center, Side::top},
     Check::exact},
    // Right of the primary monitor, a smaller one without the top bar.
    {"SecondMonitor",
     {.moreMonitors = {{1023, 767}}},
     Opened::testWindow,
     {.title = "second"},
     1,
     {Side::left, Side::bottomRight, Side::center, Side::top},
     Check::exact},
};

class GnomeSnapTest : public GnomeBackendTest, public ::testing::WithParamInterface<SnapCase> {};

// Each press of a default shortcut (the clashing ones freed by the option)
// lands the focused window where its target says, as the shell reports the
// frame afterwards, measured against mutter's work area of its monitor.
TEST_P(GnomeSnapTest, Lands) {
    const SnapCase& c = GetParam();
    launch({.session = c.session});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    auto opened = c.opened == Opened::terminal ? openFocused([&](std::string* error) {
        return session_->openTerminal(c.window.title, error);
    })
                                               : openFocused(c.window);
    ASSERT_TRUE(opened);
    const std::uint64_t id = opened->window.id;
    if (c.monitor != 0) {
        std::string error;
        ASSERT_TRUE(session_->moveToMonitor(id, c.monitor, &error)) << error;
        ASSERT_TRUE(session_->waitUntil(
            [&](const GnomeSnapshot& s) {
                const auto* w = s.find(id);
                return w != nullptr && w->monitor == c.monitor;
            },
            3s, &error))
            << error << report();
        ASSERT_TRUE(focusedIs(id));
    }
    if (c.window.maximized) {
        ASSERT_TRUE(opened->window.maximizedHorizontally && opened->window.maximizedVertically)
            << report();
    }
    const GnomeRect area = workArea(id);

    for (const Side side : c.sides) {
        SCOPED_TRACE(std::string(side.title()) + " (" + target(side).accelerator + ")");
        const GnomeRect before = frameOf(id);
        const GnomeRect exact = expected(side, area, before);
        std::function<bool(const GnomeRect&)> good = [&](const GnomeRect& f) { return f == exact; };
        if (c.check == Check::ownSize) {
            // weston-terminal's cells are under 20 x 40 pixels.
            good = [&](const GnomeRect& f) {
                const bool x =
                    side.anchorsRight() ? f.x + f.width == exact.x + exact.width : f.x == exact.x;
                const bool y = side.anchorsBottom() ? f.y + f.height == exact.y + exact.height
                                                    : f.y == exact.y;
                return x && y && f.width <= exact.width && f.height <= exact.height &&
                       f.width > exact.width - 20 && f.height > exact.height - 40;
            };
        }
        ASSERT_TRUE(press(side));
        const GnomeRect got = waitForFrame(id, good);
        ASSERT_TRUE(good(got)) << "before " << before << ", area " << area << ", target " << exact
                               << ", got " << got << report();
        if (c.check == Check::ownSize) {
            // Judged once the frame has kept still for longer than the
            // extension waits for a window to settle: a terminal that fits
            // itself to its cells a moment later ends up just as flush.
            GnomeRect last = got;
            auto stillSince = std::chrono::steady_clock::now();
            const auto deadline = stillSince + 3s;
            while (std::chrono::steady_clock::now() - stillSince < 600ms &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(20ms);
                const GnomeRect now = frameOf(id);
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
    if (c.window.maximized) {
        const auto now = session_->snapshot();
        const auto* w = now ? now->find(id) : nullptr;
        ASSERT_NE(w, nullptr);
        EXPECT_FALSE(w->maximizedHorizontally || w->maximizedVertically) << report();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GnomeSnapTest, ::testing::ValuesIn(kSnapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The extension, keys, pause, the extension's object, quitting ---

// With the extension switched off the program still runs, says that the
// extension is not running, and its keys do nothing; switched on while the
// program runs, the extension gets the program's keys and they snap. Off and
// on again, the keys go with the extension and come back with it.
TEST_F(GnomeBackendTest, ExtensionSwitchedOnWhileTheProgramRuns) {
    launch({.extensionOff = true});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    EXPECT_TRUE(eventually([&] { return programLog().find(kNotRunning) != std::string::npos; }, 3s))
        << programLog();
    auto window = openFocused({.title = "untrusted"});
    ASSERT_TRUE(window);
    const std::uint64_t id = window->window.id;
    const GnomeRect before = frameOf(id);
    for (const Side side : {Side::bottomLeft, Side::center}) {
        SCOPED_TRACE(side.title());
        ASSERT_TRUE(press(side));
        EXPECT_TRUE(staysAt(id, before, 500ms)) << report();
    }
    EXPECT_TRUE(app_->running());
    EXPECT_EQ(extensionKeys(), Settings{});

    std::string error;
    ASSERT_TRUE(session_->enableExtension(kUuid, &error)) << error;
    ASSERT_EQ(session_->waitForExtensionState(kUuid, GnomeExtensionState::Enabled, 3s),
              GnomeExtensionState::Enabled);
    ASSERT_TRUE(eventually([&] { return keysAre({}); }, 5s))
        << "the program did not give the extension its keys:" << printed(extensionKeys())
        << report();
    ASSERT_TRUE(focusedIs(id));
    const GnomeRect area = workArea(id);
    ASSERT_TRUE(press(Side::bottomLeft));
    const GnomeRect quarter = expected(Side::bottomLeft, area, before);
    ASSERT_EQ(waitForFrame(id, quarter), quarter) << report();

    ASSERT_TRUE(session_->disableExtension(kUuid, &error)) << error;
    ASSERT_EQ(session_->waitForExtensionState(kUuid, GnomeExtensionState::Disabled, 3s),
              GnomeExtensionState::Disabled);
    ASSERT_TRUE(press(Side::topRight));
    EXPECT_TRUE(staysAt(id, quarter, 500ms)) << report();
    ASSERT_TRUE(session_->enableExtension(kUuid, &error)) << error;
    ASSERT_TRUE(eventually([&] { return keysAre({}); }, 5s))
        << "the program did not give the extension its keys again:" << printed(extensionKeys())
        << report();
    ASSERT_TRUE(press(Side::topRight));
    const GnomeRect topRight = expected(Side::topRight, area, quarter);
    EXPECT_EQ(waitForFrame(id, topRight), topRight) << report();
    EXPECT_TRUE(app_->running());
}

// The program never moves its own windows: a press while its window is in
// front, before any other application was, moves nothing; once another
// application has been in front, a press while the program is snaps that
// application's window.
TEST_F(GnomeBackendTest, PressWhileTheProgramIsInFront) {
    launch({});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    const pid_t pid = app_->pid();
    std::string error;
    const auto own = session_->waitUntil(
        [&](const GnomeSnapshot& s) { return s.focused() != nullptr && s.focused()->pid == pid; },
        5s, &error);
    ASSERT_TRUE(own) << "the program's window is not in front: " << error << report();
    const std::uint64_t ownId = own->focused()->id;
    const GnomeRect ownFrame = own->focused()->frame;
    ASSERT_TRUE(press(Side::bottomLeft));
    EXPECT_TRUE(staysAt(ownId, ownFrame, 500ms)) << report();

    auto window = openFocused({.title = "behind"});
    ASSERT_TRUE(window);
    const std::uint64_t id = window->window.id;
    const GnomeRect before = frameOf(id);
    ASSERT_TRUE(session_->activate(ownId, &error)) << error;
    ASSERT_TRUE(focusedIs(ownId)) << report();
    ASSERT_TRUE(press(Side::bottomLeft));
    const GnomeRect quarter = expected(Side::bottomLeft, workArea(id), before);
    EXPECT_EQ(waitForFrame(id, quarter), quarter) << report();
    EXPECT_EQ(frameOf(ownId), ownFrame) << report();
}

// Keys pressed while the extension gives its keybindings up (switched off,
// here, as when the program quits or is paused) do nothing, and GNOME Shell
// goes on running: mutter frees a keybinding's handler at once but forgets
// the keys bound to it only a moment later. Each round switches the extension
// off while a key of the program's is pressed again and again, then on, and
// waits for the program to give it its keys back.
TEST_F(GnomeBackendTest, KeysPressedWhileTheExtensionLetsGoOfThem) {
    launch({});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    auto window = openFocused({.title = "pressed-while-going"});
    ASSERT_TRUE(window);
    // As many as the key helper takes at once; each moves the window, which
    // keeps the shell busy.
    std::vector<std::vector<int>> presses;
    for (int i = 0; i < 15; ++i) {
        presses.push_back(target(i % 2 == 0 ? Side::topLeft : Side::bottomRight).press);
    }
    const std::string pressedKey = std::string("['") + target(Side::topLeft).accelerator + "']";
    for (int round = 1; round <= 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string error;
        bool pressed = false;
        std::thread pressing([&] {
            pressed = session_->pressKeys(presses, &error) &&
                      session_->pressKeys(presses, &error) && session_->pressKeys(presses, &error);
        });
        // Into the presses, a little later each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (round % 4)));
        bus_->send("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                   "DisableExtension", g_variant_new("(s)", kUuid));
        pressing.join();
        ASSERT_TRUE(pressed && session_->snapshot(&error))
            << "GNOME Shell ended: " << error << report();
        ASSERT_EQ(session_->waitForExtensionState(kUuid, GnomeExtensionState::Disabled, 3s),
                  GnomeExtensionState::Disabled);
        ASSERT_TRUE(eventually(
            [&] {
                const auto held = keysHeld();
                return std::find(held.begin(), held.end(), pressedKey) == held.end();
            },
            3s))
            << "the extension left its key behind:" << printed(extensionKeys()) << report();
        ASSERT_TRUE(session_->enableExtension(kUuid, &error)) << error;
        ASSERT_TRUE(eventually([&] { return keysAre({}); }, 5s))
            << "the program did not give the extension its keys again:" << printed(extensionKeys())
            << report();
    }
}

// Launched paused, the program binds no key: the extension's settings stay
// empty and presses of its defaults do nothing.
// Which form of its extension the program offers to put in place depends on
// the version the running shell gives over the bus: the one its binary says.
TEST_F(GnomeBackendTest, TheRunningShellGivesItsMajorVersion) {
    if (const auto why = GnomeShellSession::unavailable()) {
        GTEST_SKIP() << *why;
    }
    std::string error;
    session_ = GnomeShellSession::start({}, &error);
    ASSERT_NE(session_, nullptr) << error;
    std::string printed;
    if (FILE* p = ::popen("gnome-shell --version", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, p) != nullptr) {
            printed = line;
        }
        ::pclose(p);
    }
    const std::string prefix = "GNOME Shell ";
    ASSERT_EQ(printed.rfind(prefix, 0), 0u) << printed;
    const testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session_->busAddress().c_str());
    EXPECT_EQ(runningShellMajorVersion(), shellMajorVersion(printed.substr(prefix.size())));
    EXPECT_NE(runningShellMajorVersion(), std::nullopt);
}

TEST_F(GnomeBackendTest, PausedLaunchBindsNoKey) {
    launch({.paused = true});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    auto window = openFocused({.title = "paused"});
    ASSERT_TRUE(window);
    const std::uint64_t id = window->window.id;
    const GnomeRect before = frameOf(id);
    for (const Side side : {Side::bottomLeft, Side::maximize, Side::center}) {
        SCOPED_TRACE(side.title());
        ASSERT_TRUE(press(side));
        EXPECT_TRUE(staysAt(id, before, 500ms)) << report();
    }
    EXPECT_EQ(extensionKeys(), Settings{});
}

// Only the program may call the extension: any other client of the session
// bus is refused, whatever it asks, and a Pressed signal from anyone but the
// extension is not heard by the program; nothing moves, no key changes, and
// the program's own presses snap as before.
TEST_F(GnomeBackendTest, OnlyTheProgramMayCallTheExtension) {
    launch({});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    auto window = openFocused({.title = "victim"});
    ASSERT_TRUE(window);
    const std::uint64_t id = window->window.id;
    const std::string windowId = std::to_string(id);
    const GnomeRect before = frameOf(id);
    const GnomeRect area = workArea(id);
    const auto rect = [](const GnomeRect& r) {
        return nlohmann::json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
    };

    const struct {
        const char* method;
        std::function<GVariant*()> args;
    } calls[] = {
        {"GetSnapshot", [] { return nullptr; }},
        {"MoveResize",
         [&] {
             return g_variant_new("(ss)", windowId.c_str(),
                                  rect({area.x, area.y, 300, 200}).dump().c_str());
         }},
        {"SetKeys", [] { return g_variant_new("(usuu)", 8u, "<Control><Alt>x", 0u, 0u); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.method);
        std::string answer;
        EXPECT_EQ(
            bus_->call(kAgentName, kAgentPath, kAgentInterface, call.method, call.args(), &answer),
            "org.freedesktop.DBus.Error.AccessDenied")
            << answer;
    }

    // A press as the extension would announce it, naming the real window:
    // heard from anyone, it would have the program move that window.
    const std::string snapshot =
        nlohmann::json{{"windows",
                        {{{"id", windowId},
                          {"pid", window->process->pid()},
                          {"frame", rect(before)},
                          {"normal", true},
                          {"moveable", true},
                          {"resizeable", true}}}},
                       {"active", true},
                       {"screens", {{{"frame", rect(area)}, {"area", rect(area)}}}},
                       {"pointer", {{"x", area.x + 10}, {"y", area.y + 10}}}}
            .dump();
    ASSERT_TRUE(parseCompositorSnapshot(snapshot));
    const std::string program = bus_->owner(kProgramName);
    ASSERT_TRUE(program.starts_with(":"));
    ASSERT_TRUE(bus_->emit(
        program, kAgentPath, kAgentInterface, "Pressed",
        g_variant_new("(us)", static_cast<guint32>(Side::bottomRight), snapshot.c_str())));
    EXPECT_TRUE(staysAt(id, before)) << report();
    const auto held = keysHeld();
    EXPECT_TRUE(std::count(held.begin(), held.end(), "['<Control><Alt>j']") == 1 &&
                std::count(held.begin(), held.end(), "['<Control><Alt>x']") == 0)
        << printed(extensionKeys());

    ASSERT_TRUE(press(Side::left));
    const GnomeRect left = expected(Side::left, area, before);
    EXPECT_EQ(waitForFrame(id, left), left) << report();
}

// With the option off, the three defaults GNOME's own keybindings hold stay
// GNOME's: the extension binds none of them (the program is told they are
// taken), GNOME's settings are left as they were, and ⌥⌘→ and ⌥⌘← switch
// workspaces instead of snapping; a default nobody holds snaps.
TEST_F(GnomeBackendTest, KeyGnomeHoldsIsRefusedAndAFreeOneWorks) {
    launch({.stopClashes = false});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    // The launch waited for the extension's settings to hold every default
    // but those three.
    EXPECT_EQ(dump(kWmKeys), wmBefore_);
    EXPECT_EQ(dump(kShellKeys), shellBefore_);

    auto window = openFocused({.title = "on-the-first-workspace"});
    ASSERT_TRUE(window);
    const std::uint64_t id = window->window.id;
    ASSERT_TRUE(press(Side::bottomLeft));
    const GnomeRect quarter = expected(Side::bottomLeft, workArea(id), {});
    ASSERT_EQ(waitForFrame(id, quarter), quarter) << "a free default does not snap" << report();

    // GNOME keeps one empty workspace after the last one in use: mutter's
    // switch-to-workspace-right goes there, leaving the window (and its
    // focus) behind, and switch-to-workspace-left comes back to it.
    ASSERT_TRUE(press(Side::right));
    std::string error;
    EXPECT_TRUE(session_->waitUntil(
        [&](const GnomeSnapshot& s) { return s.focused() == nullptr || s.focused()->id != id; }, 3s,
        &error))
        << "⌥⌘→ did not switch to the next workspace: " << error << report();
    EXPECT_TRUE(staysAt(id, quarter)) << report();
    ASSERT_TRUE(press(Side::left));
    EXPECT_TRUE(focusedIs(id, 3s)) << "⌥⌘← did not switch back" << report();
    EXPECT_TRUE(staysAt(id, quarter)) << report();
}

// Quitting, or being killed, leaves GNOME as the program found it: the
// extension's keybindings gone (its settings empty; when the program is
// killed the extension drops them itself, as the program's bus name goes),
// and GNOME's clashing keybindings back exactly as they were (one at its
// default, one the user had set), as dconf shows them. ⌥⌘→ is mutter's
// switch-to-workspace-right again.
struct Ending {
    const char* name;
    int signal;
};

void PrintTo(const Ending& e, std::ostream* out) {
    *out << e.name;
}

class GnomeEndingTest : public GnomeBackendTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(GnomeEndingTest, LeavesGnomeAsItWas) {
    launch({.session = {.settings = {{std::string(kWmKeys) + "switch-to-workspace-right",
                                      "['<Super><Alt>Right', '<Super>Page_Down']"}}}});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    ASSERT_EQ(wmBefore_.count("switch-to-workspace-right"), 1u) << printed(wmBefore_);
    const auto wm = dump(kWmKeys);
    const auto shell = dump(kShellKeys);
    for (const auto& clash : kGnomeClashes) {
        const auto& now = std::string(clash.dir) == kWmKeys ? wm : shell;
        const auto it = now.find(clash.key);
        ASSERT_TRUE(it != now.end()) << clash.key << " was not switched off" << printed(now);
        EXPECT_EQ(it->second.find(std::string("'") + target(clash.side).accelerator + "'"),
                  std::string::npos)
            << printed(now);
    }
    auto window = openFocused({.title = "staying"});
    ASSERT_TRUE(window);
    const std::uint64_t id = window->window.id;

    ASSERT_EQ(::kill(app_->pid(), GetParam().signal), 0);
    const auto status = app_->wait(10s);
    ASSERT_TRUE(status) << "still running" << report();
    if (GetParam().signal == SIGKILL) {
        EXPECT_TRUE(WIFSIGNALED(*status)) << *status;
    } else {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << report();
    }

    EXPECT_TRUE(eventually([&] { return extensionKeys().empty(); }, 3s))
        << "the extension's keys are still set:" << printed(extensionKeys()) << report();
    // The guard puts GNOME's keys back within a second of a kill.
    EXPECT_TRUE(eventually([&] { return dump(kWmKeys) == wmBefore_; }, 5s))
        << "before:" << printed(wmBefore_) << "\nnow:" << printed(dump(kWmKeys)) << report();
    EXPECT_TRUE(eventually([&] { return dump(kShellKeys) == shellBefore_; }, 5s))
        << "before:" << printed(shellBefore_) << "\nnow:" << printed(dump(kShellKeys));

    ASSERT_TRUE(focusedIs(id));
    const GnomeRect before = frameOf(id);
    ASSERT_TRUE(press(Side::right));
    std::string error;
    EXPECT_TRUE(session_->waitUntil(
        [&](const GnomeSnapshot& s) { return s.focused() == nullptr || s.focused()->id != id; }, 3s,
        &error))
        << "⌥⌘→ is not mutter's again: " << error << report();
    EXPECT_EQ(frameOf(id), before);
}

INSTANTIATE_TEST_SUITE_P(Signals, GnomeEndingTest,
                         ::testing::Values(Ending{"Quit", SIGTERM}, Ending{"Killed", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kadorina::testing
