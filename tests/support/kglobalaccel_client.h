#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kadorina::testing {

// kglobalaccel (org.kde.kglobalaccel, /kglobalaccel, org.kde.KGlobalAccel)
// on a given bus, as tests and the X session look at it. No call starts
// the daemon (its name is D-Bus activatable, and started by the bus it
// would not have the session's display); each waits at most kCallTimeoutMs.
class KGlobalAccelClient {
  public:
    static constexpr int kCallTimeoutMs = 2000;
    // Keys are Qt key ints, as kglobalaccel's int methods carry them.
    using Keys = std::vector<std::int32_t>;

    // Absent when the bus cannot be reached; `error` then says why.
    static std::unique_ptr<KGlobalAccelClient> open(const std::string& busAddress,
                                                    std::string* error = nullptr);
    ~KGlobalAccelClient();
    KGlobalAccelClient(const KGlobalAccelClient&) = delete;
    KGlobalAccelClient& operator=(const KGlobalAccelClient&) = delete;

    // The PID of the daemon, when one owns its name.
    std::optional<pid_t> daemonPid();
    // The unique names of the actions `component` has registered; absent
    // when the daemon could not be asked.
    std::optional<std::vector<std::string>> actions(const std::string& component);
    // An action's keys ([] for none, or for an action the daemon does not
    // know); absent when the daemon could not be asked.
    std::optional<Keys> keys(const std::string& component, const std::string& action);
    // Gives an action `keys` as KDE's settings do (setForeignShortcut: the
    // owning program is told).
    bool setKeys(const std::string& component, const std::string& action, const Keys& keys);

  private:
    struct Connection;
    explicit KGlobalAccelClient(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};

// The lines of `component`'s group in kglobalaccel's file (its
// kglobalshortcutsrc) exactly as written, the group's header left out; empty
// when the file or the group is missing. kglobalaccel writes the file half
// a second after a change.
std::vector<std::string> shortcutFileGroup(const std::filesystem::path& file,
                                           const std::string& component);

}  // namespace kadorina::testing
