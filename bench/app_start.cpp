// The tray application's cost to the user, measured on the built executable
// in private X sessions (Xvfb + openbox, with and without trayer):
//
//   - start to hot keys registered: from the start of the process to the
//     first default shortcut that acts (⌃⌥↩ pressed through XTEST every few
//     milliseconds until a window of this process is maximised; the figure
//     includes that one snap, about a millisecond);
//   - resident memory once started and idle, and with the settings window
//     open (a desktop without a tray opens it at launch);
//   - CPU used while idle.
//
//   kadorina_app_start [runs]      (default 5 start-up runs)
//   KADORINA_BENCH_IDLE_SECONDS    idle measurement length (default 60; 0 skips it)
//   KADORINA                       the executable (default: the one built here)
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_process.h"
#include "temp_dir.h"
#include "x_probe.h"
#include "x_session.h"

namespace {

using namespace kadorina::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string executable() {
    const char* value = std::getenv("KADORINA");
    return value != nullptr && *value != '\0' ? value : KADORINA_EXECUTABLE;
}

// VmRSS of a process, in kB.
long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// User plus system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) {
            utime = std::atol(field.c_str());
        } else if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return utime + stime;
}

// A plain window of this process, active, for the program to snap.
struct Sample {
    xcb_connection_t* conn;
    xcb_window_t window;
    xcb_window_t root;

    explicit Sample(const std::string& display) {
        conn = xcb_connect(display.c_str(), nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        root = screen->root;
        window = xcb_generate_id(conn);
        const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, root, 100, 100, 400, 300, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, 11, "_NET_WM_PID"), nullptr);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL, 32,
                            1, &pid);
        std::free(atom);
        xcb_map_window(conn, window);
        xcb_flush(conn);
    }
    ~Sample() { xcb_disconnect(conn); }

    // Presses ⌃⌥↩ (Control_L 37, Alt_L 64, Return 36 on an evdev keymap).
    void pressMaximize() {
        for (const std::uint8_t key : {37, 64, 36}) {
            xcb_test_fake_input(conn, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, root, 0, 0, 0);
        }
        for (const std::uint8_t key : {36, 64, 37}) {
            xcb_test_fake_input(conn, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, root, 0, 0, 0);
        }
        xcb_flush(conn);
    }
};

struct Started {
    std::unique_ptr<AppProcess> app;
    double registeredMs = -1;
};

Started startAndWaitForHotKeys(XSession& session, XProbe& probe, Sample& sample,
                               const std::filesystem::path& home) {
    Started s;
    const auto area = probe.workArea();
    const auto t0 = Clock::now();
    s.app = AppProcess::start({executable()}, {session.display(), home, {}});
    if (!s.app || !area) {
        return s;
    }
    const auto deadline = t0 + 20s;
    while (Clock::now() < deadline) {
        sample.pressMaximize();
        const auto until = Clock::now() + 5ms;
        while (Clock::now() < until) {
            const auto frame = probe.outerFrame(sample.window);
            if (frame && *frame == *area) {
                s.registeredMs =
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                return s;
            }
            std::this_thread::sleep_for(500us);
        }
    }
    return s;
}

