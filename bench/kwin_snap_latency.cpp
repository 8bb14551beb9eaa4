// Latency of a snap under KDE Plasma on Wayland, from a key press to the
// window standing at its target, in one headless KWin session
// (tests/support/kwin_session.h), side by side with KWin's own:
//
//   kwin       KWin's "Window Quick Tile Left" / "Right" (Meta+Left /
//              Meta+Right) — what the desktop does without this program
//   kadorina   the program as built, its left / right shortcuts given
//              ⌃⌥⌘← / ⌃⌥⌘→ in its preference file before it starts (its
//              defaults ⌥⌘← / ⌥⌘→ belong to KWin's "Switch to Window to the
//              Left / Right"): KWin's script sends a snapshot, the program
//              decides, the script applies the frame
//   ask        a script shortcut of the bench's own that makes one D-Bus
//              call to the bench, which answers with the frame at once, and
//              applies it: any out-of-process decision pays at least this
//   script     a script shortcut that applies the frame itself, no D-Bus:
//              the floor of a KWin script
//
// The window is a Wayland-native Qt window (kwin_test_window), sent to the
// left and to the right half alternately, so that every press moves it.
// Keys go in through KWin's fake input from one kwin_fake_key that stays
// connected (kwin_fake_key -), which stamps CLOCK_MONOTONIC right before it
// sends the key events. "Settled" is when the frame KWin reports equals the
// target: an observer script of the bench's connects to the window's
// frameGeometryChanged and calls the bench over the session bus, which
// stamps each report as GDBus reads it (a filter on its worker thread).
// The bench also listens in (eavesdrop) on what passes between KWin's
// script and the program, for where the program's time goes.
//
// Prints median, p90 and maximum of each, the ratio of the medians, and for
// the program where its time goes: until KWin's script calls it (the
// shortcut, the snapshot), until it asks for the frame (the bus both ways
// and its own turn), until the frame stands (KWin).
//
//   kadorina_kwin_snap_latency [presses]   (per variant, default 30; whole
//                                           blocks of 10)
//   KADORINA=/path/to/kadorina              measures another build
#include <fcntl.h>
#include <gio/gio.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keys/key_combo.h"
#include "keys/modifiers.h"
#include "keys/shortcuts.h"
#include "kwin_session.h"
#include "placement/side.h"
#include "prefs/plist_user_defaults.h"

#ifndef KADORINA_EXECUTABLE
#error "KADORINA_EXECUTABLE must name the built program"
#endif
#ifndef KADORINA_KWIN_FAKE_KEY
#error "KADORINA_KWIN_FAKE_KEY must name the built kwin_fake_key"
#endif

namespace {

using namespace kadorina;
using testing::KWinRect;
using testing::KWinSession;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kObserverPath = "/org/kadorina/bench/Observer";
constexpr const char* kObserverInterface = "org.kadorina.bench.Observer";
// The program's object and interface as its KWin script calls them
// (src/kwin/kwin_bridge.h).
constexpr const char* kProgramInterface = "com.larkfen_apps.Kadorina.KWin";
constexpr int kWarmUp = 6;
// Presses of each variant in a row before the next variant's turn: the
// variants take turns, so that a slow phase of the machine is shared. Even,
// as kWarmUp.
constexpr int kBlock = 10;
constexpr auto kTimeout = 5s;
// After a press has settled: the rest of the program's action (its
// "Settled" call and the answer that ends it), before the next press.
constexpr auto kAfterPress = 150ms;

// Reports the test window's frame on every change, activates it, and holds
// the two script shortcuts. KWin 5.27's scripting API.
constexpr const char* kObserverScript = R"((function () {
    var S = "@SERVICE@", P = "@PATH@", I = "@INTERFACE@";
    var w = null;
    var all = workspace.clientList();
    for (var i = 0; i < all.length; ++i) {
        if (String(all[i].internalId) === "@UUID@") {
            w = all[i];
        }
    }
    if (!w) {
        callDBus(S, P, I, "Frame", "missing");
        return;
    }
    function text(g) {
        return Math.round(g.x) + "," + Math.round(g.y) + "," + Math.round(g.width) + "," +
               Math.round(g.height);
    }
    function rect(t) {
        var f = String(t).split(",");
        return {x: Number(f[0]), y: Number(f[1]), width: Number(f[2]), height: Number(f[3])};
    }
    w.frameGeometryChanged.connect(function () {
        callDBus(S, P, I, "Frame", text(w.frameGeometry));
    });
    registerShortcut("kadorina-bench-ask", "Bench: ask over D-Bus", "@ASK_KEY@", function () {
        callDBus(S, P, I, "Ask", text(w.frameGeometry), function (answer) {
            w.frameGeometry = rect(answer);
        });
    });
    // To the half the window is not in.
    registerShortcut("kadorina-bench-script", "Bench: in the script", "@SCRIPT_KEY@", function () {
        w.frameGeometry = rect(text(w.frameGeometry) === "@LEFT@" ? "@RIGHT@" : "@LEFT@");
    });
    workspace.activeClient = w;
    callDBus(S, P, I, "Frame", text(w.frameGeometry));
})();
)";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string frameText(const KWinRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
}

