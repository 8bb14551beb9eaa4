#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ports/workspace.h"
#include "subscription.h"
#include "x_desktop.h"

namespace kadorina {

// Where XWorkspace looks for processes and what it opens URLs with.
struct XWorkspaceOptions {
    // Where the process table is mounted.
    std::filesystem::path proc = "/proc";
    // The program that opens URLs, looked up on PATH unless it has a '/'.
    std::string opener = "xdg-open";
};

// The desktop's applications seen through X11 and /proc.
//
// The frontmost application is the process of the window manager's active
// window (_NET_ACTIVE_WINDOW), checked against _NET_CLIENT_LIST since the
// property may still name a window that is gone. Activations are the root
// window's PropertyNotify of _NET_ACTIVE_WINDOW; an observer hears of one
// when the active window's process differs from the last process that had
// one in front (no active window in between changes nothing).
//
// An application's identifier on Linux is the name of its executable;
// running applications are looked up in the process table (ProcessTable:
// processes of the same user, never this one nor another instance of its
// executable) and held by process file descriptors, so the SIGTERM of a
// handle's `terminate` never reaches a process that took over the id of a
// listed one (ProcessTable says what remains on kernels without them).
// `openURL` runs the opener directly (no shell), detached, so that the
// handler is no child of ours and leaves no zombie behind.
//
// Main thread only; must not outlive the desktop it reads.
class XWorkspace final : public Workspace {
  public:
    explicit XWorkspace(XDesktop& desktop) : XWorkspace(desktop, XWorkspaceOptions{}) {}
    XWorkspace(XDesktop& desktop, XWorkspaceOptions options);
    XWorkspace(const XWorkspace&) = delete;
    XWorkspace& operator=(const XWorkspace&) = delete;

    std::optional<std::int32_t> frontmostApplicationPid() override;
    std::int32_t processIdentifier() override;
    ObserverId addActivationObserver(ActivationObserver observer) override;
    void removeActivationObserver(ObserverId id) override;
    std::vector<std::unique_ptr<RunningApplication>> runningApplications(
        std::string_view identifier) override;
    bool openURL(std::string_view url) override;

  private:
    void activeWindowChanged();

    XDesktop& desktop_;
    XWorkspaceOptions options_;
    std::map<ObserverId, ActivationObserver> observers_;
    ObserverId lastId_ = 0;
    std::optional<std::int32_t> lastActive_;
    bool checkPosted_ = false;
    // Posted work holds this weakly: it does nothing once this is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Subscription activeSub_;
};

}  // namespace kadorina
