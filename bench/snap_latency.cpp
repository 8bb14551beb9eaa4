// Latency of a snap, from an XTEST key press to the window standing at its
// target, in a private X session (Xvfb + openbox), side by side with what a
// Linux user has without this program:
//
//   kadorina   the default shortcuts ⌥⌘← / ⌥⌘→: hot keys (XHotKeyService,
//              HotKeys) and Snapper over the X11 backends, as the app wires
//              them
//   openbox    openbox's own MoveResizeTo action bound to F1 / F2 — the
//              window manager's internal limit
//   xdotool    `xdotool getactivewindow windowsize ... windowmove ...` bound
//              to F3 / F4 in openbox — what one would script instead
//
// The window is an xmessage window (a process of its own), snapped between
// the left and the right half, alternately. "Settled" is when a separate
// connection, on a thread of its own, sees the ConfigureNotify that brings
// the window manager's frame to the geometry the key gives (learnt from a
// first press). Prints median, p95 and maximum.
//
//   kadorina_snap_latency [presses]
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fake_user_defaults.h"
#include "key_table.h"
#include "keys/hot_keys.h"
#include "keys/shortcuts.h"
#include "placement/snapper.h"
#include "poll_loop.h"
#include "x_accessibility.h"
#include "x_connection.h"
#include "x_desktop.h"
#include "x_hot_key_service.h"
#include "x_keymap.h"
#include "x_screens.h"
#include "x_session.h"
#include "x_workspace.h"

extern char** environ;

namespace {

using namespace kadorina;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kOpenboxConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <keyboard>
    <keybind key="F1"><action name="MoveResizeTo">
      <x>0</x><y>0</y><width>50%</width><height>100%</height></action></keybind>
    <keybind key="F2"><action name="MoveResizeTo">
      <x>-0</x><y>0</y><width>50%</width><height>100%</height></action></keybind>
    <keybind key="F3"><action name="Execute"><command>
      xdotool getactivewindow windowsize 50% 100% windowmove 0 0</command></action></keybind>
    <keybind key="F4"><action name="Execute"><command>
      xdotool getactivewindow windowsize 50% 100% windowmove 960 0</command></action></keybind>
  </keyboard>
</openbox_config>
)";

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Geometry&, const Geometry&) = default;
};

// Watches one top-level window (the frame the window manager made) from a
// connection and thread of its own, and stamps every ConfigureNotify of it
// with the time it arrived.
class FrameWatcher {
  public:
    FrameWatcher(const std::string& display, xcb_window_t frame)
        : conn_(xcb_connect(display.c_str(), nullptr)), frame_(frame) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        const std::uint32_t mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
        xcb_change_window_attributes(conn_, root, XCB_CW_EVENT_MASK, mask);
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        thread_ = std::thread([this] { run(); });
    }
    ~FrameWatcher() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(conn_);
    }

    // Forgets what was seen, for the next press.
    void clear() {
        const std::lock_guard lock(mutex_);
        seen_.clear();
    }
    // When the frame reached `target`, waiting at most `timeout`.
    std::optional<Clock::time_point> waitFor(const Geometry& target,
                                             std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        std::optional<Clock::time_point> at;
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& [time, g] : seen_) {
                if (g == target) {
                    at = time;
                    return true;
                }
            }
            return false;
        });
        return at;
    }
    // The geometry once nothing changed for `quiet`; absent when nothing
    // changed at all within `timeout`.
    std::optional<Geometry> settle(std::chrono::milliseconds quiet,
                                   std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        std::unique_lock lock(mutex_);
        while (Clock::now() < deadline) {
            const std::size_t n = seen_.size();
            cv_.wait_for(lock, quiet, [&] { return seen_.size() != n; });
            if (seen_.size() == n && n > 0) {
                return seen_.back().second;
            }
        }
        return std::nullopt;
    }

  private:
    void run() {
        const int fd = xcb_get_file_descriptor(conn_);
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 20);
            while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
                const auto now = Clock::now();
                if ((e->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
                    const auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(e);
                    if (c->window == frame_) {
                        const int b = c->border_width;
                        const std::lock_guard lock(mutex_);
                        seen_.emplace_back(
                            now, Geometry{c->x, c->y, c->width + 2 * b, c->height + 2 * b});
                        cv_.notify_all();
                    }
                }
                std::free(e);
            }
        }
    }

    xcb_connection_t* conn_;
    xcb_window_t frame_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<Clock::time_point, Geometry>> seen_;
};

