// Latency of a snap under GNOME Shell on Wayland, from a key press to the
// window standing at its target, in one headless GNOME Shell session
// (tests/support/gnome_session.h), side by side with GNOME's own:
//
//   gnome      mutter's toggle-tiled-left / toggle-tiled-right
//              (org.gnome.mutter.keybindings), given ⌃⇧⌘← / ⌃⇧⌘→ in the
//              session's settings before it starts — what the desktop does
//              without this program
//   kadorina   the program as built, its left / right shortcuts given
//              ⌃⌥⌘← / ⌃⌥⌘→ in its preference file before it starts, the
//              others none: its extension's keybinding sends a snapshot
//              (Pressed), the program decides and calls MoveResize, which
//              answers once the window has settled
//   ask        an accelerator of the bench's own observer extension that
//              makes one D-Bus call to the bench, which answers with the
//              frame at once, and applies it: any out-of-process decision
//              pays at least this
//   script     an accelerator that applies the frame in the shell, no D-Bus:
//              the floor of an extension
//
// Every combination is three modifiers and a key: the key helper stamps the
// press before the first modifier goes down, and each key event is a D-Bus
// call to mutter of its own, so equal combinations keep the stamps equally
// far from the key that acts.
//
// The window is a Wayland-native Qt window (kwin_test_window), sent to the
// left and to the right half alternately, so that every press moves it; the
// program runs on Xwayland, which it needs for its own windows. Keys go in
// through mutter's remote desktop from a gnome_key_press of the bench's own
// that stays connected (gnome_key_press -) and stamps CLOCK_MONOTONIC right
// before it sends the key events. "Settled" is when the frame mutter reports
// equals the target: the observer extension (bench/gnome_observer) connects
// to the window's position-changed and size-changed and signals each new
// frame to the bench with the shell's own CLOCK_MONOTONIC stamp, taken as
// mutter emits the change; the bench stamps each report again as GDBus reads
// it (a filter on its worker thread), which shows what the report costs. It
// also reports, stamped, when its accelerators' handlers run and when mutter
// announces a size change of the window (a tile), which splits GNOME's time
// and the observer variants' at the shell.
// The bench also listens in (eavesdrop) on what passes between the program's
// extension and the program, for where the program's time goes.
//
// The halves are the same size, so the other variants' presses are moves
// alone, which mutter applies to a Wayland window at once; a tile changes
// the window's tiled state too, and mutter waits for the client to take it
// (to acknowledge the configure event and commit) before the frame moves.
//
// Each variant's turn starts from an untiled window at the right half:
// after its own turn, GNOME's right key once more untiles the window.
// Last, one press of the program's on a window mutter has tiled shows where
// that window ends up.
//
// Prints median, p90 and maximum of each, the ratio of the medians, and for
// the program where its time goes: until the extension's Pressed signal
// reaches the bench (the keybinding, the snapshot), until the program calls
// MoveResize (the bus both ways and its own turns), until the frame stands
// (the shell, and the client when the size changes), until MoveResize
// answers (the extension's settle check); presses that reached their target
// and then left it, with what came.
//
//   kadorina_gnome_snap_latency [presses]   (per variant, default 30; whole
//                                            blocks of 10)
//   KADORINA=/path/to/kadorina               measures another build
#include <gio/gio.h>
#include <linux/input-event-codes.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gnome_session.h"
#include "keys/key_combo.h"
#include "keys/modifiers.h"
#include "keys/shortcuts.h"
#include "placement/side.h"
#include "prefs/plist_user_defaults.h"
#include "session_process.h"

#ifndef KADORINA_EXECUTABLE
#error "KADORINA_EXECUTABLE must name the built program"
#endif
#ifndef KADORINA_GNOME_KEY_PRESS
#error "KADORINA_GNOME_KEY_PRESS must name the built gnome_key_press"
#endif
#ifndef KADORINA_GNOME_EXTENSION_DIR
#error "KADORINA_GNOME_EXTENSION_DIR must name the built extension's directory"
#endif
#ifndef KADORINA_BENCH_OBSERVER_DIR
#error "KADORINA_BENCH_OBSERVER_DIR must name the observer extension's directory"
#endif

