#include "x_hot_key_service.h"

#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include <atomic>
#include <bit>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "fake_user_defaults.h"
#include "key_table.h"
#include "keys/hot_keys.h"
#include "keys/modifiers.h"
#include "keys/shortcuts.h"
#include "x_fixture.h"
#include "x_session.h"
#include "xtest_key_poster.h"

namespace kadorina {
namespace {

using testing::FakeUserDefaults;
using testing::OtherClient;
using testing::XSession;
using testing::XStack;
using namespace std::chrono_literals;

constexpr std::uint16_t kShiftBit = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t kLockBit = XCB_MOD_MASK_LOCK;
constexpr std::uint16_t kControlBit = XCB_MOD_MASK_CONTROL;
constexpr std::uint16_t kMod1Bit = XCB_MOD_MASK_1;
constexpr std::uint16_t kMod2Bit = XCB_MOD_MASK_2;
constexpr std::uint16_t kMod3Bit = XCB_MOD_MASK_3;
constexpr std::uint16_t kMod4Bit = XCB_MOD_MASK_4;
constexpr std::uint32_t kCtrlOpt = carbon::controlKey | carbon::optionKey;

std::uint64_t flagsOf(std::uint32_t carbonMods) {
    std::uint64_t flags = 0;
    if (carbonMods & carbon::shiftKey) {
        flags |= event_flags::shift;
    }
    if (carbonMods & carbon::controlKey) {
        flags |= event_flags::control;
    }
    if (carbonMods & carbon::optionKey) {
        flags |= event_flags::option;
    }
    if (carbonMods & carbon::cmdKey) {
        flags |= event_flags::command;
    }
    return flags;
}

// The whole chain of the application on one display: X connection and
// keymap, the X11 hot key service, XTEST, the shortcut store and HotKeys,
// with every press of `onPress` recorded.
struct HotKeyRig {
    explicit HotKeyRig(const char* display = nullptr, XKeymap::Options options = {})
        : x(display, options) {
        if (!x.conn || !x.keymap) {
            return;
        }
        service = std::make_unique<XHotKeyService>(*x.conn, *x.keymap);
        poster = std::make_unique<XTestKeyPoster>(*x.conn, *x.keymap);
        hotKeys = std::make_unique<HotKeys>(*service, x.loop, shortcuts);
        hotKeys->setOnPress([this](Side side) { pressed.push_back(side); });
    }
    ~HotKeyRig() {
        hotKeys.reset();
        poster.reset();
        service.reset();
    }
    bool ready() const { return hotKeys && poster->available(); }

    bool press(const KeyCombo& combo) { return poster->press(combo.code, flagsOf(combo.mods)); }
    // Presses `combo` and waits until one more press reached `onPress`.
    bool pressAndWait(const KeyCombo& combo) {
        const auto before = pressed.size();
        return press(combo) && x.runUntil([&] { return pressed.size() > before; });
    }
    // The lock modifiers currently on.
    std::uint16_t lockedMods() {
        const auto r = x.conn->reply(xcb_query_pointer(x.conn->raw(), x.conn->root()),
                                     xcb_query_pointer_reply);
        return r ? r.reply->mask & x.keymap->modifiers().lockMask() : 0;
    }

    XStack x;
    std::shared_ptr<FakeUserDefaults> store = std::make_shared<FakeUserDefaults>();
    Shortcuts shortcuts{store};
    std::unique_ptr<XHotKeyService> service;
    std::unique_ptr<XTestKeyPoster> poster;
    std::unique_ptr<HotKeys> hotKeys;
    std::vector<Side> pressed;
};

// Presses every default shortcut in side order and expects each to fire.
void expectAllNineFire(HotKeyRig& rig) {
    for (const Side side : Shortcuts::sides()) {
        SCOPED_TRACE(side.name());
        ASSERT_TRUE(rig.pressAndWait(def(side)));
        EXPECT_EQ(rig.pressed.back(), side);
    }
}

class XHotKeysTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(rig.ready()); }

    HotKeyRig rig;
};

