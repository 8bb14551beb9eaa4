/*
 * Starts child processes, turns their output into lines a test can wait for, and stops and reaps
 * them; helpers prepare the directory, bus configuration and environment they run in. `start`
 * makes the pipes and forks, and afterwards `readOnce` moves output into `pending_` and from
 * there, line by line, into `lines_`. Reading happens only inside calls such as `waitForLine`,
 * `readAvailable` and `stop`, with no thread behind it. Once a child has been reaped, `pid_` is -1
 * and `status_` keeps its result, so no later call signals a PID that may have been reused.
 */
#include "session_process.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kadorina::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A child that ignores SIGTERM holds up `stop`, and so the destructor, for this long before
// SIGKILL.
constexpr auto kStopGrace = std::chrono::seconds(5);

// Starts `argv` with `env`, standard input from `in` (or /dev/null when -1),
// standard output to `out` and standard error appended to `log`.
pid_t spawnWithOutput(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      int in, int out, const std::filesystem::path& log, std::string& error) {
    // Both arrays are built before the fork, as the child of a threaded process must not allocate.
    // They only point into `argv` and `env`, which have to stay unchanged until the fork.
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
    // Close-on-exec keeps these descriptors out of the new program; the copies `dup2` makes as 0,
    // 1 and 2 do not inherit the flag.
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int null = in >= 0 ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (err < 0 || (in < 0 && null < 0)) {
        error = "cannot open " + log.string() + ": " + std::strerror(errno);
        if (err >= 0) {
            ::close(err);
        }
        if (null >= 0) {
            ::close(null);
        }
        return -1;
    }
    const int input = in >= 0 ? in : null;
    // Read before the fork so that the child can compare it with `getppid()`. If the parent died
    // before `prctl` took effect, no death signal would ever come, so the child exits by itself.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(126);
        }
        // The signal mask survives exec: a SIGTERM blocked in the calling thread would stay
        // blocked in the new program, and stopping it would need SIGKILL.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(input, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(err);
    if (null >= 0) {
        ::close(null);
    }
    // Only a failed fork is reported here. A program that cannot be executed still yields a PID,
    // and its child ends with exit status 127.
    if (pid < 0) {
        error = std::string("fork failed: ") + std::strerror(errno);
    }
    return pid;
}

}  // namespace

// --- SessionProcess ---

std::unique_ptr<SessionProcess> SessionProcess::start(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env,
                                                      const std::string& name,
                                                      const std::filesystem::path& log, bool input,
                                                      std::string* error) {
    int out[2];
    // Without an input pipe both ends stay -1, which `spawnWithOutput` takes as /dev/null and
    // `writeLine` as nothing to write to.
    int in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || (input && ::pipe2(in, O_CLOEXEC) != 0)) {
        if (error != nullptr) {
            *error = std::string("pipe failed: ") + std::strerror(errno);
        }
        return nullptr;
    }
    std::unique_ptr<SessionProcess> process(new SessionProcess);
    process->name_ = name;
    std::string why;
    // The parent drops its copies of the child's ends right after this. If it kept the write end
    // of `out`, reading would never reach the end of the output.
    process->pid_ = spawnWithOutput(argv, env, in[0], out[1], log, why);
    ::close(out[1]);
    if (in[0] >= 0) {
        ::close(in[0]);
    }
    process->out_ = out[0];
    process->in_ = in[1];
    // The destructor closes the pipe ends already stored in `process`; with no positive PID it
    // signals nothing.
    if (process->pid_ <= 0) {
        if (error != nullptr) {
            *error = why;
        }
        return nullptr;
    }
    return process;
}

SessionProcess::~SessionProcess() {
    stop();
}

// Returns false only once the output is closed. A timeout or an interrupted call returns true
// without a new line, so callers keep track of their own deadline.
bool SessionProcess::readOnce(int timeoutMs) {
    if (out_ < 0) {
        return false;
    }
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) {
        return true;
    }
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return true;
    }
    if (n <= 0) {
        ::close(out_);
        out_ = -1;
        // A last line that came without a newline still counts as a line.
        if (!pending_.empty()) {
            lines_.push_back(std::move(pending_));
            pending_.clear();
        }
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    // A read may end in the middle of a line: "ab\ncd" adds the line "ab" and leaves "cd" in
    // `pending_` for the next read to complete.
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
    }
    return true;
}