std::optional<KWinRect> parseFrame(const std::string& text) {
    KWinRect r;
    if (std::sscanf(text.c_str(), "%d,%d,%d,%d", &r.x, &r.y, &r.width, &r.height) != 4) {
        return std::nullopt;
    }
    return r;
}

double us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// What the bench's connection saw, stamped as GDBus read it.
struct Seen {
    // A frame the observer reported, the ask variant's call; listened in
    // on: the script's calls to the program and the program's answers.
    enum class What { frame, ask, call, answer };
    What what;
    Clock::time_point at;
    std::string text;      // a frame "x,y,w,h"; a call's last argument; an answer
    std::string member{};  // a call's, or for an answer the call's it answers
};

// The bench's own connection to the session bus. Its filter, on GDBus's
// worker thread, answers the observer's calls at once (no main loop in
// between) and records what the eavesdrop rules bring: the calls of the
// program's interface and the answers to them.
class BusWatch {
  public:
    static std::unique_ptr<BusWatch> open(const std::string& address, std::string* error) {
        std::unique_ptr<BusWatch> watch(new BusWatch);
        GError* e = nullptr;
        watch->connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        if (watch->connection_ == nullptr) {
            *error = std::string("cannot connect to the session bus: ") + (e ? e->message : "?");
            g_clear_error(&e);
            return nullptr;
        }
        g_dbus_connection_set_exit_on_close(watch->connection_, FALSE);
        watch->self_ = g_dbus_connection_get_unique_name(watch->connection_);
        watch->filter_ = g_dbus_connection_add_filter(watch->connection_, &BusWatch::filter,
                                                      watch.get(), nullptr);
        return watch;
    }

