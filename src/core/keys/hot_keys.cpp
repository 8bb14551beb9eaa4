#include "keys/hot_keys.h"

#include <optional>
#include <utility>

namespace kadorina {

HotKeys::HotKeys(HotKeyService& service, Dispatch& dispatch, const Shortcuts& shortcuts)
    : service_(service), dispatch_(dispatch), shortcuts_(shortcuts) {}

HotKeys::~HotKeys() {
    suspend();
    if (handler_ != 0) {
        service_.removeHandler(handler_);
    }
}

void HotKeys::installHandler() {
    std::weak_ptr<State> weak = state_;
    Dispatch* dispatch = &dispatch_;
    handler_ = service_.installHandler([weak, dispatch](HotKeyId pressed) {
        const auto state = weak.lock();
        if (!state || pressed.signature != state->signature) {
            return;
        }
        const std::optional<Side> side = Side::fromRaw(pressed.id);
        if (!side) {
            return;
        }
        dispatch->post([weak, side = *side] {
            const auto later = weak.lock();
            if (!later || !later->onPress) {
                return;
            }
            const PressHandler handler = later->onPress;  // it may replace itself
            handler(side);
        });
    });
}

void HotKeys::apply() {
    if (!installed_) {
        // Installed once per object and never retried, whatever the outcome.
        installed_ = true;
        installHandler();
    }
    suspend();
    failed_.clear();
    if (shortcuts_.paused()) {
        return;
    }
    for (const Side side : Shortcuts::sides()) {
        const auto combo = shortcuts_.combo(side);
        if (!combo) {
            continue;
        }
        const auto registration =
            service_.registerHotKey(combo->code, combo->mods, {signature(), side.rawValue()});
        if (registration.status == HotKeyStatus::registered && registration.ref != 0) {
            refs_.push_back(registration.ref);
        } else {
            failed_.insert(side);
        }
    }
}

void HotKeys::suspend() {
    for (const auto ref : refs_) {
        service_.unregisterHotKey(ref);
    }
    refs_.clear();
}

}  // namespace kadorina