void SessionProcess::readAvailable() {
    while (out_ >= 0) {
        pollfd p{out_, POLLIN, 0};
        // `readOnce` also returns true when nothing has arrived, so without this check the loop
        // would spin until the output closed.
        if (::poll(&p, 1, 0) <= 0 || !readOnce(0)) {
            return;
        }
    }
}

std::optional<std::string> SessionProcess::waitForLine(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const auto next = [&]() -> std::optional<std::string> {
        // `handedOut_` passes rejected lines as well as the returned one. With lines a, b, c and a
        // match on b, it ends at 2, and the next wait starts at c.
        for (; handedOut_ < lines_.size(); ++handedOut_) {
            if (match(lines_[handedOut_])) {
                return lines_[handedOut_++];
            }
        }
        return std::nullopt;
    };
    for (;;) {
        if (auto line = next()) {
            return line;
        }
        // Rounded up, so a remainder below one millisecond still waits instead of counting as
        // expired. With a zero timeout only lines already read are looked at.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !readOnce(static_cast<int>(left))) {
            // Whatever came with the end of the output is still looked at.
            return next();
        }
    }
}

std::optional<std::string> SessionProcess::waitForLine(const std::string& line,
                                                       std::chrono::milliseconds timeout) {
    // For "ready" this accepts "ready" and "ready 5", but not "readyish".
    return waitForLine([&](const std::string& l) { return l == line || l.starts_with(line + " "); },
                       timeout);
}

