#pragma once

// What the snap latency benchmarks in a compositor session of the tests
// (KWinSession, GnomeShellSession) share: the key helper that stays
// connected, the program's keys, the frame as the observers write it, and
// the printing of the figures. No X11 here: these benchmarks link none.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keys/key_combo.h"
#include "keys/modifiers.h"
#include "keys/shortcuts.h"
#include "placement/side.h"
#include "prefs/plist_user_defaults.h"
#include "session_process.h"

namespace kadorina::bench {

using Clock = std::chrono::steady_clock;

// Presses of each variant before the measured ones.
constexpr int kWarmUp = 6;
// Presses of each variant in a row before the next variant's turn: the
// variants take turns, so that a slow phase of the machine is shared. Even,
// as kWarmUp.
constexpr int kBlock = 10;
// How long a key helper's answer, a frame or an observer's report may take.
constexpr std::chrono::milliseconds kTimeout{5000};

inline double us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Whether steady_clock reads CLOCK_MONOTONIC, the clock the key helpers and
// g_get_monotonic_time stamp with (libstdc++ and GLib on Linux: they do).
inline bool sameClock() {
    static const bool same = [] {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        const auto mono = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
        return std::chrono::abs(Clock::now().time_since_epoch() - mono) <
               std::chrono::milliseconds(5);
    }();
    return same;
}

// A frame as the observers report it and take it: "x,y,w,h".
template <class Rect>
std::string frameText(const Rect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
}

template <class Rect>
std::optional<Rect> parseFrame(const std::string& text) {
    Rect r;
    if (std::sscanf(text.c_str(), "%d,%d,%d,%d", &r.x, &r.y, &r.width, &r.height) != 4) {
        return std::nullopt;
    }
    return r;
}

// The left and the right half of `area`; the right one takes the odd pixel.
template <class Rect>
std::pair<Rect, Rect> halves(const Rect& area) {
    return {
        {area.x, area.y, area.width / 2, area.height},
        {area.x + area.width - area.width / 2, area.y, area.width - area.width / 2, area.height}};
}

// Measured presses of each variant: the first argument (default 30), in
// whole blocks.
inline int pressCount(int argc, char** argv) {
    return (std::max(kBlock, argc > 1 ? std::atoi(argv[1]) : 30) + kBlock - 1) / kBlock * kBlock;
}

// The program's left and right on free keys, ⌃⌥⌘← / ⌃⌥⌘→, in the preference
// file under `config` before it starts; the others on none (a default the
// desktop holds, as KWin's ⌥⌘← / ⌥⌘→, would be reported in an alert window).
inline void giveProgramFreeKeys(const std::filesystem::path& config) {
    Shortcuts shortcuts(
        std::make_shared<PlistUserDefaults>(PlistUserDefaults::standard(config / "kadorina")));
    for (const Side side : Shortcuts::sides()) {
        shortcuts.set(side, std::nullopt);
    }
    constexpr std::uint32_t mods = carbon::controlKey | carbon::optionKey | carbon::cmdKey;
    shortcuts.set(Side::left, KeyCombo{123, mods, "←"});
    shortcuts.set(Side::right, KeyCombo{124, mods, "→"});
}

// Starts the program in `session`, `built` or the build KADORINA names, its
// keys given first; absent, said on standard error, when it did not start.
template <class Session>
std::unique_ptr<testing::SessionProcess> launchProgram(Session& session, const char* built) {
    giveProgramFreeKeys(session.directory() / "config");
    const char* other = std::getenv("KADORINA");
    std::string error;
    auto program = session.launch({other != nullptr && *other != '\0' ? other : built}, "kadorina",
                                  {}, &error);
    if (!program) {
        std::fprintf(stderr, "cannot start the program: %s\n", error.c_str());
    }
    return program;
}

// `mods` (evdev codes) and then `key`.
inline std::vector<int> combo(std::vector<int> mods, int key) {
    mods.push_back(key);
    return mods;
}

// A key helper of the tests (kwin_fake_key, gnome_key_press) started with
// "-": it stays connected and takes a line of combos at a time, each
// answered with "pressed <ns>", its CLOCK_MONOTONIC stamp right before the
// first key event went out, so that a press pays for neither a process
// start nor the compositor's authorisation.
class KeyPresser {
  public:
    template <class Session>
    static std::unique_ptr<KeyPresser> start(const Session& session, const std::string& program,
                                             const std::string& name, std::string* error) {
        auto process = testing::SessionProcess::start(
            {program, "-"}, session.childEnvironment(), name + "-bench",
            session.directory() / (name + "-bench.log"), true, error);
        if (!process) {
            return nullptr;
        }
        return std::unique_ptr<KeyPresser>(new KeyPresser(std::move(process), name));
    }

