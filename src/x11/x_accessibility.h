#pragma once

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ports/accessibility.h"
#include "x_connection.h"
#include "x_desktop.h"

namespace kadorina {

// Other applications' windows through EWMH and ICCCM.
//
// Elements: an application is a process id; its windows are the client
// windows the window manager lists whose X client runs as that process
// (XWindowFacts::pid). "AXFocusedWindow" is _NET_ACTIVE_WINDOW when that
// window is still listed and belongs to the application; "AXMainWindow" is
// its topmost window in _NET_CLIENT_LIST_STACKING that is a normal window, not
// minimised, and on the current desktop.
//
// Window attributes: "AXSubrole" from _NET_WM_WINDOW_TYPE, WM_TRANSIENT_FOR
// and the modal state; "AXFullScreen" and "AXMinimized" from _NET_WM_STATE
// and WM_STATE; "AXPosition" and "AXSize" the visible outer frame: the client
// window plus _NET_FRAME_EXTENTS less _GTK_FRAME_EXTENTS (the shadows of a
// client-side decorated window), positions relative to the top-left corner
// of the primary monitor. Where the window manager publishes no frame
// extents for the window (i3 never does), they are measured from its frame
// as the server has it (XDesktop::measureFrame). Size and position are
// settable unless _NET_WM_ALLOWED_ACTIONS leaves out resizing or moving,
// WM_NORMAL_HINTS fix the size, or i3 tiles the window (it lacks
// I3_FLOATING_WINDOW): i3 lays its tiled windows out itself and ignores
// every request to move or resize them. Properties come from XDesktop,
// which keeps them current through events. So does the geometry once a
// window has been read (XDesktop::knownGeometry): a read asks the server
// again only when an event since tells of a change to the window or its
// frames, or after a write. A size read right after a position read of the same window takes
// the answer that came with the position. The geometry of a window handed
// out as an application's focused or main window, when not known, is asked
// for at once, so that it comes back with the next request that waits; its
// next read takes it while no event has been routed since.
//
// Writes: _NET_MOVERESIZE_WINDOW to the window manager, with NorthWest
// gravity so that a position names the frame's top-left corner whatever
// gravity the window asked for; with measured extents, with Static gravity
// and the client window's own position inside the frame, which a window
// manager that places the client where asked whatever the gravity (i3)
// takes the same way. A maximised window ignores moves and resizes, so the
// first write to one takes the maximised state away and waits (within the
// element's timeout) until the window manager has done so.
// A write returns at once. Writes to one window made back to back are one
// batch, which goes out with the next read of the window or when the main
// loop next runs. A batch that both moves and resizes goes out as one
// message that does both, with its last position and size: most windows
// are where they belong after that one configure. Where the client window
// did not end up as that message meant (the window manager adjusted it, as
// openbox keeps a resized window clear of panels, or the window keeps a
// size of its own), the writes follow as they were made and decide where
// the window ends up. (With no read to tell, they always follow.) The next
// read of that window first
// waits until the window manager has handled every write before it: it
// resizes a private, never mapped window of its own, whose configure request
// the window manager serves in order with the client messages before it, and
// waits for that window's ConfigureNotify. No wait depends on the target
// window changing, so a write that changes nothing costs no more than one
// that does.
//
// `isProcessTrusted` is whether an EWMH window manager runs; X11 has no
// permission to prompt for.
//
// Main thread only; must not outlive the desktop it reads. A window that is
// destroyed while it is being read or moved makes the calls on it fail with
// invalidElement; no X error of it reaches the connection's event handlers.
class XAccessibility final : public Accessibility {
  public:
    // The messaging timeout of an element none was set for.
    static constexpr float kDefaultTimeout = 0.5F;

    explicit XAccessibility(XDesktop& desktop);
    ~XAccessibility() override;
    XAccessibility(const XAccessibility&) = delete;
    XAccessibility& operator=(const XAccessibility&) = delete;

