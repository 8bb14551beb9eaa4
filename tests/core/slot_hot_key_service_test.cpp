/*
 * Checks the bookkeeping that SlotHotKeyService does on top of a backend with one shortcut per
 * numbered slot. A scripted subclass plays the backend: it answers bind from a table, logs unbind
 * and lets a test press a slot. Registrations carry an id whose second part is the slot, and a
 * press reaches the installed handler with that id.
 */
#include "keys/slot_hot_key_service.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace kadorina {
namespace {

// A compositor that keeps one shortcut per slot, some keys refused.
class ScriptedSlots final : public SlotHotKeyService {
  public:
    explicit ScriptedSlots(std::vector<std::uint32_t>& unbound) : unbound(unbound) {}
    // Has to happen here: in the base destructor a virtual call to unbind would no longer reach
    // this class, and bound would be gone.
    ~ScriptedSlots() override { releaseAll(); }

    std::map<std::uint32_t, HotKeyStatus> answers;  // by code; registered otherwise
    std::map<std::uint32_t, std::uint32_t> bound;   // slot -> code
    std::vector<std::uint32_t>& unbound;            // outlives the service

    void press(std::uint32_t slot) { pressed(slot); }

  private:
    HotKeyStatus bind(std::uint32_t slot, std::uint32_t code, std::uint32_t) override {
        const auto it = answers.find(code);
        const HotKeyStatus status = it == answers.end() ? HotKeyStatus::registered : it->second;
        // A refused key leaves no trace in bound, so a test can tell a binding from an attempt.
        if (status == HotKeyStatus::registered) {
            bound[slot] = code;
        }
        return status;
    }
    void unbind(std::uint32_t slot) override {
        bound.erase(slot);
        unbound.push_back(slot);
    }
};

constexpr std::uint32_t kSig = fourCharCode("KDRN");

TEST(SlotHotKeyService, OneKeyPerSlotAndOneSlotPerKey) {
    struct Case {
        const char* name;
        std::uint32_t code, mods, slot;
        HotKeyStatus expected;
    };
    std::vector<std::uint32_t> unbound;
    ScriptedSlots service(unbound);
    service.answers[7] = HotKeyStatus::taken;
    ASSERT_EQ(service.registerHotKey(123, 1, {kSig, 1}).status, HotKeyStatus::registered);
    // The rows share one service and run in order, after slot 1 took code 123 with modifiers 1. A
    // key is its code and modifiers together: 123 with modifiers 2 is free for slot 3, which is
    // why bound ends with 123 twice.
    for (const Case& c : {
             Case{"the same key again, for another slot", 123, 1, 2, HotKeyStatus::duplicate},
             Case{"another key for a slot that holds one", 124, 1, 1, HotKeyStatus::duplicate},
             Case{"the same key with other modifiers", 123, 2, 3, HotKeyStatus::registered},
             Case{"a key the compositor refuses", 7, 0, 4, HotKeyStatus::taken},
         }) {
        SCOPED_TRACE(c.name);
        const auto r = service.registerHotKey(c.code, c.mods, {kSig, c.slot});
        EXPECT_EQ(r.status, c.expected);
        EXPECT_EQ(r.ref != 0, c.expected == HotKeyStatus::registered);
    }
    EXPECT_EQ(service.bound, (std::map<std::uint32_t, std::uint32_t>{{1, 123}, {3, 123}}))
        << "nothing stays bound for a refused or duplicate registration";
}

TEST(SlotHotKeyService, PressesReachTheHandlersUnderTheirIdsUntilReleased) {
    std::vector<HotKeyId> heard;
    std::vector<std::uint32_t> unbound;
    {
        ScriptedSlots service(unbound);
        service.installHandler([&](HotKeyId id) { heard.push_back(id); });
        const auto left = service.registerHotKey(123, 1, {kSig, 1});
        (void)service.registerHotKey(124, 1, {kSig, 3});
        service.press(1);
        service.press(2);  // no registration: dropped
        // From here a press of slot 1 must stay silent while slot 3 still reports, so heard holds
        // one entry for each.
        service.unregisterHotKey(left.ref);
        service.press(1);
        service.press(3);
        EXPECT_EQ(service.unbound, std::vector<std::uint32_t>{1});
        EXPECT_EQ(heard, (std::vector<HotKeyId>{{kSig, 1}, {kSig, 3}}));
        // Slot 1 is free for another key now.
        EXPECT_EQ(service.registerHotKey(125, 0, {kSig, 1}).status, HotKeyStatus::registered);
    }
}

TEST(SlotHotKeyService, TheEndReleasesEveryKey) {
    std::vector<std::uint32_t> unbound;
    {
        ScriptedSlots service(unbound);
        (void)service.registerHotKey(123, 1, {kSig, 1});
        (void)service.registerHotKey(124, 1, {kSig, 2});
        service.unregisterHotKey(999);  // unknown: ignored
        EXPECT_TRUE(unbound.empty());
    }
    // Read after the block, since the service's destructor is what releases the two keys.
    EXPECT_EQ(unbound, (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace kadorina
