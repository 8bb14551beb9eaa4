#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "kwin_bridge.h"
#include "ports/hot_key_service.h"

namespace kadorina {

// Global shortcuts as KWin's own: each registration gives the key to one of
// the shortcuts the script registered (an action of KWin's component in
// kglobalaccel, named by the registration's id as a slot) and each press of
// it arrives through the bridge with the action's snapshot.
//
// kglobalaccel gives a key to one action only and drops a key that another
// holds without saying so: a key some other action holds is `taken`, and
// so is one that the read-back shows was not given. Unregistering leaves
// the action with no key. Ids are slots of the bridge's actions; any other
// id is `unavailable`, as is a key Qt has no name for.
//
// Main thread only; must not outlive the bridge.
class KWinHotKeyService final : public HotKeyService {
  public:
    // The keysym the key with a macOS key code types with no modifier.
    using KeysymForCode = std::function<std::optional<std::uint32_t>(std::uint32_t code)>;

    KWinHotKeyService(KWinBridge& bridge, KeysymForCode keysym);
    ~KWinHotKeyService() override;
    KWinHotKeyService(const KWinHotKeyService&) = delete;
    KWinHotKeyService& operator=(const KWinHotKeyService&) = delete;

    HandlerToken installHandler(PressHandler handler) override;
    HandlerToken installLossHandler(LossHandler handler) override;
    void removeHandler(HandlerToken token) override;
    Registration registerHotKey(std::uint32_t code, std::uint32_t mods, HotKeyId id) override;
    void unregisterHotKey(Ref ref) override;

  private:
    struct Held {
        HotKeyId id;
        std::uint32_t qtKey = 0;
        const KWinBridge::Action* action = nullptr;
    };

    const KWinBridge::Action* action(std::uint32_t slot) const;
    bool setKeys(const KWinBridge::Action& action, std::optional<std::uint32_t> key);
    std::optional<std::uint32_t> activeKey(const KWinBridge::Action& action);
    bool heldByAnother(std::uint32_t qtKey, const KWinBridge::Action& action);
    void pressed(std::uint32_t slot);

    KWinBridge& bridge_;
    KeysymForCode keysym_;
    std::map<HandlerToken, PressHandler> handlers_;
    std::map<Ref, Held> held_;
    HandlerToken nextToken_ = 1;
    Ref nextRef_ = 1;
};

}  // namespace kadorina
