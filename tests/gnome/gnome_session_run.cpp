// Runs one command inside a private headless GNOME Shell session and ends
// with the command's exit status; the session is stopped when the command
// ends or this runner is interrupted. For looking at the session by hand.
//
//   kadorina_gnome_session_run [--monitor WxH]... [--x11] [--extension DIR]... [--logs]
//                              [--] command [args...]
//
// The first --monitor is the primary one (1920x1080 without any), the others
// follow to its right. Each --extension is a built extension directory to
// install and enable. The command gets the session's environment
// (WAYLAND_DISPLAY, DISPLAY with --x11, DBUS_SESSION_BUS_ADDRESS, the private
// XDG directories); --logs prints the session's logs at the end.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gnome_session.h"

namespace {

// "WxH" with both at least 1.
bool parseMonitor(const std::string& text, kadorina::testing::GnomeShellSession::Monitor& out) {
    int width = 0;
    int height = 0;
    char x = 0;
    char rest = 0;
    if (std::sscanf(text.c_str(), "%d%c%d%c", &width, &x, &height, &rest) != 3 || x != 'x' ||
        width < 1 || height < 1) {
        return false;
    }
    out = {width, height};
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using kadorina::testing::GnomeShellSession;
    GnomeShellSession::Options options;
    std::vector<GnomeShellSession::Monitor> monitors;
    bool printLogs = false;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        GnomeShellSession::Monitor monitor;
        if (arg == "--monitor" && first + 1 < argc && parseMonitor(argv[first + 1], monitor)) {
            monitors.push_back(monitor);
            ++first;
        } else if (arg == "--extension" && first + 1 < argc) {
            options.extensions.emplace_back(argv[++first]);
        } else if (arg == "--x11") {
            options.x11 = true;
        } else if (arg == "--logs") {
            printLogs = true;
        } else if (arg == "--") {
            ++first;
            break;
        } else {
            break;
        }
    }
    if (first >= argc) {
        std::fprintf(stderr,
                     "usage: %s [--monitor WxH]... [--x11] [--extension DIR]... [--logs] [--] "
                     "command [args...]\n",
                     argv[0]);
        return 2;
    }
    if (!monitors.empty()) {
        options.width = monitors.front().width;
        options.height = monitors.front().height;
        options.moreMonitors.assign(monitors.begin() + 1, monitors.end());
    }

    // Signals arrive through a descriptor, so that an interruption still
    // stops the session instead of killing the runner.
    sigset_t handled;
    sigemptyset(&handled);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigaddset(&handled, s);
    }
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC);

    std::string error;
    auto session = GnomeShellSession::start(options, &error);
    if (!session) {
        std::fprintf(stderr, "no GNOME Shell session: %s\n", error.c_str());
        return 1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, &handled, nullptr);
        const auto env = session->childEnvironment();
        std::vector<char*> envp;
        for (const auto& e : env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        ::execvpe(argv[first], argv + first, envp.data());
        std::perror(argv[first]);
        ::_exit(127);
    }
    int status = 1;
    for (bool done = child < 0; !done;) {
        signalfd_siginfo info{};
        if (::read(signals, &info, sizeof info) != sizeof info) {
            continue;
        }
        if (info.ssi_signo == SIGCHLD) {
            done = ::waitpid(child, &status, WNOHANG) == child;
        } else {
            ::kill(child, SIGTERM);
        }
    }
    if (printLogs) {
        std::fputs(session->logs().c_str(), stderr);
    }
    session.reset();
    if (child < 0) {
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
