/*
 * Checks the shortcut store, the window frames, the system shortcut table and real hot keys,
 * printing one line per check, and in a second mode draws the settings window into a PNG file.
 * Both modes clear leftovers of dead processes, build a `World` on preference domains that carry
 * the process id, work on it and clean it up. The checks of `run` are one script: many start from
 * the keys and the table that earlier steps left, so their order matters. A failed check clears
 * `ok_`, which decides the result.
 */
#include "self_test.h"

#include <signal.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QTimer>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <system_error>
#include <utility>

#include "alerts.h"
#include "keys/hot_keys.h"
#include "keys/modifiers.h"
#include "keys/shortcuts.h"
#include "keys/system_keys.h"
#include "placement/side.h"
#include "png_file.h"
#include "ports/hot_key_service.h"
#include "ports/keyboard.h"
#include "ports/task_runner.h"
#include "prefs/plist_preference_domain.h"
#include "qt_dispatch.h"
#include "settings_window.h"
#include "symbol_images.h"
#include "system/file_lock.h"
#include "x_connection.h"
#include "x_event_pump.h"
#include "x_hot_key_service.h"
#include "x_keymap.h"
#include "xtest_key_poster.h"

namespace kadorina {

namespace {

// Stands in for the hot key service when there is no X server to grab keys
// on: every registration is refused as `disconnected`, so the rows that need
// one fail instead of passing unchecked.
class NoHotKeyService final : public HotKeyService {
  public:
    // The handlers are dropped and 0 is returned as their token. No registration succeeds here, so
    // there is never a press or a loss to report.
    HandlerToken installHandler(PressHandler) override { return 0; }
    HandlerToken installLossHandler(LossHandler) override { return 0; }
    void removeHandler(HandlerToken) override {}
    Registration registerHotKey(std::uint32_t, std::uint32_t, HotKeyId) override {
        return {HotKeyStatus::disconnected, 0};
    }
    void unregisterHotKey(Ref) override {}
};

// The snapshot's recorders are never pressed: no key has a translation.
class NoKeyboard final : public Keyboard {
  public:
    std::optional<KeyPress> translate(NativeKeyPress) override { return std::nullopt; }
};

// The isolated stores must never make a system take a table: nothing is
// started, whatever `applyNow` says.
class NoTaskRunner final : public TaskRunner {
  public:
    std::unique_ptr<Task> launch(const std::string&, const std::vector<std::string>&) override {
        return nullptr;
    }
};

// ["79", "81"]: the form the details print lists in.
std::string quoted(const std::vector<std::string>& items) {
    // Items go in as they are, without escaping, which suits the ids and side names passed here.
    // An empty list gives [].
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        out += '"';
        out += items[i];
        out += '"';
    }
    return out + "]";
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            out += separator;
        }
        out += items[i];
    }
    return out;
}

// One entry of a symbolic hot key table: {"enabled", "value": {"parameters",
// "type": "standard"}}.
PlistDict tableWith(const std::string& id, bool enabled, std::int64_t code, std::int64_t flags) {
    const PlistDict value{
        {"parameters", PlistArray{PlistValue(65535), PlistValue(code), PlistValue(flags)}},
        {"type", PlistValue("standard")},
    };
    const PlistDict entry{{"enabled", PlistValue(enabled)}, {"value", PlistValue(value)}};
    return PlistDict{{id, PlistValue(entry)}};
}

// "79" moved to ⌃⌥← (control, option and the function-key flag).
PlistDict tableT1() {
    // The flags are 0x800000 (function key) + 0x080000 (option) + 0x040000 (control). This is the
    // same key as `c3`, which the check for a moved system shortcut relies on.
    return tableWith("79", true, 123, 0x8C0000);
}
// "81" on its default key ⌃→ (control and the function-key flag), switched off.
PlistDict tableT2() {
    return tableWith("81", false, 124, 0x840000);
}

// Rectangles are x, y, width, height, with y growing upward from the bottom edge. The odd heights
// 801 and 1055 make the rounding of halves visible, and the negative x of the second shows whether
// a target is offset from the screen's own origin.
constexpr Rect kF{0, 70, 1440, 801};
constexpr Rect kG{-1920, 100, 1920, 1055};

}  // namespace

