// The desktop's own shortcut store, for real: marco (dconf) or xfwm4
// (xfconf) in a private X session with a session bus and settings of its own,
// holding ⌃⌥← for "switch to the workspace on the left"; the program with that
// key as its left half and the option on; a sample window of another process
// and real key presses. Also GNOME's own defaults under mutter, and KDE's
// under kwin with kglobalaccel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_in_session.h"
#include "expected_frame.h"
#include "kglobalaccel_client.h"

namespace kadorina {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Preferences;
using testing::XSession;

const KeyCombo kCtrlOptLeft{123, carbon::controlKey | carbon::optionKey, "←"};
constexpr const char* kMarcoLeft = "/org/mate/marco/global-keybindings/switch-to-workspace-left";

// A window manager that keeps its key bindings in a settings service on the
// session's own bus (dconf or xfconf), in the session's own directories.
class DesktopStore : public testing::AppInSession {
  protected:
    explicit DesktopStore(XSession::WindowManager windowManager, bool tray = true)
        : windowManager_(windowManager), tray_(tray) {}

    // With a system tray, as these desktops have: without one the program
    // opens its settings window at launch, which may take the focus from the
    // sample.
    void SetUp() override {
        XSession::Options options;
        options.windowManager = windowManager_;
        options.tray = tray_;
        startSession(options);
        if (session_) {
            env_ = session_->clientEnvironment();
        }
    }

    // `dconf` in the session's environment; its standard output.
    std::string dconf(const std::vector<std::string>& args) { return run("dconf", args); }

    // `program` in the session's environment; its standard output.
    std::string run(const std::string& program, const std::vector<std::string>& args) {
        std::string command;
        for (const auto& [name, value] : env_) {
            command += name + "='" + value + "' ";
        }
        command += program;
        for (const auto& a : args) {
            command += " \"" + a + "\"";
        }
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            std::array<char, 4096> buffer{};
            for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0;) {
                out.append(buffer.data(), n);
            }
            ::pclose(p);
        }
        return out;
    }

    // The program on the session's bus and settings.
    void startApp() { AppInSession::startApp(env_); }

    // Presses `key` until the sample window, made the active one first (the
    // settings window opens at launch where there is no tray), has snapped
    // to the left half.
    // The settings window may be mapped only after the sample, under load,
    // and take the focus: the sample is made active again before any press
    // that would land on it.
    bool snapsLeft(const KeyCombo& key) {
        const auto area = probe_->workArea();
        if (!area) {
            return false;
        }
        const testing::XFrame expected = testing::expectedFrame(Side::left, *area, frame());
        for (int attempt = 0; attempt < 40; ++attempt) {
            if (probe_->activeWindow() != window_) {
                probe_->activate(window_);
                if (!eventually([&] { return probe_->activeWindow() == window_; })) {
                    continue;
                }
            }
            press(key);
            if (eventually([&] { return frame() == expected; }, 250ms)) {
                return true;
            }
        }
        ADD_FAILURE() << "the sample is at " << testing::describe(frame()) << ", not "
                      << testing::describe(expected) << "; the active window is "
                      << probe_->activeWindow() << ", the sample " << window_;
        return false;
    }

    // Whether the window manager acts on ⌃⌥← (its workspace on the left): a
    // real press from the second workspace takes it to the first. Trying a
    // grab of the key to see would race the window manager's own grab of it,
    // which marco and xfwm4 make once and never retry.
    bool switchesLeft() {
        const auto workspace = [&] {
            const auto v = probe_->property32(probe_->root(), probe_->atom("_NET_CURRENT_DESKTOP"));
            return v.empty() ? -1 : static_cast<int>(v[0]);
        };
        probe_->sendToRoot(probe_->root(), "_NET_CURRENT_DESKTOP", {1, XCB_CURRENT_TIME});
        if (!eventually([&] { return workspace() == 1; }, 5s)) {
            return false;
        }
        for (int attempt = 0; attempt < 20; ++attempt) {
            press(kCtrlOptLeft);
            if (eventually([&] { return workspace() == 0; }, 250ms)) {
                return true;
            }
        }
        return false;
    }

    XSession::WindowManager windowManager_;
    bool tray_;
    std::map<std::string, std::string> env_;
};

