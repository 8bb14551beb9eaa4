#pragma once

#include <cstdint>
#include <map>

#include "ports/hot_key_service.h"

namespace kadorina {

// A HotKeyService whose keys are held by shortcuts the compositor keeps for
// this program, one per slot (the registration's id names the slot): a
// registration gives the slot's shortcut its key, and a press arrives as the
// slot's. What binding a key means is the compositor's (`bind`, `unbind`);
// the bookkeeping is here. One key per slot and one slot per key: a second
// registration of either is `duplicate`. Keys are not taken back by others
// behind the program's back, so no loss is ever reported.
//
// Main thread only. A derived class calls `releaseAll` in its destructor,
// while its `unbind` can still run.
class SlotHotKeyService : public HotKeyService {
  public:
    HandlerToken installHandler(PressHandler handler) override;
    HandlerToken installLossHandler(LossHandler handler) override;
    void removeHandler(HandlerToken token) override;
    Registration registerHotKey(std::uint32_t code, std::uint32_t mods, HotKeyId id) final;
    void unregisterHotKey(Ref ref) final;

  protected:
    // Gives `slot` the key `code` with `mods`; `registered` when it holds it
    // now, else why not (nothing then stays bound).
    virtual HotKeyStatus bind(std::uint32_t slot, std::uint32_t code, std::uint32_t mods) = 0;
    // Leaves `slot` with no key.
    virtual void unbind(std::uint32_t slot) = 0;
    // A press of the key of `slot`: the handlers get the id it was
    // registered under. Presses of slots not registered are dropped.
    void pressed(std::uint32_t slot);
    void releaseAll();

  private:
    struct Held {
        HotKeyId id;
        std::uint32_t code = 0;
        std::uint32_t mods = 0;
    };

    std::map<HandlerToken, PressHandler> handlers_;
    std::map<Ref, Held> held_;
    HandlerToken nextToken_ = 1;
    Ref nextRef_ = 1;
};

}  // namespace kadorina
