/*
 * Launches a program as a child process with a rebuilt environment, and polls for its end. start()
 * prepares the environment, output files and argument arrays before it forks, so the child only
 * has to adjust its signals and descriptors and exec. From then on pid_, reaped_ and status_ carry
 * the state: running() is where the exit status is collected, wait() repeats it through
 * eventually(), and signal() and the destructor consult reaped_ before touching the PID.
 */
#include "app_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace kadorina::testing {

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a zero limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::unique_ptr<AppProcess> AppProcess::start(const std::vector<std::string>& argv,
                                              const Options& options, std::string* error) {
    std::error_code ec;
    fs::create_directories(options.home, ec);
    const fs::path runtime = options.home / ".runtime";
    fs::create_directories(runtime, ec);
    fs::permissions(runtime, fs::perms::owner_all, ec);

    // The trailing "=" makes the prefix test match whole names: "HOME=/root" is dropped,
    // "HOMEPAGE=x" stays. Entries not set again below, such as WAYLAND_DISPLAY, are simply absent
    // for the program.
    static constexpr const char* kReplaced[] = {
        "DISPLAY=",
        "HOME=",
        "DBUS_SESSION_BUS_ADDRESS=",
        "XDG_CONFIG_HOME=",
        "XDG_CACHE_HOME=",
        "XDG_DATA_HOME=",
        "XDG_RUNTIME_DIR=",
        "WAYLAND_DISPLAY=",
        "XDG_SESSION_TYPE=",
        "SESSION_MANAGER=",
        "QT_QPA_PLATFORM=",
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (std::none_of(std::begin(kReplaced), std::end(kReplaced),
                         [&](const char* p) { return entry.starts_with(p); })) {
            env.emplace_back(entry);
        }
    }
    env.push_back("DISPLAY=" + options.display);
    env.push_back("HOME=" + options.home.string());
    env.push_back("XDG_CONFIG_HOME=" + (options.home / ".config").string());
    env.push_back("XDG_CACHE_HOME=" + (options.home / ".cache").string());
    env.push_back("XDG_DATA_HOME=" + (options.home / ".local/share").string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    // An extra variable replaces the one set above: the first of two
    // entries is the one getenv() finds.
    for (const auto& [name, value] : options.extraEnvironment) {
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
        env.push_back(name + "=" + value);
    }

    std::unique_ptr<AppProcess> p(new AppProcess);
    const std::string stem = (options.home / fs::path(argv.front()).filename()).string();
    std::string outName = stem + ".XXXXXX.out";
    std::string errName = stem + ".XXXXXX.err";
    // The 4 is the length of ".out" or ".err", which follows the XXXXXX. The call rewrites the
    // name in place, so out_ and err_ are taken only afterwards.
    const int out = ::mkostemps(outName.data(), 4, O_CLOEXEC);
    const int err = ::mkostemps(errName.data(), 4, O_CLOEXEC);
    p->out_ = outName;
    p->err_ = errName;
    if (out < 0 || err < 0) {
        for (const int fd : {out, err}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        if (error != nullptr) {
            *error = "cannot create the output files in " + options.home.string();
        }
        return nullptr;
    }

    // These arrays borrow their pointers from argv and env, which must stay unchanged until the
    // fork. execve() searches no PATH, so argv[0] has to be a usable path.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    int broken[2] = {-1, -1};
    if (options.brokenStderr && ::pipe2(broken, O_CLOEXEC) != 0) {
        ::close(out);
        ::close(err);
        if (error != nullptr) {
            *error = std::string("pipe: ") + std::strerror(errno);
        }
        return nullptr;
    }
    // Taken before the fork: a parent that died before prctl() took effect would send no death
    // signal, and the child notices by its changed parent PID.
    const pid_t parent = ::getpid();
    // A failed execve() still yields an object here; it shows up as exit status 127 from wait().
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Ended with the test, whatever happens to the test.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // A signal mask survives exec, so one blocked in the test would otherwise stay blocked in
        // the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(out, 1);
        ::dup2(options.brokenStderr ? broken[1] : err, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    for (const int fd : broken) {
        if (fd >= 0) {
            ::close(fd);  // the reading end too: nobody reads
        }
    }
    if (pid < 0) {
        if (error != nullptr) {
            *error = std::string("fork: ") + std::strerror(errno);
        }
        return nullptr;
    }
    p->pid_ = pid;
    return p;
}

// Once reaped, the PID may belong to another process, so it must not be signalled.
AppProcess::~AppProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool AppProcess::signal(int signal) {
    return pid_ > 0 && !reaped_ && ::kill(pid_, signal) == 0;
}

// WNOHANG returns 0 while the child lives. The call that sees it ended also reaps it and keeps
// status_, as a second waitpid() could not fetch it.
bool AppProcess::running() {
    if (pid_ <= 0 || reaped_) {
        return false;
    }
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
    }
    return !reaped_;
}

// The value is the raw status, to be decoded with WIFEXITED and the like: exit code 1 arrives as
// 256.
std::optional<int> AppProcess::wait(std::chrono::milliseconds limit) {
    eventually([this] { return !running(); }, limit);
    return reaped_ ? std::optional<int>(status_) : std::nullopt;
}

std::string AppProcess::output() const {
    return readFile(out_);
}

std::string AppProcess::errors() const {
    return readFile(err_);
}

}  // namespace kadorina::testing