class MarcoStore : public DesktopStore {
  protected:
    MarcoStore() : DesktopStore(XSession::WindowManager::marco) {}
    void SetUp() override {
        DesktopStore::SetUp();
        // Adds MATE's custom keybinding schema; the installed ones stay.
        env_["GSETTINGS_SCHEMA_DIR"] = KADORINA_E2E_SCHEMAS;
    }
    std::string marcoLeft() { return dconf({"read", kMarcoLeft}); }
    bool snapsLeft() { return DesktopStore::snapsLeft(kCtrlOptLeft); }
};

class MutterStore : public DesktopStore {
  protected:
    // No tray: mutter publishes the work area a panel reserves only lazily,
    // and the sample is made active before each press anyway.
    MutterStore() : DesktopStore(XSession::WindowManager::mutter, false) {}
};

constexpr const char* kXfwmLeft = "/xfwm4/custom/<Primary><Alt>Left";

class XfwmStore : public DesktopStore {
  protected:
    XfwmStore() : DesktopStore(XSession::WindowManager::xfwm4) {}
    // `xfconf-query` on xfwm4's channel; nothing for a property that is not
    // there.
    std::string shortcuts(std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", "xfce4-keyboard-shortcuts"});
        return run("xfconf-query", args);
    }
};

TEST_F(MarcoStore, TheClashingKeyIsTheProgramsWhileItRunsAndComesBackExactlyAtQuit) {
    const struct {
        const char* rule;
        const char* userValue;  // nullptr: marco's default in force
    } cases[] = {
        {"the default in force is reset, never written as the user's", nullptr},
        {"a value of the user's comes back as it was", "'<Control><Alt>Left'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        if (c.userValue != nullptr) {
            dconf({"write", kMarcoLeft, c.userValue});
        } else {
            dconf({"reset", kMarcoLeft});
        }
        const std::string before = dconf({"dump", "/org/mate/marco/"});
        ASSERT_TRUE(switchesLeft()) << "marco does not act on ⌃⌥←" << report();
        Preferences prefs(home_.path(), env_.at("XDG_CONFIG_HOME"));
        prefs.systemKeys->setWantStop(true);
        prefs.shortcuts->set(Side::left, kCtrlOptLeft);

        startApp();
        ASSERT_TRUE(eventually([&] { return marcoLeft() == "'disabled'\n"; }, 10s))
            << "marco's key was not switched off: " << marcoLeft() << report();
        if (window_ == XCB_WINDOW_NONE) {
            startSample();
        }
        EXPECT_TRUE(snapsLeft()) << "the program's ⌃⌥← did not snap" << report();

        ASSERT_TRUE(app_->signal(SIGTERM));
        const auto status = app_->wait(10s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << report();
        EXPECT_EQ(dconf({"dump", "/org/mate/marco/"}), before);
        EXPECT_EQ(marcoLeft(), c.userValue != nullptr ? std::string(c.userValue) + "\n" : "");
        EXPECT_TRUE(prefs.systemKeys->stopped().empty());
        // And marco has its key again.
        EXPECT_TRUE(switchesLeft()) << report();
        app_.reset();
    }
}

TEST_F(MarcoStore, AKeyTheUserChangedWhileTheProgramRanIsLeftAlone) {
    Preferences prefs(home_.path(), env_.at("XDG_CONFIG_HOME"));
    prefs.systemKeys->setWantStop(true);
    prefs.shortcuts->set(Side::left, kCtrlOptLeft);
    startApp();
    ASSERT_TRUE(eventually([&] { return marcoLeft() == "'disabled'\n"; }, 10s)) << report();
    dconf({"write", kMarcoLeft, "'<Super>F9'"});

    ASSERT_TRUE(app_->signal(SIGTERM));
    ASSERT_TRUE(app_->wait(10s)) << report();
    EXPECT_EQ(marcoLeft(), "'<Super>F9'\n");
    EXPECT_TRUE(prefs.systemKeys->stopped().empty());
}

// MATE lists the user's own keybindings nowhere: each is a directory under
// /org/mate/desktop/keybindings/, found only by listing it in dconf.
TEST_F(MarcoStore, TheUsersOwnKeybindingIsFoundInItsDirectoryAndComesBackAsItWas) {
    const std::string dir = "/org/mate/desktop/keybindings/";
    const std::string binding = dir + "custom0/binding";
    dconf({"write", dir + "custom0/name", "'Terminal'"});
    dconf({"write", dir + "custom0/action", "'mate-terminal'"});
    dconf({"write", binding, "'<Primary><Alt>Left'"});
    const std::string before = dconf({"dump", dir});
    Preferences prefs(home_.path(), env_.at("XDG_CONFIG_HOME"));
    prefs.systemKeys->setWantStop(true);
    prefs.shortcuts->set(Side::left, kCtrlOptLeft);

    startApp();
    ASSERT_TRUE(eventually(
        [&] {
            return dconf({"read", binding}) == "'disabled'\n";
        },
        10s))
        << "the user's own key was not switched off: " << dconf({"read", binding}) << report();
    EXPECT_EQ(dconf({"read", dir + "custom0/action"}), "'mate-terminal'\n");

    ASSERT_TRUE(app_->signal(SIGTERM));
    const auto status = app_->wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << report();
    EXPECT_EQ(dconf({"dump", dir}), before);
    EXPECT_TRUE(prefs.systemKeys->stopped().empty());
}

TEST_F(MarcoStore, AfterAKillTheGuardPutsTheKeyBack) {
    Preferences prefs(home_.path(), env_.at("XDG_CONFIG_HOME"));
    prefs.systemKeys->setWantStop(true);
    prefs.shortcuts->set(Side::left, kCtrlOptLeft);
    startApp();
    ASSERT_TRUE(eventually([&] { return marcoLeft() == "'disabled'\n"; }, 10s)) << report();

    ASSERT_TRUE(app_->signal(SIGKILL));
    ASSERT_TRUE(app_->wait(5s));
    EXPECT_TRUE(eventually([&] { return marcoLeft().empty(); }, 3s))
        << "still " << marcoLeft() << report();
    EXPECT_TRUE(eventually([&] { return prefs.systemKeys->stopped().empty(); }, 3s));
    EXPECT_TRUE(switchesLeft()) << report();
}

}  // namespace
}  // namespace kadorina

