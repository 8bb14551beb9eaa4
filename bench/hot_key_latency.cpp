// Latency from an XTEST key press to HotKeys' onPress running on the main
// loop, in a private X session (Xvfb + openbox). Prints median, p95, p99 and
// maximum over many presses of the nine default shortcuts.
//
//   kadorina_hot_key_latency [presses]
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fake_user_defaults.h"
#include "key_table.h"
#include "keys/hot_keys.h"
#include "keys/modifiers.h"
#include "poll_loop.h"
#include "x_connection.h"
#include "x_hot_key_service.h"
#include "x_keymap.h"
#include "x_session.h"
#include "xtest_key_poster.h"

namespace {

using namespace kadorina;
using Clock = std::chrono::steady_clock;

std::uint64_t flagsOf(std::uint32_t mods) {
    std::uint64_t f = 0;
    f |= (mods & carbon::shiftKey) ? event_flags::shift : 0;
    f |= (mods & carbon::controlKey) ? event_flags::control : 0;
    f |= (mods & carbon::optionKey) ? event_flags::option : 0;
    f |= (mods & carbon::cmdKey) ? event_flags::command : 0;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int presses = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;

    std::string error;
    const auto session = testing::XSession::start(&error);
    if (!session) {
        std::fprintf(stderr, "no X session: %s\n", error.c_str());
        return 1;
    }
    testing::PollLoop loop;
    const auto x = bench::connect(loop, session->display());
    if (!x.keymap) {
        return 1;
    }
    XConnection* conn = x.conn.get();
    XKeymap* keymap = x.keymap.get();
    XHotKeyService service(*conn, *keymap);
    XTestKeyPoster poster(*conn, *keymap);
    const auto store = std::make_shared<testing::FakeUserDefaults>();
    Shortcuts shortcuts(store);
    HotKeys hotKeys(service, loop, shortcuts);
    Clock::time_point handled;
    int calls = 0;
    hotKeys.setOnPress([&](Side) {
        handled = Clock::now();
        ++calls;
    });
    hotKeys.apply();
    if (hotKeys.registered() != 9) {
        std::fprintf(stderr, "only %td of 9 hot keys registered\n", hotKeys.registered());
        return 1;
    }

    // 1. The whole press as the self-check makes it: KeyPoster::press
    //    (modifiers down, key down and up, modifiers up, checked) until onPress.
    std::vector<double> viaPoster;
    for (int i = -50; i < presses; ++i) {  // the first 50 warm up
        const KeyCombo c = def(Shortcuts::sides()[static_cast<std::size_t>(i + 50) % 9]);
        const int before = calls;
        const auto start = Clock::now();
        if (!poster.press(c.code, flagsOf(c.mods)) ||
            !loop.runUntil([&] { return calls > before; }, std::chrono::seconds(5))) {
            std::fprintf(stderr, "a press did not arrive\n");
            return 1;
        }
        if (i >= 0) {
            viaPoster.push_back(std::chrono::duration<double, std::micro>(handled - start).count());
        }
    }

    // 2. Just the key press: one fake KeyPress sent (modifiers already held)
    //    until onPress; the release follows outside the measurement.
    std::vector<double> keyDown;
    const auto& mods = keymap->modifiers();
    xcb_connection_t* raw = conn->raw();
    const auto fake = [&](std::uint8_t type, std::uint8_t key) {
        xcb_test_fake_input(raw, type, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    };
    const std::uint8_t keyC = *KeyTable::xKeycode(8);
    fake(XCB_KEY_PRESS, mods.control.keycode);
    fake(XCB_KEY_PRESS, mods.alt.keycode);
    for (int i = -50; i < presses; ++i) {
        const int before = calls;
        const auto start = Clock::now();
        fake(XCB_KEY_PRESS, keyC);
        conn->flush();
        if (!loop.runUntil([&] { return calls > before; }, std::chrono::seconds(5))) {
            std::fprintf(stderr, "a press did not arrive\n");
            return 1;
        }
        if (i >= 0) {
            keyDown.push_back(std::chrono::duration<double, std::micro>(handled - start).count());
        }
        fake(XCB_KEY_RELEASE, keyC);
        conn->reply(xcb_get_input_focus(raw), xcb_get_input_focus_reply);
        loop.runOnce();
    }
    fake(XCB_KEY_RELEASE, mods.alt.keycode);
    fake(XCB_KEY_RELEASE, mods.control.keycode);
    conn->flush();

    std::printf("Hot key latency on %s (Xvfb + openbox), %d presses each\n",
                session->display().c_str(), presses);
    bench::report("KeyPoster::press -> onPress runs", viaPoster);
    bench::report("fake KeyPress sent -> onPress runs", keyDown);
    return 0;
}
