// Runs one command inside a private headless KWin session and ends with the
// command's exit status; the session is stopped when the command ends or this
// runner is interrupted. For looking at the session by hand.
//
//   kadorina_kwin_session_run [--outputs N] [--no-xwayland] [--logs] [--] command [args...]
//
// The command gets the session's environment (WAYLAND_DISPLAY, DISPLAY,
// DBUS_SESSION_BUS_ADDRESS, the private XDG directories); --logs prints the
// session's logs at the end.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kwin_session.h"

int main(int argc, char** argv) {
    using kadorina::testing::KWinSession;
    KWinSession::Options options;
    bool printLogs = false;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--outputs" && first + 1 < argc) {
            options.outputCount = std::max(1, std::atoi(argv[++first]));
        } else if (arg == "--no-xwayland") {
            options.xwayland = false;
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
                     "usage: %s [--outputs N] [--no-xwayland] [--logs] [--] command [args...]\n",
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
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC);

    std::string error;
    auto session = KWinSession::start(options, &error);
    if (!session) {
        std::fprintf(stderr, "no KWin session: %s\n", error.c_str());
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
