// Against the real kglobalaccel5 (without a display it grabs nothing, but
// its D-Bus interface and its file are the same), on a bus and in a home of
// the test's own.
#include "kglobalaccel_store.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "keys/desktop_names.h"
#include "keys/modifiers.h"
#include "private_bus.h"
#include "store_bindings.h"

namespace kadorina {
namespace {

using testing::PrivateBus;
using Restore = DesktopShortcutStore::Restore;
using Keys = std::vector<std::int32_t>;

// The fixture's own calls go to this object, so a test can check the store against the daemon's
// answer and not only against what the store says of itself.
constexpr BusConnection::Target kDaemon{"org.kde.kglobalaccel", "/kglobalaccel",
                                        "org.kde.KGlobalAccel"};
// Qt key ints.
constexpr std::int32_t kMetaAltLeft = 0x19000012;
constexpr std::int32_t kMetaUp = 0x11000013;
// Modifiers are bits on top of the key: Ctrl 0x04000000 + Alt 0x08000000 + 'U' 0x55 gives
// 0x0C000055. Keys without a character bring 0x01000000 of their own, so Meta+Alt+Left is
// 0x10000000 + 0x08000000 + 0x01000012.
constexpr std::int32_t kCtrlAltU = 0x0C000055;
constexpr std::int32_t kCtrlAltReturn = 0x0D000004;
constexpr std::int32_t kCtrlF12 = 0x0500003B;
constexpr std::int32_t kMetaF1 = 0x11000030;
constexpr std::int32_t kMetaF2 = 0x11000031;
constexpr std::int32_t kMetaX = 0x10000058;
constexpr std::int32_t kMetaY = 0x10000059;
// kglobalaccel's setShortcut flags.
constexpr guint32 kSetPresent = 2;
// Marks the keys sent as the action's defaults. The file keeps defaults beside the keys in force:
// in "none,Meta+Alt+Left,..." the key is off and the default still stands.
constexpr guint32 kIsDefault = 8;

// The members stand in the order in which actionId() sends them. The friendly action name comes
// back as the last field of the action's line in the file.
struct Action {
    const char* component;
    const char* action;
    const char* componentFriendly;
    const char* actionFriendly;
};
constexpr Action kLeft{"kwin", "Switch Window Left", "KWin", "Switch to Window to the Left"};
constexpr Action kTileTop{"kwin", "Window Quick Tile Top", "KWin", "Quick Tile Window to the Top"};
constexpr Action kMaximize{"kwin", "Window Maximize", "KWin", "Maximize Window"};
constexpr Action kDashboard{"plasmashell", "show dashboard", "Plasma", "Show Desktop"};
constexpr Action kExpose{"kwin", "Expose", "KWin", "Toggle Present Windows (Current desktop)"};

// Returns a floating variant, which the tuple built around it takes over; build a new one for each
// call instead of keeping one.
GVariant* actionId(const Action& a) {
    const std::array<const gchar*, 4> parts = {a.component, a.action, a.componentFriendly,
                                               a.actionFriendly};
    return g_variant_new_strv(parts.data(), 4);
}

// The element type is given explicitly, so an empty list still makes a well-typed empty array.
GVariant* keysVariant(const Keys& keys) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, keys.data(), keys.size(),
                                     sizeof(std::int32_t));
}

// Splits at newlines and drops them; a newline at the very end adds no empty entry. Blank lines in
// between are kept, so comparing two results also compares the layout of the file.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

class KGlobalAccelStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto daemon = testing::installedService("org.kde.kglobalaccel");
        // A skip leaves SetUp at once and the test body does not run, so no test has to expect a
        // null bus_.
        if (!daemon) {
            GTEST_SKIP() << "kglobalaccel5 is not installed (Debian package libkf5globalaccel-bin)";
        }
        std::string error;
        // The daemon is offered for activation as well as started below. Only so can a test notice
        // a store that makes the bus start it.
        bus_ = PrivateBus::start({{"org.kde.kglobalaccel", *daemon}}, &error);
        ASSERT_TRUE(bus_) << error;
        ASSERT_GT(bus_->startService({*daemon}, "org.kde.kglobalaccel", &error), 0) << error;
        // As the programs register their actions: KWin's default on
        // Meta+Alt+Left, an action with two keys, one whose first key was
        // taken (kglobalaccel keeps an empty slot: [0, Ctrl+Alt+Return]),
        // another component, and a two-key sequence.
        registerAction(kLeft, {kMetaAltLeft});
        registerAction(kTileTop, {kMetaUp, kCtrlAltU});
        // Has to come after kLeft, which then already holds Meta+Alt+Left; registered first, this
        // action would get both its keys and there would be no empty slot to test.
        registerAction(kMaximize, {kMetaAltLeft, kCtrlAltReturn});
        registerAction(kDashboard, {kCtrlF12});
        std::string e;
        ASSERT_TRUE(call("doRegister", g_variant_new("(@as)", actionId(kExpose)), &e)) << e;
        // setShortcut takes one int per key and cannot carry a sequence. Here each shortcut is a
        // group of four ints, filled up with zeros: Meta+X, Meta+Y is [X, Y, 0, 0].
        ASSERT_TRUE(call("setShortcutKeys",
                         g_variant_new_parsed("(%@as, [([%i, %i, 0, 0],)], %u)", actionId(kExpose),
                                              kMetaX, kMetaY, kSetPresent),
                         &e))
            << e;
        ASSERT_EQ(keys(kMaximize), (Keys{0, kCtrlAltReturn}));
        // Tests take the file's text as their starting point. Without this wait they could read it
        // before the daemon's delayed write and later compare against a half-filled file.
        ASSERT_TRUE(waitForFile([](const std::string& text) {
            return text.find("Window Maximize=") != std::string::npos &&
                   text.find("show dashboard=") != std::string::npos &&
                   text.find("Expose=") != std::string::npos;
        })) << rc();
    }

    // Null means the call failed, which is why callers can assert on the result directly. The
    // arguments are used up by the call.
    VariantPtr call(const char* method, GVariant* args, std::string* error = nullptr) {
        return bus_->call(kDaemon, method, args, nullptr, error);
    }
    // As a program registers an action and its default keys. Once an action
    // has keys, kglobalaccel keeps them over what a program registers.
    void registerAction(const Action& a, const Keys& keys) {
        std::string error;
        ASSERT_TRUE(call("doRegister", g_variant_new("(@as)", actionId(a)), &error)) << error;
        // Defaults first, then the keys in force. Both variants are built anew in each round,
        // since the call before has consumed its own.
        for (const guint32 flags : {kIsDefault, kSetPresent}) {
            ASSERT_TRUE(call("setShortcut",
                             g_variant_new("(@as@aiu)", actionId(a), keysVariant(keys), flags),
                             &error))
                << error;
        }
    }
    // As the settings change an action's keys.
    void setKeys(const Action& a, const Keys& keys) {
        std::string error;
        // Replaces the whole list, so a key that is to stay must be passed again, as in
        // {kMetaAltLeft, kMetaF2}.
        ASSERT_TRUE(call("setForeignShortcut",
                         g_variant_new("(@as@ai)", actionId(a), keysVariant(keys)), &error))
            << error;
    }
    // A failed call and an action without keys both read as {}. Empty slots are kept as 0, so {0}
    // and {} are different answers.
    Keys keys(const Action& a) {
        const auto reply = call("shortcut", g_variant_new("(@as)", actionId(a)));
        if (!reply) {
            return {};
        }
        GVariant* ai = g_variant_get_child_value(reply.get(), 0);
        gsize n = 0;
        const auto* items = static_cast<const std::int32_t*>(
            g_variant_get_fixed_array(ai, &n, sizeof(std::int32_t)));
        // The items point into the array's own memory, so they are copied before the reference is
        // given up.
        Keys out(items, items + n);
        g_variant_unref(ai);
        return out;
    }

    // Gives an empty text while the file does not exist yet, so waitForFile() can start polling
    // before the first write.
    std::string rc() const {
        std::ifstream in(bus_->configHome() / "kglobalshortcutsrc");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // kglobalaccel writes its file half a second after a change.
    bool waitForFile(const std::function<bool(const std::string&)>& done) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The condition is looked at before the deadline, so it is tried at least once. A timeout
        // gives false instead of failing the test, and callers can then print the file as it is.
        while (!done(rc())) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Makes a new store on the private bus each time. binding() and bound() therefore look through
    // a store other than the one a test is changing, and see what the daemon holds.
    KGlobalAccelStore store() { return KGlobalAccelStore(usKeyboardKeyCode, bus_->address()); }
    std::optional<DesktopShortcutStore::Binding> binding(const std::string& action,
                                                         const std::string& accelerator) {
        auto s = store();
        return testing::findBinding(s, action, accelerator);
    }
    DesktopShortcutStore::Binding bound(const std::string& action, const std::string& accelerator) {
        auto s = store();
        return testing::listedBinding(s, action, accelerator);
    }

    // Made anew for each test, so keys changed in one test do not reach the next.
    std::unique_ptr<PrivateBus> bus_;
};

