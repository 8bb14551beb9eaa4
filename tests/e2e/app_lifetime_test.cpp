// The tray application's life as a whole, with real processes in private X
// sessions: one instance per session (a later launch hands over to it), the
// restore guard that switches the system shortcuts back on when the program
// is killed, and the end that losing the display brings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_process.h"
#include "temp_dir.h"
#include "user_preferences.h"
#include "x_probe.h"
#include "x_session.h"

namespace kadorina {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppProcess;
using testing::eventually;
using testing::executable;
using testing::Preferences;
using testing::XProbe;
using testing::XSession;

constexpr const char* kGuardName = "kadorina-guard";
constexpr const char* kGuardSaid = "kadorina-guard:";
constexpr const char* kLostAllBack =
    "kadorina: lost the connection to the X server; any system shortcuts Kadorina had turned off "
    "are back on";

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A process watched through a pidfd, so that its number, once free, is never
// mistaken for it.
class Watched {
  public:
    explicit Watched(pid_t pid)
        : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~Watched() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    pid_t pid() const { return pid_; }
    bool ok() const { return fd_ >= 0; }
    // Whether it has ended, waiting at most `limit`.
    bool ended(std::chrono::milliseconds limit = 0ms) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }

  private:
    pid_t pid_;
    int fd_;
};

// The children of `parent` with the process name `name`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string stat = readFile(entry.path() / "stat");
        // "pid (name) state ppid …"; the name may hold anything, ')' included.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) {
            out.push_back(static_cast<pid_t>(std::stol(stat)));
        }
    }
    return out;
}

struct Descriptor {
    int number = -1;
    std::string target;  // what /proc/<pid>/fd/<n> links to
    bool closeOnExec = false;
};

std::vector<Descriptor> descriptorsOf(pid_t pid) {
    std::vector<Descriptor> out;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
        Descriptor d;
        d.number = std::stoi(entry.path().filename().string());
        d.target = fs::read_symlink(entry.path(), ec).string();
        std::istringstream info(readFile(proc / "fdinfo" / entry.path().filename()));
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("flags:", 0) == 0) {
                d.closeOnExec = (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
            }
        }
        out.push_back(std::move(d));
    }
    return out;
}

// "socket:[inode]" of the listening Unix socket bound to `path`.
std::optional<std::string> listeningSocket(const fs::path& path) {
    std::istringstream table(readFile("/proc/net/unix"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, bound;
        fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound;
        constexpr unsigned long kAcceptsConnections = 0x10000;  // __SO_ACCEPTCON
        if (bound == path.string() && (std::stoul(flags, nullptr, 16) & kAcceptsConnections)) {
            return "socket:[" + inode + "]";
        }
    }
    return std::nullopt;
}

// What tells a rewrite of a file from no write at all.
struct FileIdentity {
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identityOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileIdentity{
        st.st_ino, st.st_size,
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool exitedWith(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// A private session with a tray, and the program started in it (or in
// another session) with the test's home: every launch of one test shares
// the user's files and runtime directory, as launches of one user do.
class AppLifetime : public ::testing::Test {
  protected:
    void SetUp() override {
        session_ = startSession();
        ASSERT_TRUE(session_);
        probe_ = std::make_unique<XProbe>(session_->display().c_str());
        ASSERT_TRUE(probe_->ok());
    }

    static std::unique_ptr<XSession> startSession() {
        XSession::Options options;
        options.tray = true;
        std::string error;
        auto session = XSession::start(options, &error);
        EXPECT_TRUE(session) << error;
        return session;
    }

    std::unique_ptr<AppProcess> launch(const std::string& display) {
        std::string error;
        auto app = AppProcess::start({executable("KADORINA", KADORINA_EXECUTABLE)},
                                     {display, home_.path(), {}}, &error);
        EXPECT_TRUE(app) << error;
        return app;
    }
    std::unique_ptr<AppProcess> launch() { return launch(session_->display()); }

    // Launched, and running with its icon in the tray.
    std::unique_ptr<AppProcess> launchRunning() {
        auto app = launch();
        EXPECT_TRUE(app && eventually([&] { return hasIcon(*app); })) << report(app.get());
        return app;
    }

    bool hasIcon(const AppProcess& app) { return probe_->trayIconOf(app.pid()) != XCB_WINDOW_NONE; }

    bool showsSettings(pid_t pid) {
        for (const auto w : probe_->clientsOf(pid)) {
            if (probe_->title(w) == "設定") {
                return true;
            }
        }
        return false;
    }

    // The one-instance files of a display, as SingleInstance names them.
    fs::path instanceFile(const std::string& display, const std::string& extension) const {
        return home_.path() / ".runtime" / ("kadorina-" + display + extension);
    }

    // The guard `app` forked at launch, watched from now on.
    std::unique_ptr<Watched> guardOf(const AppProcess& app) {
        std::vector<pid_t> found;
        eventually([&] {
            found = childrenNamed(app.pid(), kGuardName);
            return !found.empty();
        });
        EXPECT_EQ(found.size(), 1u) << "one guard";
        if (found.empty()) {
            return nullptr;
        }
        auto guard = std::make_unique<Watched>(found.front());
        EXPECT_TRUE(guard->ok());
        return guard;
    }

    // Ends `app` through its orderly path.
    static void quit(AppProcess& app) {
        app.signal(SIGTERM);
        EXPECT_TRUE(exitedWith(app.wait(10s), 0)) << report(&app);
    }

    static std::string report(const AppProcess* app) {
        return app == nullptr
                   ? std::string()
                   : "\n--- standard error of " + std::to_string(app->pid()) + "\n" + app->errors();
    }

    testing::TempDir home_;
    std::unique_ptr<XSession> session_;
    std::unique_ptr<XProbe> probe_;
};

TEST_F(AppLifetime, ASecondLaunchHandsOverToTheRunningOneAndEndsWithoutTouchingAnything) {
    Preferences prefs(home_.path());
    prefs.clashWithTheSystem();
    auto first = launchRunning();
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return prefs.stopped79(); })) << report(first.get());
    ASSERT_FALSE(showsSettings(first->pid())) << "with a tray, nothing opens at launch";
    std::vector<std::optional<FileIdentity>> before;
    for (const auto& file : prefs.files()) {
        before.push_back(identityOf(file));
        ASSERT_TRUE(before.back()) << file;
    }

    // Twice: the first hand-over leaves nothing behind that stops the next.
    for (int launchNumber = 2; launchNumber <= 3; ++launchNumber) {
        auto later = launch();
        ASSERT_TRUE(later);
        EXPECT_TRUE(exitedWith(later->wait(10s), 0))
            << "launch " << launchNumber << report(later.get()) << report(first.get());
        EXPECT_EQ(later->errors(), "") << "launch " << launchNumber;
        EXPECT_TRUE(eventually([&] { return showsSettings(first->pid()); }))
            << "launch " << launchNumber << report(first.get());
    }

    EXPECT_TRUE(first->running());
    EXPECT_TRUE(hasIcon(*first));
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(identityOf(prefs.files()[i]), before[i])
            << prefs.files()[i] << " was written after the first had settled";
    }
    EXPECT_TRUE(prefs.stopped79());
    quit(*first);
    EXPECT_TRUE(prefs.restored79());
}