    bool isProcessTrusted() override;
    bool isProcessTrustedWithPrompt(bool prompt) override;
    AXElement createApplication(std::int32_t pid) override;
    AXError setMessagingTimeout(const AXElement& element, float seconds) override;
    [[nodiscard]] AXResult<AXValue> copyAttributeValue(const AXElement& element,
                                                       std::string_view attribute) override;
    AXError setAttributeValue(const AXElement& element, std::string_view attribute,
                              const AXValue& value) override;
    [[nodiscard]] AXResult<bool> isAttributeSettable(const AXElement& element,
                                                     std::string_view attribute) override;

  private:
    // The data of one _NET_MOVERESIZE_WINDOW message.
    using MoveResize = std::array<std::uint32_t, 5>;
    // What a batch of writes to one window (writes with no other call
    // between them) needs, read at its first write.
    struct PendingWrites {
        XExtents frame;
        XExtents gtk;
        XRect primary;
        std::uint64_t lastCall = 0;
        // The writes not sent yet.
        std::vector<MoveResize> unsent;
        // The extents were measured: positions name the client window's
        // corner outside its border, `border` wide.
        bool measured = false;
        std::int32_t border = 0;
    };
    // Geometry asked for ahead of a read.
    struct Prefetch {
        xcb_window_t window = XCB_WINDOW_NONE;
        XDesktop::GeometryRequest request{};
        std::uint64_t routed = 0;
    };

    std::chrono::milliseconds timeoutOf(const AXElement& element) const;
    // The facts of `window`, with its frame extents measured where the
    // window manager publishes none.
    XWindowFacts factsWithFrame(xcb_window_t window, XMeasuredFrame* measured = nullptr);
    // The client window's geometry, for a position or a size read.
    std::optional<XRect> geometry(xcb_window_t window, bool forSize, std::optional<XError>& error);
    AXResult<AXValue> focusedWindow(const AXElement& app);
    AXResult<AXValue> mainWindow(const AXElement& app);
    AXResult<AXValue> windowAttribute(const AXElement& window, std::string_view attribute);
    std::optional<AXError> prepareWrites(const AXElement& window);
    void unmaximize(xcb_window_t window, std::chrono::steady_clock::time_point deadline);
    // Waits until the window manager has handled the writes sent to `window`.
    void awaitWrites(const AXElement& window);
    // One message with the last position and the last size of `writes`,
    // when they both move and resize.
    static std::optional<MoveResize> jointOf(const std::vector<MoveResize>& writes);
    // Sends the writes of `window` not sent yet.
    void send(xcb_window_t window, PendingWrites& writes);
    // The same for every window; from the main loop, once the calls that
    // wrote are over.
    void sendAll();
    // Asks for the geometry of `window` ahead of its next read.
    void prefetch(xcb_window_t window);
    // Throws away the answer asked for ahead and not taken.
    void dropPrefetch();
    // Waits, at most until `deadline`, until the window manager has handled
    // every request sent before.
    void syncWithWindowManager(std::chrono::steady_clock::time_point deadline);
    bool ensureSyncWindow();
    bool processExists(std::int32_t pid) const;

    XDesktop& desktop_;
    XConnection& conn_;
    std::unordered_map<AXElement, float> timeouts_;
    std::map<xcb_window_t, PendingWrites> pending_;
    xcb_window_t syncWindow_ = XCB_WINDOW_NONE;
    // The width the private window was last asked for, 1 to kSyncWidths.
    static constexpr std::uint32_t kSyncWidths = 1000;
    std::uint32_t syncWidth_ = 1;
    // Counts the calls, so that the geometry of a position read is reused
    // only by a size read of the same window that comes right after it.
    std::uint64_t calls_ = 0;
    struct LastPosition {
        xcb_window_t window = XCB_WINDOW_NONE;
        XRect rect;
        std::uint64_t call = 0;
    };
    LastPosition lastPosition_;
    std::optional<Prefetch> prefetch_;
    bool sendPosted_ = false;
    // Posted work holds this weakly: it does nothing once this object is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kadorina