TEST_F(XHotKeysTest, RegisteredCombinationsFireOnPressWithTheirSide) {
    rig.hotKeys->apply();
    EXPECT_EQ(rig.hotKeys->registered(), 9);
    EXPECT_TRUE(rig.hotKeys->failed().empty());

    expectAllNineFire(rig);
    rig.x.settle();
    EXPECT_EQ(rig.pressed.size(), 9u) << "one press, one call";
}

TEST(XHotKeysLockTest, CombinationsFireWithNumLockAndCapsLockOn) {
    const auto session = testing::privateSession();
    ASSERT_TRUE(session);
    HotKeyRig rig(session->display().c_str());
    ASSERT_TRUE(rig.ready());
    rig.hotKeys->apply();
    const auto& mods = rig.x.keymap->modifiers();
    ASSERT_NE(mods.numLock.mask, 0) << "the server has no Num Lock modifier";
    const struct {
        const char* locks;
        std::uint32_t lockKey;  // mac code of the lock key that toggles on
        std::uint16_t expected;
    } steps[] = {
        {"Caps Lock", 0x39, mods.capsLock.mask},
        {"Caps Lock and Num Lock", 0x47 /* the Clear/Num Lock key */,
         static_cast<std::uint16_t>(mods.capsLock.mask | mods.numLock.mask)},
        {"Num Lock", 0x39, mods.numLock.mask},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.locks);
        ASSERT_TRUE(rig.poster->press(step.lockKey, 0));
        ASSERT_EQ(rig.lockedMods(), step.expected);
        rig.pressed.clear();
        expectAllNineFire(rig);
    }
}

