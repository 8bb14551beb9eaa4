/*
 * Starts real child processes through PosixTaskRunner and checks how their ends are reported, what
 * they inherit and that none stays behind as a zombie. The fixture writes small shell scripts into
 * a temporary directory; a test launches one, holds the returned task and polls isRunning() until
 * it turns false before it reads terminationStatus(). Tests that change this process's signal
 * state put it back right after the launch, before they look at the task. The scripts need
 * /bin/sh, and some of them read /proc.
 */
#include "system/posix_task_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "temp_dir.h"

namespace kadorina {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Reason = TaskExit::Reason;

// Polls `condition` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    // The steady clock keeps the limit right even if the wall clock is set meanwhile. The
    // condition is tested before the deadline, so it runs at least once whatever the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Gone from the process table: neither running nor a zombie.
bool reaped(int pid) {
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still has its
    // entry, so the call succeeds for it; ESRCH appears only once somebody has waited for the
    // child.
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TaskRunnerTest : public ::testing::Test {
  protected:
    TempDir dir;
    PosixTaskRunner runner;

    std::string script(const std::string& name, const std::string& body) {
        const auto path = dir.path() / name;
        {
            // The inner scope closes the stream before the file is launched: the content is
            // flushed, and the kernel refuses to execute a file that is still open for writing. An
            // existing script of the same name is overwritten, which the table tests use.
            std::ofstream out(path);
            out << "#!/bin/sh\n" << body << "\n";
        }
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }

    // Empty when the child outlives the ten seconds of eventually(), so a hanging child fails the
    // comparison in the test instead of blocking the run.
    static std::optional<TaskExit> waitForEnd(TaskRunner::Task& task) {
        if (!eventually([&] { return !task.isRunning(); })) {
            return std::nullopt;
        }
        return task.terminationStatus();
    }
};

// In the scripts $$ is the shell's own pid, so the last two rows die by their own signal. The
// status then holds the signal number, and only the reason tells it from an exit code.
TEST_F(TaskRunnerTest, ReportsHowTheChildEnded) {
    const struct {
        const char* body;
        TaskExit expected;
    } cases[] = {
        {"exit 0", {Reason::exit, 0}},
        {"exit 1", {Reason::exit, 1}},
        {"exit 255", {Reason::exit, 255}},
        {"kill -TERM $$", {Reason::uncaughtSignal, SIGTERM}},
        {"kill -KILL $$", {Reason::uncaughtSignal, SIGKILL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto task = runner.launch(script("tool", c.body), {});
        ASSERT_TRUE(task);
        EXPECT_GT(task->processIdentifier(), 0);
        const auto exit = waitForEnd(*task);
        ASSERT_TRUE(exit);
        EXPECT_EQ(*exit, c.expected);
        EXPECT_EQ(exit->succeeded(), c.expected.reason == Reason::exit && c.expected.status == 0);
        // Reaped by the poll that saw the end; asking again changes nothing.
        EXPECT_TRUE(reaped(task->processIdentifier()));
        EXPECT_FALSE(task->isRunning());
        EXPECT_EQ(task->terminationStatus(), exit);
        // The pid may already belong to another process, so a task that has ended must not signal
        // it any more. Here the call only has to return.
        task->terminate();
    }
}

TEST_F(TaskRunnerTest, StatusIsAbsentWhileRunning) {
    // With exec, sleep replaces the shell and keeps its pid, so terminate() hits sleep itself.
    // Without it the signal would end the shell and leave sleep running on its own.
    const auto task = runner.launch(script("hang", "exec sleep 30"), {});
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->isRunning());
    EXPECT_FALSE(task->terminationStatus());
    task->terminate();
    EXPECT_EQ(waitForEnd(*task), (TaskExit{Reason::uncaughtSignal, SIGTERM}));
}

TEST_F(TaskRunnerTest, PassesArgumentsExactlyAndNoOthers) {
    const auto out = dir.path() / "args";
    // printf repeats its format for each argument, so the file gets the count and then every
    // argument, each closed by a bar. The empty argument shows as two bars in a row, and a literal
    // $HOME proves that no shell expanded the list on the way.
    const auto path = script("tool", "printf '%s|' \"$#\" \"$@\" > '" + out.string() + "'");
    const auto task = runner.launch(path, {"-u", "two words", "", "$HOME"});
    ASSERT_TRUE(task);
    ASSERT_EQ(waitForEnd(*task), (TaskExit{Reason::exit, 0}));
    EXPECT_EQ(readFile(out), "4|-u|two words||$HOME|");
}

// The failure must show in launch() itself, as an empty result, and not as a task that ends with
// an error code a moment later.
TEST_F(TaskRunnerTest, ProgramsThatCannotStartGiveNoTask) {
    const auto notExecutable = dir.path() / "plain";
    std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(
        notExecutable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // script() supplies the execute permission, and truncating the file keeps it, so the launch
    // can fail only because of the content.
    const auto notAProgram = script("garbage", "");
    std::ofstream(notAProgram, std::ios::trunc) << "\x7f\x01 not an executable format";
    const auto noInterpreter = dir.path() / "noInterpreter";
    // The file itself exists and is executable; what is missing is the interpreter named in its
    // first line.
    std::ofstream(noInterpreter) << "#!" << (dir.path() / "missing-shell").string() << "\n";
    std::filesystem::permissions(noInterpreter, std::filesystem::perms::owner_all);

    const std::string cases[] = {
        (dir.path() / "missing").string(),
        dir.path().string(),
        notExecutable.string(),
        notAProgram,
        noInterpreter.string(),
        "",
        "/System/Library/PrivateFrameworks/SystemAdministration.framework/Resources/"
        "activateSettings",
    };
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(runner.launch(path, {"-u"}));
    }
}

TEST_F(TaskRunnerTest, TerminateEndsTheChildEvenWhenThisProcessIgnoresSigterm) {
    // A parent that ignores or blocks SIGTERM passes that on to its children
    // through exec; the runner must undo it, or terminate() would do nothing.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
    sigset_t term;
    sigset_t previousMask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Ignoring a signal applies to the whole process, blocking only to the calling thread. A child
    // takes its mask from the thread that creates it, so blocking here is enough to test the
    // launch below.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previousMask), 0);

    // Only the launch happens under the altered state. It is restored before the assertions,
    // because a failing ASSERT leaves the function at once and would pass the state on to later
    // tests.
    const auto task = runner.launch(script("hang", "exec sleep 30"), {});

    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGTERM, &previous, nullptr);
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->isRunning());
    task->terminate();
    EXPECT_EQ(waitForEnd(*task), (TaskExit{Reason::uncaughtSignal, SIGTERM}));
}

TEST_F(TaskRunnerTest, TheChildStartsWithDefaultActionsAndNothingBlocked) {
    // As the application runs: SIGPIPE ignored, its quit signals blocked.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t quit;
    sigset_t previousMask;
    sigemptyset(&quit);
    for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXFSZ}) {
        sigaddset(&quit, s);
    }
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &quit, &previousMask), 0);

    // The masks as the program itself sees them after its exec (proc(5)).
    const auto out = dir.path() / "signals";
    // Through exec the shell becomes grep, and /proc/self then shows the masks of the started
    // program. grep exits with 0 only if it found a matching line.
    const auto task = runner.launch(
        script("signals", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > " + out.string()), {});

    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(task);
    EXPECT_EQ(waitForEnd(*task), (TaskExit{Reason::exit, 0}));
    std::istringstream lines(readFile(out));
    std::string blk;
    std::string ign;
    // If the file is empty, the first read fails and the later ones leave their variables alone,
    // so all ones remain and cannot pass for an empty mask.
    std::uint64_t blocked = ~0ull;
    std::uint64_t ignored = ~0ull;
    lines >> blk >> std::hex >> blocked >> ign >> ignored;
    ASSERT_EQ(blk + ign, "SigBlk:SigIgn:") << readFile(out);
    EXPECT_EQ(blocked, 0u);
    // Every signal a program can name; glibc's posix_spawn leaves its two
    // internal ones (32 and 33, below SIGRTMIN) ignored, and the C library
    // of the started program sets them up itself when it uses them.
    std::uint64_t named = 0;
    for (int s = 1; s < 32; ++s) {
        // Signal s has bit s - 1 in these masks: SIGPIPE, 13 on Linux, is 1 << 12, or 0x1000.
        named |= 1ull << (s - 1);
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
        named |= 1ull << (s - 1);
    }
    EXPECT_EQ(ignored & named, 0u) << std::hex << ignored;
}

TEST_F(TaskRunnerTest, DestroyedTasksLeaveNoZombie) {
    const struct {
        const char* name;
        const char* body;
        bool terminate;
        bool runnerFirst;  // the runner goes away before the task
    } cases[] = {
        {"terminated, not waited for", "exec sleep 30", true, false},
        {"still running, ends by itself later", "exec sleep 0.3", false, false},
        {"ended, never polled", "exit 0", false, false},
        {"runner destroyed first, terminated", "exec sleep 30", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has its own runner, so that it can be destroyed before the task without
        // touching the fixture's.
        auto own = std::make_unique<PosixTaskRunner>();
        auto task = own->launch(script("tool", c.body), {});
        ASSERT_TRUE(task);
        const int pid = task->processIdentifier();
        if (c.runnerFirst) {
            own.reset();
        }
        if (c.terminate) {
            task->terminate();
        }
        // From here nobody can poll the task, so the child has to be collected without help from
        // its owner. In the second row it is still asleep at this point and ends about 0.3 seconds
        // later.
        task.reset();
        EXPECT_TRUE(eventually([&] { return reaped(pid); })) << "pid " << pid;
    }
}

TEST_F(TaskRunnerTest, ChildInheritsNoDescriptorsBeyondTheStandardThree) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // deliberately without O_CLOEXEC
    // Plain pipe descriptors survive an exec under the same number, so the script can look for the
    // write end by the number it has here. It exits with 1 if it finds it.
    const auto task = runner.launch(
        script("tool", "[ -e /proc/self/fd/" + std::to_string(fds[1]) + " ] && exit 1; exit 0"),
        {});
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(task);
    EXPECT_EQ(waitForEnd(*task), (TaskExit{Reason::exit, 0}));
}

TEST_F(TaskRunnerTest, LaunchesFromSeveralThreadsAtOnce) {
    const auto path = script("tool", "exit 7");
    // The vector has its full size before the threads start, so no element moves, and each thread
    // writes only its own. A failed launch leaves the element empty, which the comparison after
    // the joins reports.
    std::vector<std::optional<TaskExit>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&] {
            if (auto task = runner.launch(path, {})) {
                result = waitForEnd(*task);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& result : results) {
        EXPECT_EQ(result, (TaskExit{Reason::exit, 7}));
    }
}

}  // namespace
}  // namespace kadorina