namespace {

using namespace kadorina;
using testing::GnomeRect;
using testing::GnomeShellSession;
using testing::SessionProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the bench serves, for the observer's Ask.
constexpr const char* kBenchPath = "/org/kadorina/bench/Observer";
// The observer extension (bench/gnome_observer/extension.js).
constexpr const char* kObserverPath = "/org/kadorina/bench/GnomeObserver";
constexpr const char* kObserverInterface = "org.kadorina.bench.GnomeObserver";
// The program's extension (src/gnome/extension/agent.js) and the program's
// name on the bus (src/gnome/gnome_shell_bridge.h).
constexpr const char* kAgentInterface = "com.larkfen_apps.Kadorina.Shell";
constexpr const char* kProgramName = "com.larkfen_apps.Kadorina";
constexpr const char* kAskAccelerator = "<Control><Shift><Super>F9";
constexpr const char* kScriptAccelerator = "<Control><Shift><Super>F10";
constexpr int kWarmUp = 6;
// Presses of each variant in a row before the next variant's turn: the
// variants take turns, so that a slow phase of the machine is shared. Even,
// as kWarmUp.
constexpr int kBlock = 10;
constexpr auto kTimeout = 5s;
// After a press has settled: the rest of the program's action (MoveResize's
// answer, the end of its action), before the next press.
constexpr auto kAfterPress = 150ms;

std::string frameText(const GnomeRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
}

std::optional<GnomeRect> parseFrame(const std::string& text) {
    GnomeRect r;
    if (std::sscanf(text.c_str(), "%d,%d,%d,%d", &r.x, &r.y, &r.width, &r.height) != 4) {
        return std::nullopt;
    }
    return r;
}

double us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Whether steady_clock reads CLOCK_MONOTONIC, the clock gnome_key_press and
// g_get_monotonic_time stamp with (libstdc++ and GLib on Linux: they do).
bool sameClock() {
    static const bool same = [] {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        const auto mono = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
        return std::chrono::abs(Clock::now().time_since_epoch() - mono) < 5ms;
    }();
    return same;
}

// What the bench's connection saw, stamped as GDBus read it.
struct Seen {
    // A frame the observer reported, an accelerator of the observer's
    // handled, its Ask; listened in on: the extension's Pressed signal, the
    // program's calls to the extension and their answers.
    enum class What { frame, handled, ask, pressed, call, answer };
    What what;
    Clock::time_point at;
    std::string text;      // a frame "x,y,w,h"; a snapshot; a call's first argument; an answer
    std::string member{};  // a call's, or for an answer the call's it answers; "ask", "script"
    // The shell's own stamp of a frame, a handled accelerator or an Ask.
    std::optional<Clock::time_point> shellAt{};
};

// The bench's own connection to the session bus. Its filter, on GDBus's
// worker thread, answers the observer's Ask at once (no main loop in
// between), takes the observer's signals, and records what the eavesdrop
// rules bring: the extension's signals, the program's calls to it and the
// answers to them.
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

