/*
 * Checks preferences kept as plist files: which directory they belong in, how files move over from
 * the old folder, how typed reads treat other kinds of value, and when changes reach the disk. The
 * fixture gives each test a store below its own temporary home, so the user's real preferences are
 * not involved. Tests of the directory rules replace HOME and XDG_CONFIG_HOME for one scope at a
 * time. To prove that something was really saved, the domain tests read it back through a second
 * object on the same directory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "prefs/plist_preference_domain.h"
#include "prefs/plist_user_defaults.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace kadorina {
namespace {

class UserDefaultsTest : public ::testing::Test {
  protected:
    testing::TempDir home;
    // Members are initialised in the order of declaration: this path needs home, and store needs
    // this path. The directory is not created here, so the first write has to make it.
    std::filesystem::path prefs = home.path() / "Library" / "Preferences";
    PlistUserDefaults store = PlistUserDefaults::standard(prefs);
};

TEST_F(UserDefaultsTest, StandardStoreIsTheApplicationDomain) {
    EXPECT_EQ(store.path(), prefs / "com.larkfen-apps.kadorina.plist");
}

TEST_F(UserDefaultsTest, DefaultDirectoryIsTheXdgConfigFolder) {
    {
        const testing::ScopedEnv env("HOME", home.path().c_str());
        const testing::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "conf").c_str());
        EXPECT_EQ(defaultPreferencesDirectory(), home.path() / "conf" / "kadorina");
        // The old folder depends on HOME alone; the XDG_CONFIG_HOME set above must not shift it.
        EXPECT_EQ(legacyPreferencesDirectory(), prefs);
    }
    // An XDG_CONFIG_HOME that is unset, empty or relative is ignored, as the
    // XDG Base Directory rules say.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/conf"}) {
        const testing::ScopedEnv env("HOME", home.path().c_str());
        const testing::ScopedEnv config("XDG_CONFIG_HOME", value);
        EXPECT_EQ(defaultPreferencesDirectory(), home.path() / ".config" / "kadorina")
            << (value ? value : "(unset)");
    }
    // Without a usable HOME the password database decides; a relative
    // directory would put files wherever the program was started.
    for (const char* value : {"relative/home", "", static_cast<const char*>(nullptr)}) {
        const testing::ScopedEnv env("HOME", value);
        const testing::ScopedEnv config("XDG_CONFIG_HOME", nullptr);
        const auto dir = defaultPreferencesDirectory();
        // The outcome depends on the account that runs the test, so only its form is checked:
        // either no directory at all, or an absolute one ending in the application's folder.
        EXPECT_TRUE(dir.empty() || (dir.is_absolute() && dir.filename() == "kadorina"))
            << (value ? value : "(unset)") << ": " << dir;
    }
}

// Files of earlier versions in ~/Library/Preferences move to the XDG folder
// once, never over a newer file.
TEST_F(UserDefaultsTest, PreferencesOfEarlierVersionsMoveOnceAndNeverOverANewerFile) {
    using std::filesystem::path;
    enum class Target { none, older, newer };
    const struct {
        const char* rule;
        Target target;
        bool otherFileInOldFolder;
        const char* expectedNew;  // the content at the new place afterwards
        bool oldStays;
        bool oldFolderStays;
    } cases[] = {
        {"nothing there yet: moved, the emptied folders go", Target::none, false, "old", false,
         false},
        {"an older file there: replaced", Target::older, false, "old", false, false},
        {"a newer file there: both kept", Target::newer, false, "new", true, true},
        {"other files in the old folder: it stays", Target::none, true, "old", false, true},
    };
    const std::string domain = "com.larkfen-apps.kadorina";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        testing::TempDir dir;
        const path from = dir.path() / "Library" / "Preferences";
        const path to = dir.path() / ".config" / "kadorina";
        std::filesystem::create_directories(from);
        // The temporary stream closes at the end of the statement, so no late write can disturb
        // the file times set further down.
        std::ofstream(from / (domain + ".plist")) << "old";
        if (c.otherFileInOldFolder) {
            std::ofstream(from / "com.example.other.plist") << "other";
        }
        if (c.target != Target::none) {
            std::filesystem::create_directories(to);
            std::ofstream(to / (domain + ".plist")) << "new";
            const auto now = std::filesystem::file_time_type::clock::now();
            // Both times are set by hand, since files written moments apart could be too close to
            // compare. The old-folder file is always one hour old; the target is either two hours
            // old and gets replaced, or as of now and is kept.
            std::filesystem::last_write_time(from / (domain + ".plist"),
                                             now - std::chrono::hours(1));
            std::filesystem::last_write_time(
                to / (domain + ".plist"),
                now + (c.target == Target::newer ? std::chrono::hours(0) : -std::chrono::hours(2)));
        }
        // The second domain has no file in the old folder and must add no message. One message is
        // therefore expected in every row, also where the old file is kept.
        const auto said = migratePreferences(from, to, {domain, "com.apple.symbolichotkeys"});
        EXPECT_EQ(said.size(), 1u);
        std::ifstream in(to / (domain + ".plist"));
        std::string content;
        in >> content;
        EXPECT_EQ(content, c.expectedNew);
        EXPECT_EQ(std::filesystem::exists(from / (domain + ".plist")), c.oldStays);
        EXPECT_EQ(std::filesystem::exists(from), c.oldFolderStays);
        // The parent folder shares the fate of the old one: it goes when the move leaves it empty,
        // and stays as long as a file remains below it.
        EXPECT_EQ(std::filesystem::exists(dir.path() / "Library"), c.oldFolderStays);
        // Once is enough: nothing more to do the next time.
        if (!c.oldStays) {
            EXPECT_TRUE(migratePreferences(from, to, {domain}).empty());
        }
    }
}

// Numbers count as true unless they are zero, and text is read by its meaning after leading
// blanks, so "7" is true but "0" and "no" are not. Data and arrays give false whatever they
// contain. The text rows also guard the conversion into PlistValue: a string literal that turned
// into a bool would make even "no" true.
TEST_F(UserDefaultsTest, BoolForKeyReadsBooleansNumbersAndText) {
    struct Row {
        // Empty stands for a key that is absent; the loop then removes it instead of storing a
        // value.
        std::optional<PlistValue> stored;
        bool expected;
    };
    const Row rows[] = {
        {std::nullopt, false},
        {true, true},
        {false, false},
        {1, true},
        {0, false},
        {2.5, true},
        {0.0, false},
        {"YES", true},
        {"  true", true},
        {"7", true},
        {"no", false},
        {"0", false},
        {"", false},
        {PlistData{1}, false},
        {PlistArray{true}, false},
    };
    for (const auto& r : rows) {
        if (r.stored) {
            store.setObject(*r.stored, "flag");
        } else {
            store.removeObject("flag");
        }
        EXPECT_EQ(store.boolForKey("flag"), r.expected);
    }
    ASSERT_TRUE(store.setBool(true, "flag"));
    EXPECT_TRUE(store.boolForKey("flag"));
}

TEST_F(UserDefaultsTest, TypedReadsAnswerNothingForOtherKinds) {
    store.setObject(PlistArray{"79", "80"}, "list");
    store.setObject(PlistArray{"79", 80}, "mixed");
    store.setObject(PlistDict{{"1", PlistData{}}}, "dict");
    store.setObject("text", "text");
    EXPECT_EQ(store.stringArrayForKey("list"), (std::vector<std::string>{"79", "80"}));
    // One element that is not a string voids the whole array; the caller does not get a shortened
    // list holding just "79".
    EXPECT_EQ(store.stringArrayForKey("mixed"), std::nullopt);
    EXPECT_EQ(store.stringArrayForKey("dict"), std::nullopt);
    EXPECT_EQ(store.stringArrayForKey("missing"), std::nullopt);
    EXPECT_EQ(store.dictionaryForKey("dict"), (PlistDict{{"1", PlistData{}}}));
    EXPECT_EQ(store.dictionaryForKey("list"), std::nullopt);
    EXPECT_EQ(store.dictionaryForKey("text"), std::nullopt);
    EXPECT_EQ(store.stringArrayForKey("text"), std::nullopt);
}

TEST_F(UserDefaultsTest, SuitesAreSeparateDomainsAndCanBeRemoved) {
    // Both objects share a directory, and the domain name alone keeps their files apart.
    PlistUserDefaults suite(prefs, "kadorina.selftest");
    store.setBool(true, "paused");
    suite.setBool(true, "other");
    EXPECT_FALSE(suite.boolForKey("paused"));
    EXPECT_TRUE(std::filesystem::exists(prefs / "kadorina.selftest.plist"));

    EXPECT_TRUE(store.removePersistentDomain("kadorina.selftest"));
    EXPECT_FALSE(std::filesystem::exists(prefs / "kadorina.selftest.plist"));
    // The suite object wrote this value itself, but the file was removed through the other store.
    // It must not go on answering from an old copy.
    EXPECT_FALSE(suite.boolForKey("other"));
    EXPECT_TRUE(store.boolForKey("paused"));

    // Removing the store's own domain must also drop what this object would still answer from
    // memory.
    EXPECT_TRUE(store.removePersistentDomain(store.domain()));
    EXPECT_FALSE(store.boolForKey("paused"));
}

TEST_F(UserDefaultsTest, RemovingAnAbsentKeyWritesNothing) {
    // An absent key is a success, not an error, and must not leave an empty file behind.
    EXPECT_TRUE(store.removeObject("nothing"));
    EXPECT_FALSE(std::filesystem::exists(store.path()));
}

TEST(PreferenceDomainTest, CopySetRemoveAndSynchronize) {
    testing::TempDir home;
    PlistPreferenceDomain prefs(home.path());
    const std::string_view domain = "com.apple.symbolichotkeys";
    EXPECT_EQ(prefs.copyValue("AppleSymbolicHotKeys", domain), std::nullopt);
    const PlistValue table = PlistDict{{"79", PlistDict{{"enabled", false}}}};
    prefs.setValue("AppleSymbolicHotKeys", table, domain);
    EXPECT_EQ(prefs.copyValue("AppleSymbolicHotKeys", domain), table);
    EXPECT_TRUE(prefs.synchronize(domain));
    // A new object has seen none of the calls above, so it can find the table only if it was
    // saved.
    EXPECT_EQ(PlistPreferenceDomain(home.path()).copyValue("AppleSymbolicHotKeys", domain), table);

    // An empty value removes the key. No synchronize() follows, yet the new object below must
    // already miss the key, so setValue() has to pass the change on by itself.
    prefs.setValue("AppleSymbolicHotKeys", std::nullopt, domain);
    EXPECT_EQ(prefs.copyValue("AppleSymbolicHotKeys", domain), std::nullopt);
    EXPECT_EQ(PlistPreferenceDomain(home.path()).copyValue("AppleSymbolicHotKeys", domain),
              std::nullopt);
}

TEST(PreferenceDomainTest, SynchronizeReportsAWriteThatDidNotReachTheDisk) {
    testing::TempDir home;
    const auto blocked = home.path() / "blocked";
    // A regular file in the directory's place makes the write fail for every user, root included,
    // which permissions would not do.
    std::ofstream(blocked) << "a file where the directory should be";
    PlistPreferenceDomain prefs(blocked);
    prefs.setValue("k", PlistValue(1), "d");
    EXPECT_EQ(prefs.copyValue("k", "d"), PlistValue(1));  // still read back in this process
    EXPECT_FALSE(prefs.synchronize("d"));
    std::filesystem::remove(blocked);
    // No value is set again here, so the failed write must have been remembered as pending. This
    // call also has to create the directory, since only the blocking file stood at that path.
    EXPECT_TRUE(prefs.synchronize("d"));  // the retry lands once it can
    EXPECT_EQ(PlistPreferenceDomain(blocked).copyValue("k", "d"), PlistValue(1));
}

}  // namespace
}  // namespace kadorina