TEST_F(XHotKeysTest, ACombinationAnotherClientHoldsIsTakenAndTheOthersStillFire) {
    const KeyCombo center = def(Side::center);  // ⌃⌥C: X keycode 54, Control + Mod1
    const auto keycode = *KeyTable::xKeycode(center.code);
    const std::uint16_t base = kControlBit | kMod1Bit;
    const auto& mods = rig.x.keymap->modifiers();
    // Whichever lock variant the other client holds, none of ours may stay
    // grabbed: a third client can take every variant afterwards.
    const struct {
        const char* held;
        std::uint16_t locks;
    } cases[] = {
        {"plain", 0},
        {"with Caps Lock", mods.capsLock.mask},
        {"with Num Lock", mods.numLock.mask},
        {"with both locks", static_cast<std::uint16_t>(mods.capsLock.mask | mods.numLock.mask)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        OtherClient other;
        ASSERT_EQ(other.grab(keycode, base | c.locks), 0);

        rig.hotKeys->apply();
        EXPECT_EQ(rig.hotKeys->failed(), std::set<Side>{Side::center});
        EXPECT_EQ(rig.hotKeys->registered(), 8);
        EXPECT_EQ(rig.service->registerHotKey(center.code, center.mods, {1, 1}).status,
                  HotKeyStatus::taken);

        other.ungrab(keycode, base | c.locks);
        OtherClient third;
        for (const auto& every : cases) {
            const std::uint16_t locks = every.locks;
            EXPECT_EQ(third.grab(keycode, base | locks), 0) << "left grabbed: locks " << locks;
        }
    }

    // Held by someone else, the press goes there; the others still reach us.
    OtherClient holder;
    ASSERT_EQ(holder.grab(keycode, base), 0);
    rig.hotKeys->apply();
    ASSERT_EQ(rig.hotKeys->failed(), std::set<Side>{Side::center});
    rig.pressed.clear();
    ASSERT_TRUE(rig.press(center));
    rig.x.settle();
    EXPECT_TRUE(rig.pressed.empty());
    for (const Side side : {Side::left, Side::maximize, Side::bottomRight}) {
        ASSERT_TRUE(rig.pressAndWait(def(side)));
        EXPECT_EQ(rig.pressed.back(), side);
    }
}

// Grabs a core grab of the combination never collides with, yet which win:
// an XI2 grab of it (mutter, gnome-shell) or a grab of a bare modifier key
// (icewm's Super keys). Each makes the combinations it covers `taken`, and
// nothing of ours stays grabbed.
TEST_F(XHotKeysTest, KeysHeldWhereACoreGrabCannotSeeAreTaken) {
    const auto& mods = rig.x.keymap->modifiers();
    const auto leftKey = static_cast<std::uint8_t>(*KeyTable::xKeycode(def(Side::left).code));
    const std::uint16_t altSuper = kMod1Bit | kMod4Bit;
    const std::set<Side> superSides{Side::left, Side::top, Side::right};
    ASSERT_EQ(mods.super.mask, kMod4Bit);
    const std::uint8_t superR = mods.keysOfBit[6].back();
    const struct {
        const char* holder;
        std::function<bool(OtherClient&)> hold;
        std::set<Side> failed;
    } cases[] = {
        {"an XI2 grab of ⌥⌘←, every lock variant, as mutter grabs",
         [&](OtherClient& o) {
             std::vector<std::uint32_t> variants;
             for (const std::uint16_t locks : std::initializer_list<std::uint16_t>{
                      0, mods.capsLock.mask, mods.numLock.mask, mods.lockMask()}) {
                 variants.push_back(std::uint32_t{altSuper} | locks);
             }
             return o.xi2Grab(leftKey, variants);
         },
         {Side::left}},
        {"an XI2 grab of ⌥⌘← with Num Lock only",
         [&](OtherClient& o) {
             return o.xi2Grab(leftKey, {std::uint32_t{altSuper} | mods.numLock.mask});
         },
         {Side::left}},
        {"the bare Super key with any modifiers, as icewm grabs",
         [&](OtherClient& o) { return o.grab(mods.super.keycode, XCB_MOD_MASK_ANY) == 0; },
         superSides},
        {"the other Super key with no modifiers",
         [&](OtherClient& o) { return o.grab(superR, 0) == 0; }, superSides},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holder);
        {
            OtherClient other;
            ASSERT_TRUE(c.hold(other));
            rig.hotKeys->apply();
            EXPECT_EQ(rig.hotKeys->failed(), c.failed);
            EXPECT_EQ(rig.hotKeys->registered(), 9 - static_cast<int>(c.failed.size()));
            // The rest still fire.
            ASSERT_TRUE(rig.pressAndWait(def(Side::center)));
            EXPECT_EQ(rig.pressed.back(), Side::center);
        }
        // Once the holder is gone, nothing of the probes is left behind: a
        // third client gets every kind of grab, and all nine are ours again.
        OtherClient third;
        EXPECT_TRUE(third.xi2Grab(leftKey, {altSuper}));
        EXPECT_EQ(third.grab(mods.super.keycode, XCB_MOD_MASK_ANY), 0);
        EXPECT_EQ(third.grab(mods.keysOf(kMod1Bit).front(), XCB_MOD_MASK_ANY), 0);
    }
    rig.hotKeys->apply();
    EXPECT_TRUE(rig.hotKeys->failed().empty());
}

