// Against GIO's keyfile backend (set up by the test main) and the tests' own
// schemas, which carry the desktops' ids, paths and defaults.
#include "gsettings_store.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "keys/modifiers.h"
#include "store_bindings.h"

namespace kadorina {
namespace {

using List = std::vector<std::string>;
// Actions are named "schema:key"; the user's own entries further down are "custom:schema:path"
// instead.
const std::string kLeft = "org.gnome.desktop.wm.keybindings:switch-to-workspace-left";
const std::string kMateLeft = "org.mate.Marco.global-keybindings:switch-to-workspace-left";
const std::string kCustomSchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
// The custom schemas have no fixed path, so settings() must be given one; the trailing slash is
// part of a valid path.
const std::string kCustomPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";
const std::string kMateCustomSchema = "org.mate.control-center.keybinding";
const std::string kMateCustomPath = "/org/mate/desktop/keybindings/custom0/";

// Opens a schema from the default source and hands the caller a reference to release with
// g_object_unref. Leave path null for a schema with a fixed path. The schema must be among the
// installed test schemas, because g_settings_new_full needs a non-null one.
GSettings* settings(const std::string& schema, const char* path = nullptr) {
    GSettingsSchema* s = g_settings_schema_source_lookup(g_settings_schema_source_get_default(),
                                                         schema.c_str(), TRUE);
    GSettings* out = g_settings_new_full(s, nullptr, path);
    // The GSettings object holds its own reference, so the one from the lookup can go.
    g_settings_schema_unref(s);
    return out;
}

// The values the keyfile holds, in the backend's own words, not the store's
// (a group left empty by a reset holds nothing).
std::string keyfile() {
    // GLib fixes this directory on first use, from the XDG_CONFIG_HOME the test main sets. If the
    // file doesn't exist yet, the loop reads nothing and the result is empty.
    std::ifstream in(std::string(g_get_user_config_dir()) + "/glib-2.0/settings/keyfile");
    std::string values;
    for (std::string line; std::getline(in, line);) {
        if (line.find('=') != std::string::npos) {
            values += line + "\n";
        }
    }
    return values;
}

// The tests share one process and so one backend and keyfile. Resetting on both sides keeps a
// value left by one test, even one that stopped at a failed ASSERT, from reaching the next.
class GSettingsStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { resetAll(); }
    void TearDown() override { resetAll(); }
    // Resets rather than writes defaults, so that afterwards no user value exists and userList()
    // returns nullopt. Static, because it uses no store and a test may also call it between table
    // rows.
    static void resetAll() {
        for (const char* schema :
             {"org.gnome.desktop.wm.keybindings", "org.gnome.shell.keybindings",
              "org.gnome.settings-daemon.plugins.media-keys",
              "org.mate.Marco.global-keybindings"}) {
            GSettingsSchema* sc = g_settings_schema_source_lookup(
                g_settings_schema_source_get_default(), schema, TRUE);
            GSettings* s = g_settings_new_full(sc, nullptr, nullptr);
            gchar** keys = g_settings_schema_list_keys(sc);
            // The key list ends with a null pointer, and g_strfreev below frees both the strings
            // and the array.
            for (gchar** k = keys; *k != nullptr; ++k) {
                g_settings_reset(s, *k);
            }
            g_strfreev(keys);
            g_object_unref(s);
            g_settings_schema_unref(sc);
        }
        GSettings* custom = settings(kCustomSchema, kCustomPath.c_str());
        // The two custom schemas differ in one key, "command" here and "action" for MATE, so they
        // can't share a list.
        for (const char* k : {"name", "command", "binding"}) {
            g_settings_reset(custom, k);
        }
        g_object_unref(custom);
        GSettings* mateCustom = settings(kMateCustomSchema, kMateCustomPath.c_str());
        for (const char* k : {"name", "action", "binding"}) {
            g_settings_reset(mateCustom, k);
        }
        g_object_unref(mateCustom);
        // Writes reach the backend asynchronously; this waits for them, so that keyfile() doesn't
        // read an older state.
        g_settings_sync();
    }
    // Writes a user value as the desktop's own settings tool would, bypassing the store under
    // test.
    static void setList(const std::string& schema, const char* key, const List& value) {
        GSettings* s = settings(schema);
        // These pointers borrow from value, which outlives the call below.
        std::vector<const gchar*> items;
        for (const auto& v : value) {
            items.push_back(v.c_str());
        }
        // g_settings_set_strv takes no length and stops at the null pointer.
        items.push_back(nullptr);
        g_settings_set_strv(s, key, items.data());
        g_settings_sync();
        g_object_unref(s);
    }
    // Returns what the user has set, or nullopt when the default is in force. An ordinary read
    // would return the default in that case and hide the difference the restore tests depend on.
    static std::optional<List> userList(const std::string& schema, const char* key) {
        GSettings* s = settings(schema);
        GVariant* v = g_settings_get_user_value(s, key);
        g_object_unref(s);
        if (v == nullptr) {
            return std::nullopt;
        }
        gsize n = 0;
        const gchar** items = g_variant_get_strv(v, &n);
        // The strings still belong to the variant, so they are copied before it is released;
        // g_free then frees just the array of pointers.
        List out(items, items + n);
        g_free(items);
        g_variant_unref(v);
        return out;
    }

