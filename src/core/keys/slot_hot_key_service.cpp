/*
 * Checks each registration against the held keys, has the derived class bind it, then records it
 * under a fresh ref. A press is looked up by slot in the same records and goes to the handlers in
 * token order.
 */
#include "keys/slot_hot_key_service.h"

#include <utility>

namespace kadorina {

HotKeyService::HandlerToken SlotHotKeyService::installHandler(PressHandler handler) {
    const HandlerToken token = nextToken_++;
    handlers_.emplace(token, std::move(handler));
    return token;
}

// The token comes from the shared counter, so removing it can't hit a press handler.
HotKeyService::HandlerToken SlotHotKeyService::installLossHandler(LossHandler) {
    return nextToken_++;
}

void SlotHotKeyService::removeHandler(HandlerToken token) {
    handlers_.erase(token);
}

HotKeyService::Registration SlotHotKeyService::registerHotKey(std::uint32_t code,
                                                              std::uint32_t mods, HotKeyId id) {
    for (const auto& [ref, held] : held_) {
        if ((held.code == code && held.mods == mods) || held.id.id == id.id) {
            return {HotKeyStatus::duplicate, 0};
        }
    }
    // Nothing is recorded unless this succeeds; refs start at 1, so the 0 of a failure names no
    // registration.
    const HotKeyStatus status = bind(id.id, code, mods);
    if (status != HotKeyStatus::registered) {
        return {status, 0};
    }
    const Ref ref = nextRef_++;
    held_.emplace(ref, Held{id, code, mods});
    return {HotKeyStatus::registered, ref};
}

void SlotHotKeyService::unregisterHotKey(Ref ref) {
    const auto it = held_.find(ref);
    if (it == held_.end()) {
        return;
    }
    // Copied out first because the erase invalidates `it`.
    const std::uint32_t slot = it->second.id.id;
    held_.erase(it);
    unbind(slot);
}

void SlotHotKeyService::pressed(std::uint32_t slot) {
    for (const auto& [ref, held] : held_) {
        if (held.id.id != slot) {
            continue;
        }
        // A copy, since a handler may unregister this key and destroy `held`.
        const HotKeyId id = held.id;
        // Handlers may install or remove handlers.
        const auto handlers = handlers_;
        for (const auto& [token, handler] : handlers) {
            // Skips a handler that an earlier one removed during this press.
            if (handlers_.count(token) != 0) {
                handler(id);
            }
        }
        return;
    }
}

void SlotHotKeyService::releaseAll() {
    while (!held_.empty()) {
        unregisterHotKey(held_.begin()->first);
    }
}

}  // namespace kadorina
