// The process table: which processes count as a running application (read
// from a table laid out as procfs lays it out, and from real processes), and
// handles that reach the process listed and never one that took over its id.
#include "system/process_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace kadorina {

void PrintTo(const ProcessEntry& e, std::ostream* os) {
    *os << "{pid " << e.pid << ", started " << e.startTime << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace std::chrono_literals;

// Polls `done` until it holds, for at most two seconds.
bool within2s(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A copy of the program `from`, executable, at `dir`/`name`.
fs::path copyProgram(const fs::path& from, const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    const fs::path to = dir / name;
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_all);
    return to;
}

// A program the test starts by path (no shell, no PATH search), standard
// input and output optionally from and to the given descriptors. Killed and
// reaped when the object goes, unless reaped before.
class Spawned {
  public:
    explicit Spawned(std::vector<std::string> argv, int in = -1, int out = -1) {
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        if (in >= 0) {
            ::posix_spawn_file_actions_adddup2(&actions, in, 0);
        }
        if (out >= 0) {
            ::posix_spawn_file_actions_adddup2(&actions, out, 1);
        }
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~Spawned() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the end; the raw wait status, or -1 when not started.
    int wait() {
        int status = -1;
        if (pid_ > 0) {
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        return status;
    }
    // The signal that ended it, after killing it with SIGKILL unless it
    // ended before: SIGKILL means nothing else had ended it.
    int endingSignal() {
        ::kill(pid_, SIGKILL);
        const int status = wait();
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

  private:
    pid_t pid_ = -1;
};

std::vector<std::int32_t> pidsOf(const std::vector<ProcessEntry>& entries) {
    std::vector<std::int32_t> out;
    for (const auto& e : entries) {
        out.push_back(e.pid);
    }
    return out;
}

bool lists(const ProcessTable& table, const std::string& name, pid_t pid) {
    const auto pids = pidsOf(table.find(name));
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The one handle `table` hands out for process `pid` under `name`.
std::unique_ptr<RunningApplication> handleOn(const ProcessTable& table, const std::string& name,
                                             pid_t pid) {
    for (auto& app : table.open(name)) {
        if (app->processIdentifier() == pid) {
            return std::move(app);
        }
    }
    return nullptr;
}

bool kernelHasPidfds() {
#ifdef SYS_pidfd_open
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0U));
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
#endif
    return false;
}

// --- the table as the kernel writes it ----------------------------------------------

// A process table laid out as procfs lays it out: <pid>/stat,
// <pid>/exe (a link to the file the process runs), and self, a link to this
// process's own entry. The files the processes run are real files beside
// it, so their identity can be told as the kernel tells it.
class ProcFixture {
  public:
    ProcFixture() {
        fs::create_directories(proc());
        ownExe_ = file("own/porume");
        add(std::to_string(::getpid()), ownExe_, 100);
        fs::create_directory_symlink(std::to_string(::getpid()), proc() / "self");
    }

    fs::path proc() const { return dir_.path() / "proc"; }
    const fs::path& ownExe() const { return ownExe_; }

    // A regular file at `relative` beside the table.
    fs::path file(const std::string& relative) {
        const fs::path path = dir_.path() / "files" / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << relative;
        return path;
    }
    // The /proc/<pid>/stat line of a process whose command name is `comm`
    // and which started `start` ticks after boot.
    static std::string statLine(const std::string& pid, const std::string& comm,
                                std::uint64_t start) {
        std::string line = pid + " (" + comm + ") S";
        for (int field = 4; field < 22; ++field) {
            line += " " + std::to_string(field);
        }
        return line + " " + std::to_string(start) + " 0 0 0\n";
    }
    // Entry `name` running `exe` (none: a kernel thread), with the stat
    // line `stat` (none: one made by statLine).
    void add(const std::string& name, std::optional<fs::path> exe, std::uint64_t start,
             std::optional<std::string> stat = std::nullopt) {
        const fs::path entry = proc() / name;
        fs::create_directory(entry);
        if (exe) {
            fs::create_symlink(*exe, entry / "exe");
        }
        std::ofstream(entry / "stat") << stat.value_or(statLine(name, "porume", start));
    }
    // An executable that was replaced on disk: the kernel names it with a
    // " (deleted)" suffix, and it is still the file the process runs.
    fs::path replaced(const std::string& relative) { return file(relative + " (deleted)"); }

  private:
    TempDir dir_;
    fs::path ownExe_;
};

// Ids above the kernel's largest (PID_MAX_LIMIT, 4194304), so none is this
// process's own.
constexpr std::int32_t kBase = 5000000;
std::string id(int n) {
    return std::to_string(kBase + n);
}

TEST(ProcessTable, ReadsProcessesAsTheKernelWritesThem) {
    ProcFixture t;
    const fs::path porume = t.file("bin/porume");
    const fs::path helper = t.file("bin/porume-helper");
    fs::create_directories(t.ownExe().parent_path().parent_path() / "elsewhere");
    const fs::path ownLinked = t.ownExe().parent_path().parent_path() / "elsewhere" / "porume";
    fs::create_hard_link(t.ownExe(), ownLinked);

    t.add(id(20), t.replaced("old/porume"), 5000);  // replaced by an update: still named
    t.add(id(21), porume, 6000, ProcFixture::statLine(id(21), "por ume) (x", 6000));
    t.add(id(22), helper, 6100);
    t.add(id(23), std::nullopt, 6200);                            // a kernel thread: no executable
    t.add(id(24), porume, 6300, id(24) + " (porume) S 1 2 3\n");  // no start time
    t.add(id(25), t.ownExe(), 6400);  // another instance of this very program
    t.add(id(26), ownLinked, 6500);   // the same file by another path
    t.add("abc", porume, 6600);       // not a process id
    t.add("-5", porume, 6700);        // would signal process group 5
    t.add("0", porume, 6800);         // would signal this process group
    if (::geteuid() == 0) {
        t.add(id(27), porume, 6900);
        ASSERT_EQ(::chown((t.proc() / id(27)).c_str(), 65534, 65534), 0);  // another user's
    }

    const ProcessTable table({t.proc()});
    EXPECT_EQ(table.find("porume"),
              (std::vector<ProcessEntry>{{kBase + 20, 5000}, {kBase + 21, 6000}}));
    EXPECT_EQ(table.find("porume-helper"), (std::vector<ProcessEntry>{{kBase + 22, 6100}}));
    EXPECT_EQ(table.match(kBase + 21, "porume"), 6000U);
    for (const std::string name : {"", "bin/porume", "/porume", "kadorina"}) {
        EXPECT_TRUE(table.find(name).empty()) << name;
    }

    // The table of another PID namespace names other processes by these ids.
    fs::remove(t.proc() / "self");
    fs::create_directory_symlink("1", t.proc() / "self");
    EXPECT_TRUE(table.find("porume").empty());
    EXPECT_EQ(table.match(kBase + 21, "porume"), std::nullopt);
}

// --- real processes -----------------------------------------------------------------

// The name the earlier version goes by in these tests. Not its real name:
// the application's end-to-end tests may run at the same time, and their
// instances would find these processes and put up the alert about them.
const std::string kName = "kadorina-porume";

// The program installed under the earlier name looks for that name too: it
// finds the earlier version, never itself nor another instance of its own
// executable, whatever that is called.
TEST(ProcessTable, FindsTheNameButNeverItsOwnExecutable) {
    TempDir dir;
    const fs::path sleeper = copyProgram("/bin/sleep", dir.path() / "earlier", kName);
    const fs::path self = copyProgram(KADORINA_PROCESS_LISTER, dir.path() / "installed", kName);
    const fs::path other = copyProgram(KADORINA_PROCESS_LISTER, dir.path() / "other", kName);
    Spawned earlier({sleeper.string(), "30"});
    Spawned sibling({self.string(), "--wait"});
    Spawned otherProgram({other.string(), "--wait"});
    ASSERT_GT(earlier.pid(), 0);
    ASSERT_GT(sibling.pid(), 0);
    ASSERT_GT(otherProgram.pid(), 0);
    // posix_spawn returns before the exec.
    const ProcessTable table;
    ASSERT_TRUE(within2s([&] {
        return lists(table, kName, earlier.pid()) && lists(table, kName, sibling.pid()) &&
               lists(table, kName, otherProgram.pid());
    }));

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Spawned lister({self.string(), kName}, -1, out[1]);
    const pid_t listerPid = lister.pid();
    ::close(out[1]);
    std::string text;
    char buffer[256];
    pollfd ready{out[0], POLLIN, 0};
    while (::poll(&ready, 1, 5000) == 1) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const int status = lister.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::istringstream lines(text);
    pid_t own = 0;
    lines >> own;
    EXPECT_EQ(own, listerPid) << "the lister's own id comes first";
    std::vector<pid_t> found;
    for (pid_t pid = 0; lines >> pid;) {
        found.push_back(pid);
    }
    const auto has = [&](pid_t pid) {
        return std::find(found.begin(), found.end(), pid) != found.end();
    };
    EXPECT_TRUE(has(earlier.pid())) << text;
    EXPECT_TRUE(has(otherProgram.pid())) << "another program of that name\n" << text;
    EXPECT_FALSE(has(own)) << text;
    EXPECT_FALSE(has(sibling.pid())) << "an instance of its own executable\n" << text;
}

class ProcessHandles : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (GetParam() && !kernelHasPidfds()) {
            GTEST_SKIP() << "this kernel has no pidfd_open";
        }
    }
    ProcessTable table() const { return ProcessTable({"/proc", GetParam()}); }
};

TEST_P(ProcessHandles, AskTheListedProcessOnlyWhileItRunsThatProgram) {
    TempDir dir;
    const fs::path sleeper = copyProgram("/bin/sleep", dir.path(), kName);
    const fs::path shell = copyProgram("/bin/sh", dir.path() / "sh", kName);

    // Running: asked with SIGTERM; once ended and reaped, asked no more.
    Spawned running({sleeper.string(), "30"});
    ASSERT_TRUE(within2s([&] { return lists(table(), kName, running.pid()); }));
    const auto live = handleOn(table(), kName, running.pid());
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->processIdentifier(), running.pid());
    EXPECT_TRUE(live->terminate());
    const int status = running.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(live->terminate());

    // Listed under that name, then became another program (exec): not asked.
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    Spawned changing({shell.string(), "-c", "read line; exec sleep 30"}, in[0]);
    ::close(in[0]);
    ASSERT_TRUE(within2s([&] { return lists(table(), kName, changing.pid()); }));
    const auto changed = handleOn(table(), kName, changing.pid());
    ASSERT_NE(changed, nullptr);
    ASSERT_EQ(::write(in[1], "\n", 1), 1);
    ::close(in[1]);
    const fs::path exe = "/proc/" + std::to_string(changing.pid()) + "/exe";
    ASSERT_TRUE(within2s([&] {
        std::error_code ec;
        return fs::read_symlink(exe, ec).filename() == "sleep";
    }));
    EXPECT_FALSE(changed->terminate());
    EXPECT_EQ(changing.endingSignal(), SIGKILL) << "it was not asked to quit";
}

