#include "restore_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "desktop_stores.h"
#include "keys/shortcuts.h"
#include "keys/system_keys.h"
#include "ports/dispatch.h"
#include "ports/task_runner.h"
#include "prefs/plist_preference_domain.h"
#include "prefs/plist_user_defaults.h"
#include "wayland_setup.h"

namespace kadorina {

namespace {

// No event loop runs here. A restore waits on its caller and posts nothing
// to the main queue, so what is posted there is dropped; background work
// runs on threads of its own, joined before this goes away.
class LooplessDispatch final : public Dispatch {
  public:
    ~LooplessDispatch() override {
        for (auto& t : threads_) {
            t.join();
        }
    }
    void post(std::function<void()>) override {}
    void postAfter(std::chrono::milliseconds, std::function<void()>) override {}
    void runInBackground(std::function<void()> work) override {
        threads_.emplace_back(std::move(work));
    }

  private:
    std::vector<std::thread> threads_;
};

class NoRunner final : public TaskRunner {
  public:
    std::unique_ptr<Task> launch(const std::string&, const std::vector<std::string>&) override {
        return nullptr;
    }
};

// The shortcut store and the system table as the files hold them now. The
// table only ever needs an activation run on macOS, whose tool is absent
// here; without a loop to hand its outcome back to, none is started.
struct FromFiles {
    LooplessDispatch dispatch;
    Shortcuts shortcuts;
    SystemKeys systemKeys;

    explicit FromFiles(const std::filesystem::path& directory)
        : shortcuts(std::make_shared<PlistUserDefaults>(PlistUserDefaults::standard(directory))),
          systemKeys(std::make_shared<PlistPreferenceDomain>(directory), shortcuts, dispatch,
                     std::make_shared<NoRunner>(), std::string(SystemKeys::kActivationTool),
                     restoringStores()) {
        systemKeys.setApplyNow(false);
        systemKeys.setUsesTable(symbolicHotKeyTableExists(directory));
    }
};

void say(const char* line) {
    std::fprintf(stderr, "%s: %s\n", RestoreGuard::kProcessName, line);
}

// Standard input, output and error exist, so that the socket pair and everything
// else opened from now on gets a number above them.
void ensureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = ::open("/dev/null", O_RDWR);  // takes the lowest free number: fd
            if (null >= 0 && null != fd) {
                ::close(null);
            }
        }
    }
}

void closeRange(unsigned first, unsigned last) {
    if (::close_range(first, last, 0) == 0) {
        return;
    }
    // Kernels before 5.9: one by one, as far as the limit goes.
    rlimit limit{};
    const unsigned end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? static_cast<unsigned>(limit.rlim_cur)
                             : 65536u;
    for (unsigned fd = first; fd <= last && fd < end; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

// Closes every descriptor above standard error except those in `keep`.
void closeAllBut(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (const int k : keep) {
        if (k < 0 || static_cast<unsigned>(k) < from) {
            continue;
        }
        if (static_cast<unsigned>(k) > from) {
            closeRange(from, static_cast<unsigned>(k) - 1);
        }
        from = static_cast<unsigned>(k) + 1;
    }
    closeRange(from, ~0u);
}

[[noreturn]] void restoreAndEnd() {
    // The program's KWin script outlived it, and its shortcuts would keep
    // their keys from the desktop's own, which are about to come back.
    if (waylandSession() && kwinRuns()) {
        (void)KWinBridge::unloadLeftover(kwinOptions());
    }
    const auto directory = defaultPreferencesDirectory();
    if (RestoreGuard::recorded(directory).empty()) {
        ::_exit(0);
    }
    if (RestoreGuard::releaseFromFiles(directory).empty()) {
        say("Kadorina ended without its orderly quit; the system shortcuts it had turned off "
            "are back on");
        ::_exit(0);
    }
    say("Kadorina ended without its orderly quit, and the system shortcuts it had turned off "
        "could not all be switched back on; its next start tries again");
    ::_exit(1);
}

// Whether the program has written its byte or ended: either makes the
// guard's end readable.
bool programDone(int end) {
    pollfd p{end, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

[[noreturn]] void guard(int end, int keep) {
    ::prctl(PR_SET_NAME, RestoreGuard::kProcessName);
    ::setpgid(0, 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // SIGTTOU: in a process group of its own it counts as a background job
    // of the terminal, and its one line must not stop it there.
    for (const int s : {SIGINT, SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN}) {
        ::sigaction(s, &ignore, nullptr);
    }
    sigset_t term;
    ::sigemptyset(&term);
    ::sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_SETMASK, &term, nullptr);
    const int signals = ::signalfd(-1, &term, SFD_CLOEXEC);

    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
    }
    closeAllBut({end, keep, signals});
    (void)::chdir("/");

    for (;;) {
        pollfd p[2] = {{end, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(p, signals >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::_exit(1);  // cannot wait: nothing sensible is left to do
        }
        if (p[0].revents != 0) {
            char byte = 0;
            const ssize_t n = ::read(end, &byte, 1);
            if (n == 1 && byte == RestoreGuard::kClean) {
                ::_exit(0);
            }
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                restoreAndEnd();
            }
        } else if (p[1].revents != 0) {
            signalfd_siginfo info{};
            (void)::read(signals, &info, sizeof info);
            if (!programDone(end)) {
                ::_exit(0);
            }
        }
    }
}

}  // namespace

std::unique_ptr<RestoreGuard> RestoreGuard::start(int keep, std::string* error) {
    ensureStandardDescriptors();
    // A connected pair of sockets rather than a pipe: the program's write
    // must not raise SIGPIPE when the guard has already gone (MSG_NOSIGNAL).
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        if (error != nullptr) {
            *error = std::string("socketpair: ") + std::strerror(errno);
        }
        return nullptr;
    }
    // What stdio holds would otherwise be written twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[1]);
        ::shutdown(ends[0], SHUT_WR);
        guard(ends[0], keep);
    }
    const int e = errno;
    ::close(ends[0]);
    if (pid < 0) {
        ::close(ends[1]);
        if (error != nullptr) {
            *error = std::string("fork: ") + std::strerror(e);
        }
        return nullptr;
    }
    return std::unique_ptr<RestoreGuard>(new RestoreGuard(pid, ends[1]));
}

RestoreGuard::~RestoreGuard() {
    if (writeEnd_ >= 0) {
        ::close(writeEnd_);
    }
}

void RestoreGuard::dismiss() {
    if (writeEnd_ < 0) {
        return;
    }
    ssize_t n;
    do {
        n = ::send(writeEnd_, &kClean, 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    ::close(writeEnd_);
    writeEnd_ = -1;
}

std::vector<std::string> RestoreGuard::releaseFromFiles(const std::filesystem::path& directory) {
    FromFiles(directory).systemKeys.releaseAll();
    return recorded(directory);
}

std::vector<std::string> RestoreGuard::recorded(const std::filesystem::path& directory) {
    return FromFiles(directory).systemKeys.stopped();
}

}  // namespace kadorina