namespace kadorina {
namespace {

// GNOME's own defaults clash with the program's: Alt+Super+Left and Right
// switch workspaces. With the option on and the shortcuts at their defaults,
// exactly those accelerators are switched off while the program runs, and
// the keys come back as defaults (reset, not written) when it ends.
TEST_F(MutterStore, TheDefaultsThatClashWithGnomeAreSwitchedOffOneAcceleratorEach) {
    const std::string left = "/org/gnome/desktop/wm/keybindings/switch-to-workspace-left";
    const std::string right = "/org/gnome/desktop/wm/keybindings/switch-to-workspace-right";
    const std::string before = dconf({"dump", "/org/gnome/desktop/wm/keybindings/"});
    Preferences prefs(home_.path(), env_.at("XDG_CONFIG_HOME"));
    prefs.systemKeys->setWantStop(true);

    startApp();
    ASSERT_TRUE(eventually(
        [&] {
            return dconf({"read", left}) == "['<Super>Page_Up', '<Control><Alt>Left']\n";
        },
        10s))
        << dconf({"read", left}) << report();
    EXPECT_TRUE(eventually(
        [&] {
            return dconf({"read", right}) == "['<Super>Page_Down', '<Control><Alt>Right']\n";
        },
        5s))
        << dconf({"read", right});
    startSample();
    EXPECT_TRUE(snapsLeft(def(Side::left))) << report();

    ASSERT_TRUE(app_->signal(SIGTERM));
    const auto status = app_->wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << report();
    EXPECT_EQ(dconf({"read", left}), "");
    EXPECT_EQ(dconf({"read", right}), "");
    EXPECT_EQ(dconf({"dump", "/org/gnome/desktop/wm/keybindings/"}), before);
    EXPECT_TRUE(prefs.systemKeys->stopped().empty());
}

}  // namespace
}  // namespace kadorina