// Everything a mode works on, built in this order and torn down in reverse:
// the hot keys are released before their service, the service before the
// keymap and the connection, the connection before the queue it posts to.
struct SelfTest::World {
    // The queue is the first member and so is destroyed last: the objects below are built with
    // references to it.
    QtDispatch dispatch;
    std::unique_ptr<XConnection> conn;
    std::unique_ptr<XEventPump> eventPump;
    std::unique_ptr<XKeymap> keymap;
    std::unique_ptr<HotKeyService> hotKeyService;
    std::unique_ptr<XTestKeyPoster> poster;
    std::shared_ptr<PlistUserDefaults> suite;
    std::shared_ptr<PreferenceDomain> tables;
    std::unique_ptr<Shortcuts> shortcuts;
    std::unique_ptr<HotKeys> hotKeys;
    std::unique_ptr<SystemKeys> systemKeys;
    // Why there is no X hot key service; empty when there is one.
    std::string noHotKeys;

    // Background runs are joined while the other members still exist. Left to the queue's own
    // destructor, the join would come only after everything a run might use had been destroyed.
    ~World() {
        hotKeys.reset();
        dispatch.joinBackground();
    }
};

// These four are built on first use and live to the end of the program, so the returned references
// stay valid.
const KeyCombo& SelfTest::c1() {
    static const KeyCombo combo{123, carbon::controlKey, "←"};
    return combo;
}
const KeyCombo& SelfTest::c2() {
    static const KeyCombo combo{124, carbon::controlKey, "→"};
    return combo;
}
const KeyCombo& SelfTest::c3() {
    static const KeyCombo combo{123, carbon::controlKey | carbon::optionKey, "←"};
    return combo;
}
// `press` sends this same key with its modifiers spelled as event flags. The two must be changed
// together, or the press checks would send a key that nobody registered.
const KeyCombo& SelfTest::c4() {
    static const KeyCombo combo{111, carbon::controlKey | carbon::cmdKey, "F12"};
    return combo;
}

SelfTest::SelfTest() : SelfTest(Setup{}) {}

SelfTest::SelfTest(Setup setup) : setup_(std::move(setup)) {}

SelfTest::~SelfTest() = default;

// The detail is printed on success as well as on failure. `ok_` is cleared here and not set again,
// so one failed check decides the run however many pass after it.
void SelfTest::check(std::string_view label, bool outcome, std::string_view detail) {
    std::string line = outcome ? "✓ " : "✗ ";
    line += label;
    if (!detail.empty()) {
        line += "（";
        line += detail;
        line += "）";
    }
    // Flushed line by line, so that a run that hangs or dies still shows how
    // far it came.
    *setup_.out << line << '\n' << std::flush;
    if (!outcome) {
        ok_ = false;
    }
}

void SelfTest::pump(double seconds) {
    // Written as a negation so that a NaN is turned away along with zero and negative times.
    // Without an application object there is no event loop to run, so the call returns at once.
    if (QCoreApplication::instance() == nullptr || !(seconds > 0)) {
        return;
    }
    // The X connection of the run is serviced from this loop (XEventPump),
    // and the hot key handler's posted calls run in it.
    QEventLoop loop;
    // 0.6 seconds become 600 milliseconds. The loop is the timer's context object, so the timer
    // cannot fire into a loop that is gone.
    QTimer::singleShot(std::chrono::milliseconds(std::llround(seconds * 1000)), Qt::PreciseTimer,
                       &loop, &QEventLoop::quit);
    loop.exec();
}

// Base "x" in process 4321 gives "x.4321", so runs at the same time in one directory keep apart.
// `removeStaleFiles` reads the id back out of the file name: change the two together.
std::string SelfTest::ownDomain(std::string_view base) {
    return std::string(base) + "." + std::to_string(::getpid());
}

std::filesystem::path SelfTest::defaultLockDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value falls through to /tmp. `keysLockPath` compares with
    // exactly that path to decide whether the name needs a user id.
    if (runtime != nullptr && std::filesystem::path(runtime).is_absolute()) {
        return runtime;
    }
    return "/tmp";
}

