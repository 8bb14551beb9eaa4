/*
 * Checks how shortcuts for window targets are read from and written to a defaults store. The
 * "hotkeys" dictionary maps a target's raw value, as text, to an encoded combo: with no entry the
 * target has its default unless another entry has taken that key, and empty data means no
 * shortcut. The fixture puts a Shortcuts object on a fake store, so a test can write through the
 * object and inspect the dictionary, or seed the dictionary and read combos back. Expected results
 * are written as differences from the defaults.
 */
#include "keys/shortcuts.h"

#include <gtest/gtest.h>

#include "fake_user_defaults.h"
#include "keys/modifiers.h"
#include "prefs/plist_user_defaults.h"
#include "temp_dir.h"

namespace kadorina {
namespace {

using testing::FakeUserDefaults;
constexpr std::uint32_t kOptCmd = carbon::optionKey | carbon::cmdKey;
constexpr std::uint32_t kCtrlOpt = carbon::controlKey | carbon::optionKey;

PlistData bytes(std::string_view s) {
    return PlistData(s.begin(), s.end());
}
// Dereferences the result of toJson without a check, so it suits combos whose text can be encoded.
PlistData json(const KeyCombo& c) {
    return bytes(*c.toJson());
}

class ShortcutsTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeUserDefaults> store = std::make_shared<FakeUserDefaults>();
    Shortcuts shortcuts{store};

