/*
 * Turns a shortcut given as a macOS key code and modifiers into a GNOME Shell keybinding. bind()
 * looks up the key's keysym and keycode through the two functions given at construction and sends
 * both forms through the bridge, which also brings presses back to pressed().
 */
#include "gnome_hot_key_service.h"

#include <utility>

#include "gtk_accelerator.h"
#include "keys/modifiers.h"

namespace kadorina {

namespace {

// X's modifier bits as mutter resolves its keybindings: Shift, Control,
// Mod1 (Alt) and Mod4 (Super).
std::uint32_t xMask(std::uint32_t mods) {
    std::uint32_t mask = 0;
    if ((mods & carbon::shiftKey) != 0) {
        mask |= 1U << 0;
    }
    if ((mods & carbon::controlKey) != 0) {
        mask |= 1U << 2;
    }
    if ((mods & carbon::optionKey) != 0) {
        mask |= 1U << 3;
    }
    if ((mods & carbon::cmdKey) != 0) {
        mask |= 1U << 6;
    }
    // Shift with Command gives 1 | 64 = 65.
    return mask;
}

}  // namespace

GnomeHotKeyService::GnomeHotKeyService(GnomeShellBridge& bridge, KeysymForCode keysym,
                                       KeycodeForCode keycode)
    : bridge_(bridge), keysym_(std::move(keysym)), keycode_(std::move(keycode)) {
    bridge_.setPressHandler([this](std::uint32_t slot) { pressed(slot); });
}

// The press handler captures this, so it is cleared first; releaseAll() runs here, while the
// virtual bind() and unbind() of this class can still be reached.
GnomeHotKeyService::~GnomeHotKeyService() {
    bridge_.setPressHandler(nullptr);
    releaseAll();
}

HotKeyStatus GnomeHotKeyService::bind(std::uint32_t slot, std::uint32_t code, std::uint32_t mods) {
    const auto keysym = keysym_ ? keysym_(code) : std::nullopt;
    const std::string accelerator = keysym ? gtkAcceleratorText({*keysym, mods}) : std::string();
    if (slot < 1 || slot > kSlots || accelerator.empty()) {
        return HotKeyStatus::unavailable;
    }
    // A key without a keycode is still sent by its accelerator, with 0 as the keycode.
    const auto keycode = keycode_ ? keycode_(code) : std::nullopt;
    const auto bound = bridge_.setKeys(slot, accelerator, keycode.value_or(0), xMask(mods));
    if (!bound) {
        return HotKeyStatus::disconnected;
    }
    return *bound ? HotKeyStatus::registered : HotKeyStatus::taken;
}

void GnomeHotKeyService::unbind(std::uint32_t slot) {
    (void)bridge_.setKeys(slot, "", 0, 0);
}

}  // namespace kadorina