// Runs that share a display must arrive at the same path, or they would not wait for each other.
// In a runtime directory "unix:0.1" loses ".1" and then "unix", which gives
// "kadorina-selftest-keys-:0.lock"; ":0" gives the same name.
std::filesystem::path SelfTest::keysLockPath(const std::filesystem::path& directory,
                                             std::string_view display) {
    // "host:display.screen": the screen is left out, every screen of a
    // display shares its keyboard. A local display may be named with or
    // without the "unix" host.
    std::string name(display);
    if (const auto colon = name.rfind(':'); colon != std::string::npos) {
        // The search starts at the colon, so that dots in a host name stay: "a.b:0.1" becomes
        // "a.b:0".
        if (const auto dot = name.find('.', colon); dot != std::string::npos) {
            name.erase(dot);
        }
        if (name.compare(0, colon, "unix") == 0) {
            name.erase(0, colon);
        }
    }
    // A slash becomes an underscore too, so the display name cannot add a directory to the path.
    // Two names that end up equal merely take turns without need.
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
        if (!plain) {
            c = '_';
        }
    }
    std::string file = "kadorina-selftest-keys";
    // Users share /tmp, so the effective user id keeps their lock files apart: user 1000 on ":0"
    // gets "kadorina-selftest-keys-1000-:0.lock".
    if (directory == "/tmp") {
        file += "-" + std::to_string(::geteuid());
    }
    return directory / (file + "-" + name + ".lock");
}

void SelfTest::removeStaleFiles(const std::vector<std::string_view>& bases) const {
    // Paths are collected first and removed after the walk, so that the directory does not change
    // under the iterator. A directory that cannot be read sets `ec` and the loop ends; cleaning up
    // is best effort and reports nothing.
    std::error_code ec;
    std::vector<std::filesystem::path> stale;
    for (auto it = std::filesystem::directory_iterator(setup_.preferences, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const std::string_view base : bases) {
            // From before the names carried the process id.
            if (name == std::string(base) + ".plist") {
                stale.push_back(it->path());
                continue;
            }
            // "<base>.<pid>.plist" and what its writes leave beside it
            // (".lock", ".bad", temporary files) while the process is gone.
            const std::string prefix = std::string(base) + ".";
            if (!name.starts_with(prefix)) {
                continue;
            }
            // For "x.4321.plist.lock" with base "x" the rest is "4321.plist.lock" and the dot is
            // at 4, which leaves "4321" to be parsed as the process id.
            const std::string_view rest = std::string_view(name).substr(prefix.size());
            const auto dot = rest.find('.');
            if (dot == std::string_view::npos || !rest.substr(dot).starts_with(".plist")) {
                continue;
            }
            pid_t pid = 0;
            const auto [end, err] = std::from_chars(rest.data(), rest.data() + dot, pid);
            // The whole part before the dot must be a number: "12x" stops short of the dot and is
            // skipped, as is a value too large for the type. Zero and negative numbers must not
            // reach kill(2), where they stand for groups of processes.
            if (err != std::errc() || end != rest.data() + dot || pid <= 0) {
                continue;
            }
            // Signal 0 delivers nothing and only asks whether the process exists. Any other error,
            // such as EPERM for another user's process, means that it may be alive, so its file
            // stays.
            if (::kill(pid, 0) != 0 && errno == ESRCH) {
                stale.push_back(it->path());
            }
        }
    }
    for (const auto& path : stale) {
        std::filesystem::remove(path, ec);
    }
}

void SelfTest::removeFiles(const std::vector<std::string>& names) const {
    for (const auto& name : names) {
        // Only plain names: the file must stay inside the directory.
        if (!DomainFile::isValidDomainName(name)) {
            continue;
        }
        // A file that is already absent is no error. Only the .plist goes here; what lies beside
        // it under the same name is left for `removeStaleFiles` in a later run, once this process
        // is gone.
        std::error_code ignored;
        std::filesystem::remove(setup_.preferences / (name + ".plist"), ignored);
    }
}

