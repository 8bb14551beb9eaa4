/*
 * Keeps the registered hot keys in step with the stored shortcuts and carries presses, losses and
 * retries over to the main queue. `apply` drops everything, claims each combination and starts a
 * chain of delayed retries for the ones refused. Successful claims live in `refs_`, refused or
 * lost ones in `failed_`. Callbacks capture the shared `State` weakly instead of this object, and
 * `generation_` tells a queued retry that a newer `apply` or `suspend` has overtaken it.
 */
#include "keys/hot_keys.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace kadorina {

HotKeys::HotKeys(HotKeyService& service, Dispatch& dispatch, const Shortcuts& shortcuts)
    : service_(service), dispatch_(dispatch), shortcuts_(shortcuts) {
    state_->owner = this;
}

HotKeys::~HotKeys() {
    // Cleared first, so that a queued loss or retry that still reaches the state finds no owner to
    // call.
    state_->owner = nullptr;
    suspend();
    for (const auto token : {handler_, lossHandler_}) {
        if (token != 0) {
            service_.removeHandler(token);
        }
    }
}

void HotKeys::installHandler() {
    std::weak_ptr<State> weak = state_;
    Dispatch* dispatch = &dispatch_;
    handler_ = service_.installHandler([weak, dispatch](HotKeyId pressed) {
        const auto state = weak.lock();
        // The signature is compared now, before posting, so changing it later does not affect a
        // press already queued.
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
    lossHandler_ = service_.installLossHandler([weak, dispatch](HotKeyService::Ref ref) {
        dispatch->post([weak, ref] {
            const auto state = weak.lock();
            if (state && state->owner != nullptr) {
                state->owner->lose(ref);
            }
        });
    });
}

void HotKeys::lose(HotKeyService::Ref ref) {
    const auto it = std::find_if(refs_.begin(), refs_.end(),
                                 [ref](const auto& entry) { return entry.first == ref; });
    if (it == refs_.end()) {
        return;  // released meanwhile, or by an `apply` since
    }
    const Side side = it->second;
    refs_.erase(it);
    service_.unregisterHotKey(ref);
    failed_.insert(side);
    failedChanged();
}

void HotKeys::failedChanged() {
    if (state_->onFailedChange) {
        const auto handler = state_->onFailedChange;  // it may replace itself
        handler();
    }
}

void HotKeys::scheduleRetry(std::size_t step) {
    if (step >= std::size(kRetryAfter) || failed_.empty()) {
        return;
    }
    // `kRetryAfter` counts from `apply`, but each timer starts when the previous one has run, so
    // only the difference is waited: 100, then 300, 600 and 1500 ms, landing near 100, 400, 1000
    // and 2500.
    const auto wait = step == 0 ? kRetryAfter[0] : kRetryAfter[step] - kRetryAfter[step - 1];
    std::weak_ptr<State> weak = state_;
    dispatch_.postAfter(wait, [weak, step, generation = generation_] {
        const auto state = weak.lock();
        HotKeys* self = state ? state->owner : nullptr;
        if (self == nullptr || self->generation_ != generation) {
            return;
        }
        if (self->retryFailed()) {
            self->failedChanged();
        }
        self->scheduleRetry(step + 1);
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
    // Set only past the pause check, so a paused object stays suspended and `retryFailed` refuses
    // to register anything.
    suspended_ = false;
    for (const Side side : Shortcuts::sides()) {
        const auto combo = shortcuts_.combo(side);
        if (!combo) {
            continue;
        }
        if (!claim(side, *combo)) {
            failed_.insert(side);
        }
    }
    scheduleRetry(0);
}

bool HotKeys::claim(Side side, const KeyCombo& combo) {
    const auto registration =
        service_.registerHotKey(combo.code, combo.mods, {signature(), side.rawValue()});
    // Both are required: a zero ref is treated as a refusal even when the status says registered.
    if (registration.status != HotKeyStatus::registered || registration.ref == 0) {
        return false;
    }
    refs_.emplace_back(registration.ref, side);
    return true;
}

bool HotKeys::retryFailed() {
    if (suspended_ || shortcuts_.paused() || failed_.empty()) {
        return false;
    }
    bool shrank = false;
    // Walks the fixed list of sides rather than `failed_`, since a success erases from that set
    // inside the loop.
    for (const Side side : Shortcuts::sides()) {
        const auto combo = failed_.count(side) != 0 ? shortcuts_.combo(side) : std::nullopt;
        if (!combo) {
            continue;
        }
        if (claim(side, *combo)) {
            failed_.erase(side);
            shrank = true;
        }
    }
    return shrank;
}

void HotKeys::suspend() {
    suspended_ = true;
    // Makes retries queued earlier stale: one captured at generation 3 does nothing once this is
    // 4.
    ++generation_;
    for (const auto& [ref, side] : refs_) {
        service_.unregisterHotKey(ref);
    }
    refs_.clear();
}

}  // namespace kadorina
