// The desktop's own shortcut stores under the same rules as the table:
// clashes, switching off exactly one accelerator with a record written
// first, and putting back exactly what was there.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fake_desktop_store.h"
#include "fake_task_runner.h"
#include "fake_user_defaults.h"
#include "keys/modifiers.h"
#include "keys/system_keys.h"
#include "manual_dispatch.h"
#include "prefs/plist_value.h"

namespace kadorina {
namespace {

using testing::FakeDesktopStore;
using testing::FakeTaskRunner;
using testing::FakeUserDefaults;
using testing::ManualDispatch;
using List = FakeDesktopStore::List;

constexpr std::uint32_t kCtrl = carbon::controlKey;
constexpr std::uint32_t kOpt = carbon::optionKey;
constexpr std::uint32_t kCmd = carbon::cmdKey;

// An action is the schema and the key joined by a colon. The tests that search record texts for
// "switch-to-workspace-left" rely on that part appearing in no other action here.
const std::string kLeft = "org.gnome.desktop.wm.keybindings:switch-to-workspace-left";
const std::string kRight = "org.gnome.desktop.wm.keybindings:switch-to-workspace-right";
const std::string kOverviewUp = "org.gnome.shell.keybindings:shift-overview-up";
// With the default shortcuts only the middle accelerator clashes, so switching it off has to keep
// a neighbour on either side and their order.
const List kLeftDefault = {"<Super>Page_Up", "<Super><Alt>Left", "<Control><Alt>Left"};
const List kRightDefault = {"<Super>Page_Down", "<Super><Alt>Right", "<Control><Alt>Right"};

// The map gives the key combination the fake store reports for each accelerator text: Super
// becomes command, Alt option, and Control or Primary control. An accelerator that a test adds
// needs an entry here to take part in clashes.
std::shared_ptr<FakeDesktopStore> gnomeLikeStore() {
    auto store = std::make_shared<FakeDesktopStore>(
        "gsettings", std::map<std::string, KeyCombo>{
                         {"<Super><Alt>Left", {123, kCmd | kOpt, "←"}},
                         {"<Super><Alt>Right", {124, kCmd | kOpt, "→"}},
                         {"<Super><Alt>Up", {126, kCmd | kOpt, "↑"}},
                         {"<Control><Alt>Left", {123, kCtrl | kOpt, "←"}},
                         {"<Control><Alt>Right", {124, kCtrl | kOpt, "→"}},
                         {"<Super>Page_Up", {116, kCmd, "PgUp"}},
                         {"<Super>Page_Down", {121, kCmd, "PgDn"}},
                         {"<Primary>F1", {122, kCtrl, "F1"}},
                     });
    store->addEntry(kLeft, kLeftDefault);
    store->addEntry(kRight, kRightDefault);
    // This entry has a single accelerator, so switching it off leaves an empty list, which is a
    // value of its own and not the same as no user value.
    store->addEntry(kOverviewUp, {"<Super><Alt>Up"});
    return store;
}

// Shortcuts at their defaults (⌥⌘← ⌥⌘↑ ⌥⌘→ …), no table, one store.
class StoresTest : public ::testing::Test {
  protected:
    // The order of these members matters: keys is built last, by make(), which uses shortcuts and
    // dispatch, and it is destroyed first, while they still exist.
    std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();
    Shortcuts shortcuts{defaults};
    ManualDispatch dispatch;
    std::shared_ptr<FakeDesktopStore> store = gnomeLikeStore();
    std::unique_ptr<SystemKeys> keys = make({store});

