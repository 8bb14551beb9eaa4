/*
 * Checks how XdgLoginItem writes, reads, hides and removes the autostart entry kadorina.desktop,
 * and how the application's menu item follows that file. Most tests build a Dirs, which gives the
 * item a user directory and a system directory under a temporary one, plus callbacks that record
 * opened folders and messages. A test puts something at an entry's path and then asks status(),
 * where the user's entry decides before the system's. Where a read could block, it runs on a
 * detached thread or under a watchdog, so a hang becomes a failure. The tests of fromEnvironment()
 * change variables of the whole process.
 */
#include "xdg_login_item.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QMenu>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app_world.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace kadorina {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// passes for a missing file. The tests pair such checks with one on the status or on text that
// must be there.
std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes the parent directories and replaces what the file held. The stream is a temporary, so the
// text is written out and the file closed before the function returns.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Ends with a newline, so a case can append a further key to the same group. Its Exec differs from
// Dirs::exe, and the cases below still expect such an entry to count as enabled.
const std::string kEntryHead = "[Desktop Entry]\nType=Application\nName=Kadorina\nExec=kadorina\n";

// A user configuration directory and a system one, both empty at first.
struct Dirs {
    // The order of the members matters: the paths are built from tmp, and item from the paths and
    // the two lists. The callbacks capture this, so a Dirs must stay where it was made and not be
    // copied or moved.
    TempDir tmp;
    fs::path home = tmp.path() / "config";
    fs::path system = tmp.path() / "etc-xdg";
    // Holds a space so that quoting in the Exec line is put to the test. No such file is created,
    // so registering cannot depend on it existing.
    fs::path exe = "/opt/Kadorina Apps/bin/kadorina";
    std::vector<fs::path> opened;
    std::vector<std::string> said;
    XdgLoginItem item{home,
                      {system},
                      exe,
                      [this](const fs::path& p) { opened.push_back(p); },
                      [this](const std::string& line) { said.push_back(line); }};
    fs::path entry() const { return home / "autostart" / "kadorina.desktop"; }
    fs::path systemEntry() const { return system / "autostart" / "kadorina.desktop"; }
};

TEST(XdgLoginItem, RegisteringWritesAnAutostartEntryThatRunsThisExecutable) {
    Dirs d;
    EXPECT_EQ(d.item.status(), LoginItem::Status::notRegistered);
    ASSERT_TRUE(d.item.registerItem());
    EXPECT_EQ(d.item.entryPath(), d.entry());
    const std::string text = read(d.entry());
    // A reverse search limited to position 0 finds the text only at the very start, which makes it
    // a test for the first line.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nExec=\"/opt/Kadorina Apps/bin/kadorina\"\n"), std::string::npos)
        << "the absolute path, quoted since it holds a space:\n"
        << text;
    EXPECT_EQ(text.find("Hidden"), std::string::npos);
    EXPECT_EQ(d.item.status(), LoginItem::Status::enabled);
    // An entry is run at login, so other users must not be able to write to it.
    EXPECT_EQ(fs::status(d.entry()).permissions() & fs::perms::others_write, fs::perms::none);
    // Nothing left beside it.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(d.entry().parent_path()), fs::directory_iterator()),
        1);
}

TEST(XdgLoginItem, UnregisteringRemovesTheEntry) {
    Dirs d;
    ASSERT_TRUE(d.item.registerItem());
    ASSERT_TRUE(d.item.unregisterItem());
    EXPECT_FALSE(fs::exists(d.entry()));
    EXPECT_EQ(d.item.status(), LoginItem::Status::notRegistered);
    // A second call finds neither a user entry nor a system one and still succeeds, so callers
    // need not ask for the status first.
    EXPECT_TRUE(d.item.unregisterItem()) << "nothing to remove is no failure";
}

struct StatusCase {
    // Also becomes the last part of the test's name, where GoogleTest accepts only letters, digits
    // and underscores and wants each name once.
    const char* name;
    // No value means the file is not created at all, which is different from an empty file.
    std::optional<std::string> user;
    std::optional<std::string> system;
    LoginItem::Status expected;
};

// Shows a failing case by its name. GoogleTest finds this function through the namespace of the
// argument.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class XdgLoginItemStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(XdgLoginItemStatus, ReadsTheEntryThatDecides) {
    const StatusCase& c = GetParam();
    Dirs d;
    if (c.user) {
        write(d.entry(), *c.user);
    }
    if (c.system) {
        write(d.systemEntry(), *c.system);
    }
    EXPECT_EQ(d.item.status(), c.expected);
}