    ~BusWatch() {
        if (connection_ != nullptr) {
            g_dbus_connection_remove_filter(connection_, filter_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }

    const std::string& uniqueName() const { return self_; }

    // The owner of `name`, or empty.
    std::string owner(const char* name) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
        if (reply == nullptr) {
            return {};
        }
        const gchar* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        std::string out = owner;
        g_variant_unref(reply);
        return out;
    }

    // Listens in on the program's interface and on every answer sent to
    // `kwin` (the session's bus allows eavesdropping).
    bool eavesdrop(const std::string& kwin, std::string* error) {
        for (const std::string& rule :
             {"type='method_call',interface='" + std::string(kProgramInterface) +
                  "',eavesdrop='true'",
              "type='method_return',destination='" + kwin + "',eavesdrop='true'"}) {
            GError* e = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule.c_str()), nullptr,
                G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &e);
            if (reply == nullptr) {
                *error = std::string("AddMatch: ") + (e ? e->message : "?");
                g_clear_error(&e);
                return false;
            }
            g_variant_unref(reply);
        }
        return true;
    }

    void clear() {
        const std::lock_guard lock(mutex_);
        seen_.clear();
    }
    // The frame the next "Ask" is answered with.
    void setAnswer(const KWinRect& frame) {
        const std::lock_guard lock(mutex_);
        answer_ = frameText(frame);
    }
    // The first record that satisfies `match`, waiting at most `timeout`.
    std::optional<Seen> waitFor(const std::function<bool(const Seen&)>& match,
                                Clock::duration timeout) {
        std::unique_lock lock(mutex_);
        std::optional<Seen> found;
        cv_.wait_for(lock, timeout, [&] {
            const auto it = std::find_if(seen_.begin(), seen_.end(), match);
            if (it != seen_.end()) {
                found = *it;
            }
            return found.has_value();
        });
        return found;
    }
    std::optional<Seen> waitFor(Seen::What what, Clock::duration timeout) {
        return waitFor([what](const Seen& s) { return s.what == what; }, timeout);
    }
    // The call `member` of the program's interface, or its answer.
    std::optional<Seen> waitFor(Seen::What what, const char* member, Clock::duration timeout) {
        return waitFor([&](const Seen& s) { return s.what == what && s.member == member; },
                       timeout);
    }
    std::vector<Seen> seen() {
        const std::lock_guard lock(mutex_);
        return seen_;
    }
    std::optional<Seen> waitForFrame(const KWinRect& frame, Clock::duration timeout) {
        const std::string text = frameText(frame);
        return waitFor([&](const Seen& s) { return s.what == Seen::What::frame && s.text == text; },
                       timeout);
    }
    // The last frame once none came for `quiet`; absent when none came at
    // all within `timeout`.
    std::optional<KWinRect> settle(Clock::duration quiet, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        std::unique_lock lock(mutex_);
        const auto frames = [&] {
            return std::count_if(seen_.begin(), seen_.end(),
                                 [](const Seen& s) { return s.what == Seen::What::frame; });
        };
        while (Clock::now() < deadline) {
            const auto n = frames();
            cv_.wait_for(lock, quiet, [&] { return frames() != n; });
            if (frames() == n && n > 0) {
                for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
                    if (it->what == Seen::What::frame) {
                        return parseFrame(it->text);
                    }
                }
            }
        }
        return std::nullopt;
    }

  private:
    BusWatch() = default;

    void record(Seen::What what, std::string text, Clock::time_point at, std::string member = {}) {
        {
            const std::lock_guard lock(mutex_);
            seen_.push_back({what, at, std::move(text), std::move(member)});
        }
        cv_.notify_all();
    }

    static std::string stringArgument(GDBusMessage* m, gsize index) {
        GVariant* body = g_dbus_message_get_body(m);
        if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) ||
            g_variant_n_children(body) <= index) {
            return {};
        }
        GVariant* child = g_variant_get_child_value(body, index);
        std::string out = g_variant_is_of_type(child, G_VARIANT_TYPE_STRING)
                              ? g_variant_get_string(child, nullptr)
                              : "";
        g_variant_unref(child);
        return out;
    }

    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* m, gboolean incoming,
                                gpointer data) {
        if (!incoming) {
            return m;
        }
        const auto at = Clock::now();
        auto* self = static_cast<BusWatch*>(data);
        const char* destination = g_dbus_message_get_destination(m);
        const bool toUs = destination != nullptr && self->self_ == destination;
        const auto type = g_dbus_message_get_message_type(m);
        if (toUs && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            g_strcmp0(g_dbus_message_get_path(m), kObserverPath) == 0) {
            const char* member = g_dbus_message_get_member(m);
            GDBusMessage* reply = g_dbus_message_new_method_reply(m);
            if (g_strcmp0(member, "Ask") == 0) {
                std::string answer;
                {
                    const std::lock_guard lock(self->mutex_);
                    answer = self->answer_;
                }
                g_dbus_message_set_body(reply, g_variant_new("(s)", answer.c_str()));
                g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                               nullptr, nullptr);
                self->record(Seen::What::ask, stringArgument(m, 0), at);
            } else {
                g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                               nullptr, nullptr);
                self->record(Seen::What::frame, stringArgument(m, 0), at);
            }
            g_object_unref(reply);
            g_object_unref(m);
            return nullptr;
        }
        if (toUs || destination == nullptr) {
            return m;
        }
        // Listened in on: never dispatched here, or GDBus would answer a
        // call meant for the program with an error of its own.
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            g_strcmp0(g_dbus_message_get_interface(m), kProgramInterface) == 0) {
            const std::string member = g_dbus_message_get_member(m);
            {
                const std::lock_guard lock(self->mutex_);
                self->calls_[g_dbus_message_get_serial(m)] = {member, destination};
            }
            // Pressed (slot, snapshot), Snapshot (snapshot), Settled
            // (serial, frame): the last argument is the one of interest.
            GVariant* body = g_dbus_message_get_body(m);
            const gsize n = body != nullptr ? g_variant_n_children(body) : 0;
            self->record(Seen::What::call, n > 0 ? stringArgument(m, n - 1) : "", at, member);
        } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            std::optional<std::string> answers;
            {
                const std::lock_guard lock(self->mutex_);
                const auto it = self->calls_.find(g_dbus_message_get_reply_serial(m));
                const char* sender = g_dbus_message_get_sender(m);
                if (it != self->calls_.end() && sender != nullptr && it->second.second == sender) {
                    answers = it->second.first;
                    self->calls_.erase(it);
                }
            }
            if (answers) {
                self->record(Seen::What::answer, stringArgument(m, 0), at, *answers);
            }
        }
        g_object_unref(m);
        return nullptr;
    }

    GDBusConnection* connection_ = nullptr;
    guint filter_ = 0;
    std::string self_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
    std::string answer_;
    // Serial of a listened-in call -> its member, and who answers it.
    std::map<guint32, std::pair<std::string, std::string>> calls_;
};