std::unique_ptr<SelfTest::World> SelfTest::isolate(std::string_view suite,
                                                   std::string_view tableDomain, bool hotKeys) {
    auto w = std::make_unique<World>();
    if (hotKeys) {
        std::string error;
        w->conn = XConnection::open(w->dispatch, nullptr, &error);
        if (!w->conn) {
            // An unset or empty DISPLAY is the plainer reason, so it replaces the one the
            // connection gave.
            if (qEnvironmentVariableIsEmpty("DISPLAY")) {
                error = "DISPLAY is not set";
            }
            w->noHotKeys = "no X display (" + error + ")";
        } else {
            w->eventPump = std::make_unique<XEventPump>(*w->conn, [] {});
            w->keymap = XKeymap::create(*w->conn);
            // The connection and its pump stay even without a keymap. That is why `run` tests the
            // poster separately from the connection.
            if (!w->keymap) {
                w->noHotKeys = "the X server has no usable keyboard (XKB)";
            } else {
                w->hotKeyService = std::make_unique<XHotKeyService>(*w->conn, *w->keymap);
                w->poster = std::make_unique<XTestKeyPoster>(*w->conn, *w->keymap);
            }
        }
    } else {
        w->noHotKeys = "not asked for";
    }
    // Covers three cases: hot keys not asked for, no connection, and no usable keymap. `HotKeys`
    // is built on a reference, so some service must exist.
    if (!w->hotKeyService) {
        w->hotKeyService = std::make_unique<NoHotKeyService>();
    }

    w->suite = std::make_shared<PlistUserDefaults>(setup_.preferences, std::string(suite));
    // Process ids come round again, and a file left under this very id passes for a live one in
    // `removeStaleFiles`. Clearing the domain makes the run start from the defaults in that case
    // too.
    w->suite->removePersistentDomain(suite);
    w->tables =
        setup_.tables ? setup_.tables : std::make_shared<PlistPreferenceDomain>(setup_.preferences);
    w->shortcuts = std::make_unique<Shortcuts>(w->suite);
    w->hotKeys = std::make_unique<HotKeys>(*w->hotKeyService, w->dispatch, *w->shortcuts);
    w->hotKeys->setSignature(HotKeys::kSelfCheckSignature);
    w->systemKeys = std::make_unique<SystemKeys>(w->tables, *w->shortcuts, w->dispatch,
                                                 std::make_shared<NoTaskRunner>());
    w->systemKeys->setDomain(std::string(tableDomain));
    w->systemKeys->setApplyNow(false);
    // A table left behind by an earlier run that was cut short would
    // otherwise take part in this one.
    w->tables->setValue(SystemKeys::kTableKey, std::nullopt, tableDomain);
    (void)w->tables->synchronize(tableDomain);
    return w;
}

void SelfTest::cleanUp(World& w, std::string_view suite) {
    // The domain is read back from `systemKeys`, so the table cleared is the one the run worked
    // on. The files are removed last, after the steps that still work on the stores behind them.
    const std::string domain = w.systemKeys->domain();
    w.tables->setValue(SystemKeys::kTableKey, std::nullopt, domain);
    (void)w.tables->synchronize(domain);
    w.suite->removePersistentDomain(suite);
    // Suspending comes before the round trip below, since the server's answer proves only that
    // requests sent earlier have been handled.
    w.hotKeys->suspend();
    if (w.conn) {
        // The ungrabs are in effect once the server has answered a later
        // request; only then may the next run on the display register.
        (void)w.conn->reply(xcb_get_input_focus(w.conn->raw()), xcb_get_input_focus_reply);
    }
    removeFiles({std::string(suite), domain});
}

// Needs a poster; `run` checks for one first. The result says only whether the key was sent. What
// the handler received shows up in the caller's list, for which the wait gives the queued calls
// time to arrive.
bool SelfTest::press(World& w) {
    // ⌃⌘F12 as the keyboard would send it.
    const bool sent = w.poster->press(c4().code, event_flags::control | event_flags::command);
    pump(0.6);
    return sent;
}

