#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kadorina {

// How a child process ended.
struct TaskExit {
    enum class Reason {
        exit,            // it called exit(); `status` is its exit status
        uncaughtSignal,  // a signal ended it; `status` is the signal number
        unknown,         // it ended, but its status could not be learned
    };
    Reason reason = Reason::unknown;
    int status = 0;

    bool succeeded() const { return reason == Reason::exit && status == 0; }
    friend bool operator==(const TaskExit&, const TaskExit&) = default;
};

// Starts child processes and watches them end.
//
// Contract: `launch` may be called from any thread, also concurrently; it
// returns at once with the running task, or nothing when the program could
// not be started (missing, not executable, out of resources): that failure
// has no other report. A `Task` is used by one thread at a time, which need
// not be the launching one. Nothing throws.
//
// Ownership: the caller owns the returned task. A task may outlive the
// runner. Destroying a task never ends its process and never blocks; a
// process that was started is always reaped, even when its task is destroyed
// while it still runs, so it never lingers as a zombie.
class TaskRunner {
  public:
    class Task {
      public:
        virtual ~Task() = default;

        virtual int processIdentifier() const = 0;
        // False once the process has ended (and then it has been reaped).
        virtual bool isRunning() = 0;
        // Asks the process to end (SIGTERM) and returns without waiting. Does
        // nothing once it has ended.
        virtual void terminate() = 0;
        // How it ended; nothing while it runs.
        virtual std::optional<TaskExit> terminationStatus() = 0;
    };

    virtual ~TaskRunner() = default;

    // Runs the program at `path` (no search of PATH) with `arguments`
    // (not counting the program name), this process's environment and its
    // standard input, output and error.
    virtual std::unique_ptr<Task> launch(const std::string& path,
                                         const std::vector<std::string>& arguments) = 0;
};

}  // namespace kadorina
