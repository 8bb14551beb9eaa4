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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus_watch.h"
#include "compositor_bench.h"
#include "gnome_session.h"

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
using bench::Clock;
using bench::frameText;
using bench::kTimeout;
using bench::us;
using testing::GnomeRect;
using testing::GnomeShellSession;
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
// After a press has settled: the rest of the program's action (MoveResize's
// answer, the end of its action), before the next press.
constexpr auto kAfterPress = 150ms;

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

using BusWatch = bench::BusWatch<Seen, GnomeRect>;

// A stamp of g_get_monotonic_time (microseconds), on our clock.
std::optional<Clock::time_point> stampArgument(GDBusMessage* m, gsize index) {
    GVariant* child = bench::messageArgument(m, index, G_VARIANT_TYPE_INT64);
    if (child == nullptr) {
        return std::nullopt;
    }
    const auto usec = g_variant_get_int64(child);
    g_variant_unref(child);
    if (!bench::sameClock()) {
        return std::nullopt;
    }
    return Clock::time_point(std::chrono::microseconds(usec));
}

// Answers the observer's Ask at once, takes the observer's signals, and
// records what the eavesdrop rules bring: the extension's signals, the
// program's calls to it and the answers to them.
class WatchFilter final : public BusWatch::Filter {
  public:
    bool addressed(BusWatch& watch, GDBusMessage* m, Clock::time_point at) override {
        const auto type = g_dbus_message_get_message_type(m);
        const char* member = g_dbus_message_get_member(m);
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            g_strcmp0(g_dbus_message_get_path(m), kBenchPath) == 0) {
            watch.reply(m, g_variant_new("(s)", watch.answer().c_str()));
            watch.record(
                {Seen::What::ask, at, bench::stringArgument(m, 0), "ask", stampArgument(m, 1)});
            return true;
        }
        if (type == G_DBUS_MESSAGE_TYPE_SIGNAL &&
            g_strcmp0(g_dbus_message_get_interface(m), kObserverInterface) == 0) {
            if (g_strcmp0(member, "Frame") == 0) {
                watch.record(
                    {Seen::What::frame, at, bench::stringArgument(m, 0), {}, stampArgument(m, 1)});
            } else if (g_strcmp0(member, "Handled") == 0) {
                watch.record({Seen::What::handled, at, "", bench::stringArgument(m, 0),
                              stampArgument(m, 1)});
            }
            return true;
        }
        return false;
    }

    void overheard(BusWatch& watch, GDBusMessage* m, Clock::time_point at) override {
        const auto type = g_dbus_message_get_message_type(m);
        const char* interface = g_dbus_message_get_interface(m);
        const char* member = g_dbus_message_get_member(m);
        const char* sender = g_dbus_message_get_sender(m);
        if (type == G_DBUS_MESSAGE_TYPE_SIGNAL && g_strcmp0(interface, kAgentInterface) == 0) {
            if (g_strcmp0(member, "Pressed") == 0) {
                watch.record({Seen::What::pressed, at, bench::stringArgument(m, 1), "Pressed"});
            }
        } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
                   g_strcmp0(interface, kAgentInterface) == 0 && sender != nullptr) {
            calls_[{sender, g_dbus_message_get_serial(m)}] = member;
            watch.record({Seen::What::call, at, bench::stringArgument(m, 0), member});
        } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            const auto it = calls_.find(
                {g_dbus_message_get_destination(m), g_dbus_message_get_reply_serial(m)});
            if (it != calls_.end()) {
                watch.record({Seen::What::answer, at, bench::stringArgument(m, 0), it->second});
                calls_.erase(it);
            }
        }
    }

  private:
    // A listened-in call (its sender and serial) -> its member.
    std::map<std::pair<std::string, guint32>, std::string> calls_;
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

// Names padded to one width, so that the columns line up.
void report(const char* what, const std::vector<double>& v) {
    bench::report(64, what, v);
}

struct Variant : bench::Variant<GnomeRect> {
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
    const int presses = bench::pressCount(argc, argv);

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
    const auto [leftHalf, rightHalf] = bench::halves(area);

    auto program = bench::launchProgram(*session, KADORINA_EXECUTABLE);
    if (!program) {
        return 1;
    }

    auto watch = BusWatch::open(session->busAddress(), std::make_unique<WatchFilter>(), &error);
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
    // Listens in on the extension's interface both ways and on every answer
    // sent to the program.
    const std::string agent = kAgentInterface;
    const bool listening = watch->eavesdrop(
        {"type='signal',interface='" + agent + "'", "type='method_call',interface='" + agent + "'",
         "type='method_return',destination='" + programName + "'"},
        &error);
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

    // Its remote desktop session is its own, beside the harness's.
    auto presser =
        bench::KeyPresser::start(*session, KADORINA_GNOME_KEY_PRESS, "gnome_key_press", &error);
    if (!presser) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    const std::vector<int> ctrlAltSuper{KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTMETA};
    const std::vector<int> ctrlShiftSuper{KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_LEFTMETA};
    enum { kGnome, kKadorina, kAsk, kScript };
    Variant variants[] = {
        {{"gnome: toggle-tiled-left/right, key press -> window settled",
          {bench::combo(ctrlShiftSuper, KEY_LEFT), bench::combo(ctrlShiftSuper, KEY_RIGHT)}}},
        {{"kadorina: left/right, key press -> window settled",
          {bench::combo(ctrlAltSuper, KEY_LEFT), bench::combo(ctrlAltSuper, KEY_RIGHT)}}},
        {{"ask: extension + one D-Bus round trip, key press -> settled",
          {bench::combo(ctrlShiftSuper, KEY_F9), bench::combo(ctrlShiftSuper, KEY_F9)}}},
        {{"script: frame set in the extension, key press -> settled",
          {bench::combo(ctrlShiftSuper, KEY_F10), bench::combo(ctrlShiftSuper, KEY_F10)}}},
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
            const Seen* signal =
                bench::firstOf(seen, [](const Seen& x) { return x.what == Seen::What::pressed; });
            const Seen* request = bench::firstOf(seen, [](const Seen& x) {
                return x.what == Seen::What::call && x.member == "MoveResize";
            });
            const Seen* answer = bench::firstOf(seen, [](const Seen& x) {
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
    // tiles are learnt from a first press each, the program's first, while
    // the window has not been tiled yet; the observer's variants go to the
    // halves.
    const auto settled = [&](Variant& v) {
        std::optional<GnomeRect> g;
        if (!helperGone) {
            press(v, nullptr, &g);
        }
        return g;
    };
    for (const int k : {kKadorina, kGnome}) {
        if (!bench::learnTargets(variants[k], settled, *session)) {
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
        if (!block(v, bench::kWarmUp, false)) {
            return 1;
        }
        v.clearBreakdown();
    }
    for (int done = 0; done < presses; done += bench::kBlock) {
        for (Variant& v : variants) {
            if (!block(v, bench::kBlock, true)) {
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
        bench::reportSnapshotSizes(ours.snapshotBytes);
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
    bench::reportTargets("gnome", variants[kGnome], ours);
    std::printf("%s\n", tiled.c_str());
    bench::reportRatios("gnome", variants[kGnome], ours, "an extension", ask, script);
    return 0;
}
