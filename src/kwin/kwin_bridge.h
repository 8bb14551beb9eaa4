#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compositor/compositor_actions.h"
#include "compositor/compositor_snapshot.h"
#include "ports/compositor_link.h"
#include "ports/dispatch.h"

// GLib's types, declared as GLib does: gio's headers cannot be included
// where Qt's keywords are macros.
using GDBusConnection = struct _GDBusConnection;
using GDBusMethodInvocation = struct _GDBusMethodInvocation;

namespace kadorina {

class BusThread;

// The link to KWin on Wayland: a script of this program runs inside KWin
// (loaded through org.kde.kwin.Scripting) and talks to this object over the
// session bus. The script registers this program's shortcuts as KWin's own
// global shortcuts, sends a snapshot with each press (or when asked for one
// through kglobalaccel's invokeShortcut) and applies the frames it is
// answered with.
//
// The bus connection is private and its incoming calls are received on a
// thread of its own, so that the main thread can wait for KWin's answer
// (bounded) while a snap runs, the way the port contracts ask, without
// running the Qt event loop underneath the caller. Calls are accepted only
// from the bus name that owns org.kde.KWin: any other client of the session
// bus could otherwise feed made-up windows and key presses.
//
// Main thread only, but for what the contract says of the link.
class KWinBridge final : public CompositorLink {
  public:
    // One shortcut the script registers: `name` is kglobalaccel's unique name
    // within KWin's component, `text` what KDE's shortcut settings show.
    struct Action {
        std::uint32_t slot = 0;
        std::string name;
        std::string text;
    };
    struct Options {
        // Empty: the session bus as the environment names it.
        std::string busAddress;
        // Where the script is written for KWin to read: a directory only this
        // user can write to ($XDG_RUNTIME_DIR).
        std::filesystem::path scriptFile;
        // The script's name in KWin; one program per session uses it.
        std::string pluginName = "kadorina";
        // Press slots; every action is registered with no key.
        std::vector<Action> actions;
        // The shortcut that asks the script for a snapshot (no key ever).
        Action snapshotAction;
        // How long KWin may take to load the script and have it answer.
        std::chrono::milliseconds helloTimeout{3000};
    };

    static constexpr const char* kObjectPath = "/com/larkfen_apps/Kadorina";
    static constexpr const char* kInterface = "com.larkfen_apps.Kadorina.KWin";
    // KWin's component in kglobalaccel, where the script's shortcuts live.
    static constexpr const char* kComponent = "kwin";

    // Connects, exports the object and loads the script. Absent when the bus
    // cannot be reached or KWin is not on it (`error` says which); present
    // but not `ready` when KWin did not run the script (`failure` says why).
    static std::unique_ptr<KWinBridge> open(Dispatch& dispatch, Options options,
                                            std::string* error);
    // Unloads the script and removes its file.
    ~KWinBridge() override;
    // Unloads the script of a program that ended without doing so, with its
    // shortcuts, which would otherwise keep their keys from every other
    // action. False when KWin could not be reached.
    static bool unloadLeftover(const Options& options);
    KWinBridge(const KWinBridge&) = delete;
    KWinBridge& operator=(const KWinBridge&) = delete;

    bool ready() override { return ready_; }
    bool reconnect() override;
    const CompositorSnapshot* snapshot(std::chrono::milliseconds timeout) override;
    std::optional<Rect> moveResize(std::string_view id, Rect frame,
                                   std::chrono::milliseconds timeout) override;
    std::optional<std::int32_t> activePid() override { return actions_.activePid(); }
    ObserverId addActivationObserver(ActivationObserver observer) override {
        return actions_.addObserver(std::move(observer));
    }
    void removeActivationObserver(ObserverId id) override { actions_.removeObserver(id); }

    // Why the script is not running; empty while it is.
    const std::string& failure() const { return failure_; }
    // Called on the main thread with the slot of each press, while the
    // action it starts is under way.
    void setPressHandler(std::function<void(std::uint32_t slot)> handler) {
        pressHandler_ = std::move(handler);
    }
    // Called on the main thread whenever the script comes to run after it did
    // not (loaded by `reconnect`, or its Hello later than `helloTimeout`):
    // keys given before then found no action to go to.
    void setReadyHandler(std::function<void()> handler) { readyHandler_ = std::move(handler); }
    const std::vector<Action>& actions() const { return options_.actions; }
    // For synchronous calls to KWin's services (kglobalaccel); thread-safe.
    GDBusConnection* connection() const { return connection_; }

    struct Inbox;

  private:
    KWinBridge(Dispatch& dispatch, Options options);
    bool start(std::string* error);
    bool load();
    void unload();
    static void unload(GDBusConnection* connection, const Options& options);
    void pump();
    void actionEnded();
    // The script runs now, and did not: the ready handler is told.
    void becameReady();

    Dispatch& dispatch_;
    Options options_;
    std::shared_ptr<Inbox> inbox_;
    GDBusConnection* connection_ = nullptr;
    unsigned registration_ = 0;
    unsigned subscription_ = 0;
    std::unique_ptr<BusThread> bus_;

    bool ready_ = false;
    bool loaded_ = false;
    std::string failure_;
    std::function<void(std::uint32_t)> pressHandler_;
    std::function<void()> readyHandler_;
    CompositorActions actions_{dispatch_, [this] { actionEnded(); }};
    // The script's call the action's next frame answers.
    GDBusMethodInvocation* held_ = nullptr;
    std::uint64_t frameSerial_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kadorina