// One kwin_fake_key that stays connected (kwin_fake_key -): a combo a line.
class KeyPresser {
  public:
    static std::unique_ptr<KeyPresser> start(const KWinSession& session, std::string* error) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            *error = std::string("pipe: ") + std::strerror(errno);
            return nullptr;
        }
        const auto log = session.directory() / "kwin_fake_key-bench.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        std::vector<std::string> env = session.childEnvironment();
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string program = KADORINA_KWIN_FAKE_KEY;
        std::string dash = "-";
        char* argv[] = {program.data(), dash.data(), nullptr};
        std::unique_ptr<KeyPresser> presser(new KeyPresser);
        const int failed =
            ::posix_spawn(&presser->pid_, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        presser->in_ = in[1];
        presser->out_ = out[0];
        if (failed != 0) {
            presser->pid_ = -1;
            *error = std::string("cannot start kwin_fake_key: ") + std::strerror(failed);
            return nullptr;
        }
        return presser;
    }

    ~KeyPresser() {
        // Its end of input ends it.
        ::close(in_);
        ::close(out_);
        if (pid_ > 0) {
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    return;
                }
                std::this_thread::sleep_for(10ms);
            }
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Presses `combo` (evdev codes, down in order, up in reverse); returns
    // once KWin has handled it, with the time right before the key events
    // went out: the helper's own stamp when its clock is ours, else the
    // time the line was written.
    std::optional<Clock::time_point> press(const std::vector<int>& combo, std::string* error) {
        std::string line;
        for (const int code : combo) {
            line += (line.empty() ? "" : "+") + std::to_string(code);
        }
        line += '\n';
        const auto written = Clock::now();
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            *error = "kwin_fake_key has gone";
            return std::nullopt;
        }
        const auto answer = readLine(kTimeout);
        long long ns = 0;
        if (!answer || std::sscanf(answer->c_str(), "pressed %lld", &ns) != 1) {
            *error = "kwin_fake_key: " + answer.value_or("no answer");
            return std::nullopt;
        }
        if (!sameClock()) {
            return written;
        }
        return Clock::time_point(std::chrono::nanoseconds(ns));
    }

  private:
    KeyPresser() = default;

    // Whether steady_clock reads CLOCK_MONOTONIC, the clock kwin_fake_key
    // stamps with (libstdc++ on Linux: it does).
    static bool sameClock() {
        static const bool same = [] {
            timespec t{};
            ::clock_gettime(CLOCK_MONOTONIC, &t);
            const auto mono = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
            const auto steady = Clock::now().time_since_epoch();
            return std::chrono::abs(steady - mono) < 5ms;
        }();
        return same;
    }

    std::optional<std::string> readLine(Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char buffer[256];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) {
                return std::nullopt;
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

struct Stats {
    std::size_t n = 0;
    double median = 0;
    double p90 = 0;
    double max = 0;
};

Stats stats(std::vector<double> v) {
    Stats s;
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
    };
    s.n = v.size();
    s.median = at(0.5);
    s.p90 = at(0.9);
    s.max = v.back();
    return s;
}

void report(const char* what, const std::vector<double>& v) {
    const Stats s = stats(v);
    std::printf("%-60s n=%3zu  median %8.1f us  p90 %8.1f us  max %8.1f us\n", what, s.n, s.median,
                s.p90, s.max);
}

