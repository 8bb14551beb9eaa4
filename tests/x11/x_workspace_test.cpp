// The workspace backend: the frontmost application and its activations from
// a real window manager, and the process table and URL opening it wraps.
#include "x_workspace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "mover_fixture.h"
#include "temp_dir.h"

namespace kadorina {
namespace {

using testing::Box;
using testing::ChildProcess;
using testing::kVisible;
using testing::TempDir;
using testing::WindowSetup;
using namespace std::chrono_literals;

class XWorkspaceTest : public testing::MoverFixture {
  protected:
    // The window of the xmessage program once the window manager manages
    // it, found by its class (ICCCM WM_CLASS: instance and class names).
    xcb_window_t xmessageWindow() {
        const xcb_atom_t list = other.atom("_NET_CLIENT_LIST");
        xcb_window_t found = XCB_WINDOW_NONE;
        other.waitUntil([&] {
            for (const xcb_window_t w : property(other.root(), list, XCB_ATOM_WINDOW)) {
                const auto cls = property<char>(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
                const std::string text(cls.begin(), cls.end());
                if (text.starts_with(std::string("xmessage\0", 9))) {
                    found = w;
                    return true;
                }
            }
            return false;
        });
        // As WindowClient::create: past the focus openbox gives a new window.
        if (found != XCB_WINDOW_NONE) {
            other.syncWithWindowManager();
        }
        return found;
    }

    template <class T = std::uint32_t>
    std::vector<T> property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
        std::vector<T> out;
        auto* r = xcb_get_property_reply(
            other.conn(), xcb_get_property(other.conn(), 0, w, name, type, 0, 1024), nullptr);
        if (r != nullptr) {
            const auto* v = static_cast<const T*>(xcb_get_property_value(r));
            out.assign(v, v + xcb_get_property_value_length(r) / sizeof(T));
            std::free(r);
        }
        return out;
    }
};

TEST_F(XWorkspaceTest, FrontmostIsTheProcessBehindTheActiveWindow) {
    const xcb_window_t own = other.create({});
    ASSERT_NE(own, 0U);
    ChildProcess program({"xmessage", "-geometry", "300x200+400+300", "kadorina"});
    ASSERT_GT(program.pid(), 0);
    const xcb_window_t theirs = xmessageWindow();
    ASSERT_NE(theirs, 0U);
    // A client may claim any pid; the X server knows which process made the
    // window.
    const std::uint32_t lie = 1;
    xcb_change_property(other.conn(), XCB_PROP_MODE_REPLACE, theirs, other.atom("_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &lie);
    other.sync();

    std::vector<std::int32_t> activations;
    workspace->addActivationObserver([&](std::int32_t pid) { activations.push_back(pid); });
    const struct {
        xcb_window_t window;
        std::int32_t pid;
    } steps[] = {{theirs, program.pid()}, {own, ::getpid()}, {theirs, program.pid()}};
    for (const auto& step : steps) {
        const auto seen = activations.size();
        ASSERT_TRUE(other.activate(step.window));
        settle();
        EXPECT_EQ(workspace->frontmostApplicationPid(), step.pid);
        ASSERT_TRUE(loop.runUntil([&] { return activations.size() > seen; }, 5s));
        EXPECT_EQ(activations.back(), step.pid);
    }

    // snap(side) takes the frontmost application's window.
    const Box before = other.frame(theirs).value_or(Box{});
    EXPECT_TRUE(snapper->snap(Side::bottomRight));
    const Box after = other.frame(theirs).value_or(Box{});
    EXPECT_EQ(after.right(), kVisible.right());
    EXPECT_EQ(after.bottom(), kVisible.bottom());
    EXPECT_NE(after, before);
    settle();
    EXPECT_EQ(xErrors, 0);
}

TEST_F(XWorkspaceTest, AnotherWindowOfTheSameApplicationIsNoActivation) {
    const xcb_window_t first = other.create({});
    const xcb_window_t second = other.create({});
    ASSERT_NE(first, 0U);
    ASSERT_NE(second, 0U);
    ASSERT_TRUE(other.activate(first));
    // The workspace has seen this process in front, and told its observers.
    ASSERT_TRUE(
        loop.runUntil([&] { return workspace->frontmostApplicationPid() == ::getpid(); }, 5s));
    settle();
    int activations = 0;
    workspace->addActivationObserver([&](std::int32_t) { ++activations; });
    ASSERT_TRUE(other.activate(second));
    ASSERT_TRUE(other.activate(first));
    settle();
    EXPECT_EQ(activations, 0);
}

TEST_F(XWorkspaceTest, ObserversCanBeRemovedWhileBeingCalled) {
    const xcb_window_t w = other.create({});
    ASSERT_NE(w, 0U);
    ChildProcess program({"xmessage", "kadorina"});
    const xcb_window_t theirs = xmessageWindow();
    ASSERT_NE(theirs, 0U);
    ASSERT_TRUE(other.activate(w));
    ASSERT_TRUE(
        loop.runUntil([&] { return workspace->frontmostApplicationPid() == ::getpid(); }, 5s));
    settle();
    int calls = 0;
    Workspace::ObserverId second = 0;
    workspace->addActivationObserver([&](std::int32_t) {
        ++calls;
        workspace->removeActivationObserver(second);
    });
    second = workspace->addActivationObserver([&](std::int32_t) { ++calls; });
    ASSERT_TRUE(other.activate(theirs));
    ASSERT_TRUE(loop.runUntil([&] { return calls > 0; }, 5s));
    ASSERT_TRUE(other.activate(w));
    ASSERT_TRUE(loop.runUntil([&] { return calls > 1; }, 5s));
    settle();
    EXPECT_EQ(calls, 2);
}

// The process table itself is tested in the core; here, that the workspace
// hands out handles on it.
TEST_F(XWorkspaceTest, RunningApplicationsAreFoundByTheirExecutableAndAskedThroughHandles) {
    ChildProcess sleeper({"sleep", "30"});
    ASSERT_GT(sleeper.pid(), 0);
    const auto pids = [&](std::string_view name) {
        std::vector<std::int32_t> out;
        for (const auto& app : workspace->runningApplications(name)) {
            out.push_back(app->processIdentifier());
        }
        return out;
    };
    // posix_spawn returns before the exec: wait until the process is sleep.
    ASSERT_TRUE(other.waitUntil([&] {
        const auto found = pids("sleep");
        return std::find(found.begin(), found.end(), sleeper.pid()) != found.end();
    }));
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename();
    EXPECT_TRUE(pids(self).empty()) << "never this process, nor its executable";
    EXPECT_TRUE(pids("kadorina-no-such-program").empty());
    EXPECT_TRUE(pids("").empty());
    EXPECT_TRUE(pids("/bin/sleep").empty());

    auto found = workspace->runningApplications("sleep");
    const auto it = std::find_if(found.begin(), found.end(), [&](const auto& app) {
        return app->processIdentifier() == sleeper.pid();
    });
    ASSERT_NE(it, found.end());
    EXPECT_TRUE((*it)->terminate());
    const int status = sleeper.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // Ended and reaped: nothing to deliver to.
    EXPECT_FALSE((*it)->terminate());
}

TEST_F(XWorkspaceTest, UrlsReachTheOpenerAsOneArgumentWithoutAShell) {
    TempDir dir;
    const auto out = dir.path() / "args";
    const auto opener = dir.path() / "opener";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " << out << ".tmp\n"
                          << "mv " << out << ".tmp " << out << "\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    XWorkspace ws(*desktop, {"/proc", opener.string()});

    const std::string url =
        "https://example.com/a b?x=1;touch " + (dir.path() / "pwned").string() + "&y=$(id)`id`";
    ASSERT_TRUE(ws.openURL(url));
    ASSERT_TRUE(other.waitUntil([&] { return std::filesystem::exists(out); }));
    // The go-between has surely ended by now, and openURL reaped it: no
    // child of ours waits to be reaped. (Looked at without reaping: the
    // session's own processes are children of this process too.)
    siginfo_t zombie{};
    if (::waitid(P_ALL, 0, &zombie, WEXITED | WNOHANG | WNOWAIT) == 0) {
        EXPECT_EQ(zombie.si_pid, 0);
    } else {
        EXPECT_EQ(errno, ECHILD);
    }
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "1\n" + url + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));

    // Refused before anything runs.
    std::filesystem::remove(out);
    for (const std::string& bad : {std::string(), std::string("--help"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(ws.openURL(bad));
    }
    XWorkspace missing(*desktop, {"/proc", (dir.path() / "no-such-opener").string()});
    EXPECT_FALSE(missing.openURL("https://example.com"));
    EXPECT_FALSE(std::filesystem::exists(out));
}

// The program ignores SIGPIPE and blocks the signals it reads from a
// signalfd; the opener must start as any program started from a shell would.
TEST_F(XWorkspaceTest, TheOpenerStartsWithDefaultSignalActionsAndNothingBlocked) {
    TempDir dir;
    const auto out = dir.path() / "signals";
    const auto opener = dir.path() / "opener";
    // The opener's own view after its exec (proc(5): SigBlk, SigIgn masks).
    std::ofstream(opener) << "#!/bin/sh\nexec grep -E '^Sig(Blk|Ign):' /proc/self/status > " << out
                          << "\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    XWorkspace ws(*desktop, {"/proc", opener.string()});

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousPipe {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previousPipe), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int s : {SIGTERM, SIGQUIT, SIGUSR1, SIGALRM}) {
        sigaddset(&blocked, s);
    }
    sigset_t previousMask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    const bool opened = ws.openURL("https://example.com");
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGPIPE, &previousPipe, nullptr);

    ASSERT_TRUE(opened);
    // grep writes both lines at once when it ends.
    std::string text;
    ASSERT_TRUE(other.waitUntil([&] {
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
        return text.find("SigIgn:") != std::string::npos;
    }));
    // glibc keeps two real-time signals for itself and refuses any change of
    // them (sigaction answers EINVAL): whatever the test's own parent left
    // them at, no program can reset them, so they are not the opener's to
    // answer for.
    std::uint64_t unchangeable = 0;
    for (int s = 1; s < NSIG && s <= 64; ++s) {
        struct sigaction now {};
        if (::sigaction(s, nullptr, &now) != 0) {
            unchangeable |= std::uint64_t{1} << (s - 1);
        }
    }
    const auto blk = text.find("SigBlk:\t");
    const auto ign = text.find("SigIgn:\t");
    ASSERT_TRUE(blk != std::string::npos && ign != std::string::npos) << text;
    EXPECT_EQ(std::stoull(text.substr(blk + 8, 16), nullptr, 16), 0u) << text;
    EXPECT_EQ(std::stoull(text.substr(ign + 8, 16), nullptr, 16) & ~unchangeable, 0u) << text;
}

}  // namespace
}  // namespace kadorina
