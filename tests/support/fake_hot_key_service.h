#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "ports/hot_key_service.h"

namespace kadorina::testing {

// An in-memory hot key registry. Combinations can be made to refuse, presses
// are injected by the test and reach the installed handlers synchronously,
// the way the system's event dispatch calls them.
class FakeHotKeyService final : public HotKeyService {
  public:
    struct Registered {
        Ref ref = 0;
        std::uint32_t code = 0;
        std::uint32_t mods = 0;
        HotKeyId id;
    };
    struct Call {
        enum Kind { registerKey, unregisterKey } kind;
        std::uint32_t code = 0;
        std::uint32_t mods = 0;
        HotKeyId id;
        Ref ref = 0;
    };

    // Control.

    // Makes every later registration of this combination end with `status`.
    void refuse(std::uint32_t code, std::uint32_t mods, HotKeyStatus status = HotKeyStatus::taken) {
        refusals_[{code, mods}] = status;
    }
    void allow(std::uint32_t code, std::uint32_t mods) { refusals_.erase({code, mods}); }
    // Makes `installHandler` fail (return 0) from now on.
    void failInstall(bool fail) { failInstall_ = fail; }

    // A press of a combination: reaches the handlers with the identifier it is
    // registered under, or nothing when it is not registered. Returns whether
    // it was registered.
    bool press(std::uint32_t code, std::uint32_t mods) {
        for (const auto& r : active_) {
            if (r.code == code && r.mods == mods) {
                deliver(r.id);
                return true;
            }
        }
        return false;
    }
    // A press event carrying an arbitrary identifier.
    void deliver(HotKeyId id) {
        const auto handlers = handlers_;  // a handler may install or remove handlers
        for (const auto& [token, handler] : handlers) {
            if (handlers_.count(token) != 0) {
                handler(id);
            }
        }
    }

    // Another program takes a registered combination back: it stops
    // delivering presses and the loss handlers hear of it, as the system's
    // event dispatch would tell them. Returns whether it was registered.
    bool takeBack(std::uint32_t code, std::uint32_t mods) {
        const auto it = std::find_if(active_.begin(), active_.end(), [&](const Registered& r) {
            return r.code == code && r.mods == mods;
        });
        if (it == active_.end()) {
            return false;
        }
        const Ref ref = it->ref;
        lost_.push_back(*it);
        active_.erase(it);
        const auto handlers = lossHandlers_;
        for (const auto& [token, handler] : handlers) {
            if (lossHandlers_.count(token) != 0) {
                handler(ref);
            }
        }
        return true;
    }

    // Inspection.

    const std::vector<Registered>& active() const { return active_; }
    const std::vector<Call>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }
    int installs() const { return installs_; }
    std::size_t handlers() const { return handlers_.size(); }
    std::size_t lossHandlers() const { return lossHandlers_.size(); }
    // Registrations taken back and not yet unregistered.
    const std::vector<Registered>& lost() const { return lost_; }
    std::optional<HotKeyId> idOf(std::uint32_t code, std::uint32_t mods) const {
        for (const auto& r : active_) {
            if (r.code == code && r.mods == mods) {
                return r.id;
            }
        }
        return std::nullopt;
    }

    // HotKeyService.

    HandlerToken installHandler(PressHandler handler) override {
        ++installs_;
        if (failInstall_) {
            return 0;
        }
        const HandlerToken token = nextToken_++;
        handlers_.emplace(token, std::move(handler));
        return token;
    }
    HandlerToken installLossHandler(LossHandler handler) override {
        const HandlerToken token = nextToken_++;
        lossHandlers_.emplace(token, std::move(handler));
        return token;
    }
    void removeHandler(HandlerToken token) override {
        handlers_.erase(token);
        lossHandlers_.erase(token);
    }

    Registration registerHotKey(std::uint32_t code, std::uint32_t mods, HotKeyId id) override {
        calls_.push_back({Call::registerKey, code, mods, id, 0});
        if (const auto it = refusals_.find({code, mods}); it != refusals_.end()) {
            return {it->second, 0};
        }
        if (idOf(code, mods)) {
            return {HotKeyStatus::duplicate, 0};
        }
        const Ref ref = nextRef_++;
        active_.push_back({ref, code, mods, id});
        calls_.back().ref = ref;
        return {HotKeyStatus::registered, ref};
    }
    void unregisterHotKey(Ref ref) override {
        calls_.push_back({Call::unregisterKey, 0, 0, {}, ref});
        std::erase_if(active_, [ref](const Registered& r) { return r.ref == ref; });
        std::erase_if(lost_, [ref](const Registered& r) { return r.ref == ref; });
    }

  private:
    std::map<std::pair<std::uint32_t, std::uint32_t>, HotKeyStatus> refusals_;
    std::vector<Registered> active_;
    std::vector<Call> calls_;
    std::vector<Registered> lost_;  // taken back, still registered
    std::map<HandlerToken, PressHandler> handlers_;
    std::map<HandlerToken, LossHandler> lossHandlers_;
    HandlerToken nextToken_ = 1;
    Ref nextRef_ = 1;
    int installs_ = 0;
    bool failInstall_ = false;
};

}  // namespace kadorina::testing