// mutter re-grabs its keys with XI2 after every keyboard mapping change, and
// XI2 wins over the program's core grab without an error on either side. The
// key it takes back is reported failed instead of going silent, whether it
// re-grabs before the program has grabbed anew or after.
TEST(XHotKeysMappingTest, AKeyAnXi2ClientTakesBackAfterAMappingChangeIsReportedFailed) {
    const auto session = testing::privateSession();
    ASSERT_TRUE(session);
    const auto leftKey = static_cast<std::uint8_t>(*KeyTable::xKeycode(def(Side::left).code));
    for (const bool beforeRegrab : {true, false}) {
        SCOPED_TRACE(beforeRegrab ? "taken back before the program grabs anew"
                                  : "taken back once the program has grabbed anew");
        HotKeyRig rig(session->display().c_str());
        ASSERT_TRUE(rig.ready());
        int changes = 0;
        rig.hotKeys->setOnFailedChange([&] { ++changes; });
        rig.hotKeys->apply();
        ASSERT_EQ(rig.hotKeys->registered(), 9);

        OtherClient mutter(session->display().c_str());
        const auto revision = rig.x.keymap->revision();
        // The C key types "c" again: a change that leaves every grab as it was.
        const xcb_keysym_t c = 'c';
        xcb_change_keyboard_mapping(mutter.conn(), 1, 54, 1, &c);
        xcb_flush(mutter.conn());
        if (beforeRegrab) {
            ASSERT_TRUE(mutter.xi2Grab(leftKey, {kMod1Bit | kMod4Bit}));
        }
        ASSERT_TRUE(rig.x.runUntil([&] { return rig.x.keymap->revision() > revision; }));
        if (!beforeRegrab) {
            ASSERT_TRUE(mutter.xi2Grab(leftKey, {kMod1Bit | kMod4Bit}));
        }
        ASSERT_TRUE(rig.x.runUntil([&] { return !rig.hotKeys->failed().empty(); }, 5s));
        EXPECT_EQ(rig.hotKeys->failed(), std::set<Side>{Side::left});
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(rig.hotKeys->registered(), 8);
        // Our core grab of it went too; the other shortcuts still fire.
        EXPECT_EQ(mutter.grab(leftKey, kMod1Bit | kMod4Bit), 0);
        ASSERT_TRUE(rig.pressAndWait(def(Side::top)));
        EXPECT_EQ(rig.pressed.back(), Side::top);
    }
}

TEST(XHotKeysOpenboxTest, ACombinationOfTheWindowManagersDefaultBindingsIsTaken) {
    std::string error;
    const auto session =
        XSession::start({.windowManager = XSession::WindowManager::openboxDefaults}, &error);
    ASSERT_NE(session, nullptr) << error;
    HotKeyRig rig(session->display().c_str());
    ASSERT_TRUE(rig.ready());

    // openbox's stock rc.xml binds C-A-Left (go to the desktop on the left)
    // and W-F1 (go to desktop 1).
    rig.shortcuts.set(Side::left, KeyCombo{123, kCtrlOpt, "←"});
    rig.shortcuts.set(Side::top, KeyCombo{122, carbon::cmdKey, "F1"});
    rig.hotKeys->apply();

    EXPECT_EQ(rig.hotKeys->failed(), (std::set<Side>{Side::left, Side::top}));
    EXPECT_EQ(rig.hotKeys->registered(), 7);
    for (const Side side : {Side::right, Side::center, Side::bottomRight}) {
        ASSERT_TRUE(rig.pressAndWait(def(side)));
        EXPECT_EQ(rig.pressed.back(), side);
    }
}

// mutter grabs its keys through XI2; GNOME's defaults switch workspaces
// with Alt+Super+Left and Right, the program's own left and right halves.
// They are reported taken, at once and after mutter re-grabs for a keyboard
// mapping change, while the others keep working.
TEST(XHotKeysMutterTest, TheKeysMutterHoldsAreTakenBeforeAndAfterItGrabsAgain) {
    std::string error;
    const auto session =
        XSession::start({.windowManager = XSession::WindowManager::mutter}, &error);
    ASSERT_NE(session, nullptr) << error;
    HotKeyRig rig(session->display().c_str());
    ASSERT_TRUE(rig.ready());
    int changes = 0;
    rig.hotKeys->setOnFailedChange([&] { ++changes; });
    const std::set<Side> mutters{Side::left, Side::right};

    rig.hotKeys->apply();
    EXPECT_EQ(rig.hotKeys->failed(), mutters);

    OtherClient other(session->display().c_str());
    const auto revision = rig.x.keymap->revision();
    const xcb_keysym_t c = 'c';
    xcb_change_keyboard_mapping(other.conn(), 1, 54, 1, &c);
    xcb_flush(other.conn());
    ASSERT_TRUE(rig.x.runUntil([&] { return rig.x.keymap->revision() > revision; }));
    // Past the last look for holders after the change.
    rig.x.runUntil([] { return false; }, 2500ms);
    EXPECT_EQ(rig.hotKeys->failed(), mutters);
    EXPECT_EQ(changes, 0) << "a key of ours was lost to mutter's new grabs";
    for (const Side side : {Side::top, Side::center, Side::bottomRight}) {
        ASSERT_TRUE(rig.pressAndWait(def(side)));
        EXPECT_EQ(rig.pressed.back(), side);
    }
}