bool restore(XProbe& probe, Sample& sample) {
    // A window that fills the work area may count as maximised, which makes
    // the window manager ignore its size: take that state away first.
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = sample.window;
    e.type = probe.atom("_NET_WM_STATE");
    e.data.data32[0] = 0;  // remove
    e.data.data32[1] = probe.atom("_NET_WM_STATE_MAXIMIZED_VERT");
    e.data.data32[2] = probe.atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    e.data.data32[3] = 2;
    xcb_send_event(sample.conn, 0, sample.root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    const std::uint32_t geometry[] = {100, 100, 400, 300};
    xcb_configure_window(sample.conn, sample.window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         geometry);
    xcb_flush(sample.conn);
    return eventually(
        [&] {
            const auto f = probe.geometry(sample.window);
            return f && f->width == 400 && f->height == 300;
        },
        2s);
}

std::unique_ptr<XSession> session(bool tray) {
    XSession::Options options;
    options.tray = tray;
    std::string error;
    auto s = XSession::start(options, &error);
    if (!s) {
        std::fprintf(stderr, "no X session: %s\n", error.c_str());
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const char* idleEnv = std::getenv("KADORINA_BENCH_IDLE_SECONDS");
    const int idleSeconds = idleEnv != nullptr ? std::max(0, std::atoi(idleEnv)) : 60;

    // --- start-up and idle, in a desktop with a tray
    auto withTray = session(true);
    if (!withTray) {
        return 1;
    }
    XProbe probe(withTray->display().c_str());
    Sample sample(withTray->display());
    eventually([&] { return probe.outerFrame(sample.window).has_value(); }, 5s);
    probe.activate(sample.window);
    eventually([&] { return probe.activeWindow() == sample.window; }, 5s);

    std::vector<double> starts;
    std::unique_ptr<AppProcess> last;
    TempDir home;
    for (int i = 0; i < runs; ++i) {
        if (!restore(probe, sample)) {
            std::fprintf(stderr, "run %d: the window did not take its size back\n", i + 1);
        }
        if (last) {
            last->signal(SIGTERM);
            last->wait(10s);
        }
        Started s = startAndWaitForHotKeys(*withTray, probe, sample, home.path());
        if (s.registeredMs < 0) {
            std::fprintf(stderr, "run %d: the shortcut never acted\n%s", i + 1,
                         s.app ? s.app->errors().c_str() : "");
            return 1;
        }
        starts.push_back(s.registeredMs);
        last = std::move(s.app);
        // Presses still on their way snap the window again: let them land.
        std::this_thread::sleep_for(300ms);
    }
    std::sort(starts.begin(), starts.end());
    std::printf(
        "start to hot keys registered    n=%d  median %6.1f ms  min %6.1f ms  max %6.1f ms"
        "   (target <= 200 ms)\n",
        runs, starts[starts.size() / 2], starts.front(), starts.back());

    std::this_thread::sleep_for(2s);
    const long idleRss = residentKb(last->pid());
    std::printf(
        "resident memory, started, idle  %6.1f MB                                  "
        "   (target <= 35 MB)\n",
        idleRss / 1024.0);

    if (idleSeconds > 0) {
        const long ticks0 = cpuTicks(last->pid());
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const long ticks1 = cpuTicks(last->pid());
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu =
            static_cast<double>(ticks1 - ticks0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        std::printf(
            "CPU while idle for %3d s          %6.3f %%  (%.2f s of CPU)"
            "                 (target < 0.1 %%)\n",
            idleSeconds, 100.0 * cpu / wall, cpu);
    } else {
        std::printf("CPU while idle                   skipped (KADORINA_BENCH_IDLE_SECONDS=0)\n");
    }
    last->signal(SIGTERM);
    last->wait(10s);
    last.reset();

    // --- the settings window open: a desktop without a tray opens it at launch
    auto noTray = session(false);
    if (!noTray) {
        return 1;
    }
    XProbe bare(noTray->display().c_str());
    TempDir home2;
    auto app = AppProcess::start({executable()}, {noTray->display(), home2.path(), {}});
    const bool shown = eventually(
        [&] {
            for (const auto w : bare.clientsOf(app->pid())) {
                if (bare.title(w) == "設定") {
                    return true;
                }
            }
            return false;
        },
        20s);
    if (!shown) {
        std::fprintf(stderr, "the settings window did not open\n%s", app->errors().c_str());
        return 1;
    }
    std::this_thread::sleep_for(2s);
    std::printf("resident memory, settings open  %6.1f MB\n", residentKb(app->pid()) / 1024.0);
    app->signal(SIGTERM);
    app->wait(10s);
    return 0;
}