bool SessionProcess::writeLine(const std::string& line) {
    if (in_ < 0) {
        return false;
    }
    const std::string text = line + "\n";
    std::size_t written = 0;
    // A pipe may accept only part of the text, so the rest is written in further rounds.
    while (written < text.size()) {
        // MSG_NOSIGNAL is for sockets only: a reader that has gone away
        // would raise SIGPIPE, which is blocked here for the one write.
        sigset_t pipe;
        sigset_t old;
        ::sigemptyset(&pipe);
        ::sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
        const ssize_t n = ::write(in_, text.data() + written, text.size() - written);
        // Saved at once, because the signal calls below may change `errno`.
        const int writeErrno = errno;
        if (n < 0 && writeErrno == EPIPE) {
            // Take the pending SIGPIPE before unblocking it.
            const timespec zero{0, 0};
            ::sigtimedwait(&pipe, nullptr, &zero);
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (n < 0 && writeErrno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

void SessionProcess::closeInput() {
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

// A stored status means the child has been reaped, so its PID is no longer asked about.
bool SessionProcess::running() {
    return !status_ && session_tools::alive(pid_);
}

std::optional<int> SessionProcess::stop() {
    closeInput();
    // After an earlier `stop` or `wait` reaped the child, this is skipped and the status stored
    // then is returned again.
    if (pid_ > 0) {
        status_ = session_tools::stopProcess(pid_);
    }
    if (out_ >= 0) {
        // Collects what the child wrote before it ended, so `lines` still shows it. The pipe can
        // remain open after that if a descendant of the child holds the write end, hence the close
        // below.
        readAvailable();
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }
    return status_;
}

std::optional<int> SessionProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ > 0) {
        status_ = session_tools::waitForExit(pid_, timeout);
        // On a timeout `pid_` is kept, so the child can be waited for again or stopped.
        if (status_) {
            pid_ = -1;
        }
    }
    return status_;
}

// --- session_tools ---

namespace session_tools {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
    // again. `from` must not be empty, as an empty string is found at every position.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::optional<std::filesystem::path> findInPath(const std::string& name) {
    const char* path = ::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry in PATH stands for the current directory.
        const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::map<std::string, std::string> waylandSessionEnvironment(const std::filesystem::path& dir,
                                                             const std::string& waylandDisplay,
                                                             const std::string& busAddress) {
    return {
        {"WAYLAND_DISPLAY", waylandDisplay},
        {"DBUS_SESSION_BUS_ADDRESS", busAddress},
        {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
        {"HOME", (dir / "home").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"XDG_STATE_HOME", (dir / "state").string()},
        {"XDG_SESSION_TYPE", "wayland"},
        // GTK programs would look for the accessibility bus, which this bus
        // does not start.
        {"NO_AT_BRIDGE", "1"},
    };
}

std::filesystem::path writeTitledShell(const std::filesystem::path& dir, const std::string& name,
                                       const std::string& title) {
    const auto shell = dir / (name + ".sh");
    std::string quoted = title;
    // The title sits inside single quotes in the script, where a quote has to close the string,
    // add an escaped quote and reopen it: it's becomes it'\''s. Being an argument to `%s`, it may
    // contain percent signs.
    replaceAll(quoted, "'", "'\\''");
    std::ofstream(shell) << "#!/bin/sh\nprintf '\\033]2;%s\\007' '" << quoted << "'\nexec cat\n";
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    return shell;
}

std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    // A pidfd becomes readable when the process ends, so `poll` returns then instead of after the
    // full timeout. This also works for a child that has already ended, since its PID stays taken
    // until it is reaped.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(timeout.count()));
        ::close(pidfd);
        // Whatever ended the poll, this decides: a child still running is left alone and unreaped.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        return std::nullopt;
    }
    // Without pidfd (old kernels) there is nothing to wait on but the clock.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

std::optional<int> stopProcess(pid_t& pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    ::kill(pid, SIGTERM);
    auto status = waitForExit(pid, kStopGrace);
    if (!status) {
        ::kill(pid, SIGKILL);
        int s = 0;
        // This wait has no time limit, relying on SIGKILL, which a process cannot catch or ignore.
        // If there is no such child to reap, the status stays empty.
        if (::waitpid(pid, &s, 0) == pid) {
            status = s;
        }
    }
    // Reset even without a status, so a second call does nothing.
    pid = -1;
    return status;
}

bool alive(pid_t pid) {
    // With WNOHANG, `waitid` also succeeds when the child has not ended, and then `si_pid` is 0.
    // WNOWAIT leaves an ended child to be reaped later, with its status intact.
    siginfo_t info{};
    return pid > 0 &&
           ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("signal ") + ::strsignal(WTERMSIG(status));
    }
    return "wait status " + std::to_string(status);
}

std::filesystem::path makeSessionDirectory(const std::string& prefix, std::string& error) {
    // `mkdtemp` replaces the six X in place, so afterwards `pattern` holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = std::string("mkdtemp failed: ") + std::strerror(errno);
        return {};
    }
    return pattern;
}

std::string writeBusConfig(const std::filesystem::path& config, const std::filesystem::path& socket,
                           const std::filesystem::path& serviceDir) {
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the address is returned.
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << socket.string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <servicedir>"
        << serviceDir.string()
        << "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    // Characters not allowed bare in a D-Bus address are percent-escaped, a space as %20. GLib
    // allocates the result, which is freed once copied.
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

std::vector<std::string> composeEnvironment(const std::map<std::string, std::string>& session,
                                            const std::map<std::string, std::string>& overrides,
                                            const std::vector<std::string>& replaced) {
    // Where both maps name a variable, the value from `overrides` wins.
    auto env = session;
    for (const auto& [name, value] : overrides) {
        env[name] = value;
    }
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        // An inherited variable goes if `env` names it, even with an empty value, and the loop
        // below skips empty values. An override of HOME with "" therefore leaves the child without
        // any HOME.
        const bool dropped =
            std::any_of(replaced.begin(), replaced.end(),
                        [&](const std::string& p) { return entry.starts_with(p); }) ||
            (eq != std::string_view::npos && env.contains(std::string(entry.substr(0, eq))));
        if (!dropped) {
            out.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        if (!value.empty()) {
            out.push_back(name + "=" + value);
        }
    }
    return out;
}

std::string collectLogs(const std::filesystem::path& dir) {
    std::string out;
    std::error_code ignored;
    // The overloads taking an error code report a missing directory without throwing, so the
    // result is then just empty.
    if (dir.empty() || !std::filesystem::is_directory(dir, ignored)) {
        return out;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
        if (entry.path().extension() == ".log") {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no fixed order; sorting keeps the output the same from run to run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        if (std::filesystem::file_size(file, ignored) > 0) {
            out += "--- " + file.filename().string() + "\n" + readFile(file);
        }
    }
    return out;
}

}  // namespace session_tools

}  // namespace kadorina::testing