    // Each SystemKeys made here shares the fixture's shortcuts and dispatch, so a second call
    // stands for a later start of the program on the same settings.
    std::unique_ptr<SystemKeys> make(SystemKeys::Stores stores) {
        auto k = std::make_unique<SystemKeys>(nullptr, shortcuts, dispatch,
                                              std::make_shared<FakeTaskRunner>(), "/no/tool",
                                              std::move(stores));
        k->setUsesTable(false);
        k->setApplyNow(false);
        return k;
    }
    // sync, with its background writes finished and its completion run.
    void syncAndSettle(SystemKeys& k) {
        // Counts the completions, so that one that never runs and one that runs twice both fail
        // the check at the end.
        int done = 0;
        k.sync(false, [&] { ++done; });
        // A completion may start one more sync, with writes of its own.
        for (int round = 0; round < 3 && done == 0; ++round) {
            // Join before drain: the background writes have to be over before the work they hand
            // back can be run. Three rounds are the limit, so a sync that never completes fails
            // the test instead of hanging it.
            dispatch.joinBackground();
            dispatch.drain();
        }
        EXPECT_EQ(done, 1);
    }
    void syncAndSettle() { syncAndSettle(*keys); }
    // Looks in the current store, so a test that replaces store gets ids from the new one. A
    // missing binding fails the test without stopping it, and the id is then empty.
    std::string idOf(const std::string& action, const std::string& accelerator) const {
        for (const auto& b : store->bindings()) {
            if (b.action == action && b.accelerator == accelerator) {
                return SystemKeys::bindingId(*store, b);
            }
        }
        ADD_FAILURE() << action << " has no " << accelerator;
        return {};
    }
};

TEST_F(StoresTest, TheDefaultsClashWithTheDesktopsOwnBindingsAndNameThem) {
    const auto left = idOf(kLeft, "<Super><Alt>Left");
    const auto up = idOf(kOverviewUp, "<Super><Alt>Up");
    const auto right = idOf(kRight, "<Super><Alt>Right");
    // Clashes come in the order left, top, right, each with the ids that share its key. No sync is
    // needed first.
    EXPECT_EQ(keys->clashesNow(),
              (std::vector<SystemKeys::Clash>{
                  {Side::left, {left}}, {Side::top, {up}}, {Side::right, {right}}}));
    EXPECT_EQ(SystemKeys::name(left), "左のワークスペースに移動");
    EXPECT_EQ(SystemKeys::name(up), "アクティビティ画面を上へ");
    // Without the table, a key only the table's defaults know clashes with nothing.
    EXPECT_TRUE(keys->clashing(KeyCombo{123, kCtrl, "←"}).empty());
    // A name is worked out from the id text alone, with no store at hand. The "custom:" prefix is
    // enough for the first name, and an action that is not known falls back to a general one.
    EXPECT_EQ(SystemKeys::name(R"({"store":"gsettings","action":"custom:/x/","accelerator":"a"})"),
              "カスタムショートカット");
    EXPECT_EQ(
        SystemKeys::name(R"({"store":"xfconf","action":"xfwm4/unheard_of","accelerator":"a"})"),
        "デスクトップ標準のショートカット");
}

TEST_F(StoresTest, OnlyTheClashingAcceleratorIsSwitchedOffAndADefaultComesBackAsADefault) {
    keys->setWantStop(true);
    syncAndSettle();
    EXPECT_EQ(store->effective(kLeft), (List{"<Super>Page_Up", "<Control><Alt>Left"}));
    EXPECT_EQ(store->effective(kRight), (List{"<Super>Page_Down", "<Control><Alt>Right"}));
    EXPECT_EQ(store->effective(kOverviewUp), List{});
    // One record for each accelerator taken out: left, right and up.
    EXPECT_EQ(keys->stopped().size(), 3u);
    EXPECT_TRUE(keys->clashesNow().empty());
    EXPECT_FALSE(keys->applyFailed());

    keys->releaseAll();
    dispatch.drain();
    // Reset, never the default written as a value of the user's.
    for (const auto& action : {kLeft, kRight, kOverviewUp}) {
        EXPECT_FALSE(store->userValue(action)) << action;
    }
    EXPECT_TRUE(keys->stopped().empty());
    // Releasing puts the entries back but leaves the user's wish on.
    EXPECT_TRUE(keys->wantStop());
}

TEST_F(StoresTest, PutsBackOnlyWhatIsStillItsOwn) {
    // A user value that differs from the default, so a reset cannot pass for a true restore.
    // Taking out the clashing accelerator leaves just <Primary>F1.
    const List mine = {"<Super><Alt>Left", "<Primary>F1"};
    const struct {
        const char* rule;
        // Runs between the switching off and the putting back.
        std::function<void(FakeDesktopStore&)> meanwhile;
        std::optional<List> expected;  // the user value of the left entry at the end
        bool recordKept;
    } cases[] = {
        {"a value of the user's comes back exactly", [](FakeDesktopStore&) {}, mine, false},
        {"changed by the user meanwhile: left alone",
         [](FakeDesktopStore& s) { s.setUserValue(kLeft, List{"<Super>Page_Up"}); },
         List{"<Super>Page_Up"}, false},
        {"reset by the user meanwhile: left alone",
         [](FakeDesktopStore& s) { s.setUserValue(kLeft, std::nullopt); }, std::nullopt, false},
        {"the store cannot be reached: the record is kept for later",
         [](FakeDesktopStore& s) { s.setReachable(false); }, List{"<Primary>F1"}, true},
        {"a write that fails: the record is kept for later",
         [](FakeDesktopStore& s) { s.failWrites(true); }, List{"<Primary>F1"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        store = gnomeLikeStore();
        // Set before the first sync, so that this is the value found when the accelerator is
        // switched off.
        store->setUserValue(kLeft, mine);
        keys = make({store});
        shortcuts.resetAll();
        keys->setWantStop(true);
        syncAndSettle();
        // Without this check the first case would pass even if nothing had ever been switched off,
        // since its value would still be there untouched.
        ASSERT_EQ(store->userValue(kLeft), List{"<Primary>F1"});
        c.meanwhile(*store);

        keys->setWantStop(false);
        syncAndSettle();
        // Only after the sync, so that the putting back itself met the unreachable store.
        store->setReachable(true);
        EXPECT_EQ(store->userValue(kLeft), c.expected);
        const auto recorded = keys->stopped();
        // Looks for the left entry alone, because the right and up entries have records of their
        // own that can be kept when the store fails.
        const bool leftRecorded = std::any_of(recorded.begin(), recorded.end(), [](const auto& t) {
            return t.find("switch-to-workspace-left") != std::string::npos;
        });
        EXPECT_EQ(leftRecorded, c.recordKept);
        EXPECT_EQ(keys->applyFailed(), c.recordKept);
    }
}

TEST_F(StoresTest, WhatCannotBeSwitchedOffStaysAClashAndIsNeverRecorded) {
    const struct {
        const char* rule;
        std::function<void(FakeDesktopStore&)> setUp;
    } cases[] = {
        {"a locked key", [](FakeDesktopStore& s) { s.lock(kLeft); }},
        {"a store that is only read", [](FakeDesktopStore& s) { s.setReadOnly(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        store = gnomeLikeStore();
        c.setUp(*store);
        keys = make({store});
        keys->setWantStop(true);
        syncAndSettle();
        EXPECT_EQ(store->effective(kLeft), kLeftDefault);
        // A lock holds for the left entry only, and the other two may still be switched off and
        // recorded, so the list need not be empty.
        for (const auto& text : keys->stopped()) {
            EXPECT_EQ(text.find("switch-to-workspace-left"), std::string::npos) << text;
        }
        // front() on an empty list is undefined, hence the assertion that ends the test first.
        ASSERT_FALSE(keys->clashesNow().empty());
        EXPECT_EQ(keys->clashesNow().front().first, Side::left);
    }
}

TEST_F(StoresTest, OnlyWhatAWritableStoreOrTheTableHoldsCanBeSwitchedOff) {
    const auto id = idOf(kLeft, "<Super><Alt>Left");
    EXPECT_TRUE(keys->canSwitchOff(id));
    // Changed under the same SystemKeys, so the answer has to follow the store's present state.
    store->setReadOnly(true);
    EXPECT_FALSE(keys->canSwitchOff(id)) << "a store that is only read";
    EXPECT_FALSE(keys->canSwitchOff(
        R"({"store":"kglobalaccel","action":"kwin/Switch Window Left","accelerator":"x"})"))
        << "a store this session does not have";
    EXPECT_FALSE(keys->canSwitchOff("{not json"));
    // Table ids, while the table takes part.
    EXPECT_FALSE(keys->canSwitchOff("79"));
    // The store is still read-only here, so this yes comes from the table alone.
    keys->setUsesTable(true);
    EXPECT_TRUE(keys->canSwitchOff("79"));
}

TEST_F(StoresTest, PauseAndAChangedShortcutSwitchBackOnAndOffAgain) {
    keys->setWantStop(true);
    syncAndSettle();
    // A pause puts everything back although the wish to stop stays on, which is why ending it is
    // enough to switch off again.
    shortcuts.setPaused(true);
    syncAndSettle();
    EXPECT_EQ(store->effective(kLeft), kLeftDefault);
    EXPECT_TRUE(keys->stopped().empty());

    shortcuts.setPaused(false);
    syncAndSettle();
    EXPECT_EQ(store->effective(kLeft), (List{"<Super>Page_Up", "<Control><Alt>Left"}));

    // The left target moves to ⌃⌥←: the old accelerator comes back, the new one goes.
    shortcuts.set(Side::left, KeyCombo{123, kCtrl | kOpt, "←"});
    syncAndSettle();
    // One sync does both halves: ⌥⌘← returns to its place after Page_Up, and ⌃⌥← goes.
    EXPECT_EQ(store->effective(kLeft), (List{"<Super>Page_Up", "<Super><Alt>Left"}));
    EXPECT_EQ(store->writes().back(), "apply " + kLeft);
}

TEST_F(StoresTest, NothingIsWrittenToAStoreBeforeTheRecordIsSaved) {
    keys->setWantStop(true);
    // Makes saving the record fail. The wish is set before this, while saving still works.
    defaults->failWrites(true);
    syncAndSettle();
    EXPECT_TRUE(store->writes().empty());
    EXPECT_TRUE(keys->recordFailed());
    defaults->failWrites(false);
    syncAndSettle();
    // The second sync tries again without being asked anew, with one write for each clashing
    // entry.
    EXPECT_EQ(store->writes().size(), 3u);
    EXPECT_FALSE(keys->recordFailed());
}

TEST_F(StoresTest, ANewStartPutsBackWhatTheLastOneLeftOffAndKeepsWhatItCannotReach) {
    keys->setWantStop(true);
    syncAndSettle();
    const auto left = keys->stopped();
    ASSERT_EQ(left.size(), 3u);
    // A record of a store this session does not have (KDE's, under GNOME).
    const std::string foreign =
        R"({"store":"kglobalaccel","action":"kwin/Switch Window Left","accelerator":"Meta+Alt+Left",)"
        R"("code":123,"mods":2304,"before":[1]," written":[]})";
    // The mods value 2304 is 2048 for option plus 256 for command, the same keys as the left
    // shortcut. The text before this one spells a key " written" with a leading space, and both
    // texts must survive unchanged.
    const std::string foreignWellFormed =
        R"({"action":"kwin/Switch Window Left","accelerator":"Meta+Alt+Left","before":[1],)"
        R"("code":123,"mods":2304,"store":"kglobalaccel","written":[]})";
    auto record = left;
    record.push_back(foreign);
    record.push_back(foreignWellFormed);
    // Seeded before the new SystemKeys is made, as a list already there when the program starts.
    defaults->seed(std::string(SystemKeys::kStoppedKey), PlistArray(record.begin(), record.end()));

    // The program died; the next start has the option off.
    keys = make({store});
    keys->setWantStop(false);
    syncAndSettle();
    EXPECT_FALSE(store->userValue(kLeft));
    EXPECT_FALSE(store->userValue(kOverviewUp));
    // The session's own three records are gone once their entries are reset, while the two foreign
    // ones stay, in order.
    EXPECT_EQ(keys->stopped(), (std::vector<std::string>{foreign, foreignWellFormed}));
}

}  // namespace
}  // namespace kadorina

namespace kadorina {
namespace {

// Two of the program's shortcuts on two accelerators of one entry: both go
// off, one after the other, and whichever shortcut is freed first, the entry
// ends as it was (its default in force again) once both are freed.
TEST_F(StoresTest, TwoAcceleratorsOfOneEntryComeBackExactlyWhicheverIsFreedFirst) {
    const KeyCombo ctrlAltLeft{123, kCtrl | kOpt, "←"};
    // The store has F1 with control only, so moving a side here frees its old key without causing
    // a new clash.
    const KeyCombo elsewhere{122, kCtrl | kOpt, "F1"};
    const struct {
        const char* rule;
        Side freed;
        List then;  // the entry once that side's key is free
    } cases[] = {
        {"the one switched off first is freed first",
         Side::left,
         {"<Super>Page_Up", "<Super><Alt>Left"}},
        {"the one switched off last is freed first",
         Side::center,
         {"<Super>Page_Up", "<Control><Alt>Left"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Store and keys are shared by both cases, and the side moved in the first would otherwise
        // still be on F1.
        shortcuts.resetAll();
        shortcuts.set(Side::center, ctrlAltLeft);
        keys->setWantStop(true);
        syncAndSettle();
        ASSERT_EQ(store->effective(kLeft), List{"<Super>Page_Up"});
        EXPECT_FALSE(keys->applyFailed());

        // The wish stays on, so only the freed side's accelerator returns and the other remains
        // off.
        shortcuts.set(c.freed, elsewhere);
        syncAndSettle();
        EXPECT_EQ(store->effective(kLeft), c.then);

        keys->releaseAll();
        dispatch.drain();
        // Putting the pieces back one by one could give a list equal to the default that still
        // counts as the user's. Having no user value shows that the entry was really reset.
        EXPECT_FALSE(store->userValue(kLeft)) << "not reset to its default";
        EXPECT_TRUE(keys->stopped().empty());
    }
}

}  // namespace
}  // namespace kadorina
