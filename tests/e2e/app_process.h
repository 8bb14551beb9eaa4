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

// A program started for an end-to-end run, as a user's session would start
// it: on the given display, with a home of its own and the XDG directories
// below it, without a D-Bus session (so that a tray icon stays on XEmbed),
// its standard output and error kept in files. Stopped by its PID (SIGKILL)
// when it is still running at the end.
class AppProcess {
  public:
    struct Options {
        std::string display;
        std::filesystem::path home;  // created when missing
        // Set for the program, in place of any of the above (a session's
        // bus and dconf database, say).
        std::map<std::string, std::string> extraEnvironment;
        // Standard error a pipe whose reading end is already closed, as when
        // whatever read it has gone: every write to it fails (EPIPE), and
        // raises SIGPIPE. `errors()` is empty then.
        bool brokenStderr = false;
    };

    // Absent when the program could not be started.
    static std::unique_ptr<AppProcess> start(const std::vector<std::string>& argv,
                                             const Options& options, std::string* error = nullptr);
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;
    ~AppProcess();

    pid_t pid() const { return pid_; }
    // Sends `signal`; false once the process has been reaped.
    bool signal(int signal);
    // Waits at most `limit` for the process to end; its wait status, or
    // nothing when it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running();
    // What it wrote so far.
    std::string output() const;
    std::string errors() const;

  private:
    AppProcess() = default;

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::filesystem::path out_;
    std::filesystem::path err_;
};

// Polls `done` every few milliseconds until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kadorina::testing
