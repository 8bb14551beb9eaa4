#include "system/posix_task_runner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;  // NOLINT: POSIX names it only as an external variable

namespace kadorina {

namespace {

TaskExit decode(int status) {
    if (WIFEXITED(status)) {
        return {TaskExit::Reason::exit, WEXITSTATUS(status)};
    }
    if (WIFSIGNALED(status)) {
        return {TaskExit::Reason::uncaughtSignal, WTERMSIG(status)};
    }
    return {};
}

// One waitpid, repeated when a signal interrupts it. Nothing while the child
// runs (only possible with WNOHANG).
std::optional<TaskExit> reap(pid_t pid, int options) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, options);
        if (r == pid) {
            return decode(status);
        }
        if (r == 0) {
            return std::nullopt;
        }
        if (errno != EINTR) {
            // ECHILD: someone else reaped it (or SIGCHLD is ignored and the
            // kernel did). It has ended either way; how is lost.
            return TaskExit{};
        }
    }
}

class PosixTask final : public TaskRunner::Task {
  public:
    explicit PosixTask(pid_t pid) : pid_(pid) {}
    PosixTask(const PosixTask&) = delete;
    PosixTask& operator=(const PosixTask&) = delete;

    ~PosixTask() override {
        if (!isRunning()) {
            return;
        }
        // The child keeps running; whoever destroys the task must not wait
        // for it, yet an unreaped child stays a zombie for as long as this
        // process lives.
        const pid_t pid = pid_;
        try {
            std::thread([pid] { (void)reap(pid, 0); }).detach();
        } catch (const std::system_error&) {
            (void)reap(pid, WNOHANG);  // no thread to spare: one last look
        }
    }

    int processIdentifier() const override { return static_cast<int>(pid_); }

    bool isRunning() override {
        if (!exit_) {
            exit_ = reap(pid_, WNOHANG);
        }
        return !exit_;
    }

    void terminate() override {
        // Until it is reaped the pid stays ours (a zombie keeps it), so this
        // can never reach an unrelated process that reused the number.
        if (!exit_) {
            ::kill(pid_, SIGTERM);
        }
    }

    std::optional<TaskExit> terminationStatus() override {
        (void)isRunning();
        return exit_;
    }

  private:
    pid_t pid_;
    std::optional<TaskExit> exit_;
};

// The file actions and attributes of one spawn, released however it ends.
class SpawnSetup {
  public:
    SpawnSetup() {
        haveActions_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        haveAttr_ = ::posix_spawnattr_init(&attr_) == 0;
        ok_ = haveActions_ && haveAttr_;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Descriptors opened without O_CLOEXEC (by us or by a library) must
        // not leak into the tool.
        ok_ = ok_ && ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
#endif
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        ok_ =
            ok_ && ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
            ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
            ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (haveAttr_) {
            ::posix_spawnattr_destroy(&attr_);
        }
        if (haveActions_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }

    bool ok() const {
        return ok_;
    }
    const posix_spawn_file_actions_t* actions() const {
        return &actions_;
    }
    const posix_spawnattr_t* attr() const {
        return &attr_;
    }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool haveActions_ = false;
    bool haveAttr_ = false;
    bool ok_ = false;
};

}  // namespace

std::unique_ptr<TaskRunner::Task> PosixTaskRunner::launch(
    const std::string& path, const std::vector<std::string>& arguments) {
    SpawnSetup setup;
    if (!setup.ok()) {
        return nullptr;
    }
    std::vector<std::string> strings;
    strings.reserve(arguments.size() + 1);
    strings.push_back(path);
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(strings.size() + 1);
    for (auto& s : strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    // glibc reports a failed exec (missing file, no permission, not a
    // program) as the result of posix_spawn itself.
    if (::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ) !=
        0) {
        return nullptr;
    }
    return std::make_unique<PosixTask>(pid);
}

}  // namespace kadorina
