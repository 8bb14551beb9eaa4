#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "app_process.h"
#include "key_table.h"
#include "keys/key_combo.h"
#include "keys/modifiers.h"
#include "poll_loop.h"
#include "temp_dir.h"
#include "user_preferences.h"
#include "x_connection.h"
#include "x_keymap.h"
#include "x_probe.h"
#include "x_session.h"
#include "xtest_key_poster.h"

namespace kadorina::testing {

// A private session, the program in it, a sample window of another process,
// and a keyboard for real presses: the fixture of the end-to-end tests that
// press keys. KADORINA_EXECUTABLE and KADORINA_PROBE_EXECUTABLE name the
// programs as built.
class AppInSession : public ::testing::Test {
  protected:
    static std::uint64_t flagsOf(std::uint32_t mods) {
        std::uint64_t f = 0;
        f |= (mods & carbon::shiftKey) ? event_flags::shift : 0;
        f |= (mods & carbon::controlKey) ? event_flags::control : 0;
        f |= (mods & carbon::optionKey) ? event_flags::option : 0;
        f |= (mods & carbon::cmdKey) ? event_flags::command : 0;
        return f;
    }

    void startSession(const XSession::Options& options) {
        std::string error;
        session_ = XSession::start(options, &error);
        ASSERT_TRUE(session_) << error;
        probe_ = std::make_unique<XProbe>(session_->display().c_str());
        ASSERT_TRUE(probe_->ok());
        conn_ = XConnection::open(loop_, session_->display().c_str(), &error);
        ASSERT_TRUE(conn_) << error;
        keymap_ = XKeymap::create(*conn_);
        ASSERT_TRUE(keymap_);
        poster_ = std::make_unique<XTestKeyPoster>(*conn_, *keymap_);
    }

    void startSample() {
        std::string error;
        sample_ = AppProcess::start(
            {executable("KADORINA_PROBE", KADORINA_PROBE_EXECUTABLE), "window", "sample"},
            {session_->display(), home_.path() / "sample", {}}, &error);
        ASSERT_TRUE(sample_) << error;
        ASSERT_TRUE(eventually([&] { return !probe_->clientsOf(sample_->pid()).empty(); }))
            << sample_->errors();
        window_ = probe_->clientsOf(sample_->pid()).front();
        probe_->activate(window_);
        ASSERT_TRUE(eventually([&] { return probe_->activeWindow() == window_; }));
    }

    // The program, with `environment` set in place of the defaults.
    void startApp(const std::map<std::string, std::string>& environment = {}) {
        std::string error;
        app_ = AppProcess::start({executable("KADORINA", KADORINA_EXECUTABLE)},
                                 {session_->display(), home_.path(), environment}, &error);
        ASSERT_TRUE(app_) << error;
    }

    // Whether another client holds `combo`: a grab of it is refused.
    bool heldByAnother(const KeyCombo& combo) {
        const auto keycode = KeyTable::xKeycode(combo.code);
        const auto mods = keymap_->modifiers().fromCarbon(combo.mods);
        if (!keycode || !mods) {
            ADD_FAILURE() << "no key for " << combo.code;
            return false;
        }
        xcb_connection_t* c = probe_->conn();
        xcb_generic_error_t* e =
            xcb_request_check(c, xcb_grab_key_checked(c, 0, probe_->root(), *mods, *keycode,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        const bool taken = e != nullptr && e->error_code == XError::kBadAccess;
        std::free(e);
        if (!taken) {
            xcb_ungrab_key(c, *keycode, probe_->root(), *mods);
            xcb_flush(c);
        }
        return taken;
    }

    // Presses `combo` until the sample window's frame is `expected`: the
    // first press may come before the program has registered its shortcuts.
    // (Trying to grab them from another client would tell sooner, but could
    // make the program's own grab fail.)
    bool pressUntilSnapped(const KeyCombo& combo, const XFrame& expected) {
        using namespace std::chrono_literals;
        for (int attempt = 0; attempt < 40; ++attempt) {
            press(combo);
            if (eventually([&] { return frame() == expected; }, 250ms)) {
                return true;
            }
        }
        return false;
    }

    void press(const KeyCombo& combo) {
        ASSERT_TRUE(poster_->press(combo.code, flagsOf(combo.mods)));
        loop_.runOnce();
    }

    XFrame frame() { return probe_->outerFrame(window_).value_or(XFrame{}); }

    std::string report() {
        return "\n--- kadorina's standard error\n" + (app_ ? app_->errors() : std::string()) +
               (session_ ? session_->logs() : std::string());
    }

    TempDir home_;
    std::unique_ptr<XSession> session_;
    std::unique_ptr<XProbe> probe_;
    std::unique_ptr<AppProcess> sample_;
    std::unique_ptr<AppProcess> app_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    PollLoop loop_;
    std::unique_ptr<XConnection> conn_;
    std::unique_ptr<XKeymap> keymap_;
    std::unique_ptr<XTestKeyPoster> poster_;
};

}  // namespace kadorina::testing