pid_t spawn(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

int runToEnd(std::vector<std::string> argv) {
    const pid_t pid = spawn(std::move(argv));
    int status = -1;
    if (pid > 0) {
        ::waitpid(pid, &status, 0);
    }
    return status;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int presses = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;

    std::string error;
    const auto session = testing::XSession::start(&error);
    if (!session) {
        std::fprintf(stderr, "no X session: %s\n", error.c_str());
        return 1;
    }
    ::setenv("DISPLAY", session->display().c_str(), 1);
    // The session's openbox reads its configuration from this file again on
    // --reconfigure.
    std::ofstream(session->directory() / "rc.xml") << kOpenboxConfig;
    if (runToEnd({"openbox", "--reconfigure"}) != 0) {
        std::fprintf(stderr, "openbox --reconfigure failed\n");
        return 1;
    }

    testing::PollLoop loop;
    const auto ours = bench::connect(loop, session->display());
    if (!ours.keymap) {
        return 1;
    }
    XConnection* conn = ours.conn.get();
    XKeymap* keymap = ours.keymap.get();

    // The window to snap: another program's.
    const pid_t xmessage = spawn({"xmessage", "-geometry", "500x300+300+200", "kadorina bench"});
    XDesktop desktop(*conn);
    const auto workspace = std::make_shared<XWorkspace>(desktop);
    if (xmessage <= 0 ||
        !loop.runUntil([&] { return workspace->frontmostApplicationPid() == xmessage; }, 10s)) {
        std::fprintf(stderr, "xmessage did not come up in front\n");
        return 1;
    }
    const auto accessibility = std::make_shared<XAccessibility>(desktop);
    const auto screens = std::make_shared<XScreens>(desktop);
    Snapper snapper(accessibility, screens, workspace);
    const auto window = accessibility->copyAttributeValue(
        accessibility->createApplication(xmessage), ax::kFocusedWindow);
    if (window.error != AXError::success) {
        std::fprintf(stderr, "no window of xmessage\n");
        return 1;
    }
    const auto client = static_cast<xcb_window_t>(std::get<AXElement>(*window.value).windowId());
    xcb_window_t frame = client;
    for (;;) {
        const auto tree = conn->reply(xcb_query_tree(conn->raw(), frame), xcb_query_tree_reply);
        if (!tree || tree.reply->parent == conn->root()) {
            break;
        }
        frame = tree.reply->parent;
    }
    FrameWatcher watcher(session->display(), frame);

    XHotKeyService service(*conn, *keymap);
    Shortcuts shortcuts(std::make_shared<testing::FakeUserDefaults>());
    HotKeys hotKeys(service, loop, shortcuts);
    int snaps = 0;
    bool lastSnap = false;
    Clock::time_point snapReturned;
    Clock::time_point snapCalled;
    hotKeys.setOnPress([&](Side side) {
        snapCalled = Clock::now();
        lastSnap = snapper.snap(side);
        snapReturned = Clock::now();
        ++snaps;
    });
    hotKeys.apply();
    if (hotKeys.registered() != 9) {
        std::fprintf(stderr, "only %td of 9 hot keys registered\n", hotKeys.registered());
        return 1;
    }

    xcb_connection_t* raw = conn->raw();
    const auto key = [&](std::uint8_t type, std::uint8_t code) {
        xcb_test_fake_input(raw, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    };
    const auto& mods = keymap->modifiers();

    struct Variant {
        const char* name;
        std::uint8_t keys[2];            // to the left half, to the right half
        std::vector<std::uint8_t> held;  // modifiers held down meanwhile
        int presses;
        Geometry settled[2];
        std::vector<double> us;
        std::vector<double> returnedUs;  // kadorina: until snap() returned
        std::vector<double> calledUs;    // kadorina: until snap() was called
    };
    const auto x = [](std::uint32_t mac) {
        return static_cast<std::uint8_t>(*KeyTable::xKeycode(mac));
    };
    Variant variants[] = {
        {"kadorina: key press -> window settled (hot keys + Snapper)",
         {x(123), x(124)},
         {mods.alt.keycode, mods.super.keycode},
         presses,
         {},
         {},
         {},
         {}},
        {"openbox MoveResizeTo: key press -> window settled",
         {x(122), x(120)},
         {},
         presses,
         {},
         {},
         {},
         {}},
        {"xdotool via openbox: key press -> window settled",
         {x(99), x(118)},
         {},
         std::max(10, presses / 5),
         {},
         {},
         {},
         {}},
    };

    // One press: the key goes down and up; returns once the frame stands at
    // `target` (or, without one, once it stopped changing).
    const auto press = [&](Variant& v, int i, const Geometry* target,
                           std::optional<Geometry>* learnt) -> std::optional<double> {
        watcher.clear();
        const int before = snaps;
        const auto start = Clock::now();
        key(XCB_KEY_PRESS, v.keys[i]);
        conn->flush();
        std::optional<double> result;
        if (target != nullptr) {
            // This program's hot key is received and the snap made by the
            // main loop; the watcher stamps the frame's arrival meanwhile.
            if (!v.held.empty() && loop.runUntil([&] { return snaps > before; }, 5s)) {
                v.returnedUs.push_back(
                    std::chrono::duration<double, std::micro>(snapReturned - start).count());
                v.calledUs.push_back(
                    std::chrono::duration<double, std::micro>(snapCalled - start).count());
            }
            if (const auto at = watcher.waitFor(*target, 5000ms)) {
                result = std::chrono::duration<double, std::micro>(*at - start).count();
            }
        } else {
            loop.runUntil([&] { return v.held.empty() || snaps > before; }, 5s);
            *learnt = watcher.settle(150ms, 2s);
        }
        key(XCB_KEY_RELEASE, v.keys[i]);
        conn->flush();
        conn->reply(xcb_get_input_focus(raw), xcb_get_input_focus_reply);
        loop.runOnce();
        return result;
    };

    std::printf("Snap latency on %s (Xvfb 1920x1080 + openbox), xmessage window\n",
                session->display().c_str());
    for (Variant& v : variants) {
        for (const std::uint8_t m : v.held) {
            key(XCB_KEY_PRESS, m);
        }
        conn->flush();
        // Learn where each key puts the window; openbox may take a moment to
        // load its new key bindings, so the first key is tried until it works.
        bool ok = true;
        for (int i = 0; i < 2 && ok; ++i) {
            std::optional<Geometry> g;
            for (int attempt = 0; attempt < 20 && !g; ++attempt) {
                press(v, i, nullptr, &g);

                if (!g && i == 1) {
                    break;
                }
            }
            ok = g.has_value();
            if (ok) {
                v.settled[i] = *g;
            }
        }
        if (!ok || v.settled[0] == v.settled[1]) {
            std::fprintf(stderr, "%s: the keys did not move the window\n", v.name);
            return 1;
        }
        for (int n = -10; n < v.presses; ++n) {  // the first ten warm up
            const int i = (n + 10) % 2;
            const auto us = press(v, i, &v.settled[i], nullptr);
            if (!us) {
                std::fprintf(stderr, "%s: a press did not settle\n", v.name);
                return 1;
            }
            if (n >= 0) {
                v.us.push_back(*us);
            }
        }
        for (auto* times : {&v.returnedUs, &v.calledUs}) {
            times->erase(times->begin(), times->begin() + std::min<std::size_t>(10, times->size()));
        }
        for (const std::uint8_t m : v.held) {
            key(XCB_KEY_RELEASE, m);
        }
        conn->flush();
        bench::report(v.name, v.us);
        if (!v.calledUs.empty()) {
            bench::report("kadorina: key press -> Snapper.snap called", v.calledUs);
            bench::report("kadorina: key press -> Snapper.snap returned", v.returnedUs);
        }
        std::printf("    left half (%d, %d, %d x %d), right half (%d, %d, %d x %d)\n",
                    v.settled[0].x, v.settled[0].y, v.settled[0].width, v.settled[0].height,
                    v.settled[1].x, v.settled[1].y, v.settled[1].width, v.settled[1].height);
    }
    if (!lastSnap) {
        std::fprintf(stderr, "the last snap reported failure\n");
    }

    // The snap alone, called directly, for the breakdown.
    std::vector<double> direct;
    for (int n = 0; n < presses; ++n) {
        const auto start = Clock::now();
        const bool ok = snapper.snap(n % 2 == 0 ? Side::left : Side::right);
        direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!ok) {
            std::fprintf(stderr, "a direct snap failed\n");
        }
        loop.runOnce();
    }
    bench::report("Snapper.snap called directly", direct);

    // The floor of any program outside the window manager: one
    // _NET_MOVERESIZE_WINDOW (x, y, width and height at once) sent, until
    // the window settled.
    const Geometry halves[] = {variants[0].settled[0], variants[0].settled[1]};
    const auto moveResize = desktop.atoms().moveResizeWindow;
    std::vector<double> oneRequest;
    const auto sendMoveResize = [&](const Geometry& g) {
        // The client's size is the frame's less the decorations; take them
        // from the client's own geometry.
        const auto c = conn->reply(xcb_get_geometry(raw, client), xcb_get_geometry_reply);
        const auto f = conn->reply(xcb_get_geometry(raw, frame), xcb_get_geometry_reply);
        if (!c || !f) {
            return false;
        }
        const int dw = f.reply->width + 2 * f.reply->border_width - c.reply->width;
        const int dh = f.reply->height + 2 * f.reply->border_width - c.reply->height;
        xcb_client_message_event_t m{};
        m.response_type = XCB_CLIENT_MESSAGE;
        m.format = 32;
        m.window = client;
        m.type = moveResize;
        // NorthWest gravity, x, y, width and height given, from a pager.
        m.data.data32[0] = 1U | (0xFU << 8) | (2U << 12);
        m.data.data32[1] = static_cast<std::uint32_t>(g.x);
        m.data.data32[2] = static_cast<std::uint32_t>(g.y);
        m.data.data32[3] = static_cast<std::uint32_t>(g.width - dw);
        m.data.data32[4] = static_cast<std::uint32_t>(g.height - dh);
        watcher.clear();
        const auto start = Clock::now();
        xcb_send_event(raw, 0, conn->root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&m));
        conn->flush();
        const auto at = watcher.waitFor(g, 5000ms);
        if (at) {
            oneRequest.push_back(std::chrono::duration<double, std::micro>(*at - start).count());
        }
        return at.has_value();
    };
    // Start with the half the window is not in.
    const auto now = conn->reply(xcb_get_geometry(raw, frame), xcb_get_geometry_reply);
    const int first = now && now.reply->x == halves[0].x ? 1 : 0;
    for (int n = 0; n < presses; ++n) {
        if (!sendMoveResize(halves[(n + first) % 2])) {
            std::fprintf(stderr, "a _NET_MOVERESIZE_WINDOW did not settle\n");
            return 1;
        }
        loop.runOnce();
    }
    bench::report("one _NET_MOVERESIZE_WINDOW sent -> window settled", oneRequest);

    const double k = median(variants[0].us);
    const double o = median(variants[1].us);
    const double d = median(variants[2].us);
    std::printf(
        "kadorina / openbox = %.2fx (target <= 1.5x); xdotool / kadorina = %.1fx (target >= 5x)\n",
        k / o, d / k);
    // What no program outside the window manager can beat: the key press
    // has to reach it, and then a message has to reach the window manager.
    if (!variants[0].calledUs.empty()) {
        const double floor = median(variants[0].calledUs) + median(oneRequest);
        std::printf(
            "floor outside the window manager (press received + one message) = %.1f us "
            "= %.2fx openbox; kadorina / floor = %.2fx\n",
            floor, floor / o, k / floor);
    }

    ::kill(xmessage, SIGTERM);
    ::waitpid(xmessage, nullptr, 0);
    return 0;
}
