// Against the real xfconfd, on a bus and in a home of the test's own.
#include "xfconf_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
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
// Every property of the channel, each value in GVariant text form.
using Channel = std::map<std::string, std::string>;

// Runs XfconfStore against a real xfconfd on a private bus, with one system default and a few user
// shortcuts in the channel. The tests plan a switch-off, apply it and restore it, often with a
// change made by the user in between. They judge the outcome by snapshots of the whole channel,
// which the fixture reads over its own bus calls and not through the store, so a stray write to
// another property shows up too.
constexpr BusConnection::Target kXfconf{"org.xfce.Xfconf", "/org/xfce/Xfconf", "org.xfce.Xfconf"};
constexpr const char* kChannel = "xfce4-keyboard-shortcuts";
constexpr std::uint32_t kCtrlAlt = carbon::controlKey | carbon::optionKey;

// What Xfce installs under /etc/xdg, cut down: a default that no user value
// hides.
constexpr const char* kSystemDefaults = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-keyboard-shortcuts" version="1.0">
  <property name="xfwm4" type="empty">
    <property name="default" type="empty">
      <property name="&lt;Primary&gt;&lt;Alt&gt;Up" type="string" value="up_workspace_key"/>
    </property>
  </property>
</channel>
)";

// Every test gets a bus and a daemon of its own, so shortcuts removed by one test are not missed
// by the next.
class XfconfStoreTest : public ::testing::Test {
  protected:
    // The order matters: the bus provides the configuration directory, the defaults are written
    // into it, and only then does xfconfd start, so it finds them when it loads the channel. The
    // user's properties come last because they are set through the running daemon.
    void SetUp() override {
        const auto xfconfd = testing::installedService("org.xfce.Xfconf");
        if (!xfconfd) {
            // A skip in SetUp also keeps the test body from running, so no test goes on to use a
            // null bus_.
            GTEST_SKIP() << "xfconfd is not installed (Debian package xfconf)";
        }
        std::string error;
        // Naming the service here lets the bus start xfconfd on demand, which the restore after a
        // stopped daemon relies on.
        bus_ = PrivateBus::start({{"org.xfce.Xfconf", *xfconfd}}, &error);
        ASSERT_TRUE(bus_) << error;
        std::ofstream(writable(bus_->configDirs() /
                               "xfce4/xfconf/xfce-perchannel-xml/xfce4-keyboard-shortcuts.xml"))
            << kSystemDefaults;
        ASSERT_GT(bus_->startService({*xfconfd}, "org.xfce.Xfconf", &error), 0) << error;
        // As libxfce4ui's providers leave the channel once they have cloned
        // their defaults, plus shortcuts of the user's own.
        seedXfwm4();
        set("/commands/custom/override", g_variant_new_boolean(TRUE));
        set("/commands/custom/<Primary><Alt>Return/startup-notify", g_variant_new_boolean(TRUE));
        set("/commands/custom/<Primary><Alt>Return", g_variant_new_string("xfce4-terminal"));
        set("/commands/custom/<Alt>F2", g_variant_new_string("xfce4-appfinder --collapsed"));
    }

    // Kept apart from SetUp so that a test can reset the xfwm4 tree and build it again. The
    // override property is what makes the custom shortcuts count in place of the defaults.
    void seedXfwm4() {
        set("/xfwm4/custom/override", g_variant_new_boolean(TRUE));
        set("/xfwm4/custom/<Primary><Alt>Left", g_variant_new_string("left_workspace_key"));
        set("/xfwm4/custom/<Primary><Alt>Right", g_variant_new_string("right_workspace_key"));
    }

    // Returns the path it was given, so that the call can stand inside the stream's constructor.
    static std::filesystem::path writable(const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        return file;
    }