TEST_F(AppLifetime, EachDisplayRunsAnInstanceOfItsOwn) {
    auto other = startSession();
    ASSERT_TRUE(other);
    XProbe otherProbe(other->display().c_str());
    auto here = launchRunning();
    ASSERT_TRUE(here);
    auto there = launch(other->display());
    ASSERT_TRUE(there);
    EXPECT_TRUE(eventually([&] { return otherProbe.trayIconOf(there->pid()) != XCB_WINDOW_NONE; }))
        << report(there.get());
    EXPECT_TRUE(here->running());
    quit(*there);
    quit(*here);
}

TEST_F(AppLifetime, AStartAfterAKillIsNotHeldUpByWhatTheKilledOneLeft) {
    auto killed = launchRunning();
    ASSERT_TRUE(killed);
    const auto socket = instanceFile(session_->display(), ".sock");
    ASSERT_TRUE(eventually([&] { return listeningSocket(socket).has_value(); }));
    ASSERT_TRUE(killed->signal(SIGKILL));
    ASSERT_TRUE(killed->wait(10s));
    ASSERT_TRUE(fs::exists(socket)) << "the socket file is left behind";

    auto next = launchRunning();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->running());
    EXPECT_TRUE(eventually([&] { return listeningSocket(socket).has_value(); }))
        << "listening again";
    quit(*next);
}

// The lock held by someone who does not answer: an instance that is quitting
// (it stops answering before it lets go), or one that hangs.
TEST_F(AppLifetime, ALaunchWaitsForTheLockAWhileAndOnlyThenGivesUp) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> letGoAfter;
    };
    for (const Case& c : {Case{"let go soon", 500ms}, Case{"kept", std::nullopt}}) {
        const auto lockPath = instanceFile(session_->display(), ".lock");
        fs::create_directories(lockPath.parent_path());
        const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);

        auto app = launch();
        ASSERT_TRUE(app);
        if (c.letGoAfter) {
            std::this_thread::sleep_for(*c.letGoAfter);
            ::close(lock);
            EXPECT_TRUE(eventually([&] { return hasIcon(*app); })) << c.name << report(app.get());
            quit(*app);
        } else {
            EXPECT_TRUE(exitedWith(app->wait(10s), 1)) << c.name << report(app.get());
            EXPECT_NE(app->errors().find("already running on this display but does not answer"),
                      std::string::npos)
                << c.name << report(app.get());
            ::close(lock);
        }
    }
}