namespace kadorina {
namespace {

// xfwm4 frees a key when its property under /xfwm4/custom is reset and grabs
// it again when the property comes back: the program's ⌃⌥← works while it
// runs, and at quit it lets go of the key before putting xfwm4's back, so
// xfwm4's grab succeeds.
TEST_F(XfwmStore, TheClashingKeyIsSwitchedOffWhileTheProgramRunsAndComesBackExactlyAtQuit) {
    ASSERT_EQ(shortcuts({"-p", kXfwmLeft}), "left_workspace_key\n") << report();
    const std::string before = shortcuts({"-l", "-v"});
    ASSERT_TRUE(switchesLeft()) << "xfwm4 does not act on ⌃⌥←" << report();
    Preferences prefs(home_.path(), env_.at("XDG_CONFIG_HOME"));
    prefs.systemKeys->setWantStop(true);
    prefs.shortcuts->set(Side::left, kCtrlOptLeft);

    startApp();
    ASSERT_TRUE(eventually(
        [&] {
            return shortcuts({"-p", kXfwmLeft}).empty();
        },
        10s))
        << "xfwm4's key was not switched off: " << shortcuts({"-p", kXfwmLeft}) << report();
    EXPECT_EQ(shortcuts({"-p", "/xfwm4/custom/<Primary><Alt>Right"}), "right_workspace_key\n")
        << "a key that does not clash was touched";
    EXPECT_EQ(shortcuts({"-p", "/xfwm4/custom/override"}), "true\n");
    startSample();
    EXPECT_TRUE(snapsLeft(kCtrlOptLeft)) << "the program's ⌃⌥← did not snap" << report();

    ASSERT_TRUE(app_->signal(SIGTERM));
    const auto status = app_->wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << report();
    EXPECT_EQ(shortcuts({"-p", kXfwmLeft}), "left_workspace_key\n");
    EXPECT_EQ(shortcuts({"-l", "-v"}), before);
    EXPECT_TRUE(prefs.systemKeys->stopped().empty());
    // And xfwm4 has its key again.
    EXPECT_TRUE(switchesLeft()) << report();
}

}  // namespace
}  // namespace kadorina

namespace kadorina {
namespace {

using testing::KGlobalAccelClient;
using Keys = KGlobalAccelClient::Keys;

// Qt key ints, as kglobalaccel carries them.
constexpr std::int32_t kMetaAltLeft = 0x19000012;
constexpr std::int32_t kMetaAltUp = 0x19000013;
constexpr std::int32_t kMetaAltRight = 0x19000014;
constexpr std::int32_t kMetaF9 = 0x11000038;

// KDE's defaults give kwin the program's own default keys for the left, top
// and right halves.
constexpr struct {
    const char* action;
    const char* line;  // kwin's line in kglobalshortcutsrc, KDE's default in force
    Side side;
    std::int32_t key;
} kKwinClashes[] = {
    {"Switch Window Left",
     "Switch Window Left=Meta+Alt+Left,Meta+Alt+Left,Switch to Window to the Left", Side::left,
     kMetaAltLeft},
    {"Switch Window Up", "Switch Window Up=Meta+Alt+Up,Meta+Alt+Up,Switch to Window Above",
     Side::top, kMetaAltUp},
    {"Switch Window Right",
     "Switch Window Right=Meta+Alt+Right,Meta+Alt+Right,Switch to Window to the Right", Side::right,
     kMetaAltRight},
};

class KwinStore : public DesktopStore {
  protected:
    KwinStore() : DesktopStore(XSession::WindowManager::kwin) {}

    void SetUp() override {
        DesktopStore::SetUp();
        ASSERT_TRUE(session_);
        std::string error;
        kglobalaccel_ = KGlobalAccelClient::open(env_.at("DBUS_SESSION_BUS_ADDRESS"), &error);
        ASSERT_TRUE(kglobalaccel_) << error;
    }

    // kwin's group of kglobalaccel's file, line by line.
    std::vector<std::string> kwinLines() const {
        return testing::shortcutFileGroup(
            std::filesystem::path(env_.at("XDG_CONFIG_HOME")) / "kglobalshortcutsrc", "kwin");
    }
    // What kglobalaccel answers for one of kwin's actions; {-1} when it
    // could not be asked.
    Keys keys(const char* action) { return kglobalaccel_->keys("kwin", action).value_or(Keys{-1}); }