// --- a process id given to another process ------------------------------------------

// What the test saw inside its PID namespace.
struct ReuseReport {
    enum class Outcome { refused, failed, done };
    Outcome outcome = Outcome::failed;
    char why[96] = {};
    pid_t listed = 0;          // the process a handle was taken on
    pid_t taker = 0;           // the process that got its id after it ended
    bool takerListed = false;  // the table itself would list the taker
    bool staleAsked = true;    // what terminate() on the old handle reported
    int takerEnd = 0;          // the signal that ended the taker
};

// Runs `body` as process 1 of a new PID namespace with a /proc of its own
// (and a mount namespace of its own, so that mount stays there), and returns
// its report. Every process started in there ends with it, and it is ended
// after ten seconds at most. Needs CAP_SYS_ADMIN; refused otherwise.
ReuseReport inPidNamespace(const std::function<void(ReuseReport&)>& body) {
    ReuseReport report;
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        std::snprintf(report.why, sizeof report.why, "pipe: %s", std::strerror(errno));
        return report;
    }
    const auto send = [&](ReuseReport r) {
        [[maybe_unused]] const auto n = ::write(channel[1], &r, sizeof r);
    };
    const pid_t outer = ::fork();
    if (outer == 0) {
        ::close(channel[0]);
        ReuseReport r;
        r.outcome = ReuseReport::Outcome::refused;
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::snprintf(r.why, sizeof r.why, "unshare: %s", std::strerror(errno));
            send(r);
            ::_exit(0);
        }
        const pid_t init = ::fork();
        if (init == 0) {
            // Ends with the process that started it (which is ended after
            // ten seconds at most, long after this ran), and everything in
            // the namespace ends with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                std::snprintf(r.why, sizeof r.why, "mount proc: %s", std::strerror(errno));
                send(r);
                ::_exit(0);
            }
            r.outcome = ReuseReport::Outcome::failed;
            body(r);
            send(r);
            ::_exit(0);
        }
        int status = 0;
        while (init > 0 && ::waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    // Written whole: the report is smaller than PIPE_BUF. A closed pipe
    // (the namespace died) reads as nothing.
    pollfd ready{channel[0], POLLIN, 0};
    const bool reported =
        outer > 0 && ::poll(&ready, 1, 10000) == 1 &&
        ::read(channel[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    if (!reported) {
        report = {};
        std::snprintf(report.why, sizeof report.why, "no report within 10 s");
        if (outer > 0) {
            ::kill(outer, SIGKILL);
        }
    }
    ::close(channel[0]);
    int status = 0;
    while (outer > 0 && ::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
    }
    return report;
}

// A process of the earlier version is listed, ends, and its id goes to a
// new process of the same name (in a new PID namespace ids are handed out in
// order, and ns_last_pid sets the next one). The old handle must not reach
// the new process. With process file descriptors this holds even when both started
// in the same clock tick; by start time alone, the new process must start a
// tick later (a real reuse needs the ids to wrap around first).
TEST_P(ProcessHandles, AStaleHandleNeverReachesTheProcessThatTookItsId) {
    TempDir dir;
    const fs::path porume = copyProgram("/bin/sleep", dir.path(), kName);
    const bool pidfds = GetParam();
    const ReuseReport r = inPidNamespace([&](ReuseReport& report) {
        const auto fail = [&](const char* step) {
            std::snprintf(report.why, sizeof report.why, "%s: %s", step, std::strerror(errno));
        };
        const ProcessTable table({"/proc", pidfds});
        auto first = std::make_unique<Spawned>(std::vector<std::string>{porume.string(), "30"});
        report.listed = first->pid();
        if (!within2s([&] { return lists(table, kName, report.listed); })) {
            return fail("first process not listed");
        }
        const auto stale = handleOn(table, kName, report.listed);
        if (!stale) {
            return fail("no handle");
        }
        first.reset();  // killed and reaped: its id is free
        if (!pidfds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2000 / ::sysconf(_SC_CLK_TCK)));
        }
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << report.listed - 1 << std::flush;
        if (!last) {
            report.outcome = ReuseReport::Outcome::refused;
            return fail("ns_last_pid");
        }
        Spawned taker({porume.string(), "30"});
        report.taker = taker.pid();
        if (report.taker != report.listed) {
            return fail("the id was not given again");
        }
        report.takerListed = within2s([&] { return lists(table, kName, report.taker); });
        report.staleAsked = stale->terminate();
        report.takerEnd = taker.endingSignal();
        report.outcome = ReuseReport::Outcome::done;
    });
    if (r.outcome == ReuseReport::Outcome::refused) {
        GTEST_SKIP() << "no PID namespace of our own here (" << r.why << ")";
    }
    ASSERT_EQ(r.outcome, ReuseReport::Outcome::done) << r.why;
    EXPECT_EQ(r.taker, r.listed);
    EXPECT_TRUE(r.takerListed) << "the new process is one the table would list";
    EXPECT_FALSE(r.staleAsked);
    EXPECT_EQ(r.takerEnd, SIGKILL) << "the new process was not asked to quit";
}

INSTANTIATE_TEST_SUITE_P(ProcessTable, ProcessHandles, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "pidfd" : "startTimeOnly");
});

}  // namespace
}  // namespace kadorina