TEST_F(AppLifetime, WhenTheProgramIsKilledItsGuardRestoresWithinASecondAndEnds) {
    Preferences prefs(home_.path());
    prefs.clashWithTheSystem();
    auto app = launchRunning();
    ASSERT_TRUE(app);
    ASSERT_TRUE(eventually([&] { return prefs.stopped79(); })) << report(app.get());
    const auto guard = guardOf(*app);
    ASSERT_TRUE(guard);

    ASSERT_TRUE(app->signal(SIGKILL));
    EXPECT_TRUE(eventually([&] { return prefs.restored79(); }, 1s)) << report(app.get());
    EXPECT_TRUE(guard->ended(2s)) << "the guard is still there";
    ASSERT_TRUE(app->wait(10s));
    EXPECT_NE(app->errors().find(std::string(kGuardSaid) +
                                 " Kadorina ended without its orderly quit; the system shortcuts "
                                 "it had turned off are back on"),
              std::string::npos)
        << report(app.get());
    EXPECT_TRUE(prefs.systemKeys->wantStop()) << "the option stays on";
}

// Settings an earlier version kept in the macOS place are moved to the XDG
// one at the first start, and are what the program then goes by.
TEST_F(AppLifetime, SettingsInTheFormerPlaceMoveToTheXdgFolderAtStart) {
    const fs::path former = home_.path() / "Library" / "Preferences";
    {
        Preferences planted(home_.path(), home_.path() / "planted");
        planted.clashWithTheSystem();
        fs::create_directories(former);
        for (const auto& file : planted.files()) {
            fs::rename(file, former / file.filename());
        }
    }
    auto app = launchRunning();
    ASSERT_TRUE(app);
    Preferences prefs(home_.path());
    EXPECT_TRUE(eventually([&] { return prefs.stopped79(); })) << report(app.get());
    EXPECT_FALSE(fs::exists(home_.path() / "Library")) << "the emptied folders stay";
    quit(*app);
    EXPECT_TRUE(prefs.restored79());
}

TEST_F(AppLifetime, AnOrderlyQuitDismissesTheGuard) {
    Preferences prefs(home_.path());
    prefs.clashWithTheSystem();
    auto app = launchRunning();
    ASSERT_TRUE(app);
    ASSERT_TRUE(eventually([&] { return prefs.stopped79(); })) << report(app.get());
    const auto guard = guardOf(*app);
    ASSERT_TRUE(guard);

    quit(*app);
    EXPECT_TRUE(prefs.restored79());
    EXPECT_TRUE(guard->ended(1s)) << "the guard outlives a clean quit";
    EXPECT_EQ(app->errors().find(kGuardSaid), std::string::npos)
        << "the program gave the shortcuts back itself" << report(app.get());
}

TEST_F(AppLifetime, TheGuardHoldsNothingOfTheProgramsButItsEndAndTheLock) {
    auto app = launchRunning();
    ASSERT_TRUE(app);
    const auto guard = guardOf(*app);
    ASSERT_TRUE(guard);
    const auto lock = instanceFile(session_->display(), ".lock");
    const auto listening = listeningSocket(instanceFile(session_->display(), ".sock"));
    ASSERT_TRUE(listening);

    // The program's: whatever a program it starts would inherit keeps the
    // instance alive (the lock, the socket) or the guard waiting (its end).
    int lockHeld = 0;
    for (const auto& d : descriptorsOf(app->pid())) {
        if (d.target == lock.string() || d.target == *listening) {
            ++lockHeld;
            EXPECT_TRUE(d.closeOnExec) << d.number << " " << d.target;
        }
    }
    EXPECT_EQ(lockHeld, 2) << "the lock and the listening socket";

    // The guard's: standard input and output on /dev/null, standard error
    // where the program's goes, and only its end, the lock and its signals.
    int sockets = 0;
    bool holdsLock = false;
    for (const auto& d : descriptorsOf(guard->pid())) {
        if (d.number <= 1) {
            EXPECT_EQ(d.target, "/dev/null") << d.number;
        } else if (d.number == 2) {
            continue;
        } else if (d.target.rfind("socket:", 0) == 0) {
            ++sockets;
            EXPECT_NE(d.target, *listening) << "the guard answers no launch";
        } else if (d.target == lock.string()) {
            holdsLock = true;
        } else {
            EXPECT_EQ(d.target, "anon_inode:[signalfd]") << d.number;
        }
    }
    EXPECT_EQ(sockets, 1) << "its end only: no X connection, no instance socket";
    EXPECT_TRUE(holdsLock);
    quit(*app);
}