    // Presses the program's default key for `side` until the sample window,
    // made the active one first, has snapped there.
    bool snaps(Side side) {
        probe_->activate(window_);
        if (!eventually([&] { return probe_->activeWindow() == window_; })) {
            return false;
        }
        const auto area = probe_->workArea();
        return area && pressUntilSnapped(def(side), testing::expectedFrame(side, *area, frame()));
    }

    std::unique_ptr<KGlobalAccelClient> kglobalaccel_;
};

// kglobalaccel grabs a key for as long as an action holds it. With the
// option on and the shortcuts at their defaults, kwin's three actions lose
// exactly their clashing key while the program runs; quitting, or the guard
// after a kill, gives them back, kglobalaccel's file byte for byte as
// before, and kglobalaccel holds the keys again. An action the user gave
// other keys meanwhile keeps them.
TEST_F(KwinStore, KdeDefaultsThatClashAreOffWhileTheProgramRunsAndComeBackExactly) {
    const struct {
        const char* rule;
        int signal;
        Side snapped;          // a different side each time, so the press must move the window
        Keys userLeft;         // what the user gives "Switch Window Left" meanwhile; {}: nothing
        const char* userLine;  // and the line kglobalaccel then writes for it
    } cases[] = {
        {"quit puts back KDE's defaults exactly", SIGTERM, Side::left, {}, nullptr},
        {"after a kill the guard puts them back", SIGKILL, Side::right, {}, nullptr},
        {"an action the user changed meanwhile is left alone",
         SIGTERM,
         Side::top,
         {kMetaF9},
         "Switch Window Left=Meta+F9,Meta+Alt+Left,Switch to Window to the Left"},
    };
    const auto before = kwinLines();
    for (const auto& k : kKwinClashes) {
        ASSERT_NE(std::find(before.begin(), before.end(), k.line), before.end())
            << k.line << " is not in kglobalshortcutsrc" << report();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        for (const auto& k : kKwinClashes) {
            ASSERT_EQ(keys(k.action), Keys{k.key});
            ASSERT_TRUE(eventually([&] { return heldByAnother(def(k.side)); }, 5s))
                << "kglobalaccel does not hold the key of " << k.action << report();
        }
        Preferences prefs(home_.path(), env_.at("XDG_CONFIG_HOME"));
        prefs.systemKeys->setWantStop(true);

        startApp();
        for (const auto& k : kKwinClashes) {
            EXPECT_TRUE(eventually([&] { return keys(k.action).empty(); }, 10s))
                << k.action << " keeps its key" << report();
        }
        if (window_ == XCB_WINDOW_NONE) {
            startSample();
        }
        EXPECT_TRUE(snaps(c.snapped)) << c.snapped.title() << " did not snap" << report();
        if (!c.userLeft.empty()) {
            ASSERT_TRUE(kglobalaccel_->setKeys("kwin", "Switch Window Left", c.userLeft));
        }

        ASSERT_TRUE(app_->signal(c.signal));
        const auto status = app_->wait(10s);
        ASSERT_TRUE(status) << report();
        if (c.signal == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << report();
        }
        auto expected = before;
        for (const auto& k : kKwinClashes) {
            const bool changed = k.side == Side::left && !c.userLeft.empty();
            EXPECT_TRUE(eventually(
                [&] { return keys(k.action) == (changed ? c.userLeft : Keys{k.key}); }, 5s))
                << k.action << " is not as it should be" << report();
            if (changed) {
                std::replace(expected.begin(), expected.end(), std::string(k.line),
                             std::string(c.userLine));
            } else {
                EXPECT_TRUE(eventually([&] { return heldByAnother(def(k.side)); }, 5s))
                    << "kglobalaccel did not take back the key of " << k.action << report();
            }
        }
        // kglobalaccel writes its file half a second after a change.
        EXPECT_TRUE(eventually([&] { return kwinLines() == expected; }, 5s))
            << ::testing::PrintToString(kwinLines());
        EXPECT_TRUE(eventually([&] { return prefs.systemKeys->stopped().empty(); }, 3s));
        app_.reset();
    }
}

}  // namespace
}  // namespace kadorina