    GSettingsStore store = GSettingsStore::gnome(usKeyboardKeyCode);
    // What dconf would list under MATE's keybindings directory: one entry,
    // and a key that is no entry.
    GSettingsStore mate = GSettingsStore::mate(usKeyboardKeyCode, [](const std::string& dir) {
        // The listing is injected because the keyfile backend is no dconf. Any other directory
        // comes back empty, so asking for the wrong one would leave the MATE entry unfound.
        return dir == "/org/mate/desktop/keybindings/"
                   ? std::vector<std::string>{"custom0/", "stray"}
                   : std::vector<std::string>{};
    });

    // Reads the store anew at each call, so the same lookup shows a binding before a switch-off,
    // its absence afterwards and its return.
    std::optional<DesktopShortcutStore::Binding> binding(DesktopShortcutStore& s,
                                                         const std::string& action,
                                                         const std::string& accelerator) {
        return testing::findBinding(s, action, accelerator);
    }
};

TEST_F(GSettingsStoreTest, ListsEveryAcceleratorOfEveryKeybindingKeyAndTheUsersOwn) {
    // The user's own keybinding, as GNOME's settings panel makes it.
    setList("org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings", {kCustomPath});
    GSettings* custom = settings(kCustomSchema, kCustomPath.c_str());
    g_settings_set_string(custom, "binding", "<Control><Alt>Return");
    g_settings_sync();
    g_object_unref(custom);

    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& b : store.bindings()) {
        seen.emplace_back(b.action, b.accelerator);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"org.gnome.desktop.wm.keybindings:minimize", "<Super>h"},
        {kLeft, "<Super>Page_Up"},
        {kLeft, "<Super><Alt>Left"},
        {kLeft, "<Control><Alt>Left"},
        {"org.gnome.desktop.wm.keybindings:switch-to-workspace-right", "<Super>Page_Down"},
        {"org.gnome.desktop.wm.keybindings:switch-to-workspace-right", "<Super><Alt>Right"},
        {"org.gnome.desktop.wm.keybindings:switch-to-workspace-right", "<Control><Alt>Right"},
        {"org.gnome.shell.keybindings:shift-overview-up", "<Super><Alt>Up"},
        {"custom:" + kCustomSchema + ":" + kCustomPath, "<Control><Alt>Return"},
    };
    // Order is left open here. Since the expected pairs are all different, finding each one and
    // then matching the count below also rules out extras.
    for (const auto& e : expected) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), e), seen.end()) << e.first << " " << e.second;
    }
    // Paths in a list of paths and numbers are no accelerators.
    EXPECT_EQ(seen.size(), expected.size());
    const auto left = binding(store, kLeft, "<Super><Alt>Left");
    ASSERT_TRUE(left);
    // Super maps to cmdKey and Alt to optionKey; 123 is the key code for the left arrow.
    EXPECT_TRUE(left->combo.same(KeyCombo{123, carbon::cmdKey | carbon::optionKey, {}}));
}