TEST_F(AppLifetime, TheGuardIgnoresInterruptAndHangUpAndEndsAtOnceWhenToldToWhileTheProgramRuns) {
    Preferences prefs(home_.path());
    prefs.clashWithTheSystem();
    auto app = launchRunning();
    ASSERT_TRUE(app);
    ASSERT_TRUE(eventually([&] { return prefs.stopped79(); })) << report(app.get());
    const auto guard = guardOf(*app);
    ASSERT_TRUE(guard);

    for (const int s : {SIGINT, SIGHUP}) {
        ASSERT_EQ(::kill(guard->pid(), s), 0);
        EXPECT_FALSE(guard->ended(300ms)) << "ended by signal " << s;
    }
    ASSERT_EQ(::kill(guard->pid(), SIGTERM), 0);
    EXPECT_TRUE(guard->ended(1s));
    // The program still keeps its promise itself.
    EXPECT_TRUE(app->running());
    EXPECT_TRUE(prefs.stopped79());
    quit(*app);
    EXPECT_TRUE(prefs.restored79());
    EXPECT_EQ(app->errors().find(kGuardSaid), std::string::npos) << report(app.get());
}

// The display goes away under the program: the server stops (alone, or at
// logout, when the session's processes are also sent SIGHUP; the program's
// own connection usually notices first), or only Qt's connection is cut,
// which Qt reports from its event loop and then ends the process. (The
// program's own connection owns no resource by which it could be cut alone.)
enum class Loss { serverStopped, logout, qtConnectionCut };

const char* nameOf(Loss loss) {
    switch (loss) {
        case Loss::serverStopped:
            return "ServerStopped";
        case Loss::logout:
            return "ServerStoppedAtLogout";
        case Loss::qtConnectionCut:
            break;
    }
    return "QtsConnectionCut";
}

void PrintTo(Loss loss, std::ostream* os) {
    *os << nameOf(loss);
}

class LosingTheDisplay : public AppLifetime, public ::testing::WithParamInterface<Loss> {
  protected:
    // Cuts the connection of `app` that made its tray icon: Qt's.
    void cutQtsConnection(const AppProcess& app) {
        xcb_connection_t* c = probe_->conn();
        const xcb_window_t icon = probe_->trayIconOf(app.pid());
        ASSERT_NE(icon, XCB_WINDOW_NONE);
        // KillClient takes any resource of a client and ends that client:
        // every window of it goes with it.
        xcb_kill_client(c, icon);
        xcb_flush(c);
        EXPECT_TRUE(eventually([&] {
            const std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> a(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, icon), nullptr),
                &std::free);
            return a == nullptr;
        })) << "Qt's connection is cut";
    }
};

TEST_P(LosingTheDisplay, GivesTheShortcutsBackOnceAndSaysOnlyWhatIsTrue) {
    Preferences prefs(home_.path());
    prefs.clashWithTheSystem();
    auto app = launchRunning();
    ASSERT_TRUE(app);
    ASSERT_TRUE(eventually([&] { return prefs.stopped79(); })) << report(app.get());
    const auto guard = guardOf(*app);
    ASSERT_TRUE(guard);

    switch (GetParam()) {
        case Loss::logout:
            ASSERT_TRUE(app->signal(SIGHUP));
            [[fallthrough]];
        case Loss::serverStopped:
            probe_.reset();
            session_->stopServer();
            break;
        case Loss::qtConnectionCut:
            cutQtsConnection(*app);
            break;
    }
    const auto status = app->wait(10s);
    ASSERT_TRUE(status) << "still running" << report(app.get());
    const std::string errors = app->errors();
    EXPECT_TRUE(prefs.restored79()) << errors;
    EXPECT_EQ(errors.find("could not"), std::string::npos) << errors;
    EXPECT_EQ(errors.find(kGuardSaid), std::string::npos)
        << "the program gave the shortcuts back itself" << errors;
    EXPECT_TRUE(guard->ended(1s));
    const auto said = errors.find("kadorina: lost the connection");
    if (said == std::string::npos && GetParam() == Loss::logout) {
        // The hang-up came first: the orderly end. (Its status may still be
        // 1: Xlib ends the process when Qt closes its display after the
        // server has gone.)
        return;
    }
    ASSERT_NE(said, std::string::npos) << errors;
    EXPECT_TRUE(exitedWith(status, 1)) << *status << errors;
    EXPECT_EQ(errors.find(kLostAllBack), said) << errors;
    EXPECT_EQ(errors.find("kadorina: lost the connection", said + 1), std::string::npos)
        << "said once" << errors;
}

INSTANTIATE_TEST_SUITE_P(Ways, LosingTheDisplay,
                         ::testing::Values(Loss::serverStopped, Loss::logout,
                                           Loss::qtConnectionCut),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

}  // namespace
}  // namespace kadorina