TEST_F(XHotKeysTest, ApplyTwiceHoldsEachKeyOnceAndSuspendFreesThemAll) {
    rig.hotKeys->apply();
    rig.hotKeys->apply();
    EXPECT_EQ(rig.hotKeys->registered(), 9);

    ASSERT_TRUE(rig.pressAndWait(def(Side::topLeft)));
    rig.x.settle();
    EXPECT_EQ(rig.pressed, std::vector<Side>{Side::topLeft});

    // No round trip of ours after suspend: the ungrabs must have been flushed.
    rig.hotKeys->suspend();
    OtherClient other;
    const auto& mods = rig.x.keymap->modifiers();
    for (const Side side : Shortcuts::sides()) {
        const auto c = def(side);
        EXPECT_EQ(other.grab(*KeyTable::xKeycode(c.code), *mods.fromCarbon(c.mods)), 0)
            << side.name();
    }
}

TEST_F(XHotKeysTest, PausedRegistersNothingAndPressesDoNothing) {
    rig.hotKeys->apply();
    rig.shortcuts.setPaused(true);
    rig.hotKeys->apply();

    EXPECT_EQ(rig.hotKeys->registered(), 0);
    EXPECT_TRUE(rig.hotKeys->failed().empty());
    for (const Side side : Shortcuts::sides()) {
        ASSERT_TRUE(rig.press(def(side)));
    }
    rig.x.settle();
    EXPECT_TRUE(rig.pressed.empty());

    OtherClient other;
    const auto c = def(Side::left);
    EXPECT_EQ(other.grab(*KeyTable::xKeycode(c.code), kMod4Bit | kMod1Bit), 0);
}

TEST_F(XHotKeysTest, ATargetWithoutShortcutIsNeitherRegisteredNorFailed) {
    rig.shortcuts.set(Side::top, std::nullopt);
    rig.hotKeys->apply();

    EXPECT_EQ(rig.hotKeys->registered(), 8);
    EXPECT_TRUE(rig.hotKeys->failed().empty());
    const auto top = def(Side::top);
    OtherClient other;
    EXPECT_EQ(other.grab(*KeyTable::xKeycode(top.code), kMod4Bit | kMod1Bit), 0);
}

TEST_F(XHotKeysTest, AfterTheSignatureChangesOldRegistrationsAreIgnoredUntilApply) {
    rig.hotKeys->apply();
    rig.hotKeys->setSignature(HotKeys::kSelfCheckSignature);

    ASSERT_TRUE(rig.press(def(Side::left)));
    rig.x.settle();
    EXPECT_TRUE(rig.pressed.empty());

    rig.hotKeys->apply();
    ASSERT_TRUE(rig.pressAndWait(def(Side::left)));
    EXPECT_EQ(rig.pressed, std::vector<Side>{Side::left});
}

// Moves the keys of modifier bit `from` to bit `to` (xmodmap's "add"/"clear").
bool moveModifier(xcb_connection_t* c, int from, int to) {
    auto* r = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (r == nullptr) {
        return false;
    }
    const int per = r->keycodes_per_modifier;
    std::vector<xcb_keycode_t> keys(xcb_get_modifier_mapping_keycodes(r),
                                    xcb_get_modifier_mapping_keycodes(r) + 8 * per);
    std::free(r);
    for (int i = 0; i < per; ++i) {
        keys[to * per + i] = keys[from * per + i];
        keys[from * per + i] = 0;
    }
    auto* s = xcb_set_modifier_mapping_reply(
        c, xcb_set_modifier_mapping(c, static_cast<std::uint8_t>(per), keys.data()), nullptr);
    const bool ok = s != nullptr && s->status == XCB_MAPPING_STATUS_SUCCESS;
    std::free(s);
    return ok;
}

