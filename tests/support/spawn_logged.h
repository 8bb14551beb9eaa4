#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kadorina::testing {

// Starts `argv` (looked up in PATH) with exactly `env`, standard input from
// /dev/null and its output appended to `log`; `fd3`, when not -1, becomes
// the child's descriptor 3. The child starts with no signal blocked and gets
// SIGTERM should this process die first, so that nothing a test starts
// outlives it. The child's PID, or -1 with the reason in `error`.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::filesystem::path& log, int fd3, std::string& error);

}  // namespace kadorina::testing
