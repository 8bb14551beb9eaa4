/*
 * Stands in for the program's task runner: a launch starts no process but copies the current
 * script into a task object that plays it back. The runner and its tasks share one State through a
 * shared_ptr, which holds the script, the launch records and the counters behind a mutex. A test
 * sets the script before the code under test launches, then reads the launches, the terminations
 * and the number of live tasks. How far a task has got is its own business and is not kept in the
 * shared state.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ports/task_runner.h"

namespace kadorina::testing {

// A task runner that runs nothing: each launch follows the current script and
// is recorded. Safe to use from background threads while a test inspects it.
class FakeTaskRunner final : public TaskRunner {
  public:
    // With runningPolls at 2, isRunning() answers true twice and then false, and the task has
    // ended with `exit`. At the default 0 the first question already finds it ended.
    struct Script {
        bool starts = true;
        // Answers of isRunning() that are true before the task ends by
        // itself; nothing = it runs until terminated.
        std::optional<int> runningPolls = 0;
        TaskExit exit{TaskExit::Reason::exit, 0};
        // How a terminated task ends.
        TaskExit terminatedExit{TaskExit::Reason::uncaughtSignal, 15};
    };
    struct Launch {
        std::string path;
        std::vector<std::string> arguments;
    };

    // Affects later launches only: a task keeps the copy of the script it was launched with.
    void setScript(Script script) {
        const std::lock_guard lock(state_->mutex);
        state_->script = script;
    }

    // Inspection.
    std::vector<Launch> launches() const {
        const std::lock_guard lock(state_->mutex);
        return state_->launches;
    }
    int terminations() const {
        const std::lock_guard lock(state_->mutex);
        return state_->terminations;
    }
    // Tasks handed out and not destroyed yet.
    int liveTasks() const {
        const std::lock_guard lock(state_->mutex);
        return state_->live;
    }

    // A refused launch is recorded too but gives null and leaves the live count alone. The pid is
    // the number of launches so far, so after one refusal the next task has pid 2.
    std::unique_ptr<Task> launch(const std::string& path,
                                 const std::vector<std::string>& arguments) override {
        const std::lock_guard lock(state_->mutex);
        state_->launches.push_back({path, arguments});
        if (!state_->script.starts) {
            return nullptr;
        }
        ++state_->live;
        return std::make_unique<FakeTask>(state_, state_->script,
                                          static_cast<int>(state_->launches.size()));
    }

  private:
    // Owned jointly with the tasks, so a task may outlive the runner and still count itself out in
    // its destructor.
    struct State {
        std::mutex mutex;
        Script script;
        std::vector<Launch> launches;
        int terminations = 0;
        int live = 0;
    };

    class FakeTask final : public Task {
      public:
        FakeTask(std::shared_ptr<State> state, Script script, int pid)
            : state_(std::move(state)), script_(script), pid_(pid) {}
        ~FakeTask() override {
            const std::lock_guard lock(state_->mutex);
            --state_->live;
        }
        int processIdentifier() const override { return pid_; }
        bool isRunning() override {
            if (exit_) {
                return false;
            }
            // Only isRunning() uses up polls. Once the allowance is spent the exit is stored, and
            // later answers stay the same.
            if (script_.runningPolls && polls_ >= *script_.runningPolls) {
                exit_ = script_.exit;
                return false;
            }
            ++polls_;
            return true;
        }
        void terminate() override {
            const std::lock_guard lock(state_->mutex);
            ++state_->terminations;
            // An exit already stored is kept, while the call is counted either way. A task whose
            // polls are spent but which nobody has asked since has no stored exit yet, so it ends
            // with terminatedExit here.
            if (!exit_) {
                exit_ = script_.terminatedExit;
            }
        }
        std::optional<TaskExit> terminationStatus() override {
            // Makes the same check as isRunning() without spending a poll, so a caller that never
            // asks isRunning() still gets the exit of a script with 0 polls. Nothing means the
            // task still runs.
            if (!exit_ && script_.runningPolls && polls_ >= *script_.runningPolls) {
                exit_ = script_.exit;
            }
            return exit_;
        }

      private:
        std::shared_ptr<State> state_;
        Script script_;
        int pid_;
        int polls_ = 0;
        std::optional<TaskExit> exit_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kadorina::testing