bool SelfTest::run() {
    removeStaleFiles({kSuite, kTableDomain});
    const std::string suite = ownDomain(kSuite);
    auto world = isolate(suite, ownDomain(kTableDomain), true);
    World& w = *world;
    if (!w.noHotKeys.empty()) {
        *setup_.err << "kadorina: " << w.noHotKeys << ": the hot key checks cannot pass\n"
                    << std::flush;
    }
    Shortcuts& keys = *w.shortcuts;
    SystemKeys& sys = *w.systemKeys;
    HotKeys& hot = *w.hotKeys;
    PreferenceDomain& tables = *w.tables;
    const std::string domain = sys.domain();

    const auto enabled = [&sys](std::string_view id) {
        return SystemKeys::isEnabled(id, sys.table());
    };
    const auto stoppedIs = [&sys](const std::vector<std::string>& ids) {
        return sys.stopped() == ids;
    };
    // Plays a change made outside `sys`: the table goes straight into the store. It replaces the
    // whole table, and without a value it removes it, so nothing from an earlier step is carried
    // over.
    const auto writeTable = [&](std::optional<PlistDict> table) {
        tables.setValue(
            SystemKeys::kTableKey,
            table ? std::optional<PlistValue>(PlistValue(std::move(*table))) : std::nullopt,
            domain);
        (void)tables.synchronize(domain);
    };
    const std::vector<std::string> only79{"79"};

    // 1–3: the shortcut defaults and the pictures.
    {
        std::vector<std::string> texts;
        for (const Side side : Shortcuts::sides()) {
            const auto combo = keys.combo(side);
            // A side without a key adds "-", so the list keeps its length and the printed detail
            // shows which place is wrong.
            texts.push_back(combo ? combo->display() : "-");
        }
        const std::vector<std::string> expected{"⌥⌘←", "⌥⌘↑", "⌥⌘→", "⌃⌥↩", "⌃⌥C",
                                                "⌃⌥U", "⌃⌥I", "⌃⌥J", "⌃⌥K"};
        check("既定は ⌥⌘← ⌥⌘↑ ⌥⌘→ ⌃⌥↩ ⌃⌥C ⌃⌥U ⌃⌥I ⌃⌥J ⌃⌥K", texts == expected, joined(texts, " "));
    }
    {
        // The set drops repeats: two sides with the same default would leave it one smaller than
        // the list of sides.
        std::set<std::string> texts;
        for (const Side side : Shortcuts::sides()) {
            texts.insert(def(side).display());
        }
        check("既定のキーに重複がない", texts.size() == Shortcuts::sides().size());
    }
    {
        std::vector<std::string> missing;
        for (const Side side : Shortcuts::sides()) {
            if (!SymbolImages::image(side.symbol())) {
                missing.emplace_back(side.symbol());
            }
        }
        check("全部の項目にアイコンがある", missing.empty(), joined(missing, ","));
    }

    // 4–15: the frames.
    check("最大化は visibleFrame いっぱい", Side(Side::maximize).target(kF) == kF);
    // Half of 801 is rounded down to 400, and the top half hangs from the upper edge: 70 + 801 -
    // 400 = 471. The row in the middle that this leaves over belongs to neither half.
    check("左上", Side(Side::topLeft).target(kF) == Rect{0, 471, 720, 400});
    check("右上", Side(Side::topRight).target(kF) == Rect{720, 471, 720, 400});
    check("左下", Side(Side::bottomLeft).target(kF) == Rect{0, 70, 720, 400});
    check("右下", Side(Side::bottomRight).target(kF) == Rect{720, 70, 720, 400});
    check("左・右・上は今までどおり", Side(Side::left).target(kF) == Rect{0, 70, 720, 801} &&
                                          Side(Side::right).target(kF) == Rect{720, 70, 720, 801} &&
                                          Side(Side::top).target(kF) == Rect{0, 471, 1440, 400});
    // x is (1440 - 800) / 2 = 320, and y is 70 + (801 - 600) / 2 = 170, with 100.5 rounded down to
    // 100.
    check("中央は大きさを変えない",
          Side(Side::center).target(kF, {800, 600}) == Rect{320, 170, 800, 600});
    // (1440 - 801) / 2 = 319.5 gives 319, while the height leaves an even 200, so y stays at 70 +
    // 100 = 170.
    check("中央：奇数の余りは切り捨て",
          Side(Side::center).target(kF, {801, 601}) == Rect{319, 170, 801, 601});
    check("中央：画面より大きいときは画面に収める",
          Side(Side::center).target(kF, {2000, 1000}) == Rect{0, 70, 1440, 801});
    // Half of 1055 is 527, so the upper half starts at 100 + 1055 - 527 = 628. The right half
    // starts at -1920 + 960 = -960.
    check("別の画面の左上・右下",
          Side(Side::topLeft).target(kG) == Rect{-1920, 628, 960, 527} &&
              Side(Side::bottomRight).target(kG) == Rect{-960, 100, 960, 527});
    // x is -1920 + (1920 - 1000) / 2 = -1460, and y is 100 + 177 = 277, from 177.5 rounded down.
    check("別の画面の中央",
          Side(Side::center).target(kG, {1000, 700}) == Rect{-1460, 277, 1000, 700});
    {
        const Side topLeft = Side::topLeft;
        const Side bottomRight = Side::bottomRight;
        const Side maximize = Side::maximize;
        check("四隅は寄せる端の指定が合う",
              topLeft.anchorsLeft() && !topLeft.anchorsBottom() && bottomRight.anchorsRight() &&
                  bottomRight.anchorsBottom() && !maximize.anchorsLeft());
    }

    // 16–21: the store.
    check("既定は Mac 標準と重ならない", sys.clashesNow().empty());
    keys.set(Side::left, c1());
    check("左を ⌃← に変えられる", keys.combo(Side::left) == c1());
    keys.set(Side::top, c1());
    check("同じキーを上に付けると左は「なし」",
          !keys.combo(Side::left) && keys.combo(Side::top) == c1());
    // No value means "no key", which differs from the default: only the reset below is expected to
    // bring the default back.
    keys.set(Side::top, std::nullopt);
    check("delete で「なし」", !keys.combo(Side::top));
    keys.resetAll();
    check("すべて既定に戻す",
          keys.combo(Side::left) == def(Side::left) && keys.combo(Side::top) == def(Side::top));
    // The center has not been given a key in this run, so this covers taking a key away from a
    // side that holds it by default.
    keys.set(Side::maximize, def(Side::center));
    check("同じキーを最大化に付けると中央は「なし」",
          !keys.combo(Side::center) && keys.combo(Side::maximize) == def(Side::center));

    // 22–34: the system shortcuts: clashes, stopping and giving back.
    keys.resetAll();
    // With no table at all, the clash with 79 has to come from the default keys that `SystemKeys`
    // knows.
    writeTable(std::nullopt);
    keys.set(Side::left, c1());
    {
        const auto ids = sys.clashing(c1());
        check("⌃← は「左の操作スペースに移動」と重なる", ids == only79, joined(ids, ","));
    }
    writeTable(tableT1());
    check("Mac 側で変えたキーを読む", sys.clashing(c1()).empty() && sys.clashing(c3()) == only79);
    // This table has no entry for 79, so the move made above is gone and 79 is back on ⌃←. It has
    // 81 switched off before anything here could have done it, as if by the user.
    writeTable(tableT2());
    sys.setWantStop(true);
    sys.sync();
    check("止める：⌃← の 79 だけ止まる",
          !enabled("79") && enabled("32") && enabled("33") && stoppedIs(only79),
          "stopped=" + quoted(sys.stopped()));
    check("止めたあとは重ならない", sys.clashesNow().empty());
    // ⌃→ is the key of 81, which was off already. It must stay off and unrecorded, or giving back
    // would switch on something the user had turned off.
    keys.set(Side::left, c2());
    sys.sync();
    check("キーを変えると前に止めたものは戻る", enabled("79"));
    check("元から止めていたものは記録しない", !enabled("81") && sys.stopped().empty(),
          "stopped=" + quoted(sys.stopped()));
    keys.set(Side::left, c1());
    sys.sync();
    check("また ⌃← にすると 79 が止まる", !enabled("79") && stoppedIs(only79));
    sys.setWantStop(false);
    sys.sync();
    check("オフで 79 は戻り、81 は止めたまま",
          enabled("79") && !enabled("81") && sys.stopped().empty());
    {
        const auto clashes = sys.clashesNow();
        check("オフのあとは重なりが見える",
              !clashes.empty() && clashes.front().first == Side::left);
    }
    sys.setWantStop(true);
    sys.sync();
    // A pause ends the need for the keys, so the system gets them back although `wantStop` stays
    // on. Lifting the pause must then stop 79 again without the setting being touched.
    keys.setPaused(true);
    sys.sync();
    check("一時停止のあいだは Mac 標準に戻す", enabled("79") && sys.stopped().empty());
    keys.setPaused(false);
    sys.sync();
    check("一時停止を外すとまた止める", !enabled("79") && stoppedIs(only79));
    // Plays the end of the program. The wish to stop must survive the release, since the `sync`
    // that follows plays the next start and has only that wish to go by.
    sys.releaseAll();
    check("終了するとき止めたものを戻す",
          enabled("79") && !enabled("81") && sys.stopped().empty() && sys.wantStop());
    sys.sync();
    check("次に起動したらまた止める", !enabled("79") && stoppedIs(only79));

    // 35–38: the hot keys, registered and pressed for real, in turn with
    // other runs on the display; the turn ends once the keys are released.
    std::unique_ptr<FileLock> turn;
    // A key can be grabbed by one X client at a time, so two runs registering the same key on one
    // display would make each other fail. Without a connection nothing is grabbed and no turn is
    // needed.
    if (w.conn) {
        const char* display = std::getenv("DISPLAY");
        std::string why;
        turn = FileLock::acquire(keysLockPath(setup_.locks, display != nullptr ? display : ""),
                                 setup_.keysWait, &why);
        if (!turn) {
            *setup_.err << "kadorina: cannot take turns with other self-checks on this display ("
                        << why << "): the hot key checks may fail\n"
                        << std::flush;
        }
    }
    sys.setWantStop(false);
    sys.sync();
    keys.resetAll();
    keys.set(Side::left, c4());
    // With a key on the left side alone, the expected count is exactly 1, and a press that arrives
    // can only mean left.
    for (const Side side : Shortcuts::sides()) {
        if (side != Side::left) {
            keys.set(side, std::nullopt);
        }
    }
    hot.apply();
    check("止めていないときは登録される", hot.registered() == 1 && hot.failed().empty(),
          "registered=" + std::to_string(hot.registered()));
    keys.setPaused(true);
    hot.apply();
    check("一時停止で全部外れる", hot.registered() == 0);

    // The handler shares ownership of the list. `hot` lives longer than this local pointer, so a
    // plain reference could be left dangling.
    auto got = std::make_shared<std::vector<Side>>();
    hot.setOnPress([got](Side side) { got->push_back(side); });
    if (!w.conn) {
        *setup_.out << kNoDisplayNote << '\n' << std::flush;
    } else if (!w.poster || !w.poster->available()) {
        *setup_.out << kNoPermissionNote << '\n' << std::flush;
    } else {
        // A press the server did not take proves nothing either way: it fails.
        const bool sentPaused = press(w);
        check("止めているあいだは押しても呼ばれない", sentPaused && got->empty());
        // The pause set before the first press is lifted only now. The first press must leave the
        // list empty, so that the second is expected to leave exactly one entry.
        keys.setPaused(false);
        hot.apply();
        const bool sent = press(w);
        std::vector<std::string> names;
        for (const Side side : *got) {
            names.emplace_back(side.name());
        }
        check("止めるを外すと押して呼ばれる", sent && *got == std::vector<Side>{Side::left},
              "got=" + quoted(names));
    }

    const bool result = ok_;
    // `turn` is still held here, so the grabs are gone from the server before another run may
    // register its keys.
    cleanUp(w, suite);
    return result;
}

