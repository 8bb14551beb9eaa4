#pragma once

#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "listeners.h"
#include "modifier_map.h"
#include "x_connection.h"

namespace kadorina {

// The server's current keyboard: the keymap of the core keyboard (xkbcommon)
// and the modifier map, shared by the hot key service, the keyboard and the
// key poster.
//
// A change of the keyboard mapping (core MappingNotify, XKB NewKeyboardNotify
// or MapNotify) is picked up after the notifications have settled for
// `settle`, since tools such as xmodmap and setxkbmap change the mapping in
// several steps; then the keymap and the modifier map are read again and the
// `onChange` callbacks run, on the main thread. Until then the previous
// mapping stays in use.
//
// It also asks the server for detectable auto-repeat (XKB per-client flag),
// so a held key repeats as key presses without releases in between.
//
// Main thread only; must not outlive its connection.
class XKeymap {
  public:
    struct Options {
        std::chrono::milliseconds settle{30};
        bool detectableAutoRepeat = true;
    };

    // Absent when the server lacks XKB or does not answer.
    static std::unique_ptr<XKeymap> create(XConnection& conn, Options options);
    static std::unique_ptr<XKeymap> create(XConnection& conn) { return create(conn, Options{}); }
    ~XKeymap();
    XKeymap(const XKeymap&) = delete;
    XKeymap& operator=(const XKeymap&) = delete;

    xkb_keymap* keymap() const { return keymap_; }
    // The macOS key code of the key that produces `keysym` in the first
    // layout with no modifier (or at its second level: "<Shift>A" names the
    // key that types "a"); absent when no key does.
    std::optional<std::uint32_t> macCodeForKeysym(std::uint32_t keysym) const;
    // The keysym the key with macOS key code `code` produces in the first
    // layout with no modifier; absent when there is no such key or it
    // produces none.
    std::optional<std::uint32_t> keysymForMacCode(std::uint32_t code) const;
    const ModifierMap& modifiers() const { return modifiers_; }
    // Whether the server repeats held keys without releases in between.
    bool detectableAutoRepeat() const { return detectableAutoRepeat_; }
    // Counts the mapping reads, the first one included.
    std::uint64_t revision() const { return revision_; }

    // Called after each change of the mapping has been read.
    Subscription onChange(std::function<void()> callback) {
        return changed_.add(std::move(callback));
    }

  private:
    XKeymap(XConnection& conn, Options options, xkb_context* context, std::int32_t device);

    bool refresh();
    void scheduleRefresh();
    void onXkbEvent(const xcb_generic_event_t& event);

    XConnection& conn_;
    Options options_;
    xkb_context* context_;
    std::int32_t device_;
    xkb_keymap* keymap_ = nullptr;
    ModifierMap modifiers_;
    bool detectableAutoRepeat_ = false;
    std::uint64_t revision_ = 0;
    bool refreshScheduled_ = false;
    Listeners<> changed_;
    Subscription mappingNotify_;
    Subscription xkbNotify_;
    std::shared_ptr<XKeymap*> self_ = std::make_shared<XKeymap*>(this);
};

}  // namespace kadorina
