// The desktop's own shortcut store, for real: marco in a private X session
// with a session bus and dconf of its own, holding ⌃⌥← for "switch to the
// workspace on the left"; the program with that key as its left half and the
// option on; a sample window of another process and real key presses.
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

#include "app_process.h"
#include "expected_frame.h"
#include "key_table.h"
#include "keys/modifiers.h"
#include "poll_loop.h"
#include "temp_dir.h"
#include "user_preferences.h"
#include "x_connection.h"
#include "x_keymap.h"
#include "x_probe.h"
#include "x_session.h"
#include "xtest_key_poster.h"

namespace kadorina {
namespace {

using namespace std::chrono_literals;
using testing::AppProcess;
using testing::eventually;
using testing::executable;
using testing::Preferences;
using testing::XFrame;
using testing::XProbe;
using testing::XSession;

const KeyCombo kCtrlOptLeft{123, carbon::controlKey | carbon::optionKey, "←"};
constexpr const char* kMarcoLeft = "/org/mate/marco/global-keybindings/switch-to-workspace-left";

class MarcoStore : public ::testing::Test {
  protected:
    void SetUp() override {
        XSession::Options options;
        options.windowManager = XSession::WindowManager::marco;
        std::string error;
        session_ = XSession::start(options, &error);
        ASSERT_TRUE(session_) << error;
        env_ = session_->clientEnvironment();
        probe_ = std::make_unique<XProbe>(session_->display().c_str());
        ASSERT_TRUE(probe_->ok());
        conn_ = XConnection::open(loop_, session_->display().c_str(), &error);
        ASSERT_TRUE(conn_) << error;
        keymap_ = XKeymap::create(*conn_);
        ASSERT_TRUE(keymap_);
        poster_ = std::make_unique<XTestKeyPoster>(*conn_, *keymap_);
    }

    // `dconf` in the session's environment; its standard output.
    std::string dconf(const std::vector<std::string>& args) {
        std::string command;
        for (const auto& [name, value] : env_) {
            command += name + "='" + value + "' ";
        }
        command += "dconf";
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
    std::string marcoLeft() { return dconf({"read", kMarcoLeft}); }

    // Whether another client holds `combo`: a grab of it is refused.
    bool heldByAnother(const KeyCombo& combo) {
        const auto keycode = KeyTable::xKeycode(combo.code);
        const auto mods = keymap_->modifiers().fromCarbon(combo.mods);
        if (!keycode || !mods) {
            return false;
        }
        xcb_connection_t* c = probe_->conn();
        xcb_generic_error_t* e =
            xcb_request_check(c, xcb_grab_key_checked(c, 0, probe_->root(), *mods, *keycode,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        const bool taken = e != nullptr;
        std::free(e);
        if (!taken) {
            xcb_ungrab_key(c, *keycode, probe_->root(), *mods);
            xcb_flush(c);
        }
        return taken;
    }

    void startApp() {
        std::string error;
        app_ = AppProcess::start({executable("KADORINA", KADORINA_EXECUTABLE)},
                                 {session_->display(), home_.path(), env_}, &error);
        ASSERT_TRUE(app_) << error;
    }

    void startSample() {
        std::string error;
        sample_ = AppProcess::start(
            {executable("KADORINA_PROBE", KADORINA_PROBE_EXECUTABLE), "window", "sample"},
            {session_->display(), home_.path() / "sample", {}}, &error);
        ASSERT_TRUE(sample_) << error;
        ASSERT_TRUE(eventually([&] { return !probe_->clientsOf(sample_->pid()).empty(); }));
        window_ = probe_->clientsOf(sample_->pid()).front();
        probe_->activate(window_);
        ASSERT_TRUE(eventually([&] { return probe_->activeWindow() == window_; }));
    }

    // Presses ⌃⌥← until the sample window is the left half.
    bool snapsLeft() {
        const auto area = probe_->workArea();
        if (!area) {
            return false;
        }
        const XFrame expected = testing::expectedFrame(Side::left, *area, frame());
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (!poster_->press(kCtrlOptLeft.code, event_flags::control | event_flags::option)) {
                return false;
            }
            loop_.runOnce();
            if (eventually([&] { return frame() == expected; }, 250ms)) {
                return true;
            }
        }
        return false;
    }
    XFrame frame() { return probe_->outerFrame(window_).value_or(XFrame{}); }

    std::string report() {
        return "\n--- kadorina's standard error\n" + (app_ ? app_->errors() : std::string()) +
               (session_ ? session_->logs() : std::string());
    }

    testing::TempDir home_;
    std::unique_ptr<XSession> session_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<XProbe> probe_;
    testing::PollLoop loop_;
    std::unique_ptr<XConnection> conn_;
    std::unique_ptr<XKeymap> keymap_;
    std::unique_ptr<XTestKeyPoster> poster_;
    std::unique_ptr<AppProcess> app_;
    std::unique_ptr<AppProcess> sample_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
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