TEST_F(KGlobalAccelStoreTest, ListsEveryKeyOfEveryActionOfEveryComponent) {
    constexpr std::uint32_t kCmd = carbon::cmdKey;
    constexpr std::uint32_t kCtrlAlt = carbon::controlKey | carbon::optionKey;
    // A set, so the order in which components and actions are listed does not matter. The five
    // actions give six rows: two for the tiling action, one for each of the others.
    std::set<std::tuple<std::string, std::string, std::uint32_t, std::uint32_t>> seen;
    for (const auto& b : store().bindings()) {
        seen.emplace(b.action, b.accelerator, b.combo.code, b.combo.mods);
    }
    // Empty slots are no keys; a sequence counts as its first key.
    const std::set<std::tuple<std::string, std::string, std::uint32_t, std::uint32_t>> expected = {
        {"kwin/Switch Window Left", "Meta+Alt+Left", 123, kCmd | carbon::optionKey},
        {"kwin/Window Quick Tile Top", "Meta+Up", 126, kCmd},
        {"kwin/Window Quick Tile Top", "Ctrl+Alt+U", 0x20, kCtrlAlt},
        {"kwin/Window Maximize", "Ctrl+Alt+Return", 36, kCtrlAlt},
        {"plasmashell/show dashboard", "Ctrl+F12", 0x6F, carbon::controlKey},
        {"kwin/Expose", "Meta+X", 0x07, kCmd},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(desktopActionName("kwin/Switch Window Left"), "左のウインドウに切り替え");
    EXPECT_TRUE(store().reachable());
}

// One key off and back, the file kglobalaccel keeps byte for byte as before.
TEST_F(KGlobalAccelStoreTest, SwitchesOffOneKeyAndPutsBackTheSameLine) {
    // The cases are an only key, one of two keys, and a key behind an empty slot. They end up
    // differently in the file: an empty list is written as "none", while {0} keeps its slot and is
    // written as an empty field.
    const struct {
        Action action;
        const char* accelerator;
        Keys before;
        Keys written;
        const char* line;  // what the file holds while it is off
    } cases[] = {
        {kLeft,
         "Meta+Alt+Left",
         {kMetaAltLeft},
         {},
         "Switch Window Left=none,Meta+Alt+Left,Switch to Window to the Left"},
        {kTileTop,
         "Ctrl+Alt+U",
         {kMetaUp, kCtrlAltU},
         {kMetaUp},
         "Window Quick Tile Top=Meta+Up,Meta+Up\\tCtrl+Alt+U,Quick Tile Window to the Top"},
        {kMaximize,
         "Ctrl+Alt+Return",
         {0, kCtrlAltReturn},
         {0},
         "Window Maximize=,Meta+Alt+Left\\tCtrl+Alt+Return,Maximize Window"},
    };
    for (const auto& c : cases) {
        const std::string action = std::string(c.action.component) + "/" + c.action.action;
        SCOPED_TRACE(action);
        // Taken before the store changes anything; the case must end with exactly this text, which
        // is also what the next case starts from.
        const std::string original = rc();
        auto s = store();
        const auto b = binding(action, c.accelerator);
        ASSERT_TRUE(b);
        const auto change = s.planSwitchOff(*b);
        ASSERT_TRUE(change);
        EXPECT_EQ(change->before, nlohmann::json(c.before));
        EXPECT_EQ(change->written, nlohmann::json(c.written));

        ASSERT_TRUE(s.apply(*change));
        // The daemon itself must report the planned list, and a second store must no longer list
        // the key.
        EXPECT_EQ(keys(c.action), c.written);
        EXPECT_FALSE(binding(action, c.accelerator));
        ASSERT_TRUE(waitForFile([&](const std::string& text) {
            return text.find(c.line) != std::string::npos;
        })) << rc();
        // Every other line as it was.
        auto others = lines(original);
        // The prefix includes the "=", so another action whose name merely begins the same would
        // stay. The action's line is taken out of the old text and the expected line out of the
        // new one; what is left must match, order included.
        std::erase_if(others, [&](const std::string& l) {
            return l.starts_with(std::string(c.action.action) + "=");
        });
        auto now = lines(rc());
        std::erase(now, c.line);
        EXPECT_EQ(now, others);

        // From the record alone, by a store that never saw the binding.
        const auto record = nlohmann::json::parse(
            nlohmann::json{{"before", change->before}, {"written", change->written}}.dump());
        auto fresh = store();
        EXPECT_EQ(fresh.restore({action, c.accelerator, record.at("before"), record.at("written")}),
                  Restore::restored);
        EXPECT_EQ(keys(c.action), c.before);
        // The result is not checked: after a timeout the comparison below fails and shows both
        // texts.
        waitForFile([&](const std::string& text) { return text == original; });
        EXPECT_EQ(rc(), original);
    }
}

TEST_F(KGlobalAccelStoreTest, LeavesAloneWhatTheUserChangedMeanwhile) {
    const struct {
        const char* rule;
        std::function<void()> meanwhile;
        Keys after;
    } cases[] = {
        {"other keys", [&] { setKeys(kLeft, {kMetaF1}); }, {kMetaF1}},
        {"the same key again, by the user",
         [&] { setKeys(kLeft, {kMetaAltLeft}); },
         {kMetaAltLeft}},
        {"the action forgotten by its program",
         [&] {
             ASSERT_TRUE(call("unregister", g_variant_new("(ss)", kLeft.component, kLeft.action)));
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Undoes what the case before left. It does not register the action, so the case that
        // unregisters it comes last, and registerAction after the loop brings it back.
        setKeys(kLeft, {kMetaAltLeft});
        auto s = store();
        const auto change = s.planSwitchOff(bound("kwin/Switch Window Left", "Meta+Alt+Left"));
        ASSERT_TRUE(change && s.apply(*change));
        c.meanwhile();
        // Equal keys are not enough to go by. In the second case they are the same as before the
        // switch-off, and in the third they read {} just as the switch-off left them, yet both
        // count as changed.
        EXPECT_EQ(s.restore(*change), Restore::changedMeanwhile);
        EXPECT_EQ(keys(kLeft), c.after);
    }

    // Nor is a switch-off planned before a change applied after it.
    registerAction(kLeft, {kMetaAltLeft});
    auto s = store();
    const auto stale = s.planSwitchOff(bound("kwin/Switch Window Left", "Meta+Alt+Left"));
    ASSERT_TRUE(stale);
    // The plan was made for {Meta+Alt+Left} and would write {}. Applied now, it would take Meta+F2
    // away too, so apply() has to refuse it.
    setKeys(kLeft, {kMetaAltLeft, kMetaF2});
    EXPECT_FALSE(s.apply(*stale));
    EXPECT_EQ(keys(kLeft), (Keys{kMetaAltLeft, kMetaF2}));
}

TEST_F(KGlobalAccelStoreTest, AnActionWithALongerSequenceIsNotSwitchedOff) {
    // Written back through the int methods, Meta+X, Meta+Y would lose Meta+Y.
    const auto expose = binding("kwin/Expose", "Meta+X");
    ASSERT_TRUE(expose);
    // The action is listed under its first key, but being listed does not mean that it can be
    // switched off.
    EXPECT_FALSE(store().planSwitchOff(*expose));
    // The four backslashes of the literal are two in the file, where they stand before the comma
    // inside the sequence; the next comma ends the field. Both keys are still there.
    EXPECT_NE(rc().find("Expose=Meta+X\\\\, Meta+Y,"), std::string::npos) << rc();
}

TEST_F(KGlobalAccelStoreTest, NeverStartsKglobalaccelAndARestoreWaitsForIt) {
    auto s = store();
    const auto change = s.planSwitchOff(bound("kwin/Switch Window Left", "Meta+Alt+Left"));
    ASSERT_TRUE(change && s.apply(*change));
    bus_->stop(*bus_->ownerPid("org.kde.kglobalaccel"));

    EXPECT_FALSE(s.reachable());
    EXPECT_TRUE(s.bindings().empty());
    EXPECT_FALSE(s.apply(*change));
    // The answer is failed and not changedMeanwhile: with the daemon gone, nothing is known about
    // the keys.
    EXPECT_EQ(s.restore(*change), Restore::failed);
    // Looking does not start it either: owned() asks the bus itself, with a call that forbids
    // activation.
    EXPECT_FALSE(bus_->owned("org.kde.kglobalaccel"))
        << "the bus would have started it: it may not be asked to";

    // No bus at all: every member gives up within its bounds.
    KGlobalAccelStore nowhere(usKeyboardKeyCode, bus_->deadAddress());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(nowhere.reachable());
    EXPECT_TRUE(nowhere.bindings().empty());
    // Built by hand, because this store lists nothing to take a binding from.
    EXPECT_FALSE(nowhere.planSwitchOff({change->action, change->accelerator, {}}));
    EXPECT_EQ(nowhere.restore(*change), Restore::failed);
    // Four members were called on the dead address, and each may use up one limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4 * BusConnection::kOperationLimit);
}

}  // namespace
}  // namespace kadorina