TEST(XHotKeysMappingTest, AKeyboardMappingChangeKeepsTheShortcutsWorking) {
    const auto session = testing::privateSession();
    ASSERT_TRUE(session);
    HotKeyRig rig(session->display().c_str());
    ASSERT_TRUE(rig.ready());
    rig.hotKeys->apply();
    ASSERT_EQ(rig.x.keymap->modifiers().super.mask, kMod4Bit);

    // Super moves from Mod4 to Mod3: ⌥⌘ combinations must be grabbed anew.
    OtherClient other(session->display().c_str());
    auto revision = rig.x.keymap->revision();
    ASSERT_TRUE(moveModifier(other.conn(), 6, 5));
    ASSERT_TRUE(rig.x.runUntil([&] { return rig.x.keymap->revision() > revision; }));
    ASSERT_EQ(rig.x.keymap->modifiers().super.mask, kMod3Bit);
    for (const Side side : {Side::left, Side::top, Side::right, Side::center}) {
        ASSERT_TRUE(rig.pressAndWait(def(side)));
        EXPECT_EQ(rig.pressed.back(), side);
    }
    // What ⌥⌘← was grabbed as before is free again; ⌃⌥C, which no Super
    // bit is part of, is still held.
    const auto leftKey = static_cast<std::uint8_t>(*KeyTable::xKeycode(def(Side::left).code));
    EXPECT_EQ(other.grab(leftKey, kMod1Bit | kMod4Bit), 0);
    EXPECT_EQ(other.grab(54, kControlBit | kMod1Bit), XError::kBadAccess);

    // The C key now types "q": the shortcut stays on the physical key.
    revision = rig.x.keymap->revision();
    const xcb_keysym_t q = 'q';
    xcb_change_keyboard_mapping(other.conn(), 1, 54, 1, &q);
    xcb_flush(other.conn());
    ASSERT_TRUE(rig.x.runUntil([&] { return rig.x.keymap->revision() > revision; }));
    ASSERT_TRUE(rig.pressAndWait(def(Side::center)));
    EXPECT_EQ(rig.pressed.back(), Side::center);
    EXPECT_EQ(rig.hotKeys->registered(), 9);
}

