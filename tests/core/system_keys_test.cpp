/*
 * Tests SystemKeys, which reads a table of system shortcuts from a preference domain, finds those
 * on the same keys as the program's own Shortcuts, and switches them off and on again while
 * keeping a record of the ids it switched off. A test puts a table and a record in place, sets
 * shortcuts and the option, calls sync or releaseAll, and then reads back the table, the record
 * and the logs of the fakes. The setters alone leave the table as it is, so the sync has to come
 * after them. Further groups repeat this with real property-list files, a small mounted file
 * system and real child processes for the activation tool. Where activation is on, a test must
 * also join the background work and drain the dispatch before it looks at the outcome.
 */
#include "keys/system_keys.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "fake_preference_domain.h"
#include "fake_task_runner.h"
#include "fake_user_defaults.h"
#include "keys/modifiers.h"
#include "manual_dispatch.h"
#include "prefs/plist_format.h"
#include "prefs/plist_preference_domain.h"
#include "prefs/plist_user_defaults.h"
#include "system/posix_task_runner.h"
#include "temp_dir.h"

namespace kadorina {
namespace {

using testing::FakePreferenceDomain;
using testing::FakeTaskRunner;
using testing::FakeUserDefaults;
using testing::ManualDispatch;
using testing::TempDir;
using Ids = std::vector<std::string>;

// Shortcuts carry these modifier masks, while table entries carry different flag bits. The tests
// expect 0x20000 to come back as kShift, 0x40000 as kCtrl, 0x80000 as kOpt and 0x100000 as kCmd,
// so the two kinds of number must not be mixed.
constexpr std::uint32_t kCtrl = carbon::controlKey;
constexpr std::uint32_t kShift = carbon::shiftKey;
constexpr std::uint32_t kOpt = carbon::optionKey;
constexpr std::uint32_t kCmd = carbon::cmdKey;
// The third member is the text to display. Clash detection goes by key code and modifiers and
// ignores it.
const KeyCombo kCtrlLeft{123, kCtrl, "←"};
const KeyCombo kCtrlRight{124, kCtrl, "→"};
const std::string kDomain(SystemKeys::kDefaultDomain);
const std::string kTableKey(SystemKeys::kTableKey);

// The three integers are told apart by position alone, so their order must stay. 65535 as the
// character supplies no text, and 65535 as the key code means that the entry has no key.
PlistValue params(std::int64_t character, std::int64_t code, std::int64_t flags) {
    return PlistDict{{"parameters", PlistArray{character, code, flags}}, {"type", "standard"}};
}
// An entry as macOS writes it.
PlistValue entry(bool enabled, std::int64_t character, std::int64_t code, std::int64_t flags) {
    return PlistDict{{"enabled", enabled}, {"value", params(character, code, flags)}};
}
// Turns a braced list of pairs into a PlistValue by way of PlistDict. Tests use it for entries
// with missing, extra or wrongly typed members, which entry() cannot build.
PlistValue members(PlistDict dict) {
    return dict;
}

// The objects one SystemKeys works with, all fakes, activation off.
class SystemKeysTest : public ::testing::Test {
  protected:
    // Members are constructed in the order they are declared and destroyed in reverse. keys is
    // given the other objects, so it has to stay last: it is built when they exist and goes before
    // they do.
    std::shared_ptr<FakeUserDefaults> store = std::make_shared<FakeUserDefaults>();
    Shortcuts shortcuts{store};
    std::shared_ptr<FakePreferenceDomain> prefs = std::make_shared<FakePreferenceDomain>();
    ManualDispatch dispatch;
    std::shared_ptr<FakeTaskRunner> runner = std::make_shared<FakeTaskRunner>();
    SystemKeys keys{prefs, shortcuts, dispatch, runner, "/tool/activateSettings"};

    // With activation off a sync starts no background run and calls its callback before it
    // returns, which syncNow depends on.
    void SetUp() override { keys.setApplyNow(false); }