    // Changes made as the user would, through xfconfd.
    void set(const std::string& property, GVariant* value) {
        std::string error;
        // g_variant_new takes over the floating reference of the value, so callers pass a fresh
        // GVariant and do not release it. A failed ASSERT leaves only this helper, not the test
        // that called it.
        ASSERT_TRUE(bus_->call(kXfconf, "SetProperty",
                               g_variant_new("(ssv)", kChannel, property.c_str(), value), "()",
                               &error))
            << property << ": " << error;
    }
    // Resets `property` and all under it, when there is anything.
    void reset(const std::string& property) {
        std::string error;
        if (!bus_->call(kXfconf, "ResetProperty",
                        g_variant_new("(ssb)", kChannel, property.c_str(), TRUE), "()", &error)) {
            // Only a property that is already gone is tolerated; any other error fails the test.
            // This can happen when a case has just reset the xfwm4 tree and the next step resets
            // it again.
            EXPECT_NE(error.find("PropertyNotFound"), std::string::npos)
                << property << ": " << error;
        }
    }
    // The user's and the system's properties alike, as xfconfd serves them.
    Channel channel() {
        Channel out;
        const auto reply = bus_->call(kXfconf, "GetAllProperties",
                                      g_variant_new("(ss)", kChannel, "/"), "(a{sv})");
        if (!reply) {
            return out;
        }
        GVariantIter* iter = nullptr;
        g_variant_get(reply.get(), "(a{sv})", &iter);
        const gchar* name = nullptr;
        GVariant* value = nullptr;
        // The name is borrowed from the reply and must not be freed, while each value is a new
        // reference and each printed text a new string, both released in the loop. Printing gives
        // GVariant text, so a string carries its own quotes, as in 'left_workspace_key', and a
        // boolean reads true.
        while (g_variant_iter_next(iter, "{&sv}", &name, &value)) {
            gchar* text = g_variant_print(value, TRUE);
            out.emplace(name, text);
            g_free(text);
            g_variant_unref(value);
        }
        g_variant_iter_free(iter);
        return out;
    }
    // Mirrors what a switch-off should remove: the property and its subtree. The added "/"
    // protects neighbours that merely begin alike: removing ".../<Alt>F2" would leave
    // ".../<Alt>F20".
    static Channel without(Channel channel, const std::string& property) {
        std::erase_if(channel, [&](const auto& entry) {
            return entry.first == property || entry.first.starts_with(property + "/");
        });
        return channel;
    }

    // A new store on each call, so what a check reads does not depend on the state of the store
    // under test.
    XfconfStore store() { return XfconfStore(usKeyboardKeyCode, bus_->address()); }
    std::optional<DesktopShortcutStore::Binding> binding(const std::string& action,
                                                         const std::string& accelerator) {
        auto s = store();
        return testing::findBinding(s, action, accelerator);
    }
    DesktopShortcutStore::Binding bound(const std::string& action, const std::string& accelerator) {
        auto s = store();
        return testing::listedBinding(s, action, accelerator);
    }

    std::unique_ptr<PrivateBus> bus_;
};

