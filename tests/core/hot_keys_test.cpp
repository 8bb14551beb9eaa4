#include "keys/hot_keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "fake_hot_key_service.h"
#include "fake_user_defaults.h"
#include "keys/modifiers.h"
#include "manual_dispatch.h"

namespace kadorina {
namespace {

using testing::FakeHotKeyService;
using testing::FakeUserDefaults;
using testing::ManualDispatch;

constexpr std::uint32_t kCtrlOpt = carbon::controlKey | carbon::optionKey;

class HotKeysTest : public ::testing::Test {
  protected:
    HotKeysTest() {
        hotKeys->setOnPress([this](Side side) { pressed.push_back(side); });
    }

    // A press of the combination `side` answers to by default.
    bool pressDefault(Side side) {
        const auto c = def(side);
        return service.press(c.code, c.mods);
    }

    FakeHotKeyService service;
    ManualDispatch dispatch;
    std::shared_ptr<FakeUserDefaults> store = std::make_shared<FakeUserDefaults>();
    Shortcuts shortcuts{store};
    std::unique_ptr<HotKeys> hotKeys = std::make_unique<HotKeys>(service, dispatch, shortcuts);
    std::vector<Side> pressed;
};

TEST_F(HotKeysTest, SignaturesAreTwoDifferentCodesOfPrintableAscii) {
    EXPECT_NE(HotKeys::kApplicationSignature, HotKeys::kSelfCheckSignature);
    for (const auto code : {HotKeys::kApplicationSignature, HotKeys::kSelfCheckSignature}) {
        for (int shift = 0; shift < 32; shift += 8) {
            const auto ch = (code >> shift) & 0xff;
            EXPECT_GE(ch, 0x20u) << std::hex << code;
            EXPECT_LE(ch, 0x7eu) << std::hex << code;
        }
    }
    EXPECT_EQ(fourCharCode("abcd"), 0x61626364u);
    EXPECT_EQ(hotKeys->signature(), HotKeys::kApplicationSignature);
}

TEST_F(HotKeysTest, NothingIsRegisteredOrFailedBeforeTheFirstApply) {
    EXPECT_EQ(hotKeys->registered(), 0);
    EXPECT_TRUE(hotKeys->failed().empty());
    EXPECT_EQ(service.installs(), 0);
}

TEST_F(HotKeysTest, ApplyRegistersEveryShortcutInSideOrderUnderItsIdentifier) {
    hotKeys->apply();

    EXPECT_EQ(hotKeys->registered(), 9);
    EXPECT_TRUE(hotKeys->failed().empty());
    ASSERT_EQ(service.active().size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        const Side side = Shortcuts::sides()[i];
        const auto& r = service.active()[i];
        EXPECT_EQ(r.code, def(side).code);
        EXPECT_EQ(r.mods, def(side).mods);
        EXPECT_EQ(r.id, (HotKeyId{HotKeys::kApplicationSignature, side.rawValue()}));
    }

    hotKeys->suspend();
    EXPECT_EQ(hotKeys->registered(), 0);
    EXPECT_TRUE(service.active().empty());
}

TEST_F(HotKeysTest, PausedRegistersNothingAndPressesDoNothing) {
    hotKeys->apply();
    shortcuts.setPaused(true);
    service.refuse(def(Side::center).code, def(Side::center).mods);

    hotKeys->apply();

    EXPECT_EQ(hotKeys->registered(), 0);
    EXPECT_TRUE(hotKeys->failed().empty());
    EXPECT_TRUE(service.active().empty());
    for (const Side side : Shortcuts::sides()) {
        EXPECT_FALSE(pressDefault(side));
    }
    dispatch.drain();
    EXPECT_TRUE(pressed.empty());
}

TEST_F(HotKeysTest, TargetWithoutShortcutIsNeitherRegisteredNorFailed) {
    shortcuts.set(Side::top, std::nullopt);
    hotKeys->apply();

    EXPECT_EQ(hotKeys->registered(), 8);
    EXPECT_TRUE(hotKeys->failed().empty());
    EXPECT_FALSE(service.idOf(def(Side::top).code, def(Side::top).mods));
}

TEST_F(HotKeysTest, EveryKindOfRefusalPutsTheTargetIntoFailedAndTheOthersStillWork) {
    const struct {
        const char* rule;
        HotKeyStatus status;
    } cases[] = {
        {"held by another program", HotKeyStatus::taken},
        {"not deliverable here", HotKeyStatus::unavailable},
        {"registered twice", HotKeyStatus::duplicate},
        {"connection gone", HotKeyStatus::disconnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        FakeHotKeyService svc;
        ManualDispatch queue;
        HotKeys keys(svc, queue, shortcuts);
        std::vector<Side> got;
        keys.setOnPress([&](Side s) { got.push_back(s); });
        svc.refuse(def(Side::center).code, def(Side::center).mods, c.status);

        keys.apply();

        EXPECT_EQ(keys.failed(), std::set<Side>{Side::center});
        EXPECT_EQ(keys.registered(), 8);
        for (const Side side : Shortcuts::sides()) {
            svc.press(def(side).code, def(side).mods);
        }
        queue.drain();
        EXPECT_EQ(got.size(), 8u);
        EXPECT_EQ(std::count(got.begin(), got.end(), Side::center), 0);
    }
}

TEST_F(HotKeysTest, FailedIsRecomputedByApplyAndKeptBySuspend) {
    service.refuse(def(Side::center).code, def(Side::center).mods);
    hotKeys->apply();
    ASSERT_EQ(hotKeys->failed(), std::set<Side>{Side::center});

    hotKeys->suspend();
    EXPECT_EQ(hotKeys->failed(), std::set<Side>{Side::center});

    service.allow(def(Side::center).code, def(Side::center).mods);
    hotKeys->apply();
    EXPECT_TRUE(hotKeys->failed().empty());
    EXPECT_EQ(hotKeys->registered(), 9);
}

TEST_F(HotKeysTest, ApplyTwiceRegistersEachShortcutOnceAndInstallsTheHandlerOnce) {
    hotKeys->apply();
    hotKeys->apply();

    EXPECT_EQ(hotKeys->registered(), 9);
    EXPECT_EQ(service.active().size(), 9u);
    EXPECT_EQ(service.installs(), 1);
    EXPECT_EQ(service.handlers(), 1u);

    ASSERT_TRUE(pressDefault(Side::right));
    dispatch.drain();
    EXPECT_EQ(pressed, std::vector<Side>{Side::right});
}

TEST_F(HotKeysTest, ApplyReleasesThePreviousRegistrationsBeforeRegisteringAgain) {
    hotKeys->apply();
    service.clearCalls();

    hotKeys->apply();

    ASSERT_EQ(service.calls().size(), 18u);
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(service.calls()[i].kind, FakeHotKeyService::Call::unregisterKey);
        EXPECT_EQ(service.calls()[9 + i].kind, FakeHotKeyService::Call::registerKey);
    }
}

TEST_F(HotKeysTest, PressRunsOnPressLaterOnTheMainQueueNotInsideTheHandler) {
    hotKeys->apply();

    service.deliver({HotKeys::kApplicationSignature, 3});

    EXPECT_TRUE(pressed.empty());
    EXPECT_EQ(dispatch.pending(), 1u);
    dispatch.drain();
    EXPECT_EQ(pressed, std::vector<Side>{Side::right});
}

TEST_F(HotKeysTest, PressesWithAnotherSignatureOrAnIdOutsideOneToNineAreIgnored) {
    hotKeys->apply();
    const struct {
        const char* rule;
        HotKeyId id;
    } cases[] = {
        {"another program's signature", {fourCharCode("abcd"), 3}},
        {"the self-check's signature", {HotKeys::kSelfCheckSignature, 3}},
        {"zero identifier (parameter could not be read)", {0, 0}},
        {"id 0", {HotKeys::kApplicationSignature, 0}},
        {"id 10", {HotKeys::kApplicationSignature, 10}},
        {"id far out of range", {HotKeys::kApplicationSignature, 0xffffffffu}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        service.deliver(c.id);
        EXPECT_EQ(dispatch.pending(), 0u);
    }
    service.deliver({HotKeys::kApplicationSignature, 9});
    dispatch.drain();
    EXPECT_EQ(pressed, std::vector<Side>{Side::bottomRight});
}

TEST_F(HotKeysTest, AfterTheSignatureChangesOldRegistrationsAreIgnoredUntilApply) {
    hotKeys->apply();
    hotKeys->setSignature(HotKeys::kSelfCheckSignature);

    ASSERT_TRUE(pressDefault(Side::left));
    dispatch.drain();
    EXPECT_TRUE(pressed.empty());

    hotKeys->apply();
    EXPECT_EQ(service.idOf(def(Side::left).code, def(Side::left).mods),
              (HotKeyId{HotKeys::kSelfCheckSignature, Side::left}));
    ASSERT_TRUE(pressDefault(Side::left));
    dispatch.drain();
    EXPECT_EQ(pressed, std::vector<Side>{Side::left});
}

TEST_F(HotKeysTest, SignatureIsCheckedAtThePressNotWhenTheQueuedCallRuns) {
    hotKeys->apply();
    ASSERT_TRUE(pressDefault(Side::top));
    hotKeys->setSignature(HotKeys::kSelfCheckSignature);  // after the press was accepted

    dispatch.drain();
    EXPECT_EQ(pressed, std::vector<Side>{Side::top});
}

TEST_F(HotKeysTest, OnPressIsReadWhenTheQueuedCallRuns) {
    hotKeys->apply();
    std::vector<Side> later;

    ASSERT_TRUE(pressDefault(Side::maximize));
    hotKeys->setOnPress([&](Side s) { later.push_back(s); });
    dispatch.drain();
    EXPECT_TRUE(pressed.empty());
    EXPECT_EQ(later, std::vector<Side>{Side::maximize});

    ASSERT_TRUE(pressDefault(Side::maximize));
    hotKeys->setOnPress(nullptr);
    EXPECT_EQ(dispatch.drain(), 1);  // runs, finds no handler, does nothing
    EXPECT_EQ(later.size(), 1u);
}

TEST_F(HotKeysTest, OnPressMayReplaceItselfWhileRunning) {
    hotKeys->apply();
    int calls = 0;
    hotKeys->setOnPress([&](Side) {
        ++calls;
        hotKeys->setOnPress(nullptr);  // destroys the running function object's slot
    });
    ASSERT_TRUE(pressDefault(Side::left));
    ASSERT_TRUE(pressDefault(Side::left));
    dispatch.drain();
    EXPECT_EQ(calls, 1);
}

TEST_F(HotKeysTest, SuspendedKeysDoNotFire) {
    hotKeys->apply();
    hotKeys->suspend();
    EXPECT_FALSE(pressDefault(Side::left));
    dispatch.drain();
    EXPECT_TRUE(pressed.empty());
}

TEST_F(HotKeysTest, FailedHandlerInstallIsNotRetriedAndPressesThenDoNothing) {
    service.failInstall(true);
    hotKeys->apply();
    hotKeys->apply();

    EXPECT_EQ(service.installs(), 1);
    EXPECT_EQ(hotKeys->registered(), 9);
    EXPECT_TRUE(pressDefault(Side::left));
    dispatch.drain();
    EXPECT_TRUE(pressed.empty());
}

TEST_F(HotKeysTest, StoredShortcutsAreReadAtEachApply) {
    hotKeys->apply();
    const KeyCombo ctrlLeft{123, carbon::controlKey, "←"};
    shortcuts.set(Side::left, ctrlLeft);
    EXPECT_FALSE(service.press(ctrlLeft.code, ctrlLeft.mods));

    hotKeys->apply();
    EXPECT_TRUE(service.press(ctrlLeft.code, ctrlLeft.mods));
    EXPECT_FALSE(pressDefault(Side::left));
    dispatch.drain();
    EXPECT_EQ(pressed, std::vector<Side>{Side::left});
}

TEST_F(HotKeysTest, DestroyingReleasesEverythingAndQueuedPressesDoNothing) {
    int calls = 0;
    hotKeys->setOnPress([&](Side) { ++calls; });
    hotKeys->apply();
    ASSERT_TRUE(pressDefault(Side::left));
    ASSERT_EQ(dispatch.pending(), 1u);

    hotKeys.reset();

    EXPECT_TRUE(service.active().empty());
    EXPECT_EQ(service.handlers(), 0u);
    dispatch.drain();
    EXPECT_EQ(calls, 0);
}

TEST_F(HotKeysTest, TwoInstancesOnOneServiceAnswerOnlyToTheirOwnSignature) {
    // The self-check builds its own HotKeys beside the application's.
    std::vector<Side> selfCheck;
    auto store2 = std::make_shared<FakeUserDefaults>();
    Shortcuts shortcuts2{store2};
    for (const Side side : Shortcuts::sides()) {
        shortcuts2.set(side, std::nullopt);
    }
    const KeyCombo f12{111, kCtrlOpt | carbon::cmdKey, "F12"};
    shortcuts2.set(Side::left, f12);
    HotKeys second(service, dispatch, shortcuts2);
    second.setSignature(HotKeys::kSelfCheckSignature);
    second.setOnPress([&](Side s) { selfCheck.push_back(s); });

    hotKeys->apply();
    second.apply();
    ASSERT_EQ(second.registered(), 1);

    ASSERT_TRUE(service.press(f12.code, f12.mods));
    ASSERT_TRUE(pressDefault(Side::top));
    dispatch.drain();
    EXPECT_EQ(selfCheck, std::vector<Side>{Side::left});
    EXPECT_EQ(pressed, std::vector<Side>{Side::top});
}

}  // namespace
}  // namespace kadorina

namespace kadorina {
namespace {

// Another program takes a registered key back: from the main queue, the
// target joins `failed`, the registration is released, the change is told,
// and the next `apply` tries the key again.
TEST_F(HotKeysTest, AKeyTakenBackCountsAsFailedUntilTheNextApply) {
    int changes = 0;
    hotKeys->setOnFailedChange([&] { ++changes; });
    hotKeys->apply();
    ASSERT_EQ(hotKeys->registered(), 9);
    const auto left = def(Side::left);
    ASSERT_TRUE(service.takeBack(left.code, left.mods));
    EXPECT_TRUE(hotKeys->failed().empty()) << "changed inside the service's dispatch";

    dispatch.drain();
    EXPECT_EQ(hotKeys->failed(), std::set<Side>{Side::left});
    EXPECT_EQ(hotKeys->registered(), 8);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(service.lost().empty()) << "the lost registration was not released";
    EXPECT_TRUE(pressDefault(Side::top));
    dispatch.drain();
    EXPECT_EQ(pressed, std::vector<Side>{Side::top});

    hotKeys->apply();
    EXPECT_TRUE(hotKeys->failed().empty());
    EXPECT_EQ(hotKeys->registered(), 9);
}

// A desktop lets go of a key a moment after its setting is switched off:
// retrying claims the failed targets alone, never touching the others, and
// does nothing while paused or suspended.
TEST_F(HotKeysTest, RetryingClaimsOnlyTheFailedTargetsThatAreFreeNow) {
    const auto left = def(Side::left);
    const auto center = def(Side::center);
    service.refuse(left.code, left.mods);
    service.refuse(center.code, center.mods);
    hotKeys->apply();
    ASSERT_EQ(hotKeys->failed(), (std::set<Side>{Side::left, Side::center}));
    EXPECT_FALSE(hotKeys->retryFailed()) << "nothing was free yet";

    service.allow(left.code, left.mods);
    service.clearCalls();
    EXPECT_TRUE(hotKeys->retryFailed());
    EXPECT_EQ(hotKeys->failed(), std::set<Side>{Side::center});
    EXPECT_EQ(hotKeys->registered(), 8);
    ASSERT_EQ(service.calls().size(), 2u) << "only the failed targets are registered again";
    EXPECT_EQ(service.calls()[0].code, left.code);
    EXPECT_EQ(service.calls()[1].code, center.code);
    EXPECT_TRUE(pressDefault(Side::left));

    service.allow(center.code, center.mods);
    shortcuts.setPaused(true);
    EXPECT_FALSE(hotKeys->retryFailed());
    shortcuts.setPaused(false);
    hotKeys->suspend();
    EXPECT_FALSE(hotKeys->retryFailed());
    EXPECT_TRUE(service.active().empty());
}

// After an `apply`, failed targets are tried again on their own for a few
// seconds; a `suspend` (or the next `apply`) ends that.
TEST_F(HotKeysTest, FailedTargetsAreTriedAgainForAFewSecondsAfterApply) {
    int changes = 0;
    hotKeys->setOnFailedChange([&] { ++changes; });
    const auto left = def(Side::left);
    service.refuse(left.code, left.mods);
    hotKeys->apply();
    dispatch.advance(HotKeys::kRetryAfter[0]);
    EXPECT_EQ(hotKeys->failed(), std::set<Side>{Side::left});
    EXPECT_EQ(changes, 0);

    service.allow(left.code, left.mods);
    dispatch.advance(HotKeys::kRetryAfter[1]);
    EXPECT_TRUE(hotKeys->failed().empty());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(hotKeys->registered(), 9);
    EXPECT_EQ(dispatch.pending(), 0u) << "nothing left to retry";

    const auto center = def(Side::center);
    service.refuse(center.code, center.mods);
    hotKeys->apply();
    hotKeys->suspend();
    service.allow(center.code, center.mods);
    dispatch.advance(HotKeys::kRetryAfter[std::size(HotKeys::kRetryAfter) - 1]);
    EXPECT_TRUE(service.active().empty()) << "a suspended object claimed a key";
}

// A loss that arrives after its registration is gone (an `apply` came first,
// or the object itself is gone) changes nothing.
TEST_F(HotKeysTest, ALossOfARegistrationAlreadyReleasedIsIgnored) {
    int changes = 0;
    hotKeys->setOnFailedChange([&] { ++changes; });
    hotKeys->apply();
    const auto left = def(Side::left);
    ASSERT_TRUE(service.takeBack(left.code, left.mods));
    hotKeys->apply();
    dispatch.drain();
    EXPECT_TRUE(hotKeys->failed().empty());
    EXPECT_EQ(hotKeys->registered(), 9);
    EXPECT_EQ(changes, 0);

    ASSERT_TRUE(service.takeBack(left.code, left.mods));
    hotKeys.reset();
    EXPECT_EQ(service.lossHandlers(), 0u);
    dispatch.drain();
    EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace kadorina