// Switching one accelerator off and back on, for each way the entry can be.
TEST_F(GSettingsStoreTest, SwitchesOffOneAcceleratorAndPutsBackExactlyWhatWasThere) {
    const struct {
        const char* rule;
        // nullopt means that no user value exists, which is not the same as a user value equal to
        // the default.
        std::optional<List> user;  // before
        // The list left once <Super><Alt>Left is taken out. The default holds three accelerators,
        // so the first row keeps the two others in their order.
        List written;
    } cases[] = {
        {"the default in force: reset afterwards, never written as the user's",
         std::nullopt,
         {"<Super>Page_Up", "<Control><Alt>Left"}},
        {"a value of the user's: the same value afterwards",
         List{"<Super><Alt>Left", "<Super>F7"},
         {"<Super>F7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // SetUp runs once per test, not per row, so the first row's state must be cleared here.
        resetAll();
        if (c.user) {
            setList("org.gnome.desktop.wm.keybindings", "switch-to-workspace-left", *c.user);
        }
        const std::string before = keyfile();
        const auto b = binding(store, kLeft, "<Super><Alt>Left");
        ASSERT_TRUE(b);
        // Planning changes nothing yet: it records the value before and the value to write, and
        // apply does the writing. The same change is later passed to restore.
        const auto change = store.planSwitchOff(*b);
        ASSERT_TRUE(change);
        ASSERT_TRUE(store.apply(*change));
        EXPECT_EQ(userList("org.gnome.desktop.wm.keybindings", "switch-to-workspace-left"),
                  c.written);
        EXPECT_FALSE(binding(store, kLeft, "<Super><Alt>Left"));

        EXPECT_EQ(store.restore(*change), DesktopShortcutStore::Restore::restored);
        // For the first row this expects nullopt, so a restore that wrote the default list back as
        // a user value would fail.
        EXPECT_EQ(userList("org.gnome.desktop.wm.keybindings", "switch-to-workspace-left"), c.user);
        EXPECT_EQ(keyfile(), before);
    }
}

// A change carries the value it expects to find, and the store must refuse to write when the
// setting no longer matches.
TEST_F(GSettingsStoreTest, LeavesAloneWhatTheUserChangedMeanwhile) {
    const auto b = binding(store, kLeft, "<Super><Alt>Left");
    ASSERT_TRUE(b);
    const auto change = store.planSwitchOff(*b);
    // The left side guards the dereference on the right.
    ASSERT_TRUE(change && store.apply(*change));
    setList("org.gnome.desktop.wm.keybindings", "switch-to-workspace-left", {"<Super>F9"});

    // After the switch-off the list was <Super>Page_Up and <Control><Alt>Left. Now it is
    // <Super>F9, so putting the old value back would destroy the user's newer choice.
    EXPECT_EQ(store.restore(*change), DesktopShortcutStore::Restore::changedMeanwhile);
    EXPECT_EQ(userList("org.gnome.desktop.wm.keybindings", "switch-to-workspace-left"),
              List{"<Super>F9"});
    // Nor is a switch-off planned before the change applied after it.
    setList("org.gnome.desktop.wm.keybindings", "switch-to-workspace-left", {"<Super><Alt>Left"});
    const auto stale = store.planSwitchOff(*binding(store, kLeft, "<Super><Alt>Left"));
    ASSERT_TRUE(stale);
    // The accelerator to remove is still there, but the list has grown. Writing the planned result
    // would lose <Super>F2, so finding the accelerator is not enough: the whole value has to
    // match.
    setList("org.gnome.desktop.wm.keybindings", "switch-to-workspace-left",
            {"<Super><Alt>Left", "<Super>F2"});
    EXPECT_FALSE(store.apply(*stale));
    EXPECT_EQ(userList("org.gnome.desktop.wm.keybindings", "switch-to-workspace-left"),
              (List{"<Super><Alt>Left", "<Super>F2"}));
}

// These keys hold one string instead of a list, so there is nothing to remove an item from. The
// word that means "off" depends on the desktop: "disabled" for MATE, an empty string for GNOME's
// custom entries.
TEST_F(GSettingsStoreTest, SingleAcceleratorKeysAreDisabledAndTheUsersOwnEmptied) {
    const auto b = binding(mate, kMateLeft, "<Control><Alt>Left");
    ASSERT_TRUE(b);
    const auto change = mate.planSwitchOff(*b);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->written, "disabled");
    ASSERT_TRUE(mate.apply(*change));
    // "disabled" doesn't parse as an accelerator, so the key drops out of the bindings.
    EXPECT_FALSE(binding(mate, kMateLeft, "<Control><Alt>Left"));
    EXPECT_EQ(mate.restore(*change), DesktopShortcutStore::Restore::restored);
    EXPECT_TRUE(binding(mate, kMateLeft, "<Control><Alt>Left"));

    setList("org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings", {kCustomPath});
    GSettings* custom = settings(kCustomSchema, kCustomPath.c_str());
    g_settings_set_string(custom, "binding", "<Control><Alt>c");
    g_settings_sync();
    const std::string action = "custom:" + kCustomSchema + ":" + kCustomPath;
    const auto own = store.planSwitchOff(*binding(store, action, "<Control><Alt>c"));
    ASSERT_TRUE(own);
    ASSERT_TRUE(store.apply(*own));
    // g_settings_get_string returns a new string each time, so it must be freed before the pointer
    // is used again.
    gchar* now = g_settings_get_string(custom, "binding");
    EXPECT_STREQ(now, "");
    g_free(now);
    EXPECT_EQ(store.restore(*own), DesktopShortcutStore::Restore::restored);
    now = g_settings_get_string(custom, "binding");
    EXPECT_STREQ(now, "<Control><Alt>c");
    g_free(now);
    g_object_unref(custom);

    // MATE's own entries are found by listing their directory, and are
    // switched off the way its settings daemon reads it.
    GSettings* mateCustom = settings(kMateCustomSchema, kMateCustomPath.c_str());
    g_settings_set_string(mateCustom, "binding", "<Mod4>r");
    g_settings_sync();
    const std::string mateAction = "custom:" + kMateCustomSchema + ":" + kMateCustomPath;
    const auto mateOwn = binding(mate, mateAction, "<Mod4>r");
    ASSERT_TRUE(mateOwn);
    // <Mod4> has to give the same modifier as <Super>.
    EXPECT_EQ(mateOwn->combo.mods, carbon::cmdKey);
    const auto mateChange = mate.planSwitchOff(*mateOwn);
    ASSERT_TRUE(mateChange);
    // The original spelling is kept, not a rewritten <Super>r, so that restoring returns the
    // user's exact text.
    EXPECT_EQ(mateChange->before, "<Mod4>r");
    ASSERT_TRUE(mate.apply(*mateChange));
    now = g_settings_get_string(mateCustom, "binding");
    EXPECT_STREQ(now, "disabled");
    g_free(now);
    EXPECT_FALSE(binding(mate, mateAction, "<Mod4>r"));
    EXPECT_EQ(mate.restore(*mateChange), DesktopShortcutStore::Restore::restored);
    now = g_settings_get_string(mateCustom, "binding");
    EXPECT_STREQ(now, "<Mod4>r");
    g_free(now);
    g_object_unref(mateCustom);
}

// GIO aborts the process when a GSettings object is created by name for a schema that isn't
// installed, so the store has to look schemas up first.
TEST_F(GSettingsStoreTest, SchemasThatAreNotInstalledAreSkippedNotFatal) {
    GSettingsStore absent({"org.example.not.installed"},
                          {{"org.example.not.installed", "list", "org.example.neither"}},
                          usKeyboardKeyCode);
    EXPECT_TRUE(absent.bindings().empty());
    // Built by hand, because a store that lists no bindings offers nothing to plan from.
    const DesktopShortcutStore::Change change{"org.example.not.installed:key", "<Super>x", nullptr,
                                              nlohmann::json::array()};
    EXPECT_FALSE(absent.apply(change));
    // A setting that can't be reached is reported as changedMeanwhile, never as restored.
    EXPECT_EQ(absent.restore(change), DesktopShortcutStore::Restore::changedMeanwhile);
}

}  // namespace
}  // namespace kadorina
