/*
 * Prepares everything that allocates or may fail before the fork: the null-terminated exec arrays,
 * the log and /dev/null. The child then has only descriptor, signal and exec calls left. Both
 * files are opened close-on-exec, and the copies dup2 puts on 0, 1 and 2 lack that flag, so just
 * those survive the exec. The parent closes its own two and returns the PID without waiting, so a
 * failed exec shows only as exit status 127.
 */
#include "spawn_logged.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kadorina::testing {

pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::filesystem::path& log, int fd3, std::string& error) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        error = "cannot open " + log.string() + ": " + std::strerror(errno);
        if (out >= 0) {
            ::close(out);
        }
        if (in >= 0) {
            ::close(in);
        }
        return -1;
    }
    // Read before the fork: a parent that dies before the child's prctl triggers no signal, and
    // the changed getppid then gives it away.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(126);
        }
        // Callers may block signals to read them some other way; the
        // session's processes must still stop when asked to.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // dup2 of 3 onto itself would leave close-on-exec set, so the flag is cleared directly.
        if (fd3 == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else if (fd3 >= 0) {
            ::dup2(fd3, 3);
        }
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(in);
    if (pid < 0) {
        error = std::string("fork failed: ") + std::strerror(errno);
    }
    return pid;
}

}  // namespace kadorina::testing
