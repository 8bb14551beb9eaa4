// Runs one command inside a private X session and ends with the command's
// exit status; the session is stopped when the command ends or this runner
// is interrupted.
//
//   kadorina_x_session_run [--no-wm | --openbox-defaults] [--tray] [--] command [args...]
//
// The command sees DISPLAY set to the session and no D-Bus session bus (so a
// tray icon stays on XEmbed, which trayer provides).
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "x_session.h"

int main(int argc, char** argv) {
    using kadorina::testing::XSession;
    XSession::Options options;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--no-wm") {
            options.windowManager = XSession::WindowManager::none;
        } else if (arg == "--openbox-defaults") {
            options.windowManager = XSession::WindowManager::openboxDefaults;
        } else if (arg == "--tray") {
            options.tray = true;
        } else if (arg == "--") {
            ++first;
            break;
        } else {
            break;
        }
    }
    if (first >= argc) {
        std::fprintf(stderr,
                     "usage: %s [--no-wm | --openbox-defaults] [--tray] [--] command [args...]\n",
                     argv[0]);
        return 2;
    }

    // Signals arrive through a descriptor, so that an interruption still
    // stops the session instead of killing the runner.
    sigset_t handled;
    sigemptyset(&handled);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigaddset(&handled, s);
    }
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &handled, &previous);
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC);

    std::string error;
    auto session = XSession::start(options, &error);
    if (!session) {
        std::fprintf(stderr, "no X session: %s\n", error.c_str());
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        setenv("DISPLAY", session->display().c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("WAYLAND_DISPLAY");
        execvp(argv[first], argv + first);
        std::fprintf(stderr, "cannot run %s: %s\n", argv[first], std::strerror(errno));
        _exit(127);
    }
    if (child < 0) {
        std::fprintf(stderr, "fork failed: %s\n", std::strerror(errno));
        return 1;
    }
    int status = 0;
    for (;;) {
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
            if (errno == EINTR) {
                continue;
            }
            kill(child, SIGTERM);
            waitpid(child, &status, 0);
            break;
        }
        if (info.ssi_signo == SIGCHLD) {
            if (waitpid(child, &status, WNOHANG) == child) {
                break;
            }
        } else {
            kill(child, static_cast<int>(info.ssi_signo));
        }
    }
    session.reset();
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