    // The reply, or null with `error` set; takes `args`.
    GVariant* call(const char* service, const char* path, const char* interface, const char* method,
                   GVariant* args, const char* replyType, std::string* error) {
        GError* e = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, service, path, interface, method, args, G_VARIANT_TYPE(replyType),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &e);
        if (reply == nullptr) {
            *error = std::string(method) + ": " + (e ? e->message : "?");
            g_clear_error(&e);
        }
        return reply;
    }

    // The owner of `name`, or empty.
    std::string owner(const char* name) {
        std::string ignored;
        GVariant* reply =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetNameOwner", g_variant_new("(s)", name), "(s)", &ignored);
        if (reply == nullptr) {
            return {};
        }
        const gchar* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        std::string out = owner;
        g_variant_unref(reply);
        return out;
    }

    // Listens in on the extension's interface both ways and on every answer
    // sent to `program` (the session's bus allows eavesdropping).
    bool eavesdrop(const std::string& program, std::string* error) {
        const std::string interface = kAgentInterface;
        for (const std::string& rule :
             {"type='signal',interface='" + interface + "',eavesdrop='true'",
              "type='method_call',interface='" + interface + "',eavesdrop='true'",
              "type='method_return',destination='" + program + "',eavesdrop='true'"}) {
            GVariant* reply =
                call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "AddMatch", g_variant_new("(s)", rule.c_str()), "()", error);
            if (reply == nullptr) {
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
    void setAnswer(const GnomeRect& frame) {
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
    std::optional<Seen> waitFor(Seen::What what, const char* member, Clock::duration timeout) {
        return waitFor([&](const Seen& s) { return s.what == what && s.member == member; },
                       timeout);
    }
    std::vector<Seen> seen() {
        const std::lock_guard lock(mutex_);
        return seen_;
    }
    std::optional<Seen> waitForFrame(const GnomeRect& frame, Clock::duration timeout) {
        const std::string text = frameText(frame);
        return waitFor([&](const Seen& s) { return s.what == Seen::What::frame && s.text == text; },
                       timeout);
    }
    // The last frame once none came for `quiet`; absent when none came at
    // all within `timeout`.
    std::optional<GnomeRect> settle(Clock::duration quiet, Clock::duration timeout) {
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

    void record(Seen s) {
        {
            const std::lock_guard lock(mutex_);
            seen_.push_back(std::move(s));
        }
        cv_.notify_all();
    }

    static GVariant* argument(GDBusMessage* m, gsize index, const GVariantType* type) {
        GVariant* body = g_dbus_message_get_body(m);
        if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) ||
            g_variant_n_children(body) <= index) {
            return nullptr;
        }
        GVariant* child = g_variant_get_child_value(body, index);
        if (!g_variant_is_of_type(child, type)) {
            g_variant_unref(child);
            return nullptr;
        }
        return child;
    }
    static std::string stringArgument(GDBusMessage* m, gsize index) {
        GVariant* child = argument(m, index, G_VARIANT_TYPE_STRING);
        std::string out = child != nullptr ? g_variant_get_string(child, nullptr) : "";
        if (child != nullptr) {
            g_variant_unref(child);
        }
        return out;
    }
    // A stamp of g_get_monotonic_time (microseconds), on our clock.
    static std::optional<Clock::time_point> stampArgument(GDBusMessage* m, gsize index) {
        GVariant* child = argument(m, index, G_VARIANT_TYPE_INT64);
        if (child == nullptr) {
            return std::nullopt;
        }
        const auto usec = g_variant_get_int64(child);
        g_variant_unref(child);
        if (!sameClock()) {
            return std::nullopt;
        }
        return Clock::time_point(std::chrono::microseconds(usec));
    }

    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* m, gboolean incoming,
                                gpointer data) {
        if (!incoming) {
            return m;
        }
        const auto at = Clock::now();
        auto* self = static_cast<BusWatch*>(data);
        const char* destination = g_dbus_message_get_destination(m);
        const char* interface = g_dbus_message_get_interface(m);
        const char* member = g_dbus_message_get_member(m);
        const char* sender = g_dbus_message_get_sender(m);
        const bool toUs = destination != nullptr && self->self_ == destination;
        const auto type = g_dbus_message_get_message_type(m);
        if (toUs && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            g_strcmp0(g_dbus_message_get_path(m), kBenchPath) == 0) {
            GDBusMessage* reply = g_dbus_message_new_method_reply(m);
            std::string answer;
            {
                const std::lock_guard lock(self->mutex_);
                answer = self->answer_;
            }
            g_dbus_message_set_body(reply, g_variant_new("(s)", answer.c_str()));
            g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                           nullptr, nullptr);
            g_object_unref(reply);
            self->record({Seen::What::ask, at, stringArgument(m, 0), "ask", stampArgument(m, 1)});
            g_object_unref(m);
            return nullptr;
        }
        if (toUs && type == G_DBUS_MESSAGE_TYPE_SIGNAL &&
            g_strcmp0(interface, kObserverInterface) == 0) {
            if (g_strcmp0(member, "Frame") == 0) {
                self->record(
                    {Seen::What::frame, at, stringArgument(m, 0), {}, stampArgument(m, 1)});
            } else if (g_strcmp0(member, "Handled") == 0) {
                self->record(
                    {Seen::What::handled, at, {}, stringArgument(m, 0), stampArgument(m, 1)});
            }
            g_object_unref(m);
            return nullptr;
        }
        if (toUs || destination == nullptr) {
            return m;
        }
        // Listened in on: never dispatched here, or GDBus would answer a
        // call meant for another with an error of its own.
        if (type == G_DBUS_MESSAGE_TYPE_SIGNAL && g_strcmp0(interface, kAgentInterface) == 0) {
            if (g_strcmp0(member, "Pressed") == 0) {
                self->record({Seen::What::pressed, at, stringArgument(m, 1), "Pressed"});
            }
        } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
                   g_strcmp0(interface, kAgentInterface) == 0 && sender != nullptr) {
            {
                const std::lock_guard lock(self->mutex_);
                self->calls_[{sender, g_dbus_message_get_serial(m)}] = member;
            }
            self->record({Seen::What::call, at, stringArgument(m, 0), member});
        } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            std::optional<std::string> answers;
            {
                const std::lock_guard lock(self->mutex_);
                const auto it =
                    self->calls_.find({destination, g_dbus_message_get_reply_serial(m)});
                if (it != self->calls_.end()) {
                    answers = it->second;
                    self->calls_.erase(it);
                }
            }
            if (answers) {
                self->record({Seen::What::answer, at, stringArgument(m, 0), *answers});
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
    // A listened-in call (its sender and serial) -> its member.
    std::map<std::pair<std::string, guint32>, std::string> calls_;
};

