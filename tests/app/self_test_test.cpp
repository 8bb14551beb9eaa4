// The self-check's own object: its line format, the files it removes, and
// what a run reports when something it relies on is broken. Runs in a private
// X session (DISPLAY names it) with Qt on the offscreen platform.
#include "self_test.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "keys/system_keys.h"
#include "prefs/plist_preference_domain.h"
#include "system/file_lock.h"
#include "temp_dir.h"
#include "x_session_environment.h"

namespace kadorina {
namespace {

using testing::TempDir;

// A newline ends a line rather than starting another, so "a\nb\n" gives two entries and empty text
// gives none. The row counts below rely on this.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// A text shorter than the prefix compares unequal, so this is false for it and throws nothing.
bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A check line without its mark and detail: what says which check it is.
std::string label(const std::string& line) {
    std::string rest = line;
    // The marks are multi-byte characters, so the length to erase is taken from the mark itself
    // and not written as a number.
    for (const std::string_view mark : {"✓ ", "✗ "}) {
        if (startsWith(rest, mark)) {
            rest.erase(0, mark.size());
        }
    }
    // The cut runs from the first full-width opening parenthesis to the end, and only when the
    // line also ends with the closing one. "✓ 既定（⌥⌘← ⌥⌘↑）" comes out as "既定", while "✓ 左上" loses
    // just its mark.
    if (const auto open = rest.find("（"); open != std::string::npos && rest.ends_with("）")) {
        rest.erase(open);
    }
    return rest;
}

// Names come back as a set, so comparisons do not depend on directory order. With the error code
// overload a directory that does not exist reads as empty instead of throwing.
std::set<std::string> filesIn(const std::filesystem::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A symbolic hot key store whose table always reads back as something that
// is not a table, whatever was written: the run's later table checks cannot
// see their own writes.
class BrokenTable final : public PreferenceDomain {
  public:
    explicit BrokenTable(std::filesystem::path dir) : files_(std::move(dir)) {}

    std::optional<PlistValue> copyValue(std::string_view key, std::string_view domain) override {
        // The key alone decides, whichever domain is asked, and every other key is answered from
        // the real files.
        if (key == SystemKeys::kTableKey) {
            return PlistValue("not a table");
        }
        return files_.copyValue(key, domain);
    }
    // Writes do go through to the files. Only reading the table back is spoilt, so the run leaves
    // real files behind that it has to remove.
    void setValue(std::string_view key, const std::optional<PlistValue>& value,
                  std::string_view domain) override {
        files_.setValue(key, value, domain);
    }
    bool synchronize(std::string_view domain) override { return files_.synchronize(domain); }

  private:
    PlistPreferenceDomain files_;
};

// What one run gave: the value returned by run(), its standard output split into rows, and its
// error text, kept apart so that the row count is not disturbed by messages.
struct Outcome {
    bool result = false;
    std::vector<std::string> lines;
    std::string errors;
};

class SelfTestRun : public ::testing::Test {
  protected:
    TempDir home_;
    // Initialised from home_, which therefore has to be declared first. The directory is only
    // named here; a test that needs files in it beforehand creates it.
    std::filesystem::path prefs_ = home_.path() / "Library" / "Preferences";

    // Each call makes a new SelfTest with new streams, so two runs in one test share nothing but
    // the directory prefs_.
    Outcome run(std::shared_ptr<PreferenceDomain> tables = nullptr) {
        std::ostringstream out;
        std::ostringstream err;
        SelfTest selfTest(SelfTest::Setup{prefs_, std::move(tables), &out, &err});
        Outcome r;
        r.result = selfTest.run();
        // Checked on every run made through here: the returned value and ok() must tell the same
        // story.
        EXPECT_EQ(selfTest.ok(), r.result);
        r.lines = lines(out.str());
        r.errors = err.str();
        return r;
    }
};

TEST(SelfTestCheck, PrintsOneLineInTheFixedFormatAndAFailureSticks) {
    struct Case {
        const char* rule;
        std::string_view label;
        bool outcome;
        std::string_view detail;
        std::string line;
        // What ok() must say after this row, given the rows before it. The third row fails, so the
        // fourth expects false although its own check passes.
        bool okAfter;
    };
    const Case cases[] = {
        {"a pass without detail is mark and label", "左上", true, "", "✓ 左上", true},
        {"a detail goes in full-width parentheses", "既定", true, "⌥⌘← ⌥⌘↑", "✓ 既定（⌥⌘← ⌥⌘↑）",
         true},
        {"a failure shows the cross and clears ok", "止める", false, "stopped=[]",
         "✗ 止める（stopped=[]）", false},
        {"a later pass does not set ok back", "右上", true, "", "✓ 右上", false},
    };
    std::ostringstream out;
    std::ostringstream err;
    TempDir dir;
    SelfTest selfTest(SelfTest::Setup{dir.path(), nullptr, &out, &err});
    EXPECT_TRUE(selfTest.ok());
    // Grows with each row and is compared with the whole output, so a stray extra line or a
    // changed earlier one fails too, not just a wrong last line.
    std::string expected;
    for (const Case& c : cases) {
        selfTest.check(c.label, c.outcome, c.detail);
        expected += c.line + "\n";
        EXPECT_EQ(out.str(), expected) << c.rule;
        EXPECT_EQ(selfTest.ok(), c.okAfter) << c.rule;
    }
    EXPECT_TRUE(err.str().empty());
}

TEST(SelfTestFiles, RemovesOnlyTheNamedPlistFilesAndPassesOverMissingOnes) {
    TempDir dir;
    const auto prefs = dir.path() / "prefs";
    std::filesystem::create_directories(prefs);
    for (const char* name : {"kadorina.selftest.plist", "kadorina.selftest.symbolichotkeys.plist",
                             "kadorina.selftest", "com.larkfen-apps.kadorina.plist"}) {
        std::ofstream(prefs / name) << "x";
    }
    // Lies one level above prefs, exactly where the name "../outside" would lead once ".plist" is
    // added.
    std::ofstream(dir.path() / "outside.plist") << "x";
    std::ostringstream out;
    // Output and errors share one stream, so the single emptiness check at the end covers both.
    SelfTest selfTest(SelfTest::Setup{prefs, nullptr, &out, &out});

    // Names are given without their extension. "kadorina.selftest" therefore takes away
    // kadorina.selftest.plist but leaves the file that is called just that, and the names that are
    // missing, empty or lead outside must neither remove nor print anything.
    selfTest.removeFiles(
        {"missing", "kadorina.selftest", "../outside", "", "kadorina.selftest.symbolichotkeys"});

    EXPECT_EQ(filesIn(prefs),
              (std::set<std::string>{"kadorina.selftest", "com.larkfen-apps.kadorina.plist"}));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "outside.plist"));
    EXPECT_TRUE(out.str().empty());
}

TEST_F(SelfTestRun, ABrokenTableFailsItsChecksAndEveryLaterLineIsStillPrinted) {
    // The reference for the second run. It has to pass and have its full 38 rows, or the
    // comparisons by row number below would mean nothing.
    const Outcome clean = run();
    ASSERT_TRUE(clean.result) << ::testing::PrintToString(clean.lines) << clean.errors;
    ASSERT_EQ(clean.lines.size(), 38u);

    const Outcome broken = run(std::make_shared<BrokenTable>(prefs_));
    EXPECT_FALSE(broken.result);
    // The sizes must agree before the loops index both lists by the same number.
    ASSERT_EQ(broken.lines.size(), clean.lines.size()) << ::testing::PrintToString(broken.lines);
    // Marks and details may differ between the runs, so only the labels are compared: the same
    // checks, in the same order.
    for (std::size_t i = 0; i < broken.lines.size(); ++i) {
        EXPECT_EQ(label(broken.lines[i]), label(clean.lines[i])) << "row " << i + 1;
    }
    // Up to the first table write nothing differs; that row reads the table back.
    for (std::size_t i = 0; i < 22; ++i) {
        EXPECT_EQ(broken.lines[i], clean.lines[i]) << "row " << i + 1;
    }
    // Index 22 is row 23. From there to index 33 only the labels are compared, since those rows
    // may or may not depend on the table.
    EXPECT_TRUE(startsWith(broken.lines[22], "✗ Mac 側で変えたキーを読む")) << broken.lines[22];
    // The hot key rows do not read the table.
    for (std::size_t i = 34; i < 38; ++i) {
        EXPECT_EQ(broken.lines[i], clean.lines[i]) << "row " << i + 1;
    }
    // A failed run has to clean up after itself just as a passing one does.
    EXPECT_TRUE(filesIn(prefs_).empty()) << ::testing::PrintToString(filesIn(prefs_));
}

// The screen number after the dot is dropped, as ":0" and ":0.1" are one server with one set of
// keys, and "unix:0.0" names that server too. Another host stays in the name, and slashes become
// underscores so that the result is a single file name.
TEST(SelfTestKeysLock, OneLockFilePerDisplay) {
    const struct {
        const char* display;
        const char* file;
    } cases[] = {
        {":0", "kadorina-selftest-keys-:0.lock"},
        {":0.1", "kadorina-selftest-keys-:0.lock"},
        {"unix:0.0", "kadorina-selftest-keys-:0.lock"},
        {":12", "kadorina-selftest-keys-:12.lock"},
        {"localhost:10.0", "kadorina-selftest-keys-localhost:10.lock"},
        {"/tmp/.X11-unix/X3", "kadorina-selftest-keys-_tmp_.X11-unix_X3.lock"},
        {"", "kadorina-selftest-keys-.lock"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SelfTest::keysLockPath("/run/user/1000", c.display),
                  std::filesystem::path("/run/user/1000") / c.file)
            << c.display;
    }
    // In the directory every user shares, each user has a lock of their own.
    EXPECT_EQ(SelfTest::keysLockPath("/tmp", ":0"),
              std::filesystem::path("/tmp") /
                  ("kadorina-selftest-keys-" + std::to_string(::geteuid()) + "-:0.lock"));
}

TEST_F(SelfTestRun, ARunWaitsForItsTurnOnlySoLongAndThenStillChecksEverything) {
    // A run that never lets go holds this display's lock.
    TempDir locks;
    // The lock has to be taken under the very name the run will work out from the same DISPLAY,
    // otherwise the two would not meet.
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    auto held = FileLock::acquire(SelfTest::keysLockPath(locks.path(), display),
                                  std::chrono::milliseconds(0));
    ASSERT_TRUE(held);

    std::ostringstream out;
    std::ostringstream err;
    SelfTest selfTest(
        SelfTest::Setup{prefs_, nullptr, &out, &err, locks.path(), std::chrono::milliseconds(300)});
    // With the lock held throughout, the 300 ms wait must run out. That is reported on the error
    // stream only: the result stays true and all 38 rows are printed.
    EXPECT_TRUE(selfTest.run()) << out.str() << err.str();
    EXPECT_EQ(lines(out.str()).size(), 38u);
    EXPECT_NE(err.str().find("cannot take turns with other self-checks on this display"),
              std::string::npos)
        << err.str();
}

TEST_F(SelfTestRun, UsesFilesOfItsOwnAndRemovesThoseOfRunsThatAreGone) {
    std::filesystem::create_directories(prefs_);
    // A process id that no process has now.
    pid_t gone = 0;
    {
        // A child that exits at once and is waited for leaves a process id that was real but is
        // free again. Without the wait it would remain as a zombie and still count as existing.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::_exit(0);
        }
        ::waitpid(child, nullptr, 0);
        gone = child;
    }
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH confirms that the id
    // has not been handed out again in the meantime.
    ASSERT_TRUE(::kill(gone, 0) != 0 && errno == ESRCH);
    const std::string dead = std::to_string(gone);
    // The parent process serves as an id that is in use but is not this run's own.
    const std::string alive = std::to_string(::getppid());
    for (const std::string& name : std::vector<std::string>{
             "kadorina.selftest.plist", "kadorina.selftest.symbolichotkeys.plist",
             "kadorina.selftest." + dead + ".plist", "kadorina.selftest." + dead + ".plist.lock",
             "kadorina.selftest.symbolichotkeys." + dead + ".plist",
             "kadorina.selftest." + alive + ".plist",
             "kadorina.selftest.symbolichotkeys." + alive + ".plist", "kadorina.selftest.x.plist",
             "kadorina.shot." + dead + ".plist"}) {
        std::ofstream(prefs_ / name) << "x";
    }
    const Outcome r = run();
    EXPECT_TRUE(r.result) << ::testing::PrintToString(r.lines) << r.errors;
    // Nine files went in and four stay. The two without a process id and the three of the dead
    // process are gone, its lock file included, and so are the files of this run.
    EXPECT_EQ(
        filesIn(prefs_),
        (std::set<std::string>{"kadorina.selftest." + alive + ".plist",
                               "kadorina.selftest.symbolichotkeys." + alive + ".plist",
                               "kadorina.selftest.x.plist", "kadorina.shot." + dead + ".plist"}))
        << "a live process's files, names of another shape and the other mode's files stay";
    EXPECT_EQ(SelfTest::ownDomain(SelfTest::kSuite),
              "kadorina.selftest." + std::to_string(::getpid()));
}