    void storeHotkeys(PlistDict dict) { store->seed("hotkeys", PlistValue(std::move(dict))); }
    std::map<Side::Value, std::optional<KeyCombo>> all() const {
        std::map<Side::Value, std::optional<KeyCombo>> out;
        for (const Side s : Shortcuts::sides()) {
            out[s] = shortcuts.combo(s);
        }
        return out;
    }
    // Starts from def(s) for each side, then lets changes overwrite. Passing nullopt expects a
    // target with no shortcut, which is not the same as leaving the target out.
    std::map<Side::Value, std::optional<KeyCombo>> defaultsExcept(
        std::map<Side::Value, std::optional<KeyCombo>> changes) const {
        std::map<Side::Value, std::optional<KeyCombo>> out;
        for (const Side s : Shortcuts::sides()) {
            out[s] = def(s);
        }
        for (auto& [s, c] : changes) {
            out[s] = c;
        }
        return out;
    }
};

TEST_F(ShortcutsTest, FreshStoreAnswersTheDistinctDefaults) {
    // Listed in the order of Shortcuts::sides(), because i moves on by one per side.
    const char* shown[] = {"⌥⌘←", "⌥⌘↑", "⌥⌘→", "⌃⌥↩", "⌃⌥C", "⌃⌥U", "⌃⌥I", "⌃⌥J", "⌃⌥K"};
    std::size_t i = 0;
    for (const Side s : Shortcuts::sides()) {
        const auto c = shortcuts.combo(s);
        ASSERT_TRUE(c);
        EXPECT_EQ(*c, def(s));
        EXPECT_EQ(c->display(), shown[i++]);
        for (const Side o : Shortcuts::sides()) {
            EXPECT_TRUE(o == s || !def(o).same(def(s)));
        }
    }
    EXPECT_FALSE(shortcuts.paused());
}

TEST_F(ShortcutsTest, SetChangesOnlyThatTarget) {
    const KeyCombo controlLeft{123, carbon::controlKey, "←"};
    shortcuts.set(Side::left, controlLeft);
    EXPECT_EQ(all(), defaultsExcept({{Side::left, controlLeft}}));
    EXPECT_EQ(shortcuts.combo(Side::left)->display(), "⌃←");
}

TEST_F(ShortcutsTest, TakingAnotherTargetsKeyStoresItAsExplicitNoneInOneWrite) {
    shortcuts.set(Side::top, def(Side::left));
    EXPECT_EQ(all(), defaultsExcept({{Side::top, def(Side::left)}, {Side::left, std::nullopt}}));
    ASSERT_EQ(store->writes().size(), 1u);
    EXPECT_EQ(store->writes()[0].key, "hotkeys");
    // Raw values serve as keys: top is "2" and holds left's default, left is "1" and is empty. The
    // empty entry matters later: if it were missing, left would get its default back as soon as
    // top moved to another key.
    const PlistDict expected{{"1", PlistData{}}, {"2", json(def(Side::left))}};
    EXPECT_EQ(*store->dictionaryForKey("hotkeys"), expected);
}

TEST_F(ShortcutsTest, TakingAKeyComparesCodeAndModsNotText) {
    // Code 8 with control and option is center's default, shown as ⌃⌥C. The text "x" differs, yet
    // center loses the key.
    shortcuts.set(Side::maximize, KeyCombo{8, kCtrlOpt, "x"});
    EXPECT_EQ(shortcuts.combo(Side::center), std::nullopt);
}

TEST_F(ShortcutsTest, SettingNoneStoresEmptyData) {
    shortcuts.set(Side::center, std::nullopt);
    EXPECT_EQ(shortcuts.combo(Side::center), std::nullopt);
    EXPECT_EQ(*store->dictionaryForKey("hotkeys"), (PlistDict{{"5", PlistData{}}}));
}

TEST_F(ShortcutsTest, LostKeyStaysLostUntilReset) {
    shortcuts.set(Side::top, def(Side::left));
    shortcuts.set(Side::top, KeyCombo{126, kOptCmd, "↑"});  // top moves on
    EXPECT_EQ(shortcuts.combo(Side::left), std::nullopt);   // left does not get it back
    shortcuts.set(Side::top, def(Side::left));
    // Reset takes a key just as set does: top holds left's default here, so left gets it as an
    // explicit entry and top ends with none.
    shortcuts.reset(Side::left);
    EXPECT_EQ(shortcuts.combo(Side::left), def(Side::left));
    EXPECT_EQ(shortcuts.combo(Side::top), std::nullopt);
    EXPECT_EQ(store->dictionaryForKey("hotkeys")->at("1"), PlistValue(json(def(Side::left))));
}

TEST_F(ShortcutsTest, ResetAllRemovesTheDictionary) {
    shortcuts.set(Side::top, def(Side::left));
    shortcuts.set(Side::center, std::nullopt);
    shortcuts.resetAll();
    EXPECT_EQ(all(), defaultsExcept({}));
    EXPECT_FALSE(store->values().contains("hotkeys"));
}

struct StoredCase {
    const char* rule;
    PlistValue hotkeys;
    std::map<Side::Value, std::optional<KeyCombo>> changes;  // from the defaults
};

// gtest prints a parameter through this overload, so a failure shows the rule rather than raw
// bytes.
void PrintTo(const StoredCase& c, std::ostream* os) {
    *os << c.rule;
}

class ShortcutsStored : public ShortcutsTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(ShortcutsStored, ReadsAsTheRulesSay) {
    store->seed("hotkeys", GetParam().hotkeys);
    EXPECT_EQ(all(), defaultsExcept(GetParam().changes)) << GetParam().rule;
}

// An entry that cannot be decoded hides its own target's default but takes no key from others,
// while a decodable one takes its key even under "42", which is no side's raw value. In the row
// with one wrong kind, "1" holds empty data, which alone would leave left without a shortcut; left
// still expects its default, because the text under "2" voids the dictionary.
INSTANTIATE_TEST_SUITE_P(
    Table, ShortcutsStored,
    ::testing::Values(StoredCase{"undecodable entry answers none, not the default",
                                 PlistDict{{"1", bytes("not json")}},
                                 {{Side::left, std::nullopt}}},
                      StoredCase{"a default taken by another entry answers none",
                                 PlistDict{{"2", json(def(Side::left))}},
                                 {{Side::left, std::nullopt}, {Side::top, def(Side::left)}}},
                      StoredCase{"a default taken under a key that is no target still counts",
                                 PlistDict{{"42", json(def(Side::center))}},
                                 {{Side::center, std::nullopt}}},
                      StoredCase{"empty and undecodable entries take no default",
                                 PlistDict{{"2", PlistData{}}, {"3", bytes("{")}},
                                 {{Side::top, std::nullopt}, {Side::right, std::nullopt}}},
                      StoredCase{
                          "hotkeys of the wrong kind count as empty", PlistValue("text"), {}},
                      StoredCase{"one value of the wrong kind invalidates the whole dictionary",
                                 PlistDict{{"1", PlistData{}}, {"2", PlistValue("x")}},
                                 {}},
                      StoredCase{"an empty dictionary is all defaults", PlistDict{}, {}}));

TEST_F(ShortcutsTest, SetAfterAnInvalidDictionaryKeepsOnlyItsOwnEntries) {
    storeHotkeys({{"1", PlistData{}}, {"2", PlistValue(7)}});
    shortcuts.set(Side::center, KeyCombo{0, carbon::cmdKey, "A"});
    EXPECT_EQ(*store->dictionaryForKey("hotkeys"),
              (PlistDict{{"5", json(KeyCombo{0, carbon::cmdKey, "A"})}}));
}

TEST_F(ShortcutsTest, SetKeepsEveryEntryItRead) {
    // Neither entry decodes, and "42" names no side; a write has to carry both over byte for byte.
    storeHotkeys({{"42", bytes("whatever")}, {"1", bytes("junk")}});
    shortcuts.set(Side::top, KeyCombo{1, carbon::cmdKey, "S"});
    const auto dict = *store->dictionaryForKey("hotkeys");
    EXPECT_EQ(dict.at("42"), PlistValue(bytes("whatever")));
    EXPECT_EQ(dict.at("1"), PlistValue(bytes("junk")));
}

TEST_F(ShortcutsTest, UnencodableComboIsStoredAsNone) {
    // \xC3 opens a two-byte UTF-8 sequence that is not completed, so the text is not valid UTF-8
    // and the combo cannot be encoded.
    shortcuts.set(Side::left, KeyCombo{1, carbon::cmdKey, "\xC3"});
    EXPECT_EQ(store->dictionaryForKey("hotkeys")->at("1"), PlistValue(PlistData{}));
}

TEST_F(ShortcutsTest, PausedIsStoredAndReplacingTheStoreTakesEffectAtOnce) {
    shortcuts.setPaused(true);
    EXPECT_TRUE(shortcuts.paused());
    shortcuts.set(Side::left, std::nullopt);
    // The new store is empty, so anything remembered from the old one would show up as paused or
    // as a left target without a key.
    shortcuts.setDefaults(std::make_shared<FakeUserDefaults>());
    EXPECT_FALSE(shortcuts.paused());
    EXPECT_EQ(shortcuts.combo(Side::left), def(Side::left));
}

TEST(ShortcutsOnDisk, SurviveARestart) {
    testing::TempDir home;
    {
        // The block destroys the first object before the second is built on the same directory and
        // name, so the second has to read what the first left on disk.
        Shortcuts first(std::make_shared<PlistUserDefaults>(home.path(), "app"));
        first.set(Side::top, def(Side::left));
        first.setPaused(true);
    }
    Shortcuts second(std::make_shared<PlistUserDefaults>(home.path(), "app"));
    EXPECT_EQ(second.combo(Side::top), def(Side::left));
    EXPECT_EQ(second.combo(Side::left), std::nullopt);
    EXPECT_TRUE(second.paused());
}

}  // namespace
}  // namespace kadorina