// The groups matter as much as the keys: Hidden=true after "[Desktop Action x]" belongs to that
// group and leaves the entry enabled. In "userHidesTheSystemEntry" both files exist and the
// system's would be enabled alone, but the user's Hidden=true wins and the answer is
// notRegistered.
INSTANTIATE_TEST_SUITE_P(
    Cases, XdgLoginItemStatus,
    ::testing::Values(
        StatusCase{"none", std::nullopt, std::nullopt, LoginItem::Status::notRegistered},
        StatusCase{"present", kEntryHead, std::nullopt, LoginItem::Status::enabled},
        StatusCase{"hidden", kEntryHead + "Hidden=true\n", std::nullopt,
                   LoginItem::Status::notRegistered},
        StatusCase{"hiddenFalse", kEntryHead + "Hidden=false\n", std::nullopt,
                   LoginItem::Status::enabled},
        StatusCase{"switchedOffInGnome", kEntryHead + "X-GNOME-Autostart-enabled=false\n",
                   std::nullopt, LoginItem::Status::notRegistered},
        StatusCase{"hiddenInAnotherGroupCountsNot",
                   kEntryHead + "[Desktop Action x]\nHidden=true\n", std::nullopt,
                   LoginItem::Status::enabled},
        StatusCase{"systemEntryAlone", std::nullopt, kEntryHead, LoginItem::Status::enabled},
        StatusCase{"userHidesTheSystemEntry", kEntryHead + "Hidden=true\n", kEntryHead,
                   LoginItem::Status::notRegistered},
        StatusCase{"hiddenSystemEntry", std::nullopt, kEntryHead + "Hidden=true\n",
                   LoginItem::Status::notRegistered}),
    [](const auto& info) { return std::string(info.param.name); });

// What may stand at an entry's path besides a desktop entry: the entry is
// never read, the status comes at once, and the user is told once.
struct SpecialCase {
    const char* name;
    // Gets the entry's path while not even its directory exists, so each function has to make the
    // parents too.
    std::function<void(const fs::path&)> make;
    LoginItem::Status expected;
    // Looked for as a part of the message. It must not be null, since the test reads its first
    // character to see whether a message is expected.
    const char* why;  // part of the message; empty: no message
};

void PrintTo(const SpecialCase& c, std::ostream* os) {
    *os << c.name;
}

// Opening a FIFO for reading normally waits until somebody opens it for writing. Nobody does here,
// so a plain read of the entry would hang.
void makeFifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

// Takes the link first and its target second, the reverse of create_symlink.
void linkTo(const fs::path& path, const fs::path& target) {
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
}

// `item.status()` on a thread of its own, so that a read that blocks fails
// the case instead of hanging the run (the thread is then abandoned).
std::optional<LoginItem::Status> statusWithin(XdgLoginItem& item, std::chrono::milliseconds limit) {
    // Shared with the thread, which may finish long after this function has given up and must
    // still find a promise to fill. The item is only referred to, so the caller has to keep it
    // alive that long.
    auto done = std::make_shared<std::promise<LoginItem::Status>>();
    auto answer = done->get_future();
    std::thread([done, &item] { done->set_value(item.status()); }).detach();
    // A future taken from a promise does not wait in its destructor, as one from std::async would,
    // so returning here really leaves the thread behind.
    if (answer.wait_for(limit) != std::future_status::ready) {
        return std::nullopt;
    }
    return answer.get();
}

class XdgLoginItemSpecialEntry : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(XdgLoginItemSpecialEntry, ReadsAsNotRegisteredWithoutBlockingAndSaysSoOnce) {
    const SpecialCase& c = GetParam();
    // Leaked on a hang: the abandoned thread still refers to it.
    auto* d = new Dirs;
    c.make(d->entry());
    const auto first = statusWithin(d->item, std::chrono::seconds(2));
    // On a hang this leaves the test before the delete at its end, which is what keeps the object
    // alive for the thread.
    ASSERT_TRUE(first) << "status() still running after 2 s";
    EXPECT_EQ(*first, c.expected);
    // Asked again (the menu asks each time it opens): the same, not said again.
    EXPECT_EQ(statusWithin(d->item, std::chrono::seconds(2)), c.expected);
    // The streamed front() is evaluated only when the expectation fails, that is when the list has
    // an element.
    if (*c.why == '\0') {
        EXPECT_TRUE(d->said.empty()) << d->said.front();
    } else {
        // One message after two calls of status(): the second call found the same thing and stayed
        // silent.
        ASSERT_EQ(d->said.size(), 1u);
        EXPECT_NE(d->said[0].find(d->entry().string()), std::string::npos) << d->said[0];
        EXPECT_NE(d->said[0].find(c.why), std::string::npos) << d->said[0];
        EXPECT_NE(d->said[0].find("counts as not opening at login"), std::string::npos)
            << d->said[0];
    }
    delete d;
}

