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
#include <gio/gio.h>
#include <linux/input-event-codes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus_watch.h"
#include "compositor_bench.h"
#include "kwin_session.h"
#include "session_process.h"

#ifndef KADORINA_EXECUTABLE
#error "KADORINA_EXECUTABLE must name the built program"
#endif
#ifndef KADORINA_KWIN_FAKE_KEY
#error "KADORINA_KWIN_FAKE_KEY must name the built kwin_fake_key"
#endif

namespace {

using namespace kadorina;
using bench::Clock;
using bench::frameText;
using bench::kTimeout;
using bench::us;
using testing::KWinRect;
using testing::KWinSession;
using namespace std::chrono_literals;

constexpr const char* kObserverPath = "/org/kadorina/bench/Observer";
constexpr const char* kObserverInterface = "org.kadorina.bench.Observer";
// The program's object and interface as its KWin script calls them
// (src/kwin/kwin_bridge.h).
constexpr const char* kProgramInterface = "com.larkfen_apps.Kadorina.KWin";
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

using BusWatch = bench::BusWatch<Seen, KWinRect>;

// Answers the observer's calls at once and records what the eavesdrop
// rules bring: the calls of the program's interface and the answers to
// them.
class WatchFilter final : public BusWatch::Filter {
  public:
    bool addressed(BusWatch& watch, GDBusMessage* m, Clock::time_point at) override {
        if (g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            g_strcmp0(g_dbus_message_get_path(m), kObserverPath) != 0) {
            return false;
        }
        if (g_strcmp0(g_dbus_message_get_member(m), "Ask") == 0) {
            watch.reply(m, g_variant_new("(s)", watch.answer().c_str()));
            watch.record({Seen::What::ask, at, bench::stringArgument(m, 0)});
        } else {
            watch.reply(m, nullptr);
            watch.record({Seen::What::frame, at, bench::stringArgument(m, 0)});
        }
        return true;
    }

    void overheard(BusWatch& watch, GDBusMessage* m, Clock::time_point at) override {
        const auto type = g_dbus_message_get_message_type(m);
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            g_strcmp0(g_dbus_message_get_interface(m), kProgramInterface) == 0) {
            const std::string member = g_dbus_message_get_member(m);
            calls_[g_dbus_message_get_serial(m)] = {member, g_dbus_message_get_destination(m)};
            // Pressed (slot, snapshot), Snapshot (snapshot), Settled
            // (serial, frame): the last argument is the one of interest.
            GVariant* body = g_dbus_message_get_body(m);
            const gsize n = body != nullptr ? g_variant_n_children(body) : 0;
            watch.record(
                {Seen::What::call, at, n > 0 ? bench::stringArgument(m, n - 1) : "", member});
        } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            const auto it = calls_.find(g_dbus_message_get_reply_serial(m));
            const char* sender = g_dbus_message_get_sender(m);
            if (it != calls_.end() && sender != nullptr && it->second.second == sender) {
                watch.record(
                    {Seen::What::answer, at, bench::stringArgument(m, 0), it->second.first});
                calls_.erase(it);
            }
        }
    }

  private:
    // Serial of a listened-in call -> its member, and who answers it.
    std::map<guint32, std::pair<std::string, std::string>> calls_;
};

// Names padded to one width, so that the columns line up.
void report(const char* what, const std::vector<double>& v) {
    bench::report(60, what, v);
}

struct Variant : bench::Variant<KWinRect> {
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
    const int presses = bench::pressCount(argc, argv);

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
    const auto [leftHalf, rightHalf] = bench::halves(area);

    auto program = bench::launchProgram(*session, KADORINA_EXECUTABLE);
    if (!program) {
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

    auto watch = BusWatch::open(session->busAddress(), std::make_unique<WatchFilter>(), &error);
    if (!watch) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string kwinName = watch->owner("org.kde.KWin");
    // Listens in on the program's interface and on every answer sent to KWin.
    const bool listening =
        !kwinName.empty() &&
        watch->eavesdrop({"type='method_call',interface='" + std::string(kProgramInterface) + "'",
                          "type='method_return',destination='" + kwinName + "'"},
                         &error);
    if (!listening) {
        std::fprintf(stderr, "cannot listen in on the program (%s): no breakdown\n", error.c_str());
    }

    using testing::session_tools::replaceAll;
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

    auto presser =
        bench::KeyPresser::start(*session, KADORINA_KWIN_FAKE_KEY, "kwin_fake_key", &error);
    if (!presser) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    const std::vector<int> shiftCtrlMeta{KEY_LEFTMETA, KEY_LEFTCTRL, KEY_LEFTSHIFT};
    enum { kKWin, kKadorina, kAsk, kScript };
    Variant variants[] = {
        {{"kwin: Quick Tile Left/Right, key press -> window settled",
          {{KEY_LEFTMETA, KEY_LEFT}, {KEY_LEFTMETA, KEY_RIGHT}}}},
        {{"kadorina: left/right, key press -> window settled",
          {{KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTMETA, KEY_LEFT},
           {KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTMETA, KEY_RIGHT}}}},
        {{"ask: script + one D-Bus round trip, key press -> settled",
          {bench::combo(shiftCtrlMeta, KEY_F9), bench::combo(shiftCtrlMeta, KEY_F9)}}},
        {{"script: frame set in the script, key press -> settled",
          {bench::combo(shiftCtrlMeta, KEY_F10), bench::combo(shiftCtrlMeta, KEY_F10)}}},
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
            const Seen* call = bench::firstOf(seen, [](const Seen& x) {
                return x.what == Seen::What::call && x.member == "Pressed";
            });
            // The program's frame request answers Pressed, or, when it
            // answered that one empty, a Snapshot it asked for afterwards.
            const Seen* request = bench::firstOf(seen, [](const Seen& x) {
                return x.what == Seen::What::answer && !x.text.empty() &&
                       (x.member == "Pressed" || x.member == "Snapshot");
            });
            if (call != nullptr && request != nullptr) {
                v.toCall.push_back(us(call->at - *pressed));
                v.toAnswer.push_back(us(request->at - call->at));
                v.toFrame.push_back(us(frame->at - request->at));
                v.snapshotBytes.push_back(static_cast<double>(call->text.size()));
                if (request->member == "Snapshot") {
                    const Seen* empty = bench::firstOf(seen, [](const Seen& x) {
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
    // halves are learnt from a first press each; the script variants go to
    // the halves.
    const auto settled = [&](Variant& v) {
        std::optional<KWinRect> g;
        press(v, nullptr, &g);
        return g;
    };
    for (const int k : {kKWin, kKadorina}) {
        if (!bench::learnTargets(variants[k], settled, *session)) {
            return 1;
        }
    }
    // The window is at a right half now, and every block (warm-up or
    // measured) is an even number of presses that starts with the left one:
    // each variant leaves the window where it found it, so that KWin's quick
    // tile state and the window agree again at its next turn.
    for (Variant& v : variants) {
        for (int n = 0; n < bench::kWarmUp; ++n) {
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
    for (int done = 0; done < presses; done += bench::kBlock) {
        for (Variant& v : variants) {
            for (int n = 0; n < bench::kBlock; ++n) {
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
        bench::reportSnapshotSizes(ours.snapshotBytes);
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
    bench::reportTargets("kwin", variants[kKWin], ours);
    bench::reportRatios("kwin", variants[kKWin], ours, "a KWin script", ask, variants[kScript]);
    return 0;
}