// A gnome_key_press of the bench's own that stays connected
// (gnome_key_press -): a combo a line, each answered with the helper's
// stamp. Its remote desktop session is its own, beside the harness's.
class KeyPresser {
  public:
    static std::unique_ptr<KeyPresser> start(const GnomeShellSession& session, std::string* error) {
        auto process = SessionProcess::start(
            {KADORINA_GNOME_KEY_PRESS, "-"}, session.childEnvironment(), "gnome_key_press-bench",
            session.directory() / "gnome_key_press-bench.log", true, error);
        if (!process) {
            return nullptr;
        }
        return std::unique_ptr<KeyPresser>(new KeyPresser(std::move(process)));
    }

    // Presses `combo` (evdev codes, down in order, up in reverse); returns
    // once mutter has accepted the events, with the time right before the
    // first went out: the helper's own stamp when its clock is ours, else
    // the time the line was written.
    std::optional<Clock::time_point> press(const std::vector<int>& combo, std::string* error) {
        std::string line;
        for (const int code : combo) {
            line += (line.empty() ? "" : "+") + std::to_string(code);
        }
        const auto written = Clock::now();
        if (!process_->writeLine(line)) {
            *error = "gnome_key_press has gone";
            return std::nullopt;
        }
        const auto answer = process_->waitForLine(
            [](const std::string& l) { return l.starts_with("pressed ") || l.starts_with("bad "); },
            std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout));
        long long ns = 0;
        if (!answer || std::sscanf(answer->c_str(), "pressed %lld", &ns) != 1) {
            *error = "gnome_key_press: " + answer.value_or("no answer");
            return std::nullopt;
        }
        if (!sameClock()) {
            return written;
        }
        return Clock::time_point(std::chrono::nanoseconds(ns));
    }

  private:
    explicit KeyPresser(std::unique_ptr<SessionProcess> process) : process_(std::move(process)) {}

    std::unique_ptr<SessionProcess> process_;
};

// What a press brought, one record a line with its time from the press;
// snapshots left out.
std::string trace(const std::vector<Seen>& seen, Clock::time_point pressed) {
    static const char* const kNames[] = {"frame", "handled", "Ask", "Pressed", "call", "answer"};
    std::string out;
    for (const Seen& s : seen) {
        char at[32];
        std::snprintf(at, sizeof at, "%8.1f ms ", us(s.at - pressed) / 1000);
        out += std::string("\n    ") + at + kNames[static_cast<int>(s.what)];
        if (s.what != Seen::What::pressed) {
            for (const std::string& part : {s.member, s.text}) {
                if (!part.empty()) {
                    out += " " + part;
                }
            }
        }
    }
    return out.empty() ? " nothing" : out;
}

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
    std::printf("%-64s n=%3zu  median %8.1f us  p90 %8.1f us  max %8.1f us\n", what, s.n, s.median,
                s.p90, s.max);
}

struct Variant {
    const char* name;
    std::vector<int> keys[2];  // to the left half, to the right half
    GnomeRect targets[2] = {};
    std::vector<double> us = {};
    int next = 0;  // the half the next press goes to
    // kadorina: key press -> Pressed seen, -> MoveResize seen, -> frame,
    // -> MoveResize answered; the snapshot's size; snapshots the program
    // asked for besides. gnome: key press -> mutter's size-change, -> frame.
    // ask / script: key press -> the accelerator's handler ran (the shell's
    // stamps); ask: handler -> Ask seen, Ask seen -> frame. Every variant:
    // the frame's report, mutter's signal -> seen here.
    std::vector<double> toCall = {};
    std::vector<double> toRequest = {};
    std::vector<double> toFrame = {};
    std::vector<double> toAnswer = {};
    std::vector<double> snapshotBytes = {};
    std::size_t extraSnapshots = 0;
    std::vector<double> toHandler = {};
    std::vector<double> delivery = {};
    // What each press that reached its target and then left it brought.
    std::vector<std::string> elsewhere = {};

