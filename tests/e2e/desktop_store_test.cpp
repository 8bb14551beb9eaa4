// The desktop's own shortcut store, for real: marco (dconf) or xfwm4
// (xfconf) in a private X session with a session bus and settings of its own,
// holding ⌃⌥← for "switch to the workspace on the left"; the program with that
// key as its left half and the option on; a sample window of another process
// and real key presses. Also GNOME's own defaults under mutter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app_in_session.h"
#include "expected_frame.h"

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
    explicit DesktopStore(XSession::WindowManager windowManager) : windowManager_(windowManager) {}

    void SetUp() override {
        XSession::Options options;
        options.windowManager = windowManager_;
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

    bool snapsLeft(const KeyCombo& key) {
        const auto area = probe_->workArea();
        return area && pressUntilSnapped(key, testing::expectedFrame(Side::left, *area, frame()));
    }

    XSession::WindowManager windowManager_;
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
    MutterStore() : DesktopStore(XSession::WindowManager::mutter) {}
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
        ASSERT_TRUE(eventually([&] { return heldByAnother(kCtrlOptLeft); }, 5s))
            << "marco does not hold ⌃⌥←" << report();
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
        EXPECT_TRUE(eventually([&] { return heldByAnother(kCtrlOptLeft); }, 5s)) << report();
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
    EXPECT_TRUE(eventually([&] { return heldByAnother(kCtrlOptLeft); }, 5s)) << report();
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
    ASSERT_TRUE(eventually([&] { return heldByAnother(kCtrlOptLeft); }, 5s))
        << "xfwm4 does not hold ⌃⌥←" << report();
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
    EXPECT_TRUE(eventually([&] { return heldByAnother(kCtrlOptLeft); }, 5s)) << report();
}

}  // namespace
}  // namespace kadorina
