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
    return mask;
}

}  // namespace

GnomeHotKeyService::GnomeHotKeyService(GnomeShellBridge& bridge, KeysymForCode keysym,
                                       KeycodeForCode keycode)
    : bridge_(bridge), keysym_(std::move(keysym)), keycode_(std::move(keycode)) {
    bridge_.setPressHandler([this](std::uint32_t slot) { pressed(slot); });
}

GnomeHotKeyService::~GnomeHotKeyService() {
    bridge_.setPressHandler(nullptr);
    while (!held_.empty()) {
        unregisterHotKey(held_.begin()->first);
    }
}

HotKeyService::HandlerToken GnomeHotKeyService::installHandler(PressHandler handler) {
    const HandlerToken token = nextToken_++;
    handlers_.emplace(token, std::move(handler));
    return token;
}

HotKeyService::HandlerToken GnomeHotKeyService::installLossHandler(LossHandler) {
    // A keybinding the extension added stays until the program removes it.
    return nextToken_++;
}

void GnomeHotKeyService::removeHandler(HandlerToken token) {
    handlers_.erase(token);
}

HotKeyService::Registration GnomeHotKeyService::registerHotKey(std::uint32_t code,
                                                               std::uint32_t mods, HotKeyId id) {
    const auto keysym = keysym_ ? keysym_(code) : std::nullopt;
    const std::string accelerator = keysym ? gtkAcceleratorText({*keysym, mods}) : std::string();
    if (id.id < 1 || id.id > kSlots || accelerator.empty()) {
        return {HotKeyStatus::unavailable, 0};
    }
    for (const auto& [ref, held] : held_) {
        // One key per slot, and one slot per key.
        if ((held.code == code && held.mods == mods) || held.id.id == id.id) {
            return {HotKeyStatus::duplicate, 0};
        }
    }
    const auto keycode = keycode_ ? keycode_(code) : std::nullopt;
    const auto bound = bridge_.setKeys(id.id, accelerator, keycode.value_or(0), xMask(mods));
    if (!bound) {
        return {HotKeyStatus::disconnected, 0};
    }
    if (!*bound) {
        return {HotKeyStatus::taken, 0};
    }
    const Ref ref = nextRef_++;
    held_.emplace(ref, Held{id, code, mods});
    return {HotKeyStatus::registered, ref};
}

void GnomeHotKeyService::unregisterHotKey(Ref ref) {
    const auto it = held_.find(ref);
    if (it == held_.end()) {
        return;
    }
    (void)bridge_.setKeys(it->second.id.id, "", 0, 0);
    held_.erase(it);
}

void GnomeHotKeyService::pressed(std::uint32_t slot) {
    for (const auto& [ref, held] : held_) {
        if (held.id.id == slot) {
            const HotKeyId id = held.id;
            // Handlers may install or remove handlers.
            const auto handlers = handlers_;
            for (const auto& [token, handler] : handlers) {
                if (handlers_.count(token) != 0) {
                    handler(id);
                }
            }
            return;
        }
    }
}

}  // namespace kadorina
