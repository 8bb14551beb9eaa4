#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "gnome_shell_bridge.h"
#include "keys/slot_hot_key_service.h"

namespace kadorina {

// Global shortcuts as GNOME Shell keybindings of the program's extension:
// each registration gives one target's keybinding (the registration's id is
// the slot, 1 to 9) its key, and each press arrives through the bridge with
// its snapshot. A key one of GNOME's own keybindings holds is `taken`; with
// the extension not answering, `disconnected`; an id that is no slot, or a
// key with no name, `unavailable`.
//
// Main thread only; must not outlive the bridge.
class GnomeHotKeyService final : public SlotHotKeyService {
  public:
    // For a macOS key code: the keysym it types with no modifier, and its X
    // keycode (evdev + 8, as mutter indexes keys).
    using KeysymForCode = std::function<std::optional<std::uint32_t>(std::uint32_t code)>;
    using KeycodeForCode = std::function<std::optional<std::uint32_t>(std::uint32_t code)>;

    GnomeHotKeyService(GnomeShellBridge& bridge, KeysymForCode keysym, KeycodeForCode keycode);
    ~GnomeHotKeyService() override;
    GnomeHotKeyService(const GnomeHotKeyService&) = delete;
    GnomeHotKeyService& operator=(const GnomeHotKeyService&) = delete;

    static constexpr std::uint32_t kSlots = 9;

  private:
    HotKeyStatus bind(std::uint32_t slot, std::uint32_t code, std::uint32_t mods) override;
    void unbind(std::uint32_t slot) override;

    GnomeShellBridge& bridge_;
    KeysymForCode keysym_;
    KeycodeForCode keycode_;
};

}  // namespace kadorina
