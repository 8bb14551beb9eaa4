// What the X11 backend relies on, checked on a real server (Xvfb with the
// evdev rules and a us layout, as on Xorg).
#include <gtest/gtest.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <map>
#include <string>
#include <vector>

#include "key_table.h"
#include "x_fixture.h"

namespace kadorina {
namespace {

using testing::OtherClient;
using testing::XStack;

// Gives each test a fresh connection and keymap, made in the constructor of XStack before SetUp()
// runs.
class XFactsTest : public ::testing::Test {
  protected:
    // XStack creates the keymap only after it has connected, so this one check covers both. A
    // fatal failure here keeps the test body from dereferencing null.
    void SetUp() override { ASSERT_TRUE(x.keymap); }

    XStack x;
};

// Looks up each table entry's key name in the server's keymap and compares keycodes. For example,
// mac 0x7B is "LEFT", evdev code 105, which with the offset of 8 is X keycode 113.
TEST_F(XFactsTest, EveryKeyOfTheTableIsTheServersKeyOfThatName) {
    // XKB key names (xkeyboard-config, keycodes/evdev) by macOS key code.
    const std::map<std::uint16_t, const char*> names = {
        {0x00, "AC01"}, {0x0B, "AB05"}, {0x08, "AB03"}, {0x02, "AC03"}, {0x0E, "AD03"},
        {0x03, "AC04"}, {0x05, "AC05"}, {0x04, "AC06"}, {0x22, "AD08"}, {0x26, "AC07"},
        {0x28, "AC08"}, {0x25, "AC09"}, {0x2E, "AB07"}, {0x2D, "AB06"}, {0x1F, "AD09"},
        {0x23, "AD10"}, {0x0C, "AD01"}, {0x0F, "AD04"}, {0x01, "AC02"}, {0x11, "AD05"},
        {0x20, "AD07"}, {0x09, "AB04"}, {0x0D, "AD02"}, {0x07, "AB02"}, {0x10, "AD06"},
        {0x06, "AB01"}, {0x12, "AE01"}, {0x13, "AE02"}, {0x14, "AE03"}, {0x15, "AE04"},
        {0x17, "AE05"}, {0x16, "AE06"}, {0x1A, "AE07"}, {0x1C, "AE08"}, {0x19, "AE09"},
        {0x1D, "AE10"}, {0x1B, "AE11"}, {0x18, "AE12"}, {0x21, "AD11"}, {0x1E, "AD12"},
        {0x29, "AC10"}, {0x27, "AC11"}, {0x32, "TLDE"}, {0x2A, "BKSL"}, {0x2B, "AB08"},
        {0x2F, "AB09"}, {0x2C, "AB10"}, {0x0A, "LSGT"}, {0x24, "RTRN"}, {0x30, "TAB"},
        {0x31, "SPCE"}, {0x33, "BKSP"}, {0x35, "ESC"},  {0x75, "DELE"}, {0x72, "INS"},
        {0x73, "HOME"}, {0x77, "END"},  {0x74, "PGUP"}, {0x79, "PGDN"}, {0x7B, "LEFT"},
        {0x7C, "RGHT"}, {0x7D, "DOWN"}, {0x7E, "UP"},   {0x7A, "FK01"}, {0x78, "FK02"},
        {0x63, "FK03"}, {0x76, "FK04"}, {0x60, "FK05"}, {0x61, "FK06"}, {0x62, "FK07"},
        {0x64, "FK08"}, {0x65, "FK09"}, {0x6D, "FK10"}, {0x67, "FK11"}, {0x6F, "FK12"},
        {0x69, "FK13"}, {0x6B, "FK14"}, {0x71, "FK15"}, {0x6A, "FK16"}, {0x40, "FK17"},
        {0x4F, "FK18"}, {0x50, "FK19"}, {0x5A, "FK20"}, {0x52, "KP0"},  {0x53, "KP1"},
        {0x54, "KP2"},  {0x55, "KP3"},  {0x56, "KP4"},  {0x57, "KP5"},  {0x58, "KP6"},
        {0x59, "KP7"},  {0x5B, "KP8"},  {0x5C, "KP9"},  {0x41, "KPDL"}, {0x43, "KPMU"},
        {0x45, "KPAD"}, {0x4E, "KPSU"}, {0x4B, "KPDV"}, {0x4C, "KPEN"}, {0x51, "KPEQ"},
        {0x47, "NMLK"}, {0x5F, "I129"}, {0x37, "LWIN"}, {0x36, "RWIN"}, {0x38, "LFSH"},
        {0x3C, "RTSH"}, {0x3A, "LALT"}, {0x3D, "RALT"}, {0x3B, "LCTL"}, {0x3E, "RCTL"},
        {0x39, "CAPS"}, {0x5D, "AE13"}, {0x5E, "AB11"}, {0x66, "HJCV"}, {0x68, "HNGL"},
        {0x48, "VOL+"}, {0x49, "VOL-"}, {0x4A, "MUTE"}, {0x6E, "COMP"},
    };
    // The loop finds table entries that have no name; the equal sizes also catch a name whose key
    // has gone from the table. A key added to the table needs a row here.
    ASSERT_EQ(names.size(), KeyTable::entries().size());
    for (const auto& e : KeyTable::entries()) {
        const auto it = names.find(e.mac);
        ASSERT_NE(it, names.end()) << "no name for mac " << e.mac;
        EXPECT_EQ(xkb_keymap_key_by_name(x.keymap->keymap(), it->second),
                  static_cast<xkb_keycode_t>(e.evdev + KeyTable::kEvdevOffset))
            << it->second;
    }
}

// Follows a few keys from mac code through X keycode to the symbol typed: mac 8 is X keycode 54,
// which types "c". The test above compares key positions by name and would not notice a different
// layout.
TEST_F(XFactsTest, MeasuredKeysTypeWhatTheyShould) {
    const struct {
        std::uint32_t mac;
        xkb_keycode_t x;
        xkb_keysym_t sym;
    } facts[] = {
        {123, 113, XKB_KEY_Left},   {36, 36, XKB_KEY_Return}, {8, 54, XKB_KEY_c},
        {111, 96, XKB_KEY_F12},     {126, 111, XKB_KEY_Up},   {51, 22, XKB_KEY_BackSpace},
        {117, 119, XKB_KEY_Delete}, {53, 9, XKB_KEY_Escape},
    };
    for (const auto& f : facts) {
        ASSERT_EQ(KeyTable::xKeycode(f.mac), f.x);
        const xkb_keysym_t* syms = nullptr;
        // Layout 0, level 0 is the key without Shift. Requiring exactly one symbol guards the read
        // of syms[0]; the array belongs to the keymap and is not freed.
        ASSERT_EQ(xkb_keymap_key_get_syms_by_level(x.keymap->keymap(), f.x, 0, 0, &syms), 1);
        EXPECT_EQ(syms[0], f.sym) << "X keycode " << f.x;
    }
}

// Shift, Lock and Control have fixed bits in the X protocol. Alt, Num Lock and Super sit on
// whichever of Mod1 to Mod5 the server's modifier map assigns, so those three depend on its
// configuration.
TEST_F(XFactsTest, TheModifierMapIsReadFromTheServer) {
    const auto& m = x.keymap->modifiers();
    EXPECT_EQ(m.shift.mask, XCB_MOD_MASK_SHIFT);
    EXPECT_EQ(m.control.mask, XCB_MOD_MASK_CONTROL);
    EXPECT_EQ(m.capsLock.mask, XCB_MOD_MASK_LOCK);
    EXPECT_EQ(m.alt.mask, XCB_MOD_MASK_1);
    EXPECT_EQ(m.numLock.mask, XCB_MOD_MASK_2);
    EXPECT_EQ(m.super.mask, XCB_MOD_MASK_4);
    EXPECT_EQ(m.super.keycode, *KeyTable::xKeycode(0x37));  // the Command key
    EXPECT_EQ(m.alt.keycode, *KeyTable::xKeycode(0x3A));    // the Option key
}

// Grabs `keycode` with `mods` in another client, types it through XTEST and
// reports whether the grab saw the press.
bool pressArrives(std::uint8_t keycode, std::uint16_t mods,
                  const std::vector<std::uint8_t>& modifierKeys) {
    // A connection for each call: the server drops a client's grabs when it disconnects, so none
    // is left for the next call.
    OtherClient client;
    if (client.grab(keycode, mods) != 0) {
        // Returning false alone would satisfy the callers that expect no press, so a refused grab
        // is recorded as a failure of its own. ASSERT macros cannot be used in a function that
        // returns a value.
        ADD_FAILURE() << "grab refused";
        return false;
    }
    xcb_connection_t* c = client.conn();
    // Modifiers go down first because a passive grab matches only when the modifier state at the
    // press equals `mods`.
    for (const auto k : modifierKeys) {
        xcb_test_fake_input(c, XCB_KEY_PRESS, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    xcb_test_fake_input(c, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // Clients share the keyboard, so a modifier left down would change the state that the next
    // call's grab is matched against.
    for (auto it = modifierKeys.rbegin(); it != modifierKeys.rend(); ++it) {
        xcb_test_fake_input(c, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    // Fake input is delivered while the server handles it, before it answers
    // this client's next request.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    bool arrived = false;
    // Reads the queue to its end, freeing each event. The active grab can also deliver releases,
    // hence the test of both type and keycode.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        if ((e->response_type & 0x7f) == XCB_KEY_PRESS &&
            reinterpret_cast<xcb_key_press_event_t*>(e)->detail == keycode) {
            arrived = true;
        }
        std::free(e);
    }
    return arrived;
}

// The usual XKB layouts bind Ctrl+Alt+F1 to F12 to switching virtual terminals, and the server
// consumes such a press before any grab sees it. The grab itself is still granted, so its success
// says nothing about whether the shortcut can work.
TEST_F(XFactsTest, CtrlAltF1ToF12NeverArriveEvenWhenGrabbed) {
    constexpr std::uint8_t kControl = 37;
    constexpr std::uint8_t kAlt = 64;
    constexpr std::uint8_t kSuper = 133;
    constexpr std::uint16_t kCtrlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    // The mac codes of F1 to F12 in order: 0x7A is F1, X keycode 67, and 0x6F is F12, X keycode
    // 96.
    for (const std::uint16_t mac :
         {0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65, 0x6D, 0x67, 0x6F}) {
        const auto keycode = *KeyTable::xKeycode(mac);
        SCOPED_TRACE(::testing::Message() << "X keycode " << int(keycode));
        EXPECT_FALSE(pressArrives(keycode, kCtrlAlt, {kControl, kAlt}));
        // Adding Super to both the grab and the keys held does not get the press through either.
        EXPECT_FALSE(pressArrives(keycode, kCtrlAlt | XCB_MOD_MASK_4, {kControl, kAlt, kSuper}));
    }
    // The same way of looking sees other keys and other modifiers.
    EXPECT_TRUE(pressArrives(*KeyTable::xKeycode(0x69), kCtrlAlt, {kControl, kAlt}));  // F13
    // Keycode 67 was silent above with both modifiers. It arrives with either one alone, so the
    // pair is what blocks it, not the key or the helper.
    EXPECT_TRUE(pressArrives(67, XCB_MOD_MASK_CONTROL, {kControl}));                   // ⌃F1
    EXPECT_TRUE(pressArrives(67, XCB_MOD_MASK_1, {kAlt}));                             // ⌥F1
}

}  // namespace
}  // namespace kadorina