struct Variant {
    const char* name;
    std::vector<int> keys[2];  // to the left half, to the right half
    KWinRect targets[2] = {};
    std::vector<double> us = {};
    int next = 0;  // the half the next press goes to
    // kadorina: key press -> Pressed seen, -> the answer that asks for the
    // frame, -> frame; the snapshot's size; presses whose frame came only
    // after a second snapshot, and what that detour took. ask: key press ->
    // Ask seen, -> frame.
    std::vector<double> toCall = {};
    std::vector<double> toAnswer = {};
    std::vector<double> toFrame = {};
    std::vector<double> snapshotBytes = {};
    std::vector<double> detour = {};
};

}  // namespace

int main(int argc, char** argv) {
    // Whole blocks.
    const int presses =
        (std::max(kBlock, argc > 1 ? std::atoi(argv[1]) : 30) + kBlock - 1) / kBlock * kBlock;

    std::string error;
    if (const auto why = KWinSession::unavailable()) {
        std::fprintf(stderr, "no KWin session here: %s\n", why->c_str());
        return 1;
    }
    const auto session = KWinSession::start(&error);
    if (!session) {
        std::fprintf(stderr, "KWin did not start: %s\n", error.c_str());
        return 1;
    }
    auto window = session->openTestWindow({.x11 = false, .title = "kadorina bench"}, &error);
    if (!window) {
        std::fprintf(stderr, "no test window: %s\n", error.c_str());
        return 1;
    }
    const std::string uuid = window->window.uuid;
    const auto screens = session->snapshot(&error);
    if (!screens || screens->screens.empty()) {
        std::fprintf(stderr, "no screens: %s\n", error.c_str());
        return 1;
    }
    const KWinRect area = screens->screens.front().maximizeArea;
    const KWinRect leftHalf{area.x, area.y, area.width / 2, area.height};
    const KWinRect rightHalf{area.x + area.width - area.width / 2, area.y,
                             area.width - area.width / 2, area.height};

    // The program's left and right on free keys, the others on none (a
    // default KWin holds would be reported in an alert window).
    {
        Shortcuts shortcuts(std::make_shared<PlistUserDefaults>(
            PlistUserDefaults::standard(session->directory() / "config" / "kadorina")));
        for (const Side side : Shortcuts::sides()) {
            shortcuts.set(side, std::nullopt);
        }
        constexpr std::uint32_t mods = carbon::controlKey | carbon::optionKey | carbon::cmdKey;
        shortcuts.set(Side::left, KeyCombo{123, mods, "←"});
        shortcuts.set(Side::right, KeyCombo{124, mods, "→"});
    }
    // KADORINA names another build of the program to measure.
    const char* other = std::getenv("KADORINA");
    auto program = session->launch(
        {other != nullptr && *other != '\0' ? other : KADORINA_EXECUTABLE}, "kadorina", {}, &error);
    if (!program) {
        std::fprintf(stderr, "cannot start the program: %s\n", error.c_str());
        return 1;
    }
    // Up once its script runs and, with no tray here, its settings window
    // has come to the front (the observer gives the test window the focus
    // back; a window that came later would keep it).
    const pid_t programPid = program->pid();
    const auto deadline = Clock::now() + 15s;
    while (!session->isScriptLoaded("kadorina") && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    if (!session->waitUntil(
            [&](const testing::KWinSnapshot& now) {
                const auto* active = now.active();
                return active != nullptr && active->pid == programPid;
            },
            10s, &error)) {
        std::fprintf(stderr, "the program's window did not come to the front (%s); going on\n",
                     error.c_str());
    }
    if (!session->isScriptLoaded("kadorina")) {
        std::fprintf(stderr, "the program's KWin script is not running\n%s\n",
                     session->logs().c_str());
        return 1;
    }

    auto watch = BusWatch::open(session->busAddress(), &error);
    if (!watch) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string kwinName = watch->owner("org.kde.KWin");
    const bool listening = !kwinName.empty() && watch->eavesdrop(kwinName, &error);
    if (!listening) {
        std::fprintf(stderr, "cannot listen in on the program (%s): no breakdown\n", error.c_str());
    }

    std::string script = kObserverScript;
    replaceAll(script, "@SERVICE@", watch->uniqueName());
    replaceAll(script, "@PATH@", kObserverPath);
    replaceAll(script, "@INTERFACE@", kObserverInterface);
    replaceAll(script, "@UUID@", uuid);
    replaceAll(script, "@ASK_KEY@", "Meta+Ctrl+Shift+F9");
    replaceAll(script, "@SCRIPT_KEY@", "Meta+Ctrl+Shift+F10");
    replaceAll(script, "@LEFT@", frameText(leftHalf));
    replaceAll(script, "@RIGHT@", frameText(rightHalf));
    const auto scriptPath = session->directory() / "bench-observer.js";
    std::ofstream(scriptPath) << script;
    watch->clear();
    if (!session->loadScript(scriptPath, "kadorina-bench-observer", &error)) {
        std::fprintf(stderr, "the observer did not load: %s\n", error.c_str());
        return 1;
    }
    const auto ready = watch->waitFor(Seen::What::frame, kTimeout);
    if (!ready || ready->text == "missing") {
        std::fprintf(stderr, "the observer did not find the window\n");
        return 1;
    }

    auto presser = KeyPresser::start(*session, &error);
    if (!presser) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    const std::vector<int> shiftCtrlMeta{KEY_LEFTMETA, KEY_LEFTCTRL, KEY_LEFTSHIFT};
    const auto with = [](std::vector<int> mods, int key) {
        mods.push_back(key);
        return mods;
    };
    enum { kKWin, kKadorina, kAsk, kScript };
    Variant variants[] = {
        {"kwin: Quick Tile Left/Right, key press -> window settled",
         {{KEY_LEFTMETA, KEY_LEFT}, {KEY_LEFTMETA, KEY_RIGHT}}},
        {"kadorina: left/right, key press -> window settled",
         {{KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTMETA, KEY_LEFT},
          {KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTMETA, KEY_RIGHT}}},
        {"ask: script + one D-Bus round trip, key press -> settled",
         {with(shiftCtrlMeta, KEY_F9), with(shiftCtrlMeta, KEY_F9)}},
        {"script: frame set in the script, key press -> settled",
         {with(shiftCtrlMeta, KEY_F10), with(shiftCtrlMeta, KEY_F10)}},
    };
    variants[kAsk].targets[0] = variants[kScript].targets[0] = leftHalf;
    variants[kAsk].targets[1] = variants[kScript].targets[1] = rightHalf;

    // One press: returns once the frame stands at `target` (the latency
    // from the key), or, without a target, the frame once it stopped
    // changing.
    const auto press = [&](Variant& v, const KWinRect* target,
                           std::optional<KWinRect>* learnt) -> std::optional<double> {
        const int i = v.next;
        v.next = 1 - v.next;
        watch->clear();
        if (target != nullptr) {
            watch->setAnswer(*target);
        }
        const auto pressed = presser->press(v.keys[i], &error);
        if (!pressed) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        if (target == nullptr) {
            *learnt = watch->settle(300ms, 3s);
            return std::nullopt;
        }
        const auto frame = watch->waitForFrame(*target, kTimeout);
        if (!frame) {
            return std::nullopt;
        }
        const double total = us(frame->at - *pressed);
        if (&v == &variants[kKadorina] && listening) {
            // The action is over once the program has answered Settled.
            (void)watch->waitFor(Seen::What::answer, "Settled", 1s);
            const auto seen = watch->seen();
            const auto find = [&](const std::function<bool(const Seen&)>& match) {
                const auto it = std::find_if(seen.begin(), seen.end(), match);
                return it == seen.end() ? nullptr : &*it;
            };
            const Seen* call = find(
                [](const Seen& x) { return x.what == Seen::What::call && x.member == "Pressed"; });
            // The program's frame request answers Pressed, or, when it
            // answered that one empty, a Snapshot it asked for afterwards.
            const Seen* request = find([](const Seen& x) {
                return x.what == Seen::What::answer && !x.text.empty() &&
                       (x.member == "Pressed" || x.member == "Snapshot");
            });
            if (call != nullptr && request != nullptr) {
                v.toCall.push_back(us(call->at - *pressed));
                v.toAnswer.push_back(us(request->at - call->at));
                v.toFrame.push_back(us(frame->at - request->at));
                v.snapshotBytes.push_back(static_cast<double>(call->text.size()));
                if (request->member == "Snapshot") {
                    const Seen* empty = find([](const Seen& x) {
                        return x.what == Seen::What::answer && x.member == "Pressed";
                    });
                    if (empty != nullptr) {
                        v.detour.push_back(us(request->at - empty->at));
                    }
                }
            }
        } else if (&v == &variants[kAsk]) {
            if (const auto ask = watch->waitFor(Seen::What::ask, 1s)) {
                v.toCall.push_back(us(ask->at - *pressed));
                v.toFrame.push_back(us(frame->at - ask->at));
            }
        }
        std::this_thread::sleep_for(kAfterPress);
        return total;
    };

    std::printf(
        "Snap latency in KWin %s (kwin_wayland --virtual 1920x1080, QPainter), a Wayland "
        "window\n",
        "5.27");
    // Where each key puts the window: KWin's quick tiles and the program's
    // halves are learnt from a first press each (the program may take a
    // moment to have its keys); the script variants go to the halves.
    for (const int k : {kKWin, kKadorina}) {
        Variant& v = variants[k];
        for (int i = 0; i < 2; ++i) {
            std::optional<KWinRect> g;
            for (int attempt = 0; attempt < 20 && !g; ++attempt) {
                v.next = i;
                press(v, nullptr, &g);
            }
            if (!g) {
                std::fprintf(stderr, "%s: the key did not move the window\n%s\n", v.name,
                             session->logs().c_str());
                return 1;
            }
            v.targets[i] = *g;
        }
        if (v.targets[0] == v.targets[1]) {
            std::fprintf(stderr, "%s: both keys put the window at %s\n", v.name,
                         testing::toString(v.targets[0]).c_str());
            return 1;
        }
    }
    // The window is at a right half now, and every block (warm-up or
    // measured) is an even number of presses that starts with the left one:
    // each variant leaves the window where it found it, so that KWin's quick
    // tile state and the window agree again at its next turn.
    for (Variant& v : variants) {
        for (int n = 0; n < kWarmUp; ++n) {
            if (!press(v, &v.targets[v.next], nullptr)) {
                std::fprintf(stderr, "%s: a warm-up press did not settle\n", v.name);
                return 1;
            }
        }
        v.toCall.clear();
        v.toAnswer.clear();
        v.toFrame.clear();
        v.snapshotBytes.clear();
        v.detour.clear();
    }
    for (int done = 0; done < presses; done += kBlock) {
        for (Variant& v : variants) {
            for (int n = 0; n < kBlock; ++n) {
                const auto t = press(v, &v.targets[v.next], nullptr);
                if (!t) {
                    std::fprintf(stderr, "%s: a press did not settle\n", v.name);
                    return 1;
                }
                v.us.push_back(*t);
            }
        }
    }

    for (const Variant& v : variants) {
        report(v.name, v.us);
    }
    const Variant& ours = variants[kKadorina];
    if (!ours.toCall.empty()) {
        std::printf("kadorina, where the time goes (listened in on the bus):\n");
        report("  key press -> Pressed call (KWin: shortcut, snapshot)", ours.toCall);
        report("  Pressed -> the program's frame request", ours.toAnswer);
        report("  frame request -> frame reported (KWin: the script applies it)", ours.toFrame);
        const Stats bytes = stats(ours.snapshotBytes);
        std::printf("  snapshot sent with each press: median %.0f bytes, max %.0f bytes\n",
                    bytes.median, bytes.max);
        std::printf(
            "  Pressed answered empty, the frame asked for after a second snapshot "
            "(invokeShortcut -> Snapshot): %zu of %zu presses\n",
            ours.detour.size(), ours.toCall.size());
        if (!ours.detour.empty()) {
            report("  that detour: empty answer -> frame request", ours.detour);
        }
    }
    const Variant& ask = variants[kAsk];
    if (!ask.toCall.empty()) {
        report("ask: key press -> Ask call seen", ask.toCall);
        report("ask: Ask call seen -> frame reported (answer, apply)", ask.toFrame);
    }
    std::printf("    kwin: left %s, right %s; kadorina: left %s, right %s\n",
                testing::toString(variants[kKWin].targets[0]).c_str(),
                testing::toString(variants[kKWin].targets[1]).c_str(),
                testing::toString(ours.targets[0]).c_str(),
                testing::toString(ours.targets[1]).c_str());

    const double kwin = stats(variants[kKWin].us).median;
    const double k = stats(ours.us).median;
    const double a = stats(ask.us).median;
    const double s = stats(variants[kScript].us).median;
    std::printf("kadorina / kwin = %.2fx (goal <= 1.3x: %s)\n", k / kwin,
                k / kwin <= 1.3 ? "reached" : "not reached");
    std::printf(
        "one D-Bus round trip from a KWin script (ask - script) = %.1f us; kadorina beyond "
        "that round trip (kadorina - ask) = %.1f us\n",
        a - s, k - a);
    return 0;
}
