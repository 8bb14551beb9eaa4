#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "keys/slot_hot_key_service.h"
#include "kwin_bridge.h"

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
class KWinHotKeyService final : public SlotHotKeyService {
  public:
    // The keysym the key with a macOS key code types with no modifier.
    using KeysymForCode = std::function<std::optional<std::uint32_t>(std::uint32_t code)>;

    KWinHotKeyService(KWinBridge& bridge, KeysymForCode keysym);
    ~KWinHotKeyService() override;
    KWinHotKeyService(const KWinHotKeyService&) = delete;
    KWinHotKeyService& operator=(const KWinHotKeyService&) = delete;

  private:
    HotKeyStatus bind(std::uint32_t slot, std::uint32_t code, std::uint32_t mods) override;
    void unbind(std::uint32_t slot) override;

    const KWinBridge::Action* action(std::uint32_t slot) const;
    bool setKeys(const KWinBridge::Action& action, std::optional<std::uint32_t> key);
    std::optional<std::uint32_t> activeKey(const KWinBridge::Action& action);
    bool heldByAnother(std::uint32_t qtKey, const KWinBridge::Action& action);

    KWinBridge& bridge_;
    KeysymForCode keysym_;
};

}  // namespace kadorina
