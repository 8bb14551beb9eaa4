#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ports/hot_key_service.h"
#include "subscription.h"
#include "x_connection.h"
#include "x_keymap.h"

namespace kadorina {

// Hot keys as passive key grabs on the root window.
//
// A combination is grabbed once for every combination of the lock modifiers
// (Caps Lock, Num Lock), so that it fires whatever the lock state. Each grab
// is a checked request; if any of them is refused, the ones already made are
// released again and the combination is refused: BadAccess (another client
// holds it) is `taken`, anything else `unavailable`. Ctrl+Alt+F1...F12 are
// refused as `unavailable` whatever else is held, because the X keyboard
// layer turns them into a console switch: the grab succeeds but presses never
// arrive.
//
// A core grab never collides with a grab made through the X Input extension
// (XI2, as mutter and gnome-shell grab), and the later of the two wins; and a
// client that grabs a bare modifier key (icewm grabs Super_L and Super_R)
// takes every combination using that modifier, though grabs of the
// combination itself still succeed. So before a combination is grabbed, an
// XI2 passive grab of it and a core grab of each of its modifier keys with
// any modifiers are tried and at once released: if another client holds
// either, the combination is `taken`. A press that lands in that moment
// activates the probe's grab and arrives as an XI2 or core event all the
// same; both count.
//
// When the keyboard mapping changes (XKeymap::onChange) every combination
// whose key code or modifier bits come out differently is grabbed anew, the
// new grab made before the old one is released; the others keep their grabs
// untouched, so presses made meanwhile are never lost. mutter re-grabs its
// keys with XI2 after such a change, taking them back; so every combination
// is checked for other holders again then, and once more a little later. A
// combination that can no longer be grabbed, or that another client holds
// now, is released and reported to the loss handlers.
//
// Presses: only key presses a grab delivers count; SendEvent copies are
// ignored. A held key fires once: with detectable auto-repeat the repeats are
// presses of a key that is already down; without it they are release/press
// pairs with one timestamp. Which keys are down is known exactly only while a
// grab is active (from the press that starts it to the release of that key,
// every key event comes here), so it is forgotten when the grab ends.
//
// Main thread only; must not outlive its connection or keymap.
class XHotKeyService final : public HotKeyService {
  public:
    XHotKeyService(XConnection& conn, XKeymap& keymap);
    ~XHotKeyService() override;
    XHotKeyService(const XHotKeyService&) = delete;
    XHotKeyService& operator=(const XHotKeyService&) = delete;

    HandlerToken installHandler(PressHandler handler) override;
    HandlerToken installLossHandler(LossHandler handler) override;
    void removeHandler(HandlerToken token) override;
    Registration registerHotKey(std::uint32_t code, std::uint32_t mods, HotKeyId id) override;
    void unregisterHotKey(Ref ref) override;

  private:
    struct Grab {
        xcb_keycode_t keycode = 0;
        std::uint16_t mods = 0;
        std::uint16_t locks = 0;  // the lock bits the grab was made for
        friend bool operator==(const Grab&, const Grab&) = default;
    };
    struct Entry {
        Ref ref = 0;
        std::uint32_t code = 0;
        std::uint32_t mods = 0;
        HotKeyId id;
        std::optional<Grab> grab;  // absent once lost
    };

    std::optional<Grab> resolve(std::uint32_t code, std::uint32_t mods, HotKeyStatus& why) const;
    // `registered` when no other client holds the combination in a way a
    // core grab of it would not hear of; `taken` or `disconnected` otherwise.
    HotKeyStatus probeOtherHolders(const Grab& grab);
    HotKeyStatus probeXi2(const Grab& grab);
    HotKeyStatus probeBareModifiers(const Grab& grab);
    HotKeyStatus grab(const Grab& grab);
    void ungrab(const Grab& grab);
    void regrabAll();
    // Releases every grab another client holds as well, and reports it lost.
    void checkOtherHolders();
    // Tells the loss handlers, from the main queue.
    void reportLost(std::vector<Ref> refs);
    // Whether a current grab covers `keycode` with exactly `mods`.
    bool held(xcb_keycode_t keycode, std::uint16_t mods) const;
    void onKeyPress(const xcb_generic_event_t& event);
    void onKeyRelease(const xcb_generic_event_t& event);
    // Key events of an XI2 grab: only the probe's, for the moment it exists.
    void onGenericEvent(const xcb_generic_event_t& event);
    void press(xcb_keycode_t keycode, std::uint16_t state, xcb_timestamp_t time, bool repeat);
    void release(xcb_keycode_t keycode, xcb_timestamp_t time);

    XConnection& conn_;
    XKeymap& keymap_;
    std::vector<Entry> entries_;
    std::map<HandlerToken, PressHandler> handlers_;
    std::map<HandlerToken, LossHandler> lossHandlers_;
    bool xi2_ = false;            // the server speaks XI 2.0 or later
    std::uint8_t xi2Opcode_ = 0;  // its major opcode
    HandlerToken nextToken_ = 1;
    Ref nextRef_ = 1;
    bool grabActive_ = false;
    xcb_keycode_t activator_ = 0;
    std::array<bool, 256> down_{};
    std::array<xcb_timestamp_t, 256> releasedAt_{};
    Subscription pressSub_;
    Subscription releaseSub_;
    Subscription keymapSub_;
    Subscription genericSub_;
    // What work queued for later holds, weakly: it does nothing once the
    // service is gone.
    std::shared_ptr<XHotKeyService*> self_ = std::make_shared<XHotKeyService*>(this);
};

}  // namespace kadorina
