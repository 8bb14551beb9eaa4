#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "keys/shortcuts.h"
#include "placement/side.h"
#include "ports/dispatch.h"
#include "ports/hot_key_service.h"

namespace kadorina {

// Turns the stored shortcuts into system-wide hot keys and a press of one of
// them into a call of `onPress` with its target.
//
// Every hot key is registered under {signature, raw value of its Side}. A
// press is acted on only when its signature equals `signature` at the moment
// of the press; the call of `onPress` is then posted to the main queue, so it
// never runs inside the system's event dispatch, and `onPress` is read when
// that posted call runs.
//
// A desktop lets go of a key a moment after its setting is switched off, so
// when `apply` leaves targets failed it tries them again a few times
// (`kRetryAfter`, from the main queue) until they register or another
// `apply` or `suspend` comes; each success is told through `onFailedChange`.
//
// A registration the service reports lost (another program took the
// combination back) counts from then on as failed: it is released, its target
// joins `failed` and `onFailedChange` is called, from the main queue. It is
// tried again at the next `apply`.
//
// Holds references to its collaborators, which must outlive it. Releases its
// registrations and its handlers when destroyed; presses and losses still
// queued then do nothing. Main thread only.
class HotKeys {
  public:
    // The signatures of the application and of its self-check.
    static constexpr std::uint32_t kApplicationSignature = fourCharCode("KdRn");
    static constexpr std::uint32_t kSelfCheckSignature = fourCharCode("KdSt");

    using PressHandler = std::function<void(Side)>;

    // When failed targets are tried again after an `apply`, counted from it.
    static constexpr std::chrono::milliseconds kRetryAfter[] = {
        std::chrono::milliseconds(100), std::chrono::milliseconds(400),
        std::chrono::milliseconds(1000), std::chrono::milliseconds(2500)};

    HotKeys(HotKeyService& service, Dispatch& dispatch, const Shortcuts& shortcuts);
    ~HotKeys();
    HotKeys(const HotKeys&) = delete;
    HotKeys& operator=(const HotKeys&) = delete;

    const PressHandler& onPress() const { return state_->onPress; }
    void setOnPress(PressHandler handler) { state_->onPress = std::move(handler); }

    std::uint32_t signature() const { return state_->signature; }
    void setSignature(std::uint32_t signature) { state_->signature = signature; }

    // Called after `failed` changed other than by `apply`: a lost
    // registration joined it, or a retry took targets out.
    void setOnFailedChange(std::function<void()> handler) {
        state_->onFailedChange = std::move(handler);
    }

    // Targets whose registration the latest `apply` could not make, and those
    // lost since.
    const std::set<Side>& failed() const { return failed_; }
    // Hot keys registered by the latest `apply` (0 after `suspend`).
    std::ptrdiff_t registered() const { return static_cast<std::ptrdiff_t>(refs_.size()); }

    // Installs the press handler on first use, releases every registration and
    // registers the current shortcuts anew, in `Shortcuts::sides()` order;
    // registers nothing while paused. A target without a shortcut is neither
    // registered nor failed.
    void apply();
    // Registers again each target in `failed`, in `Shortcuts::sides()` order,
    // leaving the others untouched: a desktop lets go of a key a moment after
    // its setting is switched off. Does nothing while paused or suspended.
    // Returns whether `failed` shrank.
    bool retryFailed();
    // Releases every registration; `failed` is left as it is.
    void suspend();

  private:
    // What a press handler and a queued press still reach after this object
    // is gone: they hold it weakly.
    struct State {
        PressHandler onPress;
        std::function<void()> onFailedChange;
        std::uint32_t signature = kApplicationSignature;
        HotKeys* owner = nullptr;
    };

    void installHandler();
    // Registers `combo` for `side`; true when it is ours now.
    bool claim(Side side, const KeyCombo& combo);
    void lose(HotKeyService::Ref ref);
    void scheduleRetry(std::size_t step);
    void failedChanged();

    HotKeyService& service_;
    Dispatch& dispatch_;
    const Shortcuts& shortcuts_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::vector<std::pair<HotKeyService::Ref, Side>> refs_;
    std::set<Side> failed_;
    bool installed_ = false;
    bool suspended_ = true;         // until the first `apply`, and after `suspend`
    std::uint64_t generation_ = 0;  // of `apply` and `suspend`: stale retries do nothing
    HotKeyService::HandlerToken handler_ = 0;
    HotKeyService::HandlerToken lossHandler_ = 0;
};

}  // namespace kadorina