// The links show that the target decides: one to a normal entry is enabled, one to /dev/zero is
// refused. Reading the latter would not block but would never reach an end.
INSTANTIATE_TEST_SUITE_P(
    Cases, XdgLoginItemSpecialEntry,
    ::testing::Values(SpecialCase{"normalEntry", [](const fs::path& p) { write(p, kEntryHead); },
                                  LoginItem::Status::enabled, ""},
                      SpecialCase{"linkToANormalEntry",
                                  [](const fs::path& p) {
                                      write(p.parent_path() / "elsewhere", kEntryHead);
                                      linkTo(p, p.parent_path() / "elsewhere");
                                  },
                                  LoginItem::Status::enabled, ""},
                      SpecialCase{"fifo", makeFifo, LoginItem::Status::notRegistered, "(a FIFO)"},
                      SpecialCase{"linkToDevZero",
                                  [](const fs::path& p) { linkTo(p, "/dev/zero"); },
                                  LoginItem::Status::notRegistered, "(a character device)"},
                      SpecialCase{"directory", [](const fs::path& p) { fs::create_directories(p); },
                                  LoginItem::Status::notRegistered, "(a directory)"},
                      SpecialCase{"oversized",
                                  [](const fs::path& p) {
                                      // The 61 bytes of the head push the file past the limit. The
                                      // filler is one long comment line, so apart from its size
                                      // the entry would be valid.
                                      write(p, kEntryHead +
                                                   std::string(XdgLoginItem::kMaxEntrySize, '#'));
                                  },
                                  LoginItem::Status::notRegistered, "larger than 65536 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XdgLoginItem, ASpecialSystemEntryReadsAsNotRegisteredAndCanBeOverridden) {
    Dirs d;
    makeFifo(d.systemEntry());
    const auto status = statusWithin(d.item, std::chrono::seconds(2));
    ASSERT_TRUE(status) << "status() still running after 2 s";
    EXPECT_EQ(*status, LoginItem::Status::notRegistered);
    // The message has to name the system's path and not the user's, so that the reader looks at
    // the right file.
    ASSERT_EQ(d.said.size(), 1u);
    EXPECT_NE(d.said[0].find(d.systemEntry().string()), std::string::npos) << d.said[0];
    // Registering writes the user's entry, which decides from then on.
    ASSERT_TRUE(d.item.registerItem());
    EXPECT_EQ(d.item.status(), LoginItem::Status::enabled);
    EXPECT_TRUE(fs::is_fifo(d.systemEntry())) << "the system's file is left alone";
}

TEST(XdgLoginItem, AnEntryThatBecomesReadableAgainIsToldAboutAgainWhenItBreaks) {
    Dirs d;
    makeFifo(d.entry());
    EXPECT_EQ(d.item.status(), LoginItem::Status::notRegistered);
    // Clears the FIFO away, so the registration that follows starts with no entry there.
    fs::remove(d.entry());
    ASSERT_TRUE(d.item.registerItem());
    EXPECT_EQ(d.item.status(), LoginItem::Status::enabled);
    // mkfifo fails when the path exists, so the regular entry has to go first.
    fs::remove(d.entry());
    makeFifo(d.entry());
    EXPECT_EQ(d.item.status(), LoginItem::Status::notRegistered);
    // One message for each time the entry broke. Remembering the path for good would give one, and
    // forgetting nothing in between would hide the second break from the user.
    EXPECT_EQ(d.said.size(), 2u);
}

TEST(XdgLoginItem, UnregisteringOverridesASystemEntryInsteadOfLeavingItOn) {
    Dirs d;
    write(d.systemEntry(), kEntryHead);
    ASSERT_EQ(d.item.status(), LoginItem::Status::enabled);
    // Removing the user's file would not help here, as the system's entry would decide again. So
    // an entry with Hidden=true is written in the user's directory to cover it.
    ASSERT_TRUE(d.item.unregisterItem());
    EXPECT_NE(read(d.entry()).find("\nHidden=true\n"), std::string::npos);
    EXPECT_EQ(d.item.status(), LoginItem::Status::notRegistered);
    EXPECT_EQ(read(d.systemEntry()), kEntryHead) << "the system's file is left alone";

    ASSERT_TRUE(d.item.registerItem());
    EXPECT_EQ(d.item.status(), LoginItem::Status::enabled);
    // Registering replaces the hiding entry as a whole, so no Hidden key is left that would still
    // switch it off.
    EXPECT_EQ(read(d.entry()).find("Hidden"), std::string::npos);
}

TEST(XdgLoginItem, AFailedWriteIsReportedAndLeavesTheStatus) {
    Dirs d;
    // The configuration directory is a file: nothing can be made below it.
    write(d.home, "not a directory");
    EXPECT_FALSE(d.item.registerItem());
    // A path that leads through a regular file counts as having no entry, not as an error.
    EXPECT_EQ(d.item.status(), LoginItem::Status::notRegistered);
}

TEST(XdgLoginItem, RefusesAnExecutableItCannotName) {
    TempDir tmp;
    // In turn: a relative path, one with a percent sign, which starts a field code in an Exec
    // line, one with a control character, and an empty one. Each must be refused before anything
    // is written.
    for (const fs::path& exe : {fs::path("kadorina"), fs::path("/opt/a%b/kadorina"),
                                fs::path("/opt/\x01/kadorina"), fs::path()}) {
        XdgLoginItem item(tmp.path(), {}, exe);
        EXPECT_FALSE(item.registerItem()) << exe;
        EXPECT_FALSE(fs::exists(item.entryPath())) << exe;
    }
}

TEST(XdgLoginItem, OpensTheAutostartFolderForItsSettings) {
    Dirs d;
    d.item.openLoginItemsSettings();
    // The folder was not created by this test, and the callback only records the path, so no file
    // manager is started.
    EXPECT_EQ(d.opened, std::vector<fs::path>{d.home / "autostart"});
}

TEST(XdgLoginItem, FromTheEnvironmentUsesXdgConfigHomeAndThisExecutable) {
    TempDir tmp;
    const char* savedConfig = ::getenv("XDG_CONFIG_HOME");
    // Copied before the variable is changed, since setenv may invalidate the pointer from getenv.
    // Afterwards savedConfig serves only to tell whether the variable was set.
    const std::string saved = savedConfig != nullptr ? savedConfig : "";
    ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
    XdgLoginItem item = XdgLoginItem::fromEnvironment();
    EXPECT_EQ(item.entryPath(), tmp.path() / "autostart" / "kadorina.desktop");
    ASSERT_TRUE(item.registerItem());
    const std::string exe = XdgLoginItem::runningExecutable().string();
    EXPECT_TRUE(fs::path(exe).is_absolute());
    // Expects the path without quotes, so the test program itself has to lie where no quoting is
    // needed.
    EXPECT_NE(read(item.entryPath()).find("\nExec=" + exe + "\n"), std::string::npos)
        << read(item.entryPath());

    // A relative value is to be ignored (XDG base directory standard).
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    const char* home = ::getenv("HOME");
    EXPECT_EQ(XdgLoginItem::fromEnvironment().entryPath(),
              fs::path(home != nullptr ? home : "") / ".config" / "autostart" / "kadorina.desktop");
    // An unset variable is unset again and not left empty, so later tests find the environment as
    // it was.
    if (savedConfig != nullptr) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

TEST(XdgLoginItem, WithoutAnAbsoluteHomeNothingIsWrittenWhereTheProgramRuns) {
    const testing::ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    for (const char* home : {"relative/home", ""}) {
        const testing::ScopedEnv env("HOME", home);
        // The password database's home, or none at all: never a path that
        // depends on the working directory.
        const fs::path entry = XdgLoginItem::fromEnvironment().entryPath();
        // The one relative path allowed is the entry's place below an empty configuration
        // directory, which stands for no home being found. Registering must then fail, or it would
        // write into the working directory.
        EXPECT_TRUE(entry.is_absolute() || entry == fs::path("autostart") / "kadorina.desktop")
            << home << ": " << entry;
        if (!entry.is_absolute()) {
            EXPECT_FALSE(XdgLoginItem::fromEnvironment().registerItem()) << home;
        }
    }
    // Where "relative/home" would have ended up had HOME been taken as it stood.
    EXPECT_FALSE(fs::exists("relative"));
}

// The delegate's menu item over the real autostart entry.
TEST(XdgLoginItem, TheMenuItemTogglesTheEntry) {
    // Made before the delegate, as is the AppWorld, so both are destroyed after it.
    Dirs d;
    testing::AppWorld w;
    auto delegate = std::make_unique<AppDelegate>(
        AppDelegate::Services{w.shortcuts,
                              w.hotKeys,
                              w.systemKeys,
                              w.snapper,
                              *w.workspace,
                              d.item,
                              w.alerts,
                              w.dispatch,
                              {}},
        AppDelegate::Desktop{
            [] { return true; }, {}, [](const QString&) {}, {}, [] {}, {}, {}, {}});
    delegate->applicationDidFinishLaunching();
    // Emitting the signal by hand stands for opening the menu. The test repeats it after each
    // change and before reading the mark.
    delegate->menu()->aboutToShow();
    EXPECT_EQ(delegate->loginMark(), AppDelegate::Mark::off);

    delegate->loginItem()->trigger();
    EXPECT_TRUE(fs::exists(d.entry()));
    delegate->menu()->aboutToShow();
    EXPECT_EQ(delegate->loginMark(), AppDelegate::Mark::on);

    delegate->loginItem()->trigger();
    EXPECT_FALSE(fs::exists(d.entry()));
    delegate->menu()->aboutToShow();
    EXPECT_EQ(delegate->loginMark(), AppDelegate::Mark::off);
    EXPECT_TRUE(w.alerts.shown().empty());

    // A configuration directory that cannot hold the entry.
    fs::remove_all(d.home);
    // The directory was removed just before, as a file cannot be written where a directory stands.
    write(d.home, "not a directory");
    delegate->loginItem()->trigger();
    // The earlier toggles showed no alert, so the single one here comes from the failed
    // registration.
    ASSERT_EQ(w.alerts.shown().size(), 1u);
    EXPECT_EQ(w.alerts.shown()[0].message,
              QString::fromUtf8("ログイン時に開く設定を変えられませんでした"));
}

// A FIFO where the entry belongs: the launch (which fills in the menu) comes
// back, the item is unchecked, and choosing it registers the program.
TEST(XdgLoginItem, TheMenuItemOverAFifoEntryIsOffAndTurnsItOn) {
    auto* d = new Dirs;  // leaked on a hang, as above
    makeFifo(d->entry());
    testing::AppWorld w;
    auto delegate = std::make_unique<AppDelegate>(
        AppDelegate::Services{w.shortcuts,
                              w.hotKeys,
                              w.systemKeys,
                              w.snapper,
                              *w.workspace,
                              d->item,
                              w.alerts,
                              w.dispatch,
                              {}},
        AppDelegate::Desktop{
            [] { return true; }, {}, [](const QString&) {}, {}, [] {}, {}, {}, {}});
    // The launch reads the entry on this thread; a blocking read would hang
    // here, so a watchdog ends the run instead.
    auto launched = std::make_shared<std::atomic<bool>>(false);
    std::thread([launched] {
        // 200 steps of 10 ms give the launch 2 s. Short steps let the watchdog end soon after the
        // flag is set.
        for (int i = 0; i < 200 && !*launched; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!*launched) {
            std::fputs("the launch is still reading the autostart entry after 2 s\n", stderr);
            // Ends the process at once without running destructors, as the main thread would still
            // be stuck in its read.
            std::_Exit(1);
        }
    }).detach();
    delegate->applicationDidFinishLaunching();
    delegate->menu()->aboutToShow();
    *launched = true;
    EXPECT_EQ(delegate->loginMark(), AppDelegate::Mark::off);
    EXPECT_FALSE(delegate->loginItem()->isChecked());
    // The launch and the opening of the menu led to one message between them.
    EXPECT_EQ(d->said.size(), 1u);

    delegate->loginItem()->trigger();
    // The FIFO itself is replaced by a regular file. Writing into it would have left a FIFO at the
    // path.
    EXPECT_TRUE(fs::is_regular_file(d->entry()));
    delegate->menu()->aboutToShow();
    EXPECT_EQ(delegate->loginMark(), AppDelegate::Mark::on);
    EXPECT_TRUE(w.alerts.shown().empty());
    // The delegate was given d->item, so it has to go before the object that holds the item.
    delegate.reset();
    delete d;
}

}  // namespace
}  // namespace kadorina