// The server announces the keyboard anew whenever input comes from another
// device (a second keyboard, XTEST), mostly with the same mapping: presses
// made while that is dealt with must all arrive. A thread of its own presses
// ⌃⌥C every 2 ms, through another connection, while the mapping is set to
// what it already is, again and again.
TEST(XHotKeysMappingTest, NoPressIsLostWhileTheSameMappingIsAnnouncedAgain) {
    const auto session = testing::privateSession();
    ASSERT_TRUE(session);
    HotKeyRig rig(session->display().c_str());
    ASSERT_TRUE(rig.ready());
    rig.hotKeys->apply();
    ASSERT_EQ(rig.hotKeys->registered(), 9);

    OtherClient other(session->display().c_str());
    const xcb_keysym_t c = 'c';
    std::atomic<int> sent = 0;
    std::atomic<bool> stop = false;
    std::thread presser([&] {
        xcb_connection_t* p = xcb_connect(session->display().c_str(), nullptr);
        const auto fake = [&](std::uint8_t type, std::uint8_t key) {
            xcb_test_fake_input(p, type, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        };
        while (!stop) {
            fake(XCB_KEY_PRESS, 37);  // Control_L
            fake(XCB_KEY_PRESS, 64);  // Alt_L
            fake(XCB_KEY_PRESS, 54);  // C
            fake(XCB_KEY_RELEASE, 54);
            fake(XCB_KEY_RELEASE, 64);
            fake(XCB_KEY_RELEASE, 37);
            std::free(xcb_get_input_focus_reply(p, xcb_get_input_focus(p), nullptr));
            ++sent;
            std::this_thread::sleep_for(200us);
        }
        xcb_disconnect(p);
    });
    for (int round = 0; round < 8; ++round) {
        const auto revision = rig.x.keymap->revision();
        xcb_change_keyboard_mapping(other.conn(), 1, 54, 1, &c);
        xcb_flush(other.conn());
        if (!rig.x.runUntil([&] { return rig.x.keymap->revision() > revision; })) {
            ADD_FAILURE() << "the mapping was not read again";
            break;
        }
    }
    stop = true;
    presser.join();
    ASSERT_TRUE(rig.x.runUntil(
        [&] { return rig.pressed.size() >= static_cast<std::size_t>(sent.load()); }, 2s))
        << rig.pressed.size() << " of " << sent << " presses arrived";
    EXPECT_EQ(rig.pressed.size(), static_cast<std::size_t>(sent.load()));
    EXPECT_EQ(rig.hotKeys->registered(), 9);
}

class XHeldKeyTest : public ::testing::TestWithParam<bool> {};

TEST_P(XHeldKeyTest, AHeldCombinationFiresOnceHoweverOftenTheKeyRepeats) {
    HotKeyRig rig(nullptr, {.detectableAutoRepeat = GetParam()});
    ASSERT_TRUE(rig.ready());
    EXPECT_EQ(rig.x.keymap->detectableAutoRepeat(), GetParam());
    rig.hotKeys->apply();
    int keyPresses = 0;
    const auto count = rig.x.conn->subscribe(XCB_KEY_PRESS, [&](const xcb_generic_event_t& e) {
        keyPresses += reinterpret_cast<const xcb_key_press_event_t&>(e).detail == 54;
    });
    xcb_timestamp_t releasedAt = 0;
    const auto release = rig.x.conn->subscribe(XCB_KEY_RELEASE, [&](const xcb_generic_event_t& e) {
        releasedAt = reinterpret_cast<const xcb_key_release_event_t&>(e).time;
    });

    xcb_connection_t* c = rig.x.conn->raw();
    const auto fake = [&](std::uint8_t type, std::uint8_t key) {
        xcb_test_fake_input(c, type, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    };
    fake(XCB_KEY_PRESS, 37);  // Control_L
    fake(XCB_KEY_PRESS, 64);  // Alt_L
    fake(XCB_KEY_PRESS, 54);  // C: ⌃⌥C, center
    rig.x.conn->flush();
    // Held until the server has repeated the key a few times.
    const bool repeated = rig.x.runUntil([&] { return keyPresses >= 4; });
    fake(XCB_KEY_RELEASE, 54);
    fake(XCB_KEY_RELEASE, 64);
    fake(XCB_KEY_RELEASE, 37);
    rig.x.conn->flush();
    ASSERT_TRUE(repeated) << "the server did not auto-repeat the held key";
    rig.x.settle();

    EXPECT_EQ(rig.pressed, std::vector<Side>{Side::center});
    // A new press fires again. Without detectable auto-repeat a release and a
    // press in one millisecond look like a repeat, so it comes (as a
    // person's would) at a later server time.
    ASSERT_NE(releasedAt, 0u) << "the release was not seen";
    ASSERT_TRUE(rig.x.runUntil([&] {
        const xcb_timestamp_t now = rig.x.serverTime();
        return now != 0 && now > releasedAt;
    })) << "the server's clock did not move on";
    ASSERT_TRUE(rig.pressAndWait(def(Side::center)));
    EXPECT_EQ(rig.pressed.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(AutoRepeat, XHeldKeyTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? "Detectable" : "AsReleasePressPairs";
});

TEST_F(XHotKeysTest, CtrlAltFunctionKeysAreRefusedWhateverElseIsHeld) {
    const std::uint32_t extras[] = {0, carbon::shiftKey, carbon::cmdKey,
                                    carbon::shiftKey | carbon::cmdKey};
    for (const auto& [code, name] : KeyCombo::fKeys()) {
        for (const auto extra : extras) {
            SCOPED_TRACE(::testing::Message() << name << " extra " << extra);
            const auto r = rig.service->registerHotKey(static_cast<std::uint32_t>(code),
                                                       kCtrlOpt | extra, {1, 1});
            EXPECT_EQ(r.status, HotKeyStatus::unavailable);
            EXPECT_EQ(r.ref, 0u);
        }
    }
    // Without both Control and Option, and on F13, they are ordinary keys.
    const struct {
        std::uint32_t code;
        std::uint32_t mods;
    } fine[] = {
        {122, carbon::controlKey | carbon::shiftKey},
        {122, carbon::optionKey},
        {111, 0},
        {0x69, kCtrlOpt},
    };
    for (const auto& f : fine) {
        const auto r = rig.service->registerHotKey(f.code, f.mods, {1, 1});
        EXPECT_EQ(r.status, HotKeyStatus::registered) << f.code << " " << f.mods;
        rig.service->unregisterHotKey(r.ref);
    }
    // A Ctrl+Alt+F-key shortcut lands in `failed`.
    rig.shortcuts.set(Side::left, KeyCombo{111, kCtrlOpt | carbon::cmdKey, "F12"});
    rig.hotKeys->apply();
    EXPECT_EQ(rig.hotKeys->failed(), std::set<Side>{Side::left});
}

TEST_F(XHotKeysTest, RegistrationRefusesWhatCannotWork) {
    // Fn has no X key; the same combination twice; a modifier bit no key sets.
    EXPECT_EQ(rig.service->registerHotKey(0x3F, carbon::cmdKey, {1, 1}).status,
              HotKeyStatus::unavailable);
    const auto first = rig.service->registerHotKey(8, kCtrlOpt, {1, 5});
    ASSERT_EQ(first.status, HotKeyStatus::registered);
    EXPECT_EQ(rig.service->registerHotKey(8, kCtrlOpt, {2, 5}).status, HotKeyStatus::duplicate);
    rig.service->unregisterHotKey(first.ref);
    rig.service->unregisterHotKey(first.ref);  // twice: ignored
    EXPECT_EQ(rig.service->registerHotKey(8, kCtrlOpt, {2, 5}).status, HotKeyStatus::registered);
}

TEST_F(XHotKeysTest, PresserReleasesEveryKeyItPressed) {
    const auto keysDown = [&] {
        const auto r =
            rig.x.conn->reply(xcb_query_keymap(rig.x.conn->raw()), xcb_query_keymap_reply);
        int down = 0;
        for (const auto byte : r.reply->keys) {
            down += std::popcount(byte);
        }
        return down;
    };
    EXPECT_TRUE(rig.poster->press(
        8, event_flags::shift | event_flags::control | event_flags::option | event_flags::command));
    EXPECT_EQ(keysDown(), 0);
    EXPECT_FALSE(rig.poster->press(0x3F, event_flags::command));  // Fn: no such key
    EXPECT_FALSE(rig.poster->press(0x1234, 0));
    EXPECT_EQ(keysDown(), 0);
    // Flags other than the four modifiers press nothing extra.
    EXPECT_TRUE(rig.poster->press(96, event_flags::function | event_flags::numericPad));
    EXPECT_EQ(keysDown(), 0);
}

TEST(XHotKeysLostServerTest, ALostConnectionIsReportedAndNothingCrashes) {
    std::string error;
    auto session = XSession::start({.windowManager = XSession::WindowManager::none}, &error);
    ASSERT_NE(session, nullptr) << error;
    HotKeyRig rig(session->display().c_str());
    ASSERT_TRUE(rig.ready());
    rig.hotKeys->apply();
    ASSERT_EQ(rig.hotKeys->registered(), 9);

    session->stopServer();
    ASSERT_TRUE(rig.x.runUntil([&] { return rig.x.lost; }));

    EXPECT_TRUE(rig.x.conn->lost());
    EXPECT_FALSE(rig.x.conn->dispatchPending());
    EXPECT_EQ(rig.service->registerHotKey(8, kCtrlOpt, {1, 5}).status, HotKeyStatus::disconnected);
    rig.hotKeys->apply();
    EXPECT_EQ(rig.hotKeys->registered(), 0);
    EXPECT_EQ(rig.hotKeys->failed().size(), 9u);
    EXPECT_FALSE(rig.poster->press(8, event_flags::control));
    const auto reply =
        rig.x.conn->reply(xcb_get_input_focus(rig.x.conn->raw()), xcb_get_input_focus_reply);
    ASSERT_TRUE(reply.error);
    EXPECT_TRUE(reply.error->lostConnection());
    rig.hotKeys->suspend();
}

}  // namespace
}  // namespace kadorina