    // Seeding is not logged as a write, so a test can set up a table and still count exactly the
    // writes made by SystemKeys.
    void seedTable(PlistValue table) { prefs->seed(kDomain, kTableKey, std::move(table)); }
    PlistDict table() const { return keys.table(); }
    // Reads the table anew on every call, so it shows the state after the latest sync and not a
    // copy taken earlier.
    bool on(const std::string& id) const { return SystemKeys::isEnabled(id, keys.table()); }
    // Every shortcut but the left one removed, so only it can clash.
    void onlyLeft(const KeyCombo& combo) {
        for (const Side s : Shortcuts::sides()) {
            shortcuts.set(s, std::nullopt);
        }
        // Set after the loop, so that the loop cannot clear it again.
        shortcuts.set(Side::left, combo);
    }
    // sync, checking that `done` ran exactly once before it returned.
    void syncNow() {
        // The callback refers to this local, which works because it runs before sync returns. That
        // holds with activation off, and with activation on if the sync changes nothing. Tests in
        // which a run starts call sync themselves and wait for it.
        int done = 0;
        keys.sync(false, [&] { ++done; });
        EXPECT_EQ(done, 1) << "done must run before sync returns";
    }
};

// --- the table ----------------------------------------------------------------

TEST_F(SystemKeysTest, KnownHoldsTheFourteenSystemShortcutsWithTheirDefaultKeys) {
    // The expected display strings also fix the order of the modifier signs: control and shift
    // give ⌃⇧, control and option give ⌃⌥, shift and command give ⇧⌘.
    const struct {
        const char* id;
        const char* name;
        KeyCombo combo;
        const char* shown;
    } cases[] = {
        {"32", "Mission Control", {126, kCtrl, "↑"}, "⌃↑"},
        {"34", "Mission Control", {126, kCtrl | kShift, "↑"}, "⌃⇧↑"},
        {"33", "アプリケーションウインドウ", {125, kCtrl, "↓"}, "⌃↓"},
        {"35", "アプリケーションウインドウ", {125, kCtrl | kShift, "↓"}, "⌃⇧↓"},
        {"79", "左の操作スペースに移動", {123, kCtrl, "←"}, "⌃←"},
        {"80", "左の操作スペースに移動", {123, kCtrl | kShift, "←"}, "⌃⇧←"},
        {"81", "右の操作スペースに移動", {124, kCtrl, "→"}, "⌃→"},
        {"82", "右の操作スペースに移動", {124, kCtrl | kShift, "→"}, "⌃⇧→"},
        {"60", "前の入力ソースを選択", {49, kCtrl, "Space"}, "⌃Space"},
        {"61", "次の入力ソースを選択", {49, kCtrl | kOpt, "Space"}, "⌃⌥Space"},
        {"64", "Spotlight 検索", {49, kCmd, "Space"}, "⌘Space"},
        {"28", "スクリーンショット", {20, kShift | kCmd, "3"}, "⇧⌘3"},
        {"30", "スクリーンショット", {21, kShift | kCmd, "4"}, "⇧⌘4"},
        {"184", "スクリーンショット", {23, kShift | kCmd, "5"}, "⇧⌘5"},
    };
    std::set<std::string> ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ids.insert(c.id);
        EXPECT_EQ(SystemKeys::name(c.id), c.name);
        // The empty table forces the built-in defaults, here and for the combo below.
        EXPECT_TRUE(SystemKeys::isEnabled(c.id, {}));
        const auto combo = SystemKeys::combo(c.id, {});
        ASSERT_TRUE(combo);
        EXPECT_EQ(*combo, c.combo);
        EXPECT_EQ(combo->display(), c.shown);
    }
    // Comparing whole sets catches an id that known() lacks as well as one added there without a
    // row above. The order in which known() lists its ids does not matter.
    std::set<std::string> known;
    for (const auto& [id, k] : SystemKeys::known()) {
        known.insert(id);
    }
    EXPECT_EQ(known, ids);
}

TEST_F(SystemKeysTest, NameOfAnUnknownIdIsTheGenericOne) {
    EXPECT_EQ(SystemKeys::name("80"), "左の操作スペースに移動");
    EXPECT_EQ(SystemKeys::name("999"), "デスクトップ標準のショートカット");
    EXPECT_EQ(SystemKeys::name(""), "デスクトップ標準のショートカット");
}

TEST_F(SystemKeysTest, IsEnabledReadsBooleansAndIntegersAndDefaultsToOn) {
    // The "enabled" member decides only if it is a boolean or an integer, where zero is off and
    // anything else, such as 2 or -1, is on. Other types count as on, hence the text "NO" and the
    // real 0.0. Without a dictionary under the id, the answer is whether the id is a known one.
    const struct {
        const char* rule;
        const char* id;
        std::optional<PlistValue> stored;  // the table's value under id
        bool expected;
    } cases[] = {
        {"known id without entry is on", "79", std::nullopt, true},
        {"unknown id without entry is off", "999", std::nullopt, false},
        {"true", "79", members({{"enabled", true}}), true},
        {"false", "79", members({{"enabled", false}}), false},
        {"integer 0 is off", "79", members({{"enabled", 0}}), false},
        {"integer 2 is on", "79", members({{"enabled", 2}}), true},
        {"negative integer is on", "79", members({{"enabled", -1}}), true},
        {"missing member is on", "79", members({{"value", params(65535, 123, 0)}}), true},
        {"text counts as on", "79", members({{"enabled", "NO"}}), true},
        {"a real is no integer: on", "79", members({{"enabled", 0.0}}), true},
        {"a dictionary counts as on", "79", members({{"enabled", PlistDict{}}}), true},
        {"entry that is no dictionary: known id on", "79", PlistValue("off"), true},
        {"entry that is no dictionary: unknown id off", "999", PlistValue(PlistArray{}), false},
        {"unknown id with an entry is on", "999", members({{"value", params(1, 2, 3)}}), true},
        {"unknown id with enabled false", "999", members({{"enabled", false}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // A neighbouring entry holds the opposite answer, so reading the wrong entry fails the
        // row. If true is expected, "other" says false.
        PlistDict table{{"other", members({{"enabled", !c.expected}})}};
        if (c.stored) {
            table.emplace(c.id, *c.stored);
        }
        EXPECT_EQ(SystemKeys::isEnabled(c.id, table), c.expected);
    }
}

// The rows also settle which text a combo gets. A key with a name of its own wins, so code 49
// gives Space even with character 97. Otherwise the character is upper-cased, 97 to A and 0xDF to
// SS. Characters 0 and 65535, surrogates and negative numbers give "?".
TEST_F(SystemKeysTest, ComboTakesUsableTableParametersElseTheKnownDefault) {
    const std::optional<KeyCombo> ctrlLeft = kCtrlLeft;
    const std::optional<KeyCombo> none;
    // Puts any list under "parameters", whatever its length and types, whereas params() can only
    // write three integers. "enabled" is left out because these rows ask for the key alone.
    const auto withParams = [](PlistArray list) {
        return members({{"value", PlistDict{{"parameters", std::move(list)}}}});
    };
    // Parameters are usable only as a list of exactly three integers; anything else falls back to
    // the default of a known id, or to no key for an unknown one. A usable list whose key code is
    // 65535, negative or above 4294967295 means no key, and then the default is not used either.
    // Example: flags 0x8C0000 are 0x800000, 0x80000 and 0x40000; the first adds nothing and the
    // others give option and control, so code 123 becomes ⌃⌥←.
    const struct {
        const char* rule;
        const char* id;
        std::optional<PlistValue> stored;
        std::optional<KeyCombo> expected;
    } cases[] = {
        {"default of a known id", "79", std::nullopt, ctrlLeft},
        {"unknown id without entry has none", "999", std::nullopt, none},
        {"the table's key wins; bit 0x800000 adds nothing", "79", entry(true, 65535, 123, 0x8C0000),
         KeyCombo{123, kCtrl | kOpt, "←"}},
        {"entry without value uses the default", "79", members({{"enabled", false}}), ctrlLeft},
        {"key code 65535 means no key, default unused", "79", entry(true, 65535, 65535, 0), none},
        {"two parameters fall back", "79", withParams({65535, 124}), ctrlLeft},
        {"four parameters fall back", "79", withParams({65535, 124, 0x40000, 0}), ctrlLeft},
        {"a text parameter falls back", "79", withParams({65535, "124", 0x40000}), ctrlLeft},
        {"a real parameter is no integer", "79", withParams({65535.0, 124.0, 262144.0}), ctrlLeft},
        {"a boolean parameter is no integer", "79", withParams({65535, true, 0x40000}), ctrlLeft},
        {"parameters that are no list", "79",
         members({{"value", PlistDict{{"parameters", PlistDict{}}}}}), ctrlLeft},
        {"value that is no dictionary", "79", members({{"value", PlistArray{65535, 124, 0}}}),
         ctrlLeft},
        {"unusable parameters of an unknown id", "200", withParams({65535, 124}), none},
        {"unknown id, character upper-cased", "200", entry(true, 97, 0, 0x100000),
         KeyCombo{0, kCmd, "A"}},
        {"character 0 shows ?", "200", entry(true, 0, 0, 0x100000), KeyCombo{0, kCmd, "?"}},
        {"character 65535 shows ?", "200", entry(true, 65535, 0, 0), KeyCombo{0, 0, "?"}},
        {"a surrogate shows ?", "200", entry(true, 0xD800, 0, 0), KeyCombo{0, 0, "?"}},
        {"a negative character shows ?", "200", entry(true, -97, 0, 0), KeyCombo{0, 0, "?"}},
        {"full upper-case mapping", "200", entry(true, 0xDF, 1, 0), KeyCombo{1, 0, "SS"}},
        {"non-Latin character", "200", entry(true, 0x3042, 1, 0), KeyCombo{1, 0, "あ"}},
        {"named key beats the character", "200", entry(true, 97, 49, 0), KeyCombo{49, 0, "Space"}},
        {"function key beats the character", "200", entry(true, 97, 122, 0),
         KeyCombo{122, 0, "F1"}},
        {"every flag bit set gives the four modifiers", "200", entry(true, 97, 0, -1),
         KeyCombo{0, kShift | kCtrl | kOpt | kCmd, "A"}},
        {"caps lock and function bits give nothing", "200", entry(true, 97, 0, 0x810000),
         KeyCombo{0, 0, "A"}},
        {"negative key code has no key", "79", entry(true, 97, -1, 0x40000), none},
        {"key code beyond 32 bits has no key", "79", entry(true, 97, 4294967296, 0x40000), none},
        {"largest 32-bit key code", "200", entry(true, 65535, 4294967295, 0),
         KeyCombo{4294967295u, 0, "?"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        PlistDict table;
        if (c.stored) {
            table.emplace(c.id, *c.stored);
        }
        EXPECT_EQ(SystemKeys::combo(c.id, table), c.expected);
    }
}

TEST_F(SystemKeysTest, MissingOrMalformedTableReadsAsEmpty) {
    // A table that is not a dictionary must act like no table at all. The list row holds a
    // switched-off entry for ⌃←, which must not be picked up.
    const struct {
        const char* rule;
        std::optional<PlistValue> stored;
    } cases[] = {
        {"nothing stored", std::nullopt},
        {"a list", PlistValue(PlistArray{entry(false, 65535, 123, 0x840000)})},
        {"a number", PlistValue(79)},
        {"text", PlistValue("79")},
        {"data", PlistValue(PlistData{1, 2, 3})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // setValue accepts the optional as it is, so the row with nothing stored goes through the
        // same call as the others.
        prefs->setValue(kTableKey, c.stored, kDomain);
        EXPECT_TRUE(table().empty());
        for (const auto& [id, k] : SystemKeys::known()) {
            EXPECT_TRUE(on(id)) << id;
        }
        // Goes through the object rather than the static functions, to show that detection too
        // falls back to the default key of 79.
        EXPECT_EQ(keys.clashing(kCtrlLeft), Ids{"79"});
    }
}

TEST_F(SystemKeysTest, TableIsReadAfreshFromTheCurrentDomain) {
    EXPECT_EQ(keys.domain(), "com.apple.symbolichotkeys");
    seedTable(PlistDict{{"79", entry(false, 65535, 123, 0x840000)}});
    EXPECT_FALSE(on("79"));
    // Changed behind the back of keys. A table cached from the first read would still report 79 as
    // off.
    seedTable(PlistDict{{"79", entry(true, 65535, 123, 0x840000)}});
    EXPECT_TRUE(on("79"));

    // Only 64 has an entry in this domain. The first domain has none for it, so finding it off
    // proves that the new domain is being read.
    prefs->seed("kadorina.selftest.symbolichotkeys", kTableKey,
                PlistDict{{"64", entry(false, 32, 49, 0x100000)}});
    keys.setDomain("kadorina.selftest.symbolichotkeys");
    EXPECT_EQ(keys.domain(), "kadorina.selftest.symbolichotkeys");
    EXPECT_FALSE(on("64"));
    EXPECT_TRUE(on("79"));
    // ⌘Space is the default key of 64, which is switched off in this domain, so the key is free.
    EXPECT_TRUE(keys.clashing({49, kCmd, "Space"}).empty());

    // Writes follow the domain too, and leave the system's table alone.
    onlyLeft(kCtrlLeft);
    // 79 has no entry in the new domain and so is on by default. The sync therefore has something
    // to stop and has to write.
    keys.setWantStop(true);
    syncNow();
    ASSERT_EQ(prefs->writes().size(), 1u);
    EXPECT_EQ(prefs->writes()[0].domain, "kadorina.selftest.symbolichotkeys");
    EXPECT_EQ(prefs->synchronized(), Ids{"kadorina.selftest.symbolichotkeys"});
    // The first domain still holds the enabled entry seeded above.
    EXPECT_TRUE(SystemKeys::isEnabled("79", *prefs->stored(kDomain, kTableKey)->asDict()));
}

// --- clash detection ------------------------------------------------------------

TEST_F(SystemKeysTest, ClashingListsEnabledSystemShortcutsOnTheSameKey) {
    // Flags 0x840000 are control plus the ignored bit 0x800000, so this entry is on the same key
    // as kCtrlLeft. It lets a row put another id on ⌃←.
    const auto ctrlLeftAt = [](bool enabled) { return entry(enabled, 65535, 123, 0x840000); };
    // An id is listed if it is enabled, has a key, and that key has the same code and the same
    // modifiers. A key given in the table replaces the default: once 79 is moved to ⌃⌥←, plain ⌃←
    // is free and ⌃⌥← clashes.
    const struct {
        const char* rule;
        PlistDict table;
        KeyCombo combo;
        Ids expected;
    } cases[] = {
        {"⌃← is the default of 79", {}, kCtrlLeft, {"79"}},
        {"⌃⇧←", {}, {123, kCtrl | kShift, "←"}, {"80"}},
        {"⌘Space", {}, {49, kCmd, "Space"}, {"64"}},
        {"⌃⌥Space", {}, {49, kCtrl | kOpt, "Space"}, {"61"}},
        {"⌃Space", {}, {49, kCtrl, "Space"}, {"60"}},
        {"⇧⌘3", {}, {20, kShift | kCmd, "3"}, {"28"}},
        {"the text does not take part", {}, {123, kCtrl, "x"}, {"79"}},
        {"no modifier is another key", {}, {123, 0, "←"}, {}},
        {"the defaults of our own targets", {}, def(Side::left), {}},
        {"79 moved to ⌃⌥←: ⌃← is free", {{"79", entry(true, 65535, 123, 0x8C0000)}}, kCtrlLeft, {}},
        {"79 moved to ⌃⌥←: ⌃⌥← clashes",
         {{"79", entry(true, 65535, 123, 0x8C0000)}},
         {123, kCtrl | kOpt, "←"},
         {"79"}},
        {"disabled 79", {{"79", members({{"enabled", false}})}}, kCtrlLeft, {}},
        {"79 disabled by integer 0", {{"79", members({{"enabled", 0}})}}, kCtrlLeft, {}},
        {"numeric order: 200 after 79", {{"200", ctrlLeftAt(true)}}, kCtrlLeft, {"79", "200"}},
        {"a disabled unknown id", {{"200", ctrlLeftAt(false)}}, kCtrlLeft, {"79"}},
        {"a non-numeric id counts as 0", {{"x1", ctrlLeftAt(true)}}, kCtrlLeft, {"x1", "79"}},
        {"an unknown id without key",
         {{"200", entry(true, 65535, 65535, 0x840000)}},
         kCtrlLeft,
         {"79"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        seedTable(c.table);
        EXPECT_EQ(keys.clashing(c.combo), c.expected);
        // clashes must agree with clashing: true exactly if the list has something in it.
        EXPECT_EQ(keys.clashes(c.combo), !c.expected.empty());
    }
}

TEST_F(SystemKeysTest, ClashingSortsIdsBySignedDecimalValue) {
    // Each of these sorts as 0. Two are zero written out; the others are not read as a decimal
    // number that fits 64 bits: spaces, doubled signs, other digits, a hexadecimal prefix, or a
    // value too large. 9223372036854775808 is one above the largest signed 64-bit value.
    const Ids zeros = {"x1", "99999999999999999999", "+-5", " 5", "5 ", "", "-", "+", "-0", "0",
                       "٥",  "9223372036854775808",  "0x10"};
    // The first is the smallest signed 64-bit value, which still has to keep its own rank and not
    // fall back to 0.
    const Ids ordered = {"-9223372036854775808", "-3"};
    // Leading zeros and a plus sign are accepted, so these rank as 7, 15, 79, 200 and the largest
    // signed 64-bit value.
    const Ids after = {"007", "+15", "79", "200", "9223372036854775807"};
    PlistDict t;
    for (const auto* list : {&zeros, &ordered, &after}) {
        for (const auto& id : *list) {
            // All ids share one key, so a single call to clashing returns every one of them and
            // shows the complete order.
            t.insert_or_assign(id, entry(true, 65535, 123, 0x840000));
        }
    }
    seedTable(t);
    const auto ids = keys.clashing(kCtrlLeft);
    // The total is 13 + 2 + 5 = 20. This is an ASSERT because the iterator arithmetic below would
    // leave the list if it were shorter.
    ASSERT_EQ(ids.size(), zeros.size() + ordered.size() + after.size());
    EXPECT_EQ(Ids(ids.begin(), ids.begin() + 2), ordered);
    // Ids of equal value come in no fixed order among themselves.
    EXPECT_EQ(std::multiset<std::string>(ids.begin() + 2, ids.end() - 5),
              std::multiset<std::string>(zeros.begin(), zeros.end()));
    EXPECT_EQ(Ids(ids.end() - 5, ids.end()), after);
}

TEST_F(SystemKeysTest, ClashesNowPairsEachClashingTargetWithItsIds) {
    EXPECT_TRUE(keys.clashesNow().empty()) << "the defaults clash with nothing";

    shortcuts.set(Side::top, KeyCombo{49, kCmd, "Space"});
    shortcuts.set(Side::left, kCtrlLeft);
    // A side without a shortcut cannot clash.
    shortcuts.set(Side::right, std::nullopt);
    // On the default key of 28, which the table below switches off, so this side must not appear
    // in the result.
    shortcuts.set(Side::bottomRight, KeyCombo{20, kShift | kCmd, "3"});
    seedTable(PlistDict{{"28", members({{"enabled", false}})}});
    const auto clashes = keys.clashesNow();
    ASSERT_EQ(clashes.size(), 2u);
    // Left comes first although top was set before it: the pairs follow the order of the sides,
    // not the order of the calls.
    EXPECT_EQ(clashes[0].first, Side::left);
    EXPECT_EQ(clashes[0].second, Ids{"79"});
    EXPECT_EQ(clashes[1].first, Side::top);
    EXPECT_EQ(clashes[1].second, Ids{"64"});

    // Neither the pause switch nor the option matter.
    shortcuts.setPaused(true);
    keys.setWantStop(true);
    EXPECT_EQ(keys.clashesNow().size(), 2u);
}

// --- stop and restore -----------------------------------------------------------

TEST_F(SystemKeysTest, StopAndRestoreFollowShortcutOptionPauseAndQuit) {
    // 81 is on ⌃→ and already off before anything happens; 8650752 is 0x840000 in decimal. The
    // second step moves left onto that key, and 81 must neither enter the record nor be switched
    // on later.
    seedTable(
        PlistDict{{"81", members({{"enabled", false}, {"value", params(65535, 124, 8650752)}})}});
    shortcuts.set(Side::left, kCtrlLeft);
    // The steps build on one another, so their order matters. releaseAll gives 79 back without
    // clearing the option, which is why a mere sync in the last step, like a next launch, switches
    // it off again.
    const struct {
        const char* step;
        std::function<void()> act;
        bool on79;
        Ids record;
        bool clashesNow;  // left clashes with 79 right after the step
    } steps[] = {
        {"option on: 79 goes off and is recorded",
         [&] {
             keys.setWantStop(true);
             syncNow();
         },
         false,
         {"79"},
         false},
        {"left moves to ⌃→: 79 back on; 81 was off already and is not recorded",
         [&] {
             shortcuts.set(Side::left, kCtrlRight);
             syncNow();
         },
         true,
         {},
         false},
        {"left back to ⌃←",
         [&] {
             shortcuts.set(Side::left, kCtrlLeft);
             syncNow();
         },
         false,
         {"79"},
         false},
        {"option off: back on, and the clash shows",
         [&] {
             keys.setWantStop(false);
             syncNow();
         },
         true,
         {},
         true},
        {"option on again",
         [&] {
             keys.setWantStop(true);
             syncNow();
         },
         false,
         {"79"},
         false},
        {"paused: back on",
         [&] {
             shortcuts.setPaused(true);
             syncNow();
         },
         true,
         {},
         true},
        {"resumed: off again",
         [&] {
             shortcuts.setPaused(false);
             syncNow();
         },
         false,
         {"79"},
         false},
        {"quit: releaseAll gives it back", [&] { keys.releaseAll(); }, true, {}, true},
        {"next launch: off again", [&] { syncNow(); }, false, {"79"}, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        s.act();
        EXPECT_EQ(on("79"), s.on79);
        // 81 was off before the first sync, so no step may switch it on, whether it stops or
        // restores.
        EXPECT_FALSE(on("81"));
        // 32 and 33 are on keys that left is never moved to here, so a sync that reached too far
        // would show up in them.
        EXPECT_TRUE(on("32"));
        EXPECT_TRUE(on("33"));
        EXPECT_EQ(keys.stopped(), s.record);
        const auto clashes = keys.clashesNow();
        if (s.clashesNow) {
            // Stops the test before an empty list is indexed.
            ASSERT_FALSE(clashes.empty());
            EXPECT_EQ(clashes[0].first, Side::left);
            EXPECT_EQ(clashes[0].second, Ids{"79"});
        } else {
            EXPECT_TRUE(clashes.empty());
        }
    }
    EXPECT_TRUE(keys.wantStop()) << "quitting leaves the option on";
    // Activation is off in this fixture, so none of the table changes above may have launched the
    // tool or started background work.
    EXPECT_TRUE(runner->launches().empty());
    EXPECT_EQ(dispatch.backgroundStarted(), 0);
}

TEST_F(SystemKeysTest, ReleaseAllWithNothingRecordedTouchesNothing) {
    // Activation is on, so the absence of a launch below is due to the empty record and not to the
    // switch.
    keys.setApplyNow(true);
    keys.setWantStop(true);
    // Drops the write made by setWantStop, so that only what releaseAll writes is counted.
    store->clearWrites();
    keys.releaseAll();
    EXPECT_TRUE(store->writes().empty());
    EXPECT_TRUE(prefs->writes().empty());
    EXPECT_TRUE(prefs->synchronized().empty());
    EXPECT_TRUE(runner->launches().empty());
    EXPECT_EQ(dispatch.backgroundStarted(), 0);
}

TEST_F(SystemKeysTest, SyncWithNothingToChangeWritesOnlyTheRecord) {
    const struct {
        const char* rule;
        bool option;
        bool applyNow;
    } cases[] = {
        {"option off, empty record", false, false},
        {"option off, activation on", false, true},
        {"option on and already in effect", true, false},
        {"option on and already in effect, activation on", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Table and record are both put back, or else a stopped 79 and its record would carry over
        // from the row before.
        seedTable(PlistDict{{"999", members({{"custom", 1}})}});
        store->seed(std::string(SystemKeys::kStoppedKey), PlistArray{});
        onlyLeft(kCtrlLeft);
        keys.setWantStop(c.option);
        keys.setApplyNow(false);
        // Done with activation off, so that this first sync, which may change the table, starts no
        // run. The sync being measured comes later and finds everything in place.
        syncNow();  // brings it in effect

        keys.setApplyNow(c.applyNow);
        // Set as a marker: a run that ended well would clear it, so finding it still set shows
        // that the sync left it alone.
        keys.setApplyFailed(true);
        const auto before = table();
        const auto record = keys.stopped();
        store->clearWrites();
        prefs->clearWrites();
        // syncNow also demands that done runs before sync returns. With activation on this holds
        // only because no table change calls for a run.
        syncNow();
        EXPECT_TRUE(prefs->writes().empty());
        EXPECT_TRUE(prefs->synchronized().empty());
        // The record is written even if it is unchanged, and it is the only write to the store.
        ASSERT_EQ(store->writes().size(), 1u);
        // Spelled out instead of using the constant, so that a changed key is noticed: a record
        // saved under another name would no longer be found.
        EXPECT_EQ(store->writes()[0].key, "systemKeysStopped");
        EXPECT_EQ(keys.stopped(), record);
        EXPECT_EQ(table(), before);
        EXPECT_TRUE(keys.applyFailed()) << "left as it was";
        EXPECT_TRUE(runner->launches().empty());
    }
}

// Whatever moment the process dies at, an id that is off in the table is in
// the record: it is recorded before it is switched off, and leaves the record
// only after it is back on.
TEST_F(SystemKeysTest, TheRecordNamesEveryIdThatIsOffWhenTheTableIsWritten) {
    onlyLeft(kCtrlLeft);
    std::vector<Ids> recordAtTableWrite;
    // The hook runs during the table write, between the steps of one sync, and so sees the record
    // as it stands at that moment.
    prefs->onWrite = [&](const FakePreferenceDomain::Write&) {
        recordAtTableWrite.push_back(keys.stopped());
    };
    keys.setWantStop(true);
    syncNow();
    keys.setWantStop(false);
    syncNow();
    // The first snapshot is from switching 79 off, which is already recorded; the second is from
    // switching it on again, where it is still recorded. Reversing the steps of either sync would
    // leave an empty list in its place.
    EXPECT_EQ(recordAtTableWrite, (std::vector<Ids>{{"79"}, {"79"}}));
    EXPECT_TRUE(keys.stopped().empty());
    // Each of the two table changes is followed by one synchronize of the domain.
    EXPECT_EQ(prefs->synchronized(), (Ids{kDomain, kDomain}));
}

// A shortcut switched off without a record would never be switched back on.
TEST_F(SystemKeysTest, NothingIsSwitchedOffUntilItsRecordIsSaved) {
    // Only ids that would newly go off depend on saving the record. In the third row 79 is
    // recorded and off while left is now on ⌃→: 79 comes back on and the table is written, but 81
    // stays on because it could not be recorded, so recordFailed is true.
    const struct {
        const char* rule;
        PlistDict table;
        Ids record;
        bool option;
        KeyCombo left;
        Ids onAfter;
        Ids offAfter;
        bool recordFailed;
        bool tableWritten;
    } cases[] = {
        {"a clash to stop: nothing is switched off",
         {},
         {},
         true,
         kCtrlLeft,
         {"79"},
         {},
         true,
         false},
        {"only restores: done without the record",
         {{"79", entry(false, 65535, 123, 0x840000)}},
         {"79"},
         false,
         kCtrlLeft,
         {"79"},
         {},
         false,
         true},
        {"a restore and a stop: the restore alone is done",
         {{"79", entry(false, 65535, 123, 0x840000)}},
         {"79"},
         true,
         kCtrlRight,
         {"79", "81"},
         {},
         true,
         true},
        {"what is recorded already stays off",
         {{"79", entry(false, 65535, 123, 0x840000)}},
         {"79"},
         true,
         kCtrlLeft,
         {},
         {"79"},
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // The row before left the store working again only at its end; setting it here as well
        // keeps the set-up of each row independent of that.
        store->failWrites(false);
        seedTable(c.table);
        store->seed(std::string(SystemKeys::kStoppedKey),
                    PlistArray(c.record.begin(), c.record.end()));
        onlyLeft(c.left);
        keys.setWantStop(c.option);
        // Switched on only after the shortcut and the option are set, since both are saved in this
        // same store.
        store->failWrites(true);
        // Leaves only the writes of the coming sync in the log, for the check on tableWritten.
        prefs->clearWrites();
        syncNow();
        for (const auto& id : c.onAfter) {
            EXPECT_TRUE(on(id)) << id;
        }
        for (const auto& id : c.offAfter) {
            EXPECT_FALSE(on(id)) << id;
        }
        EXPECT_EQ(keys.recordFailed(), c.recordFailed);
        // In the last row 79 is already off and recorded, so there is nothing to write even though
        // the store fails.
        EXPECT_EQ(prefs->writes().empty(), !c.tableWritten);

        // The next sync that can save the record catches up.
        store->failWrites(false);
        syncNow();
        EXPECT_FALSE(keys.recordFailed());
        // A leftover entry for an id that is back on would be caught here: whatever is recorded
        // must be off.
        for (const auto& id : keys.stopped()) {
            EXPECT_FALSE(on(id)) << id;
        }
        // With the option on, the delayed stop has to happen now: 79 for ⌃← or 81 for ⌃→.
        if (c.option) {
            EXPECT_FALSE(on(c.left == kCtrlLeft ? "79" : "81"));
        }
    }
}

// The own domain and the table in real files, the own domain on a small file
// system of its own that becomes unwritable after a shortcut was switched
// off, and writable again. Each case runs in a child with a mount namespace
// of its own; the child's exit status says which check failed.
TEST(SystemKeysFiles, AnUnwritableOwnDomainNeverLeavesAShortcutOffWithoutARecord) {
    struct Row {
        const char* rule;
        // Both functions run in the child and return false if they could not do their work, which
        // the child reports as a set-up failure.
        std::function<bool(const std::filesystem::path&)> breakIt;
        std::function<bool(const std::filesystem::path&)> mendIt;
    };
    const Row rows[] = {
        {"the disk is full",
         [](const std::filesystem::path& own) {
             // Fills the small file system with 512-byte blocks until a write fails. The flush
             // after each block pushes the data out of the stream's buffer, so that the lack of
             // space sets the error state and ends the loop.
             std::ofstream junk(own / "junk", std::ios::binary);
             const std::string block(512, 'j');
             while (junk.write(block.data(), block.size())) {
                 junk.flush();
             }
             return true;
         },
         [](const std::filesystem::path& own) { return std::filesystem::remove(own / "junk"); }},
        {"the file system is read-only",
         [](const std::filesystem::path& own) {
             // A remount changes the flags of the mounted file system and keeps its files, so the
             // record saved before is still there, only out of reach for writing.
             return ::mount("none", own.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
         },
         [](const std::filesystem::path& own) {
             return ::mount("none", own.c_str(), nullptr, MS_REMOUNT, nullptr) == 0;
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rule);
        TempDir dir;
        const auto own = dir.path() / "own";
        // Lies outside own, so the table stays writable while the record cannot be saved. The test
        // is about exactly this split.
        const auto tables = dir.path() / "tables";
        std::filesystem::create_directories(own);
        // The child works on its own copy of the process. A failed gtest check there would not
        // reach the parent, so it reports by exit status alone. _exit skips destructors and exit
        // handlers, so that the child does not tear down its copies of the parent's objects, dir
        // among them.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The order matters: first a separate mount namespace, then every mount in it made
            // private so that nothing spreads back to the parent, and only then the 64 KB tmpfs
            // over own. These calls need privileges, and a refusal ends in status 77, which the
            // parent turns into a skip.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("none", own.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
                ::_exit(77);
            }
            // Created after the mount, so its file ends up on the small file system and not in the
            // directory beneath it.
            auto defaults = std::make_shared<PlistUserDefaults>(own, "com.example.own");
            Shortcuts shortcuts(defaults);
            for (const Side side : Shortcuts::sides()) {
                shortcuts.set(side, std::nullopt);
            }
            shortcuts.set(Side::left, kCtrlLeft);
            ManualDispatch dispatch;
            SystemKeys keys(std::make_shared<PlistPreferenceDomain>(tables), shortcuts, dispatch,
                            std::make_shared<FakeTaskRunner>());
            keys.setApplyNow(false);
            keys.setWantStop(true);
            const auto on79 = [&keys] { return SystemKeys::isEnabled("79", keys.table()); };
            // Saves the record and switches 79 off while everything can still be written; from
            // here on there is something to give back.
            keys.sync();
            if (on79() || !r.breakIt(own)) {
                ::_exit(1);
            }
            // Switching back on does not wait for the record...
            keys.releaseAll();
            // The own domain cannot be written now, and the table must have been restored all the
            // same.
            if (!on79()) {
                ::_exit(2);
            }
            // ...switching off does.
            keys.sync();
            // 79 clashes again and the option is on, but the record cannot be saved. So it has to
            // stay on and the failure has to be reported.
            if (!on79() || !keys.recordFailed()) {
                ::_exit(3);
            }
            if (!r.mendIt(own)) {
                ::_exit(1);
            }
            keys.sync();
            // A new object over the same directory reads what reached the file, not what the first
            // object holds in memory.
            const auto onDisk = PlistUserDefaults(own, "com.example.own")
                                    .stringArrayForKey(SystemKeys::kStoppedKey);
            if (on79() || keys.recordFailed() || onDisk != Ids{"79"}) {
                ::_exit(4);
            }
            ::_exit(0);
        }
        int status = 0;
        // Waits for the child and collects it. A child killed by a signal fails the WIFEXITED
        // check instead of being taken for a status.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // The skip returns from the test, so the remaining rows are not tried; they would need the
        // same mount.
        if (WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "no mount namespace for a small file system here";
        }
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "1: set-up; 2: not switched back on; 3: switched off without a record; 4: did not "
               "catch up";
    }
}

// An own domain that another writer left as a binary list holding what XML
// cannot carry: the record is still saved, so the shortcut is switched off.
TEST(SystemKeysFiles, AnOwnDomainWithValuesXmlCannotCarryStillTakesTheRecord) {
    TempDir dir;
    plist_t root = plist_new_dict();
    // The option comes from the file itself, so setWantStop is not called in this test.
    plist_dict_set_item(root, "stopSystemKeys", plist_new_bool(1));
    // XML 1.0 does not allow the control character U+0001, while a binary property list can hold
    // it.
    plist_dict_set_item(root, "odd", plist_new_string("\x01"));
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    plist_free(root);
    // The bytes are copied with their length, because binary data may contain zero bytes, and are
    // kept to be compared at the end.
    const std::string original(bin, length);
    plist_to_bin_free(bin);
    std::filesystem::create_directories(dir.path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // PlistUserDefaults opens it.
    std::ofstream(dir.path() / "com.example.own.plist", std::ios::binary) << original;

    auto defaults = std::make_shared<PlistUserDefaults>(dir.path(), "com.example.own");
    Shortcuts shortcuts(defaults);
    for (const Side side : Shortcuts::sides()) {
        shortcuts.set(side, std::nullopt);
    }
    shortcuts.set(Side::left, kCtrlLeft);
    ManualDispatch dispatch;
    // Table and own domain share one directory here and are kept apart by their domain names.
    SystemKeys keys(std::make_shared<PlistPreferenceDomain>(dir.path()), shortcuts, dispatch,
                    std::make_shared<FakeTaskRunner>());
    keys.setApplyNow(false);
    keys.sync();
    EXPECT_FALSE(keys.recordFailed());
    EXPECT_FALSE(SystemKeys::isEnabled("79", keys.table()));
    EXPECT_EQ(
        PlistUserDefaults(dir.path(), "com.example.own").stringArrayForKey("systemKeysStopped"),
        Ids{"79"});
    // The earlier file must have been set aside byte for byte under the .bad suffix, so the values
    // that XML cannot hold are not lost.
    std::ifstream kept(dir.path() / "com.example.own.plist.bad", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), original);
}

TEST_F(SystemKeysTest, AKnownIdWithoutEntryGainsAStandardEntryThatStays) {
    onlyLeft(KeyCombo{49, kCmd, "Space"});
    keys.setWantStop(true);
    syncNow();
    // What the default of 64 looks like in the table: character 32 is the space, 49 its key code,
    // and 0x100000 is command.
    const PlistValue value = params(32, 49, 0x100000);
    // Compares the complete table, so an entry added for any other known id would fail here.
    EXPECT_EQ(table(), (PlistDict{{"64", members({{"enabled", false}, {"value", value}})}}));
    EXPECT_EQ(keys.stopped(), Ids{"64"});

    keys.setWantStop(false);
    syncNow();
    // Only "enabled" differs from before. The entry is not removed again, although the table had
    // none at the start.
    EXPECT_EQ(table(), (PlistDict{{"64", members({{"enabled", true}, {"value", value}})}}));
    EXPECT_TRUE(keys.stopped().empty());
}

TEST_F(SystemKeysTest, WhatTheSystemDoesNotKnowSurvivesEveryWrite) {
    // Covers what a write has to carry through: extra members, nested values, an unusual "type",
    // an unknown id and entries that are no dictionaries. "enabled" is the integer 1 for 79, so
    // the change to a boolean can be seen.
    const PlistDict original{
        {"79", members({{"enabled", 1},
                        {"custom", PlistArray{"kept", 2.5}},
                        {"value", members({{"parameters", PlistArray{65535, 123, 0x840000}},
                                           {"type", "custom type"},
                                           {"note", PlistData{9, 9}}})}})},
        {"200", entry(true, 97, 0, 0x100000)},
        {"999", members({{"whatever", PlistDict{{"deep", PlistDate{12.5}}}}})},
        {"abc", PlistValue("not an entry")},
        {"81", members({{"enabled", 0}, {"value", params(65535, 124, 0x840000)}})},
        {"-1", PlistValue(PlistArray{1, 2, 3})},
    };
    seedTable(original);
    onlyLeft(kCtrlLeft);
    keys.setWantStop(true);
    syncNow();
    // For 79 the expectation is its original entry with "enabled" alone replaced; the other
    // entries must be equal to the original. The size check finds entries that were added, and
    // at() throws if one has gone.
    auto expectAllBut79 = [&](bool enabled79) {
        const auto now = table();
        for (const auto& [id, value] : original) {
            if (id == "79") {
                PlistDict e = *value.asDict();
                e.insert_or_assign("enabled", enabled79);
                EXPECT_EQ(now.at(id), PlistValue(e));
            } else {
                EXPECT_EQ(now.at(id), value) << id;
            }
        }
        EXPECT_EQ(now.size(), original.size());
    };
    EXPECT_EQ(keys.stopped(), Ids{"79"});
    expectAllBut79(false);

    // Restoring writes a boolean; every other member is as it was.
    keys.setWantStop(false);
    syncNow();
    EXPECT_TRUE(keys.stopped().empty());
    expectAllBut79(true);

    // And the unknown "200" switched off and on leaves only "enabled" changed.
    onlyLeft(KeyCombo{0, kCmd, "A"});
    keys.setWantStop(true);
    syncNow();
    EXPECT_EQ(keys.stopped(), Ids{"200"});
    // 200 is on ⌘A: character 97, key code 0, flags 0x100000. Left was given that key, so this
    // unknown id is stopped like a known one.
    EXPECT_EQ(table().at("200"), entry(false, 97, 0, 0x100000));
    keys.releaseAll();
    EXPECT_EQ(table().at("200"), entry(true, 97, 0, 0x100000));
    EXPECT_EQ(table().at("999"), original.at("999"));
}

TEST_F(SystemKeysTest, AKnownIdWhoseEntryIsNoDictionaryIsReplacedWhenWritten) {
    // An entry that is no dictionary leaves a known id on with its default key, so 79 clashes and
    // has to be written.
    seedTable(PlistDict{{"79", PlistValue("junk")}});
    onlyLeft(kCtrlLeft);
    keys.setWantStop(true);
    syncNow();
    // The text is replaced by a complete standard entry. For the arrow key its flags are 0x840000,
    // control plus 0x800000, while the Space entry of 64 has the modifier bit alone.
    EXPECT_EQ(table().at("79"), entry(false, 65535, 123, 0x840000));
}

TEST_F(SystemKeysTest, RecordedIdsComeBackOnUnlessTheyStillClash) {
    const PlistValue ctrlLeft79 = entry(true, 65535, 123, 0x840000);
    const KeyCombo kFree{12, kCtrl, "Q"};  // clashes with nothing
    // A sync compares the record with the present clashes. A recorded id that still clashes is off
    // afterwards and listed once; one that does not is switched on and dropped. In the row with
    // duplicates 79 and 80 both come back, and 80, which had no entry, gains its default with
    // flags 0x860000: 0x800000, control 0x40000 and shift 0x20000.
    const struct {
        const char* rule;
        PlistDict table;
        // A PlistValue and not a list of strings, because one row stores a number among the texts,
        // which makes the whole record read as empty.
        PlistValue record;
        KeyCombo left;
        PlistDict expectedEntries;  // checked entries of the table afterwards
        Ids expectedRecord;
    } cases[] = {
        {"recorded, switched on again by the user, still clashing: off, listed once",
         {{"79", ctrlLeft79}},
         PlistArray{"79"},
         kCtrlLeft,
         {{"79", entry(false, 65535, 123, 0x840000)}},
         {"79"}},
        {"recorded, switched on again by the user, no longer clashing: dropped, stays on",
         {{"79", ctrlLeft79}},
         PlistArray{"79"},
         kFree,
         {{"79", ctrlLeft79}},
         {}},
        {"recorded, given another key by the user: restored",
         {{"79", entry(false, 65535, 123, 0x8C0000)}},
         PlistArray{"79"},
         kCtrlLeft,
         {{"79", entry(true, 65535, 123, 0x8C0000)}},
         {}},
        {"recorded id that nobody knows: restored with no key",
         {},
         PlistArray{"555"},
         kCtrlLeft,
         {{"555", entry(true, 65535, 65535, 0)}, {"79", entry(false, 65535, 123, 0x840000)}},
         {"79"}},
        {"duplicates of a restored id all go",
         {{"79", entry(false, 65535, 123, 0x840000)}},
         PlistArray{"79", "80", "79"},
         kFree,
         {{"79", ctrlLeft79}, {"80", entry(true, 65535, 123, 0x860000)}},
         {}},
        {"order of the record is kept",
         {{"80", entry(false, 65535, 123, 0x860000)}, {"64", entry(false, 32, 49, 0x100000)}},
         PlistArray{"80", "64"},
         kCtrlLeft,
         {{"80", entry(true, 65535, 123, 0x860000)}, {"64", entry(true, 32, 49, 0x100000)}},
         {"79"}},
        {"disabled by the user with integer 0: never touched",
         {{"79", members({{"enabled", 0}, {"value", params(65535, 123, 0x840000)}})}},
         PlistArray{},
         kCtrlLeft,
         {{"79", members({{"enabled", 0}, {"value", params(65535, 123, 0x840000)}})}},
         {}},
        {"a record that is no list of texts reads as empty",
         {{"79", ctrlLeft79}},
         PlistArray{"79", 80},
         kFree,
         {{"79", ctrlLeft79}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        seedTable(c.table);
        store->seed(std::string(SystemKeys::kStoppedKey), c.record);
        onlyLeft(c.left);
        keys.setWantStop(true);
        syncNow();
        const auto now = table();
        for (const auto& [id, expected] : c.expectedEntries) {
            // Ends the test before at() would throw on a missing id.
            ASSERT_TRUE(now.contains(id)) << id;
            EXPECT_EQ(now.at(id), expected) << id;
        }
        EXPECT_EQ(keys.stopped(), c.expectedRecord);
    }
}

TEST_F(SystemKeysTest, OneSyncStopsEveryIdOnTheKeysOfEveryShortcut) {
    // Both ids are on ⌃←, but 300 is already off. It must not be recorded, or else a later restore
    // would switch on what the user had turned off.
    seedTable(PlistDict{{"200", entry(true, 65535, 123, 0x840000)},
                        {"300", entry(false, 65535, 123, 0x840000)}});
    onlyLeft(kCtrlLeft);
    shortcuts.set(Side::top, KeyCombo{49, kCmd, "Space"});
    keys.setWantStop(true);
    syncNow();
    EXPECT_FALSE(on("79"));
    EXPECT_FALSE(on("200"));
    EXPECT_FALSE(on("64"));
    // 80 is on ⌃⇧←, which differs from left's key by one modifier only.
    EXPECT_TRUE(on("80"));
    const auto record = keys.stopped();
    // Left is handled before top; within one shortcut the order is not fixed.
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(std::set<std::string>(record.begin(), record.begin() + 2),
              (std::set<std::string>{"79", "200"}));
    EXPECT_EQ(record[2], "64");
    EXPECT_TRUE(keys.clashesNow().empty());
}

TEST_F(SystemKeysTest, WrongTypedValuesNeverCrash) {
    // One value of each property-list type, with extremes such as the smallest 64-bit integer and
    // 1e300, where a careless conversion would overflow.
    const PlistValue odd[] = {
        PlistValue(),
        PlistValue(true),
        PlistValue(-1),
        PlistValue(1e300),
        PlistValue(""),
        PlistValue(PlistData{}),
        PlistValue(PlistDate{-1e9}),
        PlistValue(PlistArray{}),
        PlistValue(PlistArray{PlistArray{}, PlistDict{}, "x"}),
        PlistValue(PlistDict{}),
        PlistValue(std::numeric_limits<std::int64_t>::min()),
    };
    for (const auto& v : odd) {
        // Puts the odd value at every depth in turn: as the entry, as its members, as the
        // parameter list and as the single parameters. Where 123 stays as the key code the list
        // can still be usable, so that character and flags are really looked at.
        const PlistDict tables[] = {
            {{"79", v}},
            {{"79", members({{"enabled", v}, {"value", v}})}},
            {{"79", members({{"value", members({{"parameters", v}})}})}},
            {{"79", members({{"value", members({{"parameters", PlistArray{v, v, v}}})}})}},
            {{"79", members({{"value", members({{"parameters", PlistArray{v, 123, v}}})}})}},
            {{"x", v}, {"200", members({{"value", params(-1, 123, -1)}, {"enabled", v}})}},
        };
        for (const auto& t : tables) {
            seedTable(t);
            // The saved record and the saved option get the same odd value, so reading them is
            // tested along with the table.
            store->seed(std::string(SystemKeys::kStoppedKey), v);
            store->seed(std::string(SystemKeys::kWantStopKey), v);
            for (const auto& id : {"79", "200", "x"}) {
                (void)SystemKeys::isEnabled(id, t);
                (void)SystemKeys::combo(id, t);
            }
            (void)keys.clashing(kCtrlLeft);
            onlyLeft(kCtrlLeft);
            // Overwrites the odd option with a real boolean, so that the sync below does switch
            // things off.
            keys.setWantStop(true);
            syncNow();
            // Whatever the table held, after a sync with a working store nothing enabled may be
            // left on the key.
            EXPECT_TRUE(keys.clashesNow().empty());
            keys.releaseAll();
            EXPECT_TRUE(keys.stopped().empty());
        }
        // A stored table that is itself odd.
        seedTable(v);
        // The option is still on from the last inner round, since releaseAll does not clear it, so
        // this sync reads and rewrites v as the table.
        syncNow();
        EXPECT_TRUE(keys.clashesNow().empty());
    }
}

TEST_F(SystemKeysTest, ATableWrittenAsABinaryPropertyListIsReadAndKept) {
    TempDir home;
    plist_t root = plist_new_dict();
    plist_t symbolic = plist_new_dict();
    // Builds an entry with libplist directly, so that the file does not depend on the program's
    // own writer. Adding a node to a dictionary or list hands it over to that container, which is
    // why only root is freed at the end. A null enabled leaves the member out.
    const auto add = [&](const char* id, plist_t enabled, std::uint64_t character,
                         std::uint64_t code, std::uint64_t flags) {
        plist_t e = plist_new_dict();
        if (enabled != nullptr) {
            plist_dict_set_item(e, "enabled", enabled);
        }
        plist_t value = plist_new_dict();
        plist_t list = plist_new_array();
        plist_array_append_item(list, plist_new_uint(character));
        plist_array_append_item(list, plist_new_uint(code));
        plist_array_append_item(list, plist_new_uint(flags));
        plist_dict_set_item(value, "parameters", list);
        plist_dict_set_item(value, "type", plist_new_string("standard"));
        plist_dict_set_item(e, "value", value);
        plist_dict_set_item(symbolic, id, e);
    };
    // The five entries hold "enabled" as a boolean, as integers 1 and 0, not at all, and as a
    // real. Each form has to survive the binary format with its type, because isEnabled treats
    // them differently.
    add("79", plist_new_bool(0), 65535, 123, 0x840000);
    add("64", plist_new_uint(1), 32, 49, 0x100000);
    add("60", plist_new_uint(0), 32, 49, 0x40000);
    add("200", nullptr, 97, 0, 0x100000);
    add("32", plist_new_real(0), 65535, 126, 0x840000);
    plist_dict_set_item(root, "AppleSymbolicHotKeys", symbolic);
    // A value next to the table in the same domain, which the later write must not disturb.
    plist_dict_set_item(root, "other", plist_new_string("kept"));
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    ASSERT_NE(bin, nullptr);
    {
        // The inner block closes the file, and so flushes it, before the first reader opens it.
        std::ofstream out(home.path() / "com.apple.symbolichotkeys.plist", std::ios::binary);
        out.write(bin, length);
    }
    plist_to_bin_free(bin);
    plist_free(root);

    auto files = std::make_shared<PlistPreferenceDomain>(home.path());
    // Shares the shortcuts and their store with the fixture but takes its table from real files.
    // Activation is switched off separately, as SetUp did so only for keys.
    SystemKeys onDisk{files, shortcuts, dispatch, runner, "/tool"};
    onDisk.setApplyNow(false);
    const auto t = onDisk.table();
    EXPECT_EQ(t.size(), 5u);
    EXPECT_FALSE(SystemKeys::isEnabled("79", t));
    EXPECT_TRUE(SystemKeys::isEnabled("64", t));
    EXPECT_FALSE(SystemKeys::isEnabled("60", t));
    EXPECT_TRUE(SystemKeys::isEnabled("200", t));
    EXPECT_TRUE(SystemKeys::isEnabled("32", t)) << "a real is no integer";
    EXPECT_EQ(SystemKeys::combo("200", t), (KeyCombo{0, kCmd, "A"}));
    EXPECT_TRUE(onDisk.clashing(kCtrlLeft).empty());
    EXPECT_EQ(onDisk.clashing({49, kCmd, "Space"}), Ids{"64"});
    // The table's key shows as "A"; a lower-case text still matches because only key code and
    // modifiers are compared.
    EXPECT_EQ(onDisk.clashing({0, kCmd, "a"}), Ids{"200"});

    onlyLeft(KeyCombo{0, kCmd, "A"});
    onDisk.setWantStop(true);
    onDisk.sync();
    // A fresh reader sees the change; everything else came through intact.
    PlistPreferenceDomain again(home.path());
    const auto written = again.copyValue(kTableKey, kDomain);
    ASSERT_TRUE(written && written->asDict());
    // The expected table is the one read before with 200 alone changed. That entry had no
    // "enabled", so the write adds the member and keeps the rest.
    auto expected = t;
    expected.insert_or_assign("200", entry(false, 97, 0, 0x100000));
    EXPECT_EQ(*written->asDict(), expected);
    EXPECT_EQ(again.copyValue("other", kDomain), PlistValue("kept"));
    EXPECT_EQ(onDisk.stopped(), Ids{"200"});
}

// --- the activation run, with a scripted runner --------------------------------

TEST_F(SystemKeysTest, ActivationOutcomeMapsToApplyFailed) {
    using Reason = TaskExit::Reason;
    // Only an exit with status 0 counts as success. A non-zero status, a signal, an unknown end
    // and a tool that does not start all set applyFailed.
    const struct {
        const char* rule;
        FakeTaskRunner::Script script;
        bool failed;
    } cases[] = {
        {"exit 0", {true, 2, {Reason::exit, 0}}, false},
        {"exit 1", {true, 2, {Reason::exit, 1}}, true},
        {"killed by a signal", {true, 0, {Reason::uncaughtSignal, 9}}, true},
        {"ended, status unknown", {true, 1, {Reason::unknown, 0}}, true},
        {"does not start", {false}, true},
    };
    keys.setApplyNow(true);
    // A sync that changes nothing starts no run, so the option is flipped from row to row: the
    // first sync switches 79 off, the second switches it on, and so forth.
    bool stop = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        runner->setScript(c.script);
        // Starts from the opposite of the expected result, so that a run which did not report its
        // outcome fails the row.
        keys.setApplyFailed(!c.failed);
        onlyLeft(kCtrlLeft);
        keys.setWantStop(stop);
        stop = !stop;  // every sync changes the table
        const auto launchesBefore = runner->launches().size();
        int done = 0;
        // Filled inside the callback, to show that the outcome is already in place when done runs
        // and not only some time later.
        std::optional<bool> failedAtDone;
        keys.sync(false, [&] {
            ++done;
            failedAtDone = keys.applyFailed();
        });
        EXPECT_EQ(done, 0) << "not before sync returns";
        // The run ends on the background thread and then posts done to the main queue. Joining
        // first makes sure that the post is there, and drain returns how many posts it ran.
        dispatch.joinBackground();
        EXPECT_EQ(dispatch.drain(), 1);
        EXPECT_EQ(done, 1);
        EXPECT_EQ(failedAtDone, c.failed);
        EXPECT_EQ(dispatch.drain(), 0);
        const auto launches = runner->launches();
        // The row whose tool does not start is counted as well, since the attempt itself is
        // logged.
        ASSERT_EQ(launches.size(), launchesBefore + 1);
        EXPECT_EQ(launches.back().path, "/tool/activateSettings");
        EXPECT_EQ(launches.back().arguments, Ids{"-u"});
        EXPECT_EQ(runner->liveTasks(), 0);
        // The tool ended by itself in each row, so it must not have been terminated.
        EXPECT_EQ(runner->terminations(), 0);
    }
}

TEST_F(SystemKeysTest, OverlappingSyncsEachCallTheirOwnDoneOnce) {
    keys.setApplyNow(true);
    runner->setScript({true, 5, {TaskExit::Reason::exit, 0}});
    onlyLeft(kCtrlLeft);
    keys.setWantStop(true);
    int first = 0;
    int second = 0;
    // The first run is not waited for, so the second sync begins while the first callback is still
    // outstanding.
    keys.sync(false, [&] { ++first; });
    keys.setWantStop(false);
    keys.sync(false, [&] { ++second; });
    dispatch.joinBackground();
    dispatch.drain();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    // Each sync changed the table, and each change gets a run of its own; the two are not merged.
    EXPECT_EQ(runner->launches().size(), 2u);
    EXPECT_FALSE(keys.applyFailed());
    EXPECT_TRUE(on("79"));
}

TEST_F(SystemKeysTest, WithApplyNowOffNoRunStarts) {
    runner->setScript({true, 0, {TaskExit::Reason::exit, 1}});
    keys.setApplyFailed(true);
    onlyLeft(kCtrlLeft);
    keys.setWantStop(true);
    syncNow();
    // The table is still written. The switch holds back only the tool that would be run
    // afterwards.
    EXPECT_FALSE(on("79"));
    EXPECT_TRUE(runner->launches().empty());
    EXPECT_EQ(dispatch.backgroundStarted(), 0);
    EXPECT_TRUE(keys.applyFailed()) << "left as it was";
}

// --- the activation run, with real processes ----------------------------------

// Fake activation tools: small scripts run for real through the posix runner.
class ActivationTest : public SystemKeysTest {
  protected:
    TempDir tools;
    std::shared_ptr<PosixTaskRunner> posix = std::make_shared<PosixTaskRunner>();

    // Some tests pass the rule text as name, so the path may contain spaces and colons and has to
    // reach the runner in one piece.
    std::string tool(const std::string& name, const std::string& body) {
        const auto path = tools.path() / name;
        {
            // The script must be closed before it is run: its text may still sit in the stream's
            // buffer, and Linux refuses to execute a file that is open for writing.
            std::ofstream out(path);
            out << "#!/bin/sh\n" << body << "\n";
        }
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }
    // The new object works on the fixture's table and shortcuts, so the option and the record
    // carry over from one such object to the next. SetUp turned activation off only for keys; an
    // object made here runs the tool unless the test switches that off. The dispatch is passed by
    // reference and is declared before the object in each test, so that it outlives it.
    std::unique_ptr<SystemKeys> keysWith(const std::string& toolPath, Dispatch& d) {
        return std::make_unique<SystemKeys>(prefs, shortcuts, d, posix, toolPath);
    }
    std::string pidFile() const { return (tools.path() / "pid").string(); }
    // Gives 0 if the file is missing or holds no number, which the caller checks before it uses
    // the result as a process id.
    int recordedPid() const {
        std::ifstream in(pidFile());
        int pid = 0;
        in >> pid;
        return pid;
    }
    // Signal 0 delivers nothing and only asks whether the process exists. One that has ended but
    // has not been waited for still exists, so ESRCH means that it was collected too.
    static bool reaped(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }
};

TEST_F(ActivationTest, OutcomeOfTheToolIsKnownWhenDoneRunsOnTheMainQueue) {
    // The hanging script writes its own process id and then replaces itself with sleep by exec.
    // The id stays the same, so the recorded one belongs to the process that must be terminated.
    const struct {
        const char* rule;
        std::string body;  // empty: no tool at that path
        bool failed;
        bool hangs;
    } cases[] = {
        {"exit 0", "exit 0", false, false},
        {"exit 1", "exit 1", true, false},
        {"missing tool", "", true, false},
        {"hangs: terminated after the limit", "echo $$ > '" + pidFile() + "'\nexec sleep 30", true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        const auto path =
            c.body.empty() ? (tools.path() / "missing").string() : tool(c.rule, c.body);
        ManualDispatch main;
        auto k = keysWith(path, main);
        k->setApplyFailed(!c.failed);
        onlyLeft(kCtrlLeft);
        k->setWantStop(!k->wantStop());  // a change every time
        int done = 0;
        std::optional<bool> failedAtDone;
        std::thread::id doneThread;
        const auto start = std::chrono::steady_clock::now();
        k->sync(false, [&] {
            ++done;
            failedAtDone = k->applyFailed();
            doneThread = std::this_thread::get_id();
        });
        EXPECT_EQ(done, 0) << "not before sync returns";
        // Waits until the run has posted its result, without running it. The 20 seconds are only
        // an upper bound, well above the time at which a hanging tool is ended.
        ASSERT_TRUE(main.waitForPending(1, std::chrono::seconds(20)));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(done, 0) << "only when the main queue runs";
        EXPECT_EQ(main.drain(), 1);
        EXPECT_EQ(done, 1);
        EXPECT_EQ(failedAtDone, c.failed);
        // done has to run on the thread that drains the main queue, here the test's own.
        EXPECT_EQ(doneThread, std::this_thread::get_id());
        // Lets the background work end completely before the second drain, so that a late second
        // post would be noticed.
        main.joinBackground();
        EXPECT_EQ(main.drain(), 0);
        EXPECT_EQ(done, 1);
        if (c.hangs) {
            EXPECT_GE(took, SystemKeys::kActivationLimit);
            EXPECT_LT(took, std::chrono::seconds(15));
            const int pid = recordedPid();
            ASSERT_GT(pid, 0);
            // done may arrive a little before the terminated process is collected, so its
            // disappearance is polled for and not demanded at once.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!reaped(pid) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(reaped(pid)) << "terminated and reaped, no zombie";
        }
    }
}

TEST_F(ActivationTest, TheToolGetsTheSingleArgumentU) {
    const auto out = tools.path() / "args";
    ManualDispatch main;
    // The script writes the number of arguments and then each of them, with a bar after every
    // item. A single -u therefore gives 1|-u| and an extra or split argument would show.
    auto k = keysWith(tool("record", "printf '%s|' \"$#\" \"$@\" > '" + out.string() + "'"), main);
    onlyLeft(kCtrlLeft);
    k->setWantStop(true);
    k->sync();
    // The file written by the script may be read only after the run has finished.
    main.joinBackground();
    main.drain();
    std::ifstream in(out);
    std::string args;
    std::getline(in, args);
    EXPECT_EQ(args, "1|-u|");
    EXPECT_FALSE(k->applyFailed());
}

TEST_F(ActivationTest, WaitOnCallerRunsDoneOnTheBackgroundThread) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "exit 1" : "exit 0");
        ManualDispatch main;
        auto k = keysWith(tool(fails ? "fail" : "ok", fails ? "exit 1" : "exit 0"), main);
        k->setApplyFailed(!fails);
        onlyLeft(kCtrlLeft);
        k->setWantStop(!k->wantStop());
        std::optional<bool> failedAtDone;
        std::thread::id doneThread;
        int done = 0;
        // With true as the first argument done is called directly on the background thread. This
        // serves callers that block and so cannot drain the main queue.
        k->sync(true, [&] {
            ++done;
            failedAtDone = k->applyFailed();
            doneThread = std::this_thread::get_id();
        });
        // The callback writes to locals of this loop from another thread. Joining makes those
        // writes complete and visible before they are read.
        main.joinBackground();
        EXPECT_EQ(done, 1);
        EXPECT_EQ(failedAtDone, fails);
        EXPECT_NE(doneThread, std::this_thread::get_id());
        EXPECT_EQ(main.pending(), 0u) << "the main queue is not needed";
    }
}

TEST_F(ActivationTest, ReleaseAllRestoresWithoutTheMainQueue) {
    ManualDispatch main;
    auto k = keysWith(tool("ok", "exit 0"), main);
    onlyLeft(kCtrlLeft);
    k->setWantStop(true);
    // 79 is stopped without a run, and activation is switched on only afterwards, so the only run
    // in this test is the one releaseAll starts.
    k->setApplyNow(false);
    k->sync();
    k->setApplyNow(true);
    // Set in advance, so that finding it cleared right after releaseAll proves that the run ended,
    // and ended well, before the return.
    k->setApplyFailed(true);
    ASSERT_EQ(k->stopped(), Ids{"79"});

    k->releaseAll();  // nobody drains the main queue meanwhile
    EXPECT_FALSE(k->applyFailed()) << "the run has finished when releaseAll returns";
    EXPECT_EQ(main.pending(), 0u);
    EXPECT_TRUE(on("79"));
    EXPECT_TRUE(k->stopped().empty());
    // Giving the shortcuts back does not change what the user chose, so the next start stops them
    // again.
    EXPECT_TRUE(k->wantStop());
}

TEST_F(ActivationTest, ReleaseAllWithAHangingToolReturnsAfterTheToolsLimit) {
    ManualDispatch main;
    auto k = keysWith(tool("hang", "exec sleep 30"), main);
    onlyLeft(kCtrlLeft);
    k->setWantStop(true);
    k->setApplyNow(false);
    k->sync();
    k->setApplyNow(true);

    const auto start = std::chrono::steady_clock::now();
    k->releaseAll();
    const auto took = std::chrono::steady_clock::now() - start;
    // releaseAll has to wait until the tool is terminated at its limit; the tool itself would
    // sleep for 30 seconds.
    EXPECT_GE(took, std::chrono::seconds(5));
    EXPECT_LT(took, std::chrono::seconds(15));
    // Table and record are put right whatever becomes of the tool.
    EXPECT_TRUE(on("79"));
    EXPECT_TRUE(k->stopped().empty());
    // Makes sure that the run has stored its result before applyFailed is read.
    main.joinBackground();
    EXPECT_TRUE(k->applyFailed());
    EXPECT_EQ(main.pending(), 0u);
}

// Holds background work until the test lets it go: a run that cannot finish
// in time, whatever the tool does.
class StalledDispatch final : public Dispatch {
  public:
    // Runs what is still held, so that no work is silently dropped if a test ends early.
    ~StalledDispatch() override { release(); }
    // Only collects the work and does not run it, so a callback that counts on the main queue
    // would never be called here.
    void post(std::function<void()> work) override {
        const std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }
    // The delay is ignored; what matters is only that something was posted.
    void postAfter(std::chrono::milliseconds, std::function<void()> work) override {
        post(std::move(work));
    }
    void runInBackground(std::function<void()> work) override {
        const std::lock_guard lock(mutex_);
        held_.push_back(std::move(work));
    }
    void release() {
        // The list is taken out under the lock and run without it. The work may itself call post
        // or runInBackground, which lock the same mutex, and holding it here would block for good.
        std::vector<std::function<void()>> held;
        {
            const std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& work : held) {
            // Joined at once, so the pieces run one after the other and all have ended when
            // release returns. A second call finds an empty list and does nothing.
            std::thread(std::move(work)).join();
        }
    }
    std::size_t posted() const {
        const std::lock_guard lock(mutex_);
        return posted_.size();
    }

  private:
    // Mutable so that the const posted() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> held_;
    std::vector<std::function<void()>> posted_;
};

TEST_F(ActivationTest, ReleaseAllGivesUpWaitingAfterSixSeconds) {
    // Declared before the object that uses it, so it is still there when that object is gone and
    // the held run is let go.
    StalledDispatch stalled;
    auto k = keysWith(tool("ok", "exit 0"), stalled);
    onlyLeft(kCtrlLeft);
    k->setWantStop(true);
    k->setApplyNow(false);
    k->sync();
    k->setApplyNow(true);

    const auto start = std::chrono::steady_clock::now();
    k->releaseAll();
    const auto took = std::chrono::steady_clock::now() - start;
    // The held run cannot finish, so only the waiting limit of releaseAll can end the call.
    EXPECT_GE(took, SystemKeys::kReleaseWait);
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_TRUE(on("79")) << "written before the wait";

    // The run finishes after releaseAll (and its object) are gone.
    k->setApplyFailed(true);
    // The object goes first and the run second, so the run has to keep whatever it needs by itself
    // and must not reach back into the object.
    k.reset();
    stalled.release();
    // Even a run that ends this late does not turn to the main queue.
    EXPECT_EQ(stalled.posted(), 0u);
}

TEST_F(ActivationTest, TheObjectMayGoWhileItsRunGoesOn) {
    ManualDispatch main;
    // The short sleep keeps the tool running while the object is destroyed below.
    auto k = keysWith(tool("slow", "sleep 0.3\nexit 0"), main);
    onlyLeft(kCtrlLeft);
    k->setWantStop(true);
    int done = 0;
    k->sync(false, [&] { ++done; });
    k.reset();
    main.joinBackground();
    // The callback is still posted, and posted once, although the object that started the run no
    // longer exists.
    EXPECT_EQ(main.drain(), 1);
    EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace kadorina