    // Presses `combo` (evdev codes, down in order, up in reverse); returns
    // once the helper has answered (see its header for what the compositor
    // has done by then), with the time right before the first key event
    // went out: the helper's own stamp when its clock is ours, else the
    // time the line was written.
    std::optional<Clock::time_point> press(const std::vector<int>& combo, std::string* error) {
        std::string line;
        for (const int code : combo) {
            line += (line.empty() ? "" : "+") + std::to_string(code);
        }
        const auto written = Clock::now();
        if (!process_->writeLine(line)) {
            *error = name_ + " has gone";
            return std::nullopt;
        }
        const auto answer = process_->waitForLine(
            [](const std::string& l) { return l.starts_with("pressed ") || l.starts_with("bad "); },
            kTimeout);
        long long ns = 0;
        if (!answer || std::sscanf(answer->c_str(), "pressed %lld", &ns) != 1) {
            *error = name_ + ": " + answer.value_or("no answer");
            return std::nullopt;
        }
        if (!sameClock()) {
            return written;
        }
        return Clock::time_point(std::chrono::nanoseconds(ns));
    }

  private:
    KeyPresser(std::unique_ptr<testing::SessionProcess> process, std::string name)
        : process_(std::move(process)), name_(std::move(name)) {}

    std::unique_ptr<testing::SessionProcess> process_;
    std::string name_;
};

// One way to snap, its presses taking turns with the other variants': its
// key to the left half and to the right half, where each puts the window,
// and what each press took from the key to the window settled.
template <class Rect>
struct Variant {
    const char* name;
    std::vector<int> keys[2];  // to the left half, to the right half
    Rect targets[2] = {};
    std::vector<double> us = {};
    int next = 0;  // the half the next press goes to
};

// Where each of `v`'s keys puts the window, learnt from a press of each
// (the program may take a moment to have its keys): `settled(v)` presses
// `v`'s next key and gives where the window stopped, nothing when it did
// not move. False, said on standard error, when a key did not move the
// window in 20 presses or both put it at one place.
template <class V, class Settled, class Session>
bool learnTargets(V& v, Settled settled, const Session& session) {
    for (int i = 0; i < 2; ++i) {
        decltype(settled(v)) g;
        for (int attempt = 0; attempt < 20 && !g; ++attempt) {
            v.next = i;
            g = settled(v);
        }
        if (!g) {
            std::fprintf(stderr, "%s: the key did not move the window\n%s\n", v.name,
                         session.logs().c_str());
            return false;
        }
        v.targets[i] = *g;
    }
    v.next = 0;
    if (v.targets[0] == v.targets[1]) {
        std::fprintf(stderr, "%s: both keys put the window at %s\n", v.name,
                     toString(v.targets[0]).c_str());
        return false;
    }
    return true;
}

struct Stats {
    std::size_t n = 0;
    double median = 0;
    double p90 = 0;
    double max = 0;
};

inline Stats stats(std::vector<double> v) {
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

// One line, `what` padded to `width` so that a bench's lines align: how
// many, median, p90 and the maximum, in microseconds.
inline void report(int width, const char* what, const std::vector<double>& v) {
    const Stats s = stats(v);
    std::printf("%-*s n=%3zu  median %8.1f us  p90 %8.1f us  max %8.1f us\n", width, what, s.n,
                s.median, s.p90, s.max);
}

inline void reportSnapshotSizes(const std::vector<double>& bytes) {
    const Stats s = stats(bytes);
    std::printf("  snapshot sent with each press: median %.0f bytes, max %.0f bytes\n", s.median,
                s.max);
}

// Where the desktop's own keys (`desktop`) and the program's put the window.
template <class Rect>
void reportTargets(const char* desktop, const Variant<Rect>& theirs, const Variant<Rect>& ours) {
    std::printf("    %s: left %s, right %s; kadorina: left %s, right %s\n", desktop,
                toString(theirs.targets[0]).c_str(), toString(theirs.targets[1]).c_str(),
                toString(ours.targets[0]).c_str(), toString(ours.targets[1]).c_str());
}

// The program's median against the desktop's own, with the goal; what one
// D-Bus round trip from `from` (where the script variants run) adds, and
// what the program takes beyond it.
template <class Rect>
void reportRatios(const char* desktop, const Variant<Rect>& theirs, const Variant<Rect>& ours,
                  const char* from, const Variant<Rect>& ask, const Variant<Rect>& script) {
    const double d = stats(theirs.us).median;
    const double k = stats(ours.us).median;
    const double a = stats(ask.us).median;
    const double s = stats(script.us).median;
    std::printf("kadorina / %s = %.2fx (goal <= 1.3x: %s)\n", desktop, k / d,
                k / d <= 1.3 ? "reached" : "not reached");
    std::printf(
        "one D-Bus round trip from %s (ask - script) = %.1f us; kadorina beyond that round trip "
        "(kadorina - ask) = %.1f us\n",
        from, a - s, k - a);
}

}  // namespace kadorina::bench