TEST_F(SelfTestRun, AKeyHeldByAnotherClientFailsTheRegistrationAndThePress) {
    // Another client holds ⌃⌘F12 (X keycode 96; Super is Mod4 in the
    // server's default map) before the run asks for it.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    // xcb_connect returns a connection object even when it fails, so the error has to be asked
    // for.
    ASSERT_EQ(xcb_connection_has_error(other), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    // The checked request waits for the server's answer. A key that somebody already holds would
    // show up here and not as a puzzling result later.
    xcb_generic_error_t* error = xcb_request_check(
        other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4, 96,
                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    ASSERT_EQ(error, nullptr);

    const Outcome r = run();
    // Closing the connection gives the key back. It comes before the assertions, which can leave
    // the test early and would otherwise keep the key from later tests.
    xcb_disconnect(other);

    EXPECT_FALSE(r.result);
    ASSERT_EQ(r.lines.size(), 38u) << ::testing::PrintToString(r.lines);
    // The two middle rows expect no registration and no call, which also holds when registering
    // failed. Only the first and last of the four need the key.
    EXPECT_EQ(r.lines[34], "✗ 止めていないときは登録される（registered=0）");
    EXPECT_EQ(r.lines[35], "✓ 一時停止で全部外れる");
    EXPECT_EQ(r.lines[36], "✓ 止めているあいだは押しても呼ばれない");
    EXPECT_EQ(r.lines[37], "✗ 止めるを外すと押して呼ばれる（got=[]）");
    for (std::size_t i = 0; i < 34; ++i) {
        EXPECT_TRUE(startsWith(r.lines[i], "✓ ")) << r.lines[i];
    }
    EXPECT_TRUE(filesIn(prefs_).empty());
}

}  // namespace
}  // namespace kadorina

int main(int argc, char** argv) {
    // Nothing is shown: the offscreen platform serves the event loop and the
    // drawing, the X session the hot keys.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Built after the platform variable is set, because the constructor reads it, and before the
    // tests, which need an application object.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kadorina::testing::XSessionEnvironment);
    // GoogleTest owns the environment added above and sets it up before the first test runs.
    return RUN_ALL_TESTS();
}
