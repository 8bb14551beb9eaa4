#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "compositor/compositor_actions.h"
#include "compositor/compositor_snapshot.h"
#include "ports/compositor_link.h"
#include "ports/dispatch.h"

using GDBusConnection = struct _GDBusConnection;

namespace kadorina {

class BusThread;

// The link to GNOME Shell on Wayland, where no program may move another's
// window: an extension of this program (kadorina@larkfen-apps.com) runs
// inside the shell and serves this program alone over the session bus. It
// gives a snapshot when asked and with each press of its keybindings, and
// moves a window, answering once the window has settled.
//
// The program owns com.larkfen_apps.Kadorina on the bus, by which the
// extension knows its caller (as GNOME Shell's own services check the
// names of theirs); signals are accepted only from the owner of the
// extension's name. Signals arrive on a bus thread of their own and are
// handed to the main thread; calls wait on the main thread, bounded.
//
// "Ready" means the extension's name has an owner and it has answered.
// While it has none (not installed, switched off, or installed while the
// shell ran, which on Wayland takes a new login) the link says so, and
// becomes ready by itself once the extension appears.
//
// Main thread only.
class GnomeShellBridge final : public CompositorLink {
  public:
    static constexpr const char* kUuid = "kadorina@larkfen-apps.com";
    static constexpr const char* kAgentName = "com.larkfen_apps.Kadorina.Shell";
    static constexpr const char* kProgramName = "com.larkfen_apps.Kadorina";
    static constexpr const char* kObjectPath = "/com/larkfen_apps/Kadorina/Shell";
    static constexpr const char* kInterface = "com.larkfen_apps.Kadorina.Shell";

    struct Options {
        // Empty: the session bus as the environment names it.
        std::string busAddress;
    };

    // Absent when the bus cannot be reached or another process holds the
    // program's name (`error` says which).
    static std::unique_ptr<GnomeShellBridge> open(Dispatch& dispatch, Options options,
                                                  std::string* error);
    ~GnomeShellBridge() override;
    GnomeShellBridge(const GnomeShellBridge&) = delete;
    GnomeShellBridge& operator=(const GnomeShellBridge&) = delete;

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

    // Gives target `slot` the key `accelerator` (GTK's syntax; empty for
    // none). `keycode` and `mask` (X's, as mutter indexes its keybindings)
    // let the extension tell a key GNOME's own keybindings hold. True when
    // bound, false when refused, absent when the extension did not answer.
    std::optional<bool> setKeys(std::uint32_t slot, const std::string& accelerator,
                                std::uint32_t keycode, std::uint32_t mask);

    // Called on the main thread with the slot of each press, while the
    // action it starts is under way.
    void setPressHandler(std::function<void(std::uint32_t slot)> handler) {
        pressHandler_ = std::move(handler);
    }
    // Called on the main thread when the link has become ready.
    void setReadyHandler(std::function<void()> handler) { readyHandler_ = std::move(handler); }

    struct Inbox;

  private:
    GnomeShellBridge(Dispatch& dispatch, Options options);
    bool start(std::string* error);
    bool ping();
    void pump();

    Dispatch& dispatch_;
    Options options_;
    std::shared_ptr<Inbox> inbox_;
    GDBusConnection* connection_ = nullptr;
    unsigned signals_ = 0;
    unsigned owners_ = 0;
    std::unique_ptr<BusThread> bus_;

    bool ready_ = false;
    std::function<void(std::uint32_t)> pressHandler_;
    std::function<void()> readyHandler_;
    CompositorActions actions_{dispatch_, [this] { pump(); }};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kadorina
