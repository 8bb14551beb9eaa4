#pragma once

#include "ports/task_runner.h"

namespace kadorina {

// Child processes started with posix_spawn and watched with waitpid(WNOHANG).
//
// The child gets this process's environment and standard streams; every
// other descriptor is closed in it, its signal mask is cleared and every
// signal has its default action, so a SIGTERM that this process ignores or
// blocks still ends it, and a SIGPIPE it ignores is not ignored there.
// (glibc's posix_spawn leaves its two internal signals, 32 and 33, ignored;
// the C library of the started program sets them up when it uses them.)
//
// A task destroyed while its process runs hands the process to a detached
// waiter thread that reaps it when it ends.
class PosixTaskRunner final : public TaskRunner {
  public:
    std::unique_ptr<Task> launch(const std::string& path,
                                 const std::vector<std::string>& arguments) override;
};

}  // namespace kadorina