bool SelfTest::settingsPNG(const QString& path) {
    removeStaleFiles({kShotSuite, kShotTableDomain});
    const std::string suite = ownDomain(kShotSuite);
    auto world = isolate(suite, ownDomain(kShotTableDomain), false);
    World& w = *world;
    // This is the key that clashes with system shortcut 79 on an empty table, as `run` checks.
    w.shortcuts->set(Side::left, c1());

    std::optional<QByteArray> png;
    QString why;
    {
        // The window refers to parts of the world and to the two locals before it, so the block
        // ends its life before `cleanUp` takes the stores and hot keys down.
        NoKeyboard keyboard;
        SystemAlerts alerts;
        SettingsWindow settings(*w.shortcuts, *w.hotKeys, *w.systemKeys, keyboard, alerts);
        settings.refresh();
        png = encodePng(settings.snapshot(qGuiApp ? qGuiApp->devicePixelRatio() : 1.0), &why);
    }
    // Writing is tried only when encoding succeeded, so `why` belongs to the step that failed. The
    // clean-up runs either way, before the error is reported.
    const bool written = png && writeWholeFile(path, *png, &why);
    cleanUp(w, suite);
    if (!written) {
        *setup_.err << "kadorina: cannot write the settings picture to " << path.toStdString()
                    << ": " << why.toStdString() << '\n'
                    << std::flush;
    }
    return written;
}

}  // namespace kadorina