TEST_F(XfconfStoreTest, ListsTheCustomShortcutsOfBothProvidersWithTheirKeysAndNames) {
    // A set, because the order of the two providers is not part of the promise. It would hide
    // duplicates, but the totals counted further down would not.
    std::set<std::tuple<std::string, std::string, std::uint32_t, std::uint32_t>> seen;
    for (const auto& b : store().bindings()) {
        seen.emplace(b.action, b.accelerator, b.combo.code, b.combo.mods);
    }
    // Not the defaults (override is on), not override itself, not
    // startup-notify.
    const std::set<std::tuple<std::string, std::string, std::uint32_t, std::uint32_t>> expected = {
        {"xfwm4/left_workspace_key", "<Primary><Alt>Left", 123, kCtrlAlt},
        {"xfwm4/right_workspace_key", "<Primary><Alt>Right", 124, kCtrlAlt},
        {"commands/xfce4-terminal", "<Primary><Alt>Return", 36, kCtrlAlt},
        {"commands/xfce4-appfinder --collapsed", "<Alt>F2", 0x78, carbon::optionKey},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(desktopActionName("xfwm4/left_workspace_key"), "左のワークスペースに移動");
    EXPECT_TRUE(store().reachable());

    // The main thread and the background queue read at the same time.
    auto shared = store();
    // Adds up five reads of four bindings, so 20 is expected from each thread; a lost or mixed-up
    // reply would change the sum.
    const auto count = [&] {
        std::size_t n = 0;
        for (int i = 0; i < 5; ++i) {
            n += shared.bindings().size();
        }
        return n;
    };
    std::size_t other = 0;
    std::thread background([&] { other = count(); });
    const std::size_t mine = count();
    // The join has to come before other is read, since the background thread writes it.
    background.join();
    EXPECT_EQ(mine, 5 * expected.size());
    EXPECT_EQ(other, 5 * expected.size());
}

// One accelerator off and back, with and without children.
TEST_F(XfconfStoreTest, SwitchesOffExactlyOnePropertyAndPutsItBackWithItsChildren) {
    // The before record holds the value as GVariant text and the children by their path below the
    // property. The first shortcut has none, so its children are an empty object and not null.
    const struct {
        const char* action;
        const char* accelerator;
        const char* property;
        nlohmann::json before;
    } cases[] = {
        {"xfwm4/left_workspace_key",
         "<Primary><Alt>Left",
         "/xfwm4/custom/<Primary><Alt>Left",
         {{"value", "'left_workspace_key'"}, {"children", nlohmann::json::object()}}},
        {"commands/xfce4-terminal",
         "<Primary><Alt>Return",
         "/commands/custom/<Primary><Alt>Return",
         {{"value", "'xfce4-terminal'"}, {"children", {{"/startup-notify", "true"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const Channel original = channel();
        auto s = store();
        const auto b = binding(c.action, c.accelerator);
        ASSERT_TRUE(b);
        const auto change = s.planSwitchOff(*b);
        ASSERT_TRUE(change);
        EXPECT_EQ(change->before, c.before);
        // Null stands for nothing written: switching off removes the property and puts no other
        // value in its place.
        EXPECT_TRUE(change->written.is_null());

        ASSERT_TRUE(s.apply(*change));
        EXPECT_EQ(channel(), without(original, c.property));
        EXPECT_FALSE(binding(c.action, c.accelerator));

        // From the record alone, by a store that never saw the binding.
        const auto record = nlohmann::json::parse(
            nlohmann::json{{"before", change->before}, {"written", change->written}}.dump());
        // The record has been dumped to text and parsed again, so the restore can rely only on
        // what survives being stored. In the second case that must bring back startup-notify as a
        // boolean, not as a string.
        auto fresh = store();
        EXPECT_EQ(
            fresh.restore({c.action, c.accelerator, record.at("before"), record.at("written")}),
            Restore::restored);
        EXPECT_EQ(channel(), original);
        EXPECT_TRUE(binding(c.action, c.accelerator));
    }
}

TEST_F(XfconfStoreTest, LeavesAloneWhatTheUserPutThereMeanwhile) {
    const std::string left = "/xfwm4/custom/<Primary><Alt>Left";
    // Each action runs between the switch-off and the restore. In the second case the user writes
    // the very value that was removed, and the restore must still answer changedMeanwhile: the
    // property was left absent, so anything found there now is the user's.
    const struct {
        const char* rule;
        std::function<void()> meanwhile;
        std::string property;  // read afterwards
        std::optional<std::string> expected;
    } cases[] = {
        {"another action on the key",
         [&] { set(left, g_variant_new_string("maximize_window_key")); }, left,
         "'maximize_window_key'"},
        {"the same action again, by the user",
         [&] { set(left, g_variant_new_string("left_workspace_key")); }, left,
         "'left_workspace_key'"},
        {"the whole tree given back to the defaults (override gone)",
         [&] { reset("/xfwm4/custom"); }, "/xfwm4/custom/override", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // The previous case leaves its change behind. Seeding alone would overwrite only the
        // seeded properties, so the tree is cleared first.
        reset("/xfwm4/custom");
        seedXfwm4();
        auto s = store();
        const auto change =
            s.planSwitchOff(bound("xfwm4/left_workspace_key", "<Primary><Alt>Left"));
        // The && keeps an empty plan from being dereferenced.
        ASSERT_TRUE(change && s.apply(*change));
        c.meanwhile();
        const Channel before = channel();
        EXPECT_EQ(s.restore(*change), Restore::changedMeanwhile);
        // The refusal must not have written anything, not even elsewhere in the channel.
        EXPECT_EQ(channel(), before);
        const auto now = channel();
        const auto it = now.find(c.property);
        // A property that is absent compares as nullopt, which is what the last case expects of
        // override.
        EXPECT_EQ(it == now.end() ? std::nullopt : std::optional(it->second), c.expected);
    }

    // Nor is a switch-off planned before a change applied after it.
    reset("/xfwm4/custom");
    seedXfwm4();
    auto s = store();
    // The plan records the shortcut without children. A startup-notify child is then added under
    // it, so the state no longer matches the plan and apply must refuse, or the new child would be
    // lost.
    const auto stale = s.planSwitchOff(bound("xfwm4/left_workspace_key", "<Primary><Alt>Left"));
    ASSERT_TRUE(stale);
    set("/xfwm4/custom/<Primary><Alt>Left/startup-notify", g_variant_new_boolean(TRUE));
    const Channel before = channel();
    EXPECT_FALSE(s.apply(*stale));
    EXPECT_EQ(channel(), before);
}

TEST_F(XfconfStoreTest, UntilTheProviderReadsCustomItsDefaultsClashButNothingIsSwitchedOff) {
    set("/xfwm4/custom/override", g_variant_new_boolean(FALSE));
    set("/xfwm4/custom/<Super>Left", g_variant_new_string("tile_left_key"));
    const Channel before = channel();
    auto s = store();

    // With override off, the system's default takes effect, so it is listed as a possible clash
    // while the custom shortcuts are not.
    const auto up = binding("xfwm4/up_workspace_key", "<Primary><Alt>Up");
    ASSERT_TRUE(up) << "the defaults are what xfwm4 will grab";
    EXPECT_FALSE(binding("xfwm4/tile_left_key", "<Super>Left")) << "custom is not read yet";
    EXPECT_FALSE(s.planSwitchOff(*up));
    // Built by hand because the store does not list it. The plan must be refused on the provider's
    // override, not just because nobody can find the binding.
    const DesktopShortcutStore::Binding custom{
        "xfwm4/tile_left_key", "<Super>Left", {123, carbon::cmdKey, {}}};
    EXPECT_FALSE(s.planSwitchOff(custom));
    EXPECT_EQ(channel(), before);

    // Each provider by its own override: the commands still switch off.
    const auto terminal = binding("commands/xfce4-terminal", "<Primary><Alt>Return");
    ASSERT_TRUE(terminal);
    EXPECT_TRUE(s.planSwitchOff(*terminal));
}

TEST_F(XfconfStoreTest, WithoutXfconfdNothingIsReadOrSwitchedOffAndARestoreStartsIt) {
    auto s = store();
    const auto change = s.planSwitchOff(bound("xfwm4/left_workspace_key", "<Primary><Alt>Left"));
    ASSERT_TRUE(change && s.apply(*change));
    // Taken before the daemon stops, since reading the channel later would need xfconfd running
    // again.
    const Channel switchedOff = channel();
    bus_->stop(*bus_->ownerPid("org.xfce.Xfconf"));  // it writes its file as it goes

    EXPECT_FALSE(s.reachable());
    EXPECT_TRUE(s.bindings().empty());
    EXPECT_FALSE(s.planSwitchOff({"xfwm4/right_workspace_key", "<Primary><Alt>Right", {}}));
    // None of the three calls above may have woken the daemon, even though the bus could start it
    // on demand.
    EXPECT_FALSE(bus_->owned("org.xfce.Xfconf")) << "read without starting xfconfd";

    // Restoring is the one step allowed to start xfconfd, because the user's shortcut would
    // otherwise stay off. The daemon comes back with the channel it saved when it stopped.
    EXPECT_EQ(s.restore(*change), Restore::restored);
    EXPECT_TRUE(bus_->owned("org.xfce.Xfconf"));
    // The state after the switch-off plus the one property put back: anything else lost or added
    // over the restart would show.
    auto expected = switchedOff;
    expected.emplace("/xfwm4/custom/<Primary><Alt>Left", "'left_workspace_key'");
    EXPECT_EQ(channel(), expected);

    // No bus at all: every member gives up within its bounds.
    XfconfStore nowhere(usKeyboardKeyCode, bus_->deadAddress());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(nowhere.reachable());
    EXPECT_TRUE(nowhere.bindings().empty());
    EXPECT_FALSE(nowhere.apply(*change));
    // A bus that cannot be reached gives failed, not changedMeanwhile, since nothing could be
    // learned about the property.
    EXPECT_EQ(nowhere.restore(*change), Restore::failed);
    // Four calls were made on the dead address, and each is allowed at most one operation limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4 * BusConnection::kOperationLimit);
}

}  // namespace
}  // namespace kadorina