    void clearBreakdown() {
        toCall.clear();
        toRequest.clear();
        toFrame.clear();
        toAnswer.clear();
        snapshotBytes.clear();
        extraSnapshots = 0;
        toHandler.clear();
        delivery.clear();
        elsewhere.clear();
    }
};

// Where the built extension of the form this shell loads lies.
std::filesystem::path programExtension() {
    const auto version = GnomeShellSession::shellVersion();
    const char* form = version && *version >= 45 ? "module" : "legacy";
    return std::filesystem::path(KADORINA_GNOME_EXTENSION_DIR) / form / "kadorina@larkfen-apps.com";
}

}  // namespace

int main(int argc, char** argv) {
    // Whole blocks.
    const int presses =
        (std::max(kBlock, argc > 1 ? std::atoi(argv[1]) : 30) + kBlock - 1) / kBlock * kBlock;

    std::string error;
    if (const auto why = GnomeShellSession::unavailable()) {
        std::fprintf(stderr, "no GNOME Shell session here: %s\n", why->c_str());
        return 1;
    }
    GnomeShellSession::Options options;
    options.extensions = {programExtension(), KADORINA_BENCH_OBSERVER_DIR};
    // Not <Shift><Alt><Super>: mutter's move-to-workspace-left/right hold
    // those, and one binding then silently takes the other's key.
    options.settings = {
        {"/org/gnome/mutter/keybindings/toggle-tiled-left", "['<Control><Shift><Super>Left']"},
        {"/org/gnome/mutter/keybindings/toggle-tiled-right", "['<Control><Shift><Super>Right']"},
    };
    options.x11 = true;
    const auto session = GnomeShellSession::start(options, &error);
    if (!session) {
        std::fprintf(stderr, "GNOME Shell did not start: %s\n", error.c_str());
        return 1;
    }
    auto window = session->openTestWindow({.x11 = false, .title = "kadorina bench"}, &error);
    if (!window) {
        std::fprintf(stderr, "no test window: %s\n", error.c_str());
        return 1;
    }
    const std::uint64_t id = window->window.id;
    const auto screens = session->snapshot(&error);
    if (!screens || screens->monitors.empty()) {
        std::fprintf(stderr, "no monitors: %s\n", error.c_str());
        return 1;
    }
    const GnomeRect area = screens->monitors.at(screens->primaryMonitor).workArea;
    const GnomeRect leftHalf{area.x, area.y, area.width / 2, area.height};
    const GnomeRect rightHalf{area.x + area.width - area.width / 2, area.y,
                              area.width - area.width / 2, area.height};

    // The program's left and right on free keys, the others on none.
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

    auto watch = BusWatch::open(session->busAddress(), &error);
    if (!watch) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Up once it owns its name and, with no tray here, its settings window
    // has the focus (the observer gives the test window the focus back; a
    // window that came later would keep it).
    const pid_t programPid = program->pid();
    std::string programName;
    for (const auto deadline = Clock::now() + 15s;
         programName.empty() && Clock::now() < deadline && program->running();) {
        programName = watch->owner(kProgramName);
        std::this_thread::sleep_for(20ms);
    }
    if (programName.empty()) {
        std::fprintf(stderr, "the program did not come onto the bus\n%s\n",
                     session->logs().c_str());
        return 1;
    }
    if (!session->waitUntil(
            [&](const testing::GnomeSnapshot& now) {
                const auto* focused = now.focused();
                return focused != nullptr && focused->pid == programPid;
            },
            10s, &error)) {
        std::fprintf(stderr, "the program's window did not come to the front (%s); going on\n",
                     error.c_str());
    }
    const bool listening = watch->eavesdrop(programName, &error);
    if (!listening) {
        std::fprintf(stderr, "cannot listen in on the program (%s): no breakdown\n", error.c_str());
    }

    {
        GVariant* reply = watch->call(
            "org.gnome.Shell", kObserverPath, kObserverInterface, "Watch",
            g_variant_new("(tssss)", static_cast<guint64>(id), kAskAccelerator, kScriptAccelerator,
                          frameText(leftHalf).c_str(), frameText(rightHalf).c_str()),
            "(s)", &error);
        if (reply == nullptr) {
            std::fprintf(stderr, "the observer did not answer: %s\n", error.c_str());
            return 1;
        }
        const gchar* frame = nullptr;
        g_variant_get(reply, "(&s)", &frame);
        const bool found = *frame != '\0';
        g_variant_unref(reply);
        if (!found) {
            std::fprintf(stderr, "the observer found no window or could not grab %s, %s\n",
                         kAskAccelerator, kScriptAccelerator);
            return 1;
        }
    }

    auto presser = KeyPresser::start(*session, &error);
    if (!presser) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    const auto with = [](std::vector<int> mods, int key) {
        mods.push_back(key);
        return mods;
    };
    const std::vector<int> ctrlAltSuper{KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTMETA};
    const std::vector<int> ctrlShiftSuper{KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_LEFTMETA};
    enum { kGnome, kKadorina, kAsk, kScript };
    Variant variants[] = {
        {"gnome: toggle-tiled-left/right, key press -> window settled",
         {with(ctrlShiftSuper, KEY_LEFT), with(ctrlShiftSuper, KEY_RIGHT)}},
        {"kadorina: left/right, key press -> window settled",
         {with(ctrlAltSuper, KEY_LEFT), with(ctrlAltSuper, KEY_RIGHT)}},
        {"ask: extension + one D-Bus round trip, key press -> settled",
         {with(ctrlShiftSuper, KEY_F9), with(ctrlShiftSuper, KEY_F9)}},
        {"script: frame set in the extension, key press -> settled",
         {with(ctrlShiftSuper, KEY_F10), with(ctrlShiftSuper, KEY_F10)}},
    };
    variants[kAsk].targets[0] = variants[kScript].targets[0] = leftHalf;
    variants[kAsk].targets[1] = variants[kScript].targets[1] = rightHalf;

    // Set once the key helper has failed.
    bool helperGone = false;
    // One press: returns once the frame stands at `target` (the latency
    // from the key), or, without a target, the frame once it stopped
    // changing.
    const auto press = [&](Variant& v, const GnomeRect* target,
                           std::optional<GnomeRect>* learnt) -> std::optional<double> {
        const int i = v.next;
        v.next = 1 - v.next;
        // The test window reports each key and size on its standard output,
        // which nobody else reads.
        window->process->readAvailable();
        watch->clear();
        if (target != nullptr) {
            watch->setAnswer(*target);
        }
        const auto pressed = presser->press(v.keys[i], &error);
        if (!pressed) {
            std::fprintf(stderr, "%s\n", error.c_str());
            helperGone = true;
            return std::nullopt;
        }
        if (target == nullptr) {
            *learnt = watch->settle(300ms, 3s);
            return std::nullopt;
        }
        const auto frame = watch->waitForFrame(*target, kTimeout);
        if (!frame) {
            std::fprintf(stderr, "%s: waited for %s; what came:%s\n", v.name,
                         testing::toString(*target).c_str(),
                         trace(watch->seen(), *pressed).c_str());
            return std::nullopt;
        }
        const auto settledAt = frame->shellAt.value_or(frame->at);
        const double total = us(settledAt - *pressed);
        v.delivery.push_back(us(frame->at - settledAt));
        if (&v == &variants[kKadorina] && listening) {
            // The action is over once MoveResize has answered.
            (void)watch->waitFor(Seen::What::answer, "MoveResize", 1s);
            const auto seen = watch->seen();
            const auto find = [&](const std::function<bool(const Seen&)>& match) {
                const auto it = std::find_if(seen.begin(), seen.end(), match);
                return it == seen.end() ? nullptr : &*it;
            };
            const Seen* signal = find([](const Seen& x) { return x.what == Seen::What::pressed; });
            const Seen* request = find([](const Seen& x) {
                return x.what == Seen::What::call && x.member == "MoveResize";
            });
            const Seen* answer = find([](const Seen& x) {
                return x.what == Seen::What::answer && x.member == "MoveResize";
            });
            v.extraSnapshots +=
                static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [](const Seen& x) {
                    return x.what == Seen::What::call && x.member == "GetSnapshot";
                }));
            if (signal != nullptr && request != nullptr) {
                v.toCall.push_back(us(signal->at - *pressed));
                v.toRequest.push_back(us(request->at - signal->at));
                v.toFrame.push_back(us(settledAt - request->at));
                v.snapshotBytes.push_back(static_cast<double>(signal->text.size()));
                if (answer != nullptr) {
                    v.toAnswer.push_back(us(answer->at - frame->at));
                }
            }
        } else if (&v == &variants[kGnome]) {
            if (const auto change = watch->waitFor(Seen::What::handled, "size-change", 0s);
                change && change->shellAt) {
                v.toHandler.push_back(us(*change->shellAt - *pressed));
                v.toFrame.push_back(us(settledAt - *change->shellAt));
            }
        } else {
            const char* key = &v == &variants[kAsk] ? "ask" : "script";
            if (const auto handled = watch->waitFor(Seen::What::handled, key, 1s);
                handled && handled->shellAt) {
                v.toHandler.push_back(us(*handled->shellAt - *pressed));
                if (&v == &variants[kAsk]) {
                    if (const auto ask = watch->waitFor(Seen::What::ask, 1s)) {
                        v.toCall.push_back(us(ask->at - *handled->shellAt));
                        v.toFrame.push_back(us(settledAt - ask->at));
                    }
                }
            }
        }
        std::this_thread::sleep_for(kAfterPress);
        // Still there once the action is over.
        const auto seen = watch->seen();
        const auto last = std::find_if(seen.rbegin(), seen.rend(),
                                       [](const Seen& x) { return x.what == Seen::What::frame; });
        if (last != seen.rend() && last->text != frameText(*target)) {
            v.elsewhere.push_back(trace(seen, *pressed));
        }
        return total;
    };

    std::printf(
        "Snap latency in GNOME Shell %d (gnome-shell --headless, virtual monitor %dx%d, "
        "software rendering), a Wayland window\n",
        GnomeShellSession::shellVersion().value_or(0), options.width, options.height);
    // GNOME's right key once more on a window it has tiled to the right
    // half: mutter untiles it and gives it back the frame it had before its
    // first tile, the right half the previous turn left it at. The next turn
    // then starts from an untiled window, as the program's extension moves
    // a tiled one otherwise (it unmaximizes it first).
    const auto untile = [&] {
        Variant& gnome = variants[kGnome];
        gnome.next = 1;
        std::optional<GnomeRect> ignored;
        press(gnome, nullptr, &ignored);
        gnome.next = 0;
        std::this_thread::sleep_for(kAfterPress);
    };
    // Where each key puts the window: the program's halves and mutter's
    // tiles are learnt from a first press each (the program may take a
    // moment to have its keys), the program's first, while the window has
    // not been tiled yet; the observer's variants go to the halves.
    for (const int k : {kKadorina, kGnome}) {
        Variant& v = variants[k];
        for (int i = 0; i < 2; ++i) {
            std::optional<GnomeRect> g;
            for (int attempt = 0; attempt < 20 && !g && !helperGone; ++attempt) {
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
        v.next = 0;
        if (v.targets[0] == v.targets[1]) {
            std::fprintf(stderr, "%s: both keys put the window at %s\n", v.name,
                         testing::toString(v.targets[0]).c_str());
            return 1;
        }
    }
    untile();
    // The window is at a right half now, and every block (warm-up or
    // measured) is an even number of presses that starts with the left one:
    // each variant leaves the window where it found it.
    const auto block = [&](Variant& v, int n, bool measured) {
        for (int done = 0; done < n; ++done) {
            const auto t = press(v, &v.targets[v.next], nullptr);
            if (!t) {
                std::fprintf(stderr, "%s: a press did not settle\n%s\n", v.name,
                             session->logs().c_str());
                return false;
            }
            if (measured) {
                v.us.push_back(*t);
            }
        }
        if (&v == &variants[kGnome]) {
            untile();
        }
        return !helperGone;
    };
    for (Variant& v : variants) {
        if (!block(v, kWarmUp, false)) {
            return 1;
        }
        v.clearBreakdown();
    }
    for (int done = 0; done < presses; done += kBlock) {
        for (Variant& v : variants) {
            if (!block(v, kBlock, true)) {
                return 1;
            }
        }
    }

    // Last, the program on a window mutter has tiled: the window given a
    // frame of its own, GNOME's left (mutter keeps that frame to give back
    // when it untiles), then the program's right.
    std::string tiled;
    {
        const GnomeRect before{area.x + 400, area.y + 200, 800, 600};
        const Variant& gnome = variants[kGnome];
        const Variant& ours = variants[kKadorina];
        watch->clear();
        bool ready = session->moveResize(id, before, &error) &&
                     watch->waitForFrame(before, kTimeout).has_value();
        watch->clear();
        ready = ready && presser->press(gnome.keys[0], &error) &&
                watch->waitForFrame(gnome.targets[0], kTimeout).has_value();
        std::this_thread::sleep_for(kAfterPress);
        watch->clear();
        const auto pressed = ready ? presser->press(ours.keys[1], &error) : std::nullopt;
        const auto ended = pressed ? watch->settle(300ms, 3s) : std::nullopt;
        if (pressed) {
            tiled = "kadorina's right on a window GNOME has tiled to the left (from " +
                    testing::toString(before) + "): ended at " +
                    (ended ? testing::toString(*ended) : std::string("its place")) + ", target " +
                    testing::toString(ours.targets[1]) +
                    "; what came:" + trace(watch->seen(), *pressed);
        } else {
            tiled = "kadorina on a window GNOME has tiled: not measured (" + error + ")";
        }
    }

    for (const Variant& v : variants) {
        report(v.name, v.us);
    }
    for (const Variant& v : variants) {
        if (!v.elsewhere.empty()) {
            std::printf("%s: %zu presses reached the target and then left it; the first:%s\n",
                        v.name, v.elsewhere.size(), v.elsewhere.front().c_str());
        }
    }
    const Variant& ours = variants[kKadorina];
    if (!ours.toCall.empty()) {
        std::printf("kadorina, where the time goes (listened in on the bus):\n");
        report("  key press -> Pressed signal (shell: keybinding, snapshot)", ours.toCall);
        report("  Pressed -> MoveResize call (bus, the program's turns)", ours.toRequest);
        report("  MoveResize call -> frame settled (shell applies, client commits)", ours.toFrame);
        report("  frame settled -> MoveResize answered (extension's settle check)", ours.toAnswer);
        const Stats bytes = stats(ours.snapshotBytes);
        std::printf("  snapshot sent with each press: median %.0f bytes, max %.0f bytes\n",
                    bytes.median, bytes.max);
        std::printf("  GetSnapshot calls besides the Pressed snapshot: %zu in %zu presses\n",
                    ours.extraSnapshots, ours.toCall.size());
    }
    const Variant& ask = variants[kAsk];
    const Variant& script = variants[kScript];
    report("gnome: key press -> mutter's size-change (shell's stamp)", variants[kGnome].toHandler);
    report("gnome: size-change -> frame settled", variants[kGnome].toFrame);
    report("ask: key press -> accelerator handler (shell's stamp)", ask.toHandler);
    report("ask: handler -> Ask call seen", ask.toCall);
    report("ask: Ask call seen -> frame settled (answer, apply, commit)", ask.toFrame);
    report("script: key press -> accelerator handler (shell's stamp)", script.toHandler);
    std::vector<double> reports;
    for (const Variant& v : variants) {
        reports.insert(reports.end(), v.delivery.begin(), v.delivery.end());
    }
    report("observer: frame changed in the shell -> its report seen here", reports);
    std::printf("    gnome: left %s, right %s; kadorina: left %s, right %s\n",
                testing::toString(variants[kGnome].targets[0]).c_str(),
                testing::toString(variants[kGnome].targets[1]).c_str(),
                testing::toString(ours.targets[0]).c_str(),
                testing::toString(ours.targets[1]).c_str());
    std::printf("%s\n", tiled.c_str());

    const double gnome = stats(variants[kGnome].us).median;
    const double k = stats(ours.us).median;
    const double a = stats(ask.us).median;
    const double s = stats(script.us).median;
    std::printf("kadorina / gnome = %.2fx (goal <= 1.3x: %s)\n", k / gnome,
                k / gnome <= 1.3 ? "reached" : "not reached");
    std::printf(
        "one D-Bus round trip from an extension (ask - script) = %.1f us; kadorina beyond "
        "that round trip (kadorina - ask) = %.1f us\n",
        a - s, k - a);
    return 0;
}
