#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kadorina::testing {

// A process started in a private compositor session (KWinSession,
// GnomeShellSession), with its environment. Its standard output is read line
// by line (test programs report through it); its standard error goes to a
// log in the session's directory, which the session's `logs` include. Output
// nobody reads fills the pipe (64 KiB) and then holds the process up. Its
// standard input is /dev/null, or a pipe `writeLine` writes to when it was
// started with one. Stopped by its PID (SIGTERM, then SIGKILL after a grace
// period) when it goes away; it gets SIGTERM should the test process die
// first.
class SessionProcess {
  public:
    // Starts `argv` (looked up in PATH) with exactly `env`, standard error
    // appended to `log`, standard input a pipe when `input` is set. Absent,
    // with `error` set, when it could not be started.
    static std::unique_ptr<SessionProcess> start(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env,
                                                 const std::string& name,
                                                 const std::filesystem::path& log, bool input,
                                                 std::string* error = nullptr);
    ~SessionProcess();
    SessionProcess(const SessionProcess&) = delete;
    SessionProcess& operator=(const SessionProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }

    // Waits at most `timeout` for a line of standard output (without its
    // newline) that satisfies `match`, looking only at lines after the one
    // the previous wait returned (lines a wait passed over are not looked at
    // again); the line, or nothing when none came in time or the process
    // closed its output first.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout);
    // A line equal to `line`, or starting with `line` followed by a space.
    std::optional<std::string> waitForLine(const std::string& line,
                                           std::chrono::milliseconds timeout);
    // Every line read so far (those a wait has handed out too).
    const std::vector<std::string>& lines() const { return lines_; }
    // Reads what has arrived without waiting.
    void readAvailable();

    // Writes `line` and a newline to its standard input; false when it was
    // started without one or no longer reads it.
    bool writeLine(const std::string& line);
    // Closes its standard input (the end of its input, to the process).
    void closeInput();

    bool running();
    // Stops it as the destructor would; its wait status, when it was reaped.
    std::optional<int> stop();
    // Waits at most `timeout` for it to end by itself; its wait status.
    std::optional<int> wait(std::chrono::milliseconds timeout);

  private:
    SessionProcess() = default;
    bool readOnce(int timeoutMs);

    pid_t pid_ = -1;
    std::string name_;
    int out_ = -1;
    int in_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    std::size_t handedOut_ = 0;
    std::optional<int> status_;
};

// What the session harnesses share besides SessionProcess.
namespace session_tools {

// The file's contents; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
void replaceAll(std::string& text, const std::string& from, const std::string& to);
// The first executable `name` in PATH.
std::optional<std::filesystem::path> findInPath(const std::string& name);

// The command line of the Qt test window `executable` for `window` (either
// session's TestWindow: size, minimum size, title, maximised).
template <class TestWindow>
std::vector<std::string> testWindowArgv(const char* executable, const TestWindow& window) {
    std::vector<std::string> argv{
        executable, "--size", std::to_string(window.width) + "x" + std::to_string(window.height),
        "--title", window.title};
    if (window.minWidth > 0 || window.minHeight > 0) {
        argv.insert(argv.end(), {"--min-size",
                                 std::to_string(window.minWidth > 1 ? window.minWidth : 1) + "x" +
                                     std::to_string(window.minHeight > 1 ? window.minHeight : 1)});
    }
    if (window.maximized) {
        argv.push_back("--maximized");
    }
    return argv;
}

// The environment every Wayland session of `dir` gives its children: the
// Wayland display and the session bus, a home and XDG directories of its own
// under `dir`, and no accessibility bus.
std::map<std::string, std::string> waylandSessionEnvironment(const std::filesystem::path& dir,
                                                             const std::string& waylandDisplay,
                                                             const std::string& busAddress);

// weston-terminal runs its --shell without arguments: writes `dir`/`name`.sh,
// which sets the title `title` (OSC 2, xterm's control sequences) and keeps
// the terminal open, and returns its path.
std::filesystem::path writeTitledShell(const std::filesystem::path& dir, const std::string& name,
                                       const std::string& title);

// Waits at most `timeout` for `pid` (a child) to end and reaps it; its wait
// status.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout);
// SIGTERM, then SIGKILL after a grace period; reaps it and sets `pid` to -1.
// Nothing when `pid` is not positive.
std::optional<int> stopProcess(pid_t& pid);
// Whether the child `pid` still runs, without reaping it (so that its PID is
// not reused before it is stopped).
bool alive(pid_t pid);
// "exit status 3", "signal Terminated", for failure messages.
std::string describeStatus(int status);

// A new private directory under the system's temporary directory, named
// `prefix` plus a unique suffix; empty, with `error` set, when it cannot be
// made.
std::filesystem::path makeSessionDirectory(const std::string& prefix, std::string& error);

// Writes the configuration of a session bus (dbus-daemon --config-file)
// listening on `socket`, activating only the services in `serviceDir`, with
// every call and name allowed; the bus's address.
std::string writeBusConfig(const std::filesystem::path& config, const std::filesystem::path& socket,
                           const std::filesystem::path& serviceDir);

// The full environment of a session's child: this process's own, less every
// variable starting with one of `replaced` (each "NAME=") or named in
// `session` or `overrides`, plus `session`, plus `overrides` (an empty value
// unsets).
std::vector<std::string> composeEnvironment(const std::map<std::string, std::string>& session,
                                            const std::map<std::string, std::string>& overrides,
                                            const std::vector<std::string>& replaced);

// Every non-empty *.log in `dir`, by name, each under a "--- name" line.
std::string collectLogs(const std::filesystem::path& dir);

}  // namespace session_tools

}  // namespace kadorina::testing
