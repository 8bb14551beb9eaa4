#include "x_workspace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "system/process_table.h"

extern char** environ;

namespace kadorina {

namespace {

// `name` itself when it is a path, else the first executable `name` on
// PATH, as execvp would find it.
std::string findOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    }
    const char* path = std::getenv("PATH");
    const std::string dirs =
        path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace

XWorkspace::XWorkspace(XDesktop& desktop, XWorkspaceOptions options)
    : desktop_(desktop), options_(std::move(options)) {
    // Looked at once the events read with this one have all been routed:
    // the window manager may publish the new active window before the
    // client list that holds it.
    activeSub_ = desktop_.onActiveWindowChange([this] {
        if (checkPosted_) {
            return;
        }
        checkPosted_ = true;
        desktop_.conn().dispatch().post([this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock()) {
                checkPosted_ = false;
                activeWindowChanged();
            }
        });
    });
    lastActive_ = frontmostApplicationPid();
}

std::optional<std::int32_t> XWorkspace::frontmostApplicationPid() {
    if (desktop_.conn().lost()) {
        return std::nullopt;
    }
    // _NET_ACTIVE_WINDOW may name a window that is gone.
    const xcb_window_t window = desktop_.activeWindow();
    if (!desktop_.isClient(window)) {
        return std::nullopt;
    }
    return desktop_.facts(window).pid;
}

std::int32_t XWorkspace::processIdentifier() {
    return static_cast<std::int32_t>(::getpid());
}

Workspace::ObserverId XWorkspace::addActivationObserver(ActivationObserver observer) {
    observers_.emplace(++lastId_, std::move(observer));
    return lastId_;
}

void XWorkspace::removeActivationObserver(ObserverId id) {
    observers_.erase(id);
}

void XWorkspace::activeWindowChanged() {
    // Nothing in front is no turn of its own: window managers pass through
    // None while the focus moves from one window to the next (openbox
    // publishes it on the FocusOut when the FocusIn is not queued yet), so
    // the application in front before is still the last one.
    const auto pid = frontmostApplicationPid();
    if (!pid || pid == lastActive_) {
        return;
    }
    lastActive_ = pid;
    // Observers may add or remove observers, themselves included.
    const auto observers = observers_;
    for (const auto& [id, observer] : observers) {
        if (observers_.count(id) > 0) {
            observer(*pid);
        }
    }
}

std::vector<std::unique_ptr<RunningApplication>> XWorkspace::runningApplications(
    std::string_view identifier) {
    return ProcessTable({options_.proc}).open(identifier);
}

bool XWorkspace::openURL(std::string_view url) {
    // A leading '-' would be read as an option of xdg-open; a NUL would cut
    // the argument short.
    if (url.empty() || url.front() == '-' || url.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::string program = findOnPath(options_.opener);
    if (program.empty()) {
        return false;
    }
    // Everything the child needs is made before fork: between fork and exec
    // only async-signal-safe calls are allowed in a threaded process.
    std::string arg(url);
    char* argv[] = {const_cast<char*>(program.c_str()), arg.data(), nullptr};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return false;
    }
    // Twice forked: the handler is adopted by init and reaped there, never a
    // zombie of ours; the pipe closes on a successful exec and carries errno
    // otherwise.
    const pid_t child = ::fork();
    if (child == 0) {
        const pid_t handler = ::fork();
        if (handler == 0) {
            ::setsid();
            // The application blocks the signals that end it to read them
            // from a signalfd, and ignores SIGPIPE; the opener and whatever
            // it starts must inherit neither (an ignored signal stays ignored
            // across exec, execve(2)). Both calls are async-signal-safe.
            struct sigaction byDefault {};
            byDefault.sa_handler = SIG_DFL;
            for (int s = 1; s < NSIG; ++s) {
                ::sigaction(s, &byDefault, nullptr);  // fails harmlessly for KILL and STOP
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull > 0) {
                ::dup2(devNull, 0);
                ::close(devNull);
            }
            ::execve(argv[0], argv, environ);
            const int e = errno;
            [[maybe_unused]] const auto n = ::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        ::_exit(handler < 0 ? 1 : 0);
    }
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int execError = 0;
    ssize_t n = 0;
    do {
        n = ::read(report[0], &execError, sizeof execError);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

}  // namespace kadorina
