/*
 * Reads the key bindings of a running i3 by asking for its configuration over its IPC socket. Each
 * query opens a new connection, sends one request and reads one reply; the JSON in it yields
 * configuration texts, which are joined into logical lines, freed of variables and searched for
 * bindsym lines. That order matters: a continued line must be whole before its variables are
 * known, and $mod+q cannot be parsed until $mod is replaced. Nothing is cached between calls.
 */
#include "i3_config_store.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "config_text.h"
#include "window_manager_keys.h"

namespace kadorina {

namespace {

using namespace config_text;

using Clock = std::chrono::steady_clock;

// i3-ipc(7): the magic, then the payload's length and the message type,
// each a 32-bit integer in the machine's own byte order.
constexpr std::string_view kMagic = "i3-ipc";
constexpr std::size_t kHeaderSize = kMagic.size() + 8;
constexpr std::uint32_t kGetConfig = 9;
// A configuration is a few kilobytes; a reply near this is not i3's.
constexpr std::uint32_t kReplyLimit = 4 * 1024 * 1024;

// Owns one descriptor, so the early returns in askConfig close it too. Copying is deleted because
// two owners would close the same number twice.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Waits for `events` until `deadline`; false on timeout or error.
bool await(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Recomputed on each round, so a signal that interrupts poll does not restart the full
        // wait. Less than a millisecond left rounds down to 0 and counts as a timeout.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) {
            return (p.revents & events) != 0;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Tries to send first and waits only when the socket would block. A stream may take just part of
// the data, so the sent part is cut off the front until nothing is left.
bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // With MSG_NOSIGNAL a peer that has closed gives an EPIPE error; without it SIGPIPE would
        // by default end the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!await(fd, POLLOUT, deadline)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Fills exactly `size` bytes or fails, since one message can arrive in pieces: a 14-byte header
// may come as 6 and then 8. A size of 0 succeeds without reading.
bool receiveAll(int fd, char* out, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n > 0) {
            out += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!await(fd, POLLIN, deadline)) {
                return false;
            }
        } else {
            return false;  // closed early, or an error
        }
    }
    return true;
}

// The GET_CONFIG reply's payload, or absent when i3 does not answer in time
// or answers something else.
std::optional<std::string> askConfig(const std::filesystem::path& path,
                                     std::chrono::milliseconds timeout) {
    // One deadline is shared by connecting, sending and both reads, so a slow step leaves less
    // time for the next.
    const auto deadline = Clock::now() + timeout;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path must leave room in sun_path for the terminating null, which the zeroed struct
    // supplies.
    if (text.empty() || text.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, text.data(), text.size());
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) {
        return std::nullopt;
    }
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS || !await(socket.fd(), POLLOUT, deadline)) {
            return std::nullopt;
        }
        // A non-blocking connect becomes writable when it fails as well as when it succeeds;
        // SO_ERROR tells which.
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return std::nullopt;
        }
    }
    std::string request(kMagic);
    const std::uint32_t header[2] = {0, kGetConfig};
    request.append(reinterpret_cast<const char*>(header), sizeof(header));
    if (!sendAll(socket.fd(), request, deadline)) {
        return std::nullopt;
    }
    char reply[kHeaderSize];
    if (!receiveAll(socket.fd(), reply, sizeof(reply), deadline) ||
        std::string_view(reply, kMagic.size()) != kMagic) {
        return std::nullopt;
    }
    std::uint32_t length = 0;
    std::uint32_t type = 0;
    std::memcpy(&length, reply + kMagic.size(), sizeof(length));
    std::memcpy(&type, reply + kMagic.size() + sizeof(length), sizeof(type));
    // The length is checked before the string is allocated, so a wrong reply cannot ask for up to
    // 4 GiB of memory.
    if (type != kGetConfig || length > kReplyLimit) {
        return std::nullopt;
    }
    std::string payload(length, '\0');
    if (!receiveAll(socket.fd(), payload.data(), payload.size(), deadline)) {
        return std::nullopt;
    }
    return payload;
}

// The configuration texts of a reply: every included file with its
// variables replaced when i3 lists them, else the main file as written.
std::optional<std::vector<std::string>> configTexts(const std::string& payload) {
    const auto json = nlohmann::json::parse(payload, nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    if (const auto it = json.find("included_configs"); it != json.end() && it->is_array()) {
        for (const auto& file : *it) {
            // Replaced contents are tried first, and the break keeps a file that has both from
            // being added twice.
            for (const char* key : {"variable_replaced_contents", "raw_contents"}) {
                if (file.is_object() && file.contains(key) && file[key].is_string()) {
                    out.push_back(file[key].get<std::string>());
                    break;
                }
            }
        }
    }
    if (out.empty()) {
        const auto it = json.find("config");
        if (it == json.end() || !it->is_string()) {
            return std::nullopt;
        }
        out.push_back(it->get<std::string>());
    }
    return out;
}

// The logical lines of a file: a backslash at the end of a line continues it.
std::vector<std::string> logicalLines(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // The backslash is dropped and the line stays open: "bindsym Mod4+q \" followed by "kill"
        // becomes "bindsym Mod4+q kill".
        if (!line.empty() && line.back() == '\\') {
            current.append(line.substr(0, line.size() - 1));
            continue;
        }
        current.append(line);
        out.push_back(std::move(current));
        current.clear();
    }
    if (!current.empty()) {
        out.push_back(std::move(current));
    }
    return out;
}

// Replaces "set $name value" variables everywhere, longer names first so
// that $mod does not eat into $modifier.
void replaceVariables(std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, std::string>> variables;
    // All definitions are gathered before any line is changed, so a variable also works on lines
    // above its set line.
    for (const auto& line : lines) {
        std::string_view rest = line;
        if (nextWord(rest) != "set") {
            continue;
        }
        const std::string_view name = nextWord(rest);
        if (name.size() > 1 && name.front() == '$') {
            variables.emplace_back(name, trimmed(rest));
        }
    }
    std::stable_sort(variables.begin(), variables.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (auto& line : lines) {
        for (const auto& [name, value] : variables) {
            // The search resumes behind the inserted value, so a value that contains its own name
            // is not replaced without end.
            for (auto at = line.find(name); at != std::string::npos;
                 at = line.find(name, at + value.size())) {
                line.replace(at, name.size(), value);
            }
        }
    }
}

struct KeyLine {
    std::string accelerator;
    std::string command;
    GtkAccelerator key;
};

// "bindsym --release Mod4+Shift+q kill" skips the flag, takes Mod4 and Shift as modifiers and q as
// the keysym, and keeps "Mod4+Shift+q" and "kill" as texts. A modifier or keysym that is not
// recognised rejects the line.
std::optional<KeyLine> parseBindsym(std::string_view line) {
    if (nextWord(line) != "bindsym") {
        return std::nullopt;
    }
    std::string_view keys = nextWord(line);
    while (keys.starts_with("--")) {
        keys = nextWord(line);
    }
    const std::string_view command = trimmed(line);
    if (keys.empty() || command.empty()) {
        return std::nullopt;
    }
    KeyLine out;
    std::string_view rest = keys;
    for (auto plus = rest.find('+'); plus != std::string_view::npos && plus + 1 < rest.size();
         plus = rest.find('+')) {
        const std::string_view word = rest.substr(0, plus);
        rest.remove_prefix(plus + 1);
        if (word == "Group1") {
            continue;  // the first layout, which every key has
        }
        const auto modifier = wmModifier(word);
        if (!modifier || !addModifier(out.key, *modifier)) {
            return std::nullopt;
        }
    }
    const auto keysym = wmKeysym(rest);
    if (!keysym) {
        return std::nullopt;
    }
    out.key.keysym = *keysym;
    out.accelerator = std::string(keys);
    out.command = std::string(command);
    return out;
}

}  // namespace

I3ConfigStore::I3ConfigStore(std::filesystem::path socket, KeysymResolver resolver,
                             std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), resolver_(std::move(resolver)), timeout_(timeout) {}

// The environment is read once, here. With I3SOCK unset the path is empty, and askConfig then
// fails before opening a socket.
I3ConfigStore I3ConfigStore::forUser(KeysymResolver resolver) {
    const char* socket = std::getenv("I3SOCK");
    return I3ConfigStore(socket != nullptr ? socket : "", std::move(resolver));
}

// Runs the same query as bindings, which returns an empty list both when i3 does not answer and
// when it has no usable binding; this tells the two apart.
bool I3ConfigStore::reachable() {
    const auto payload = askConfig(socket_, timeout_);
    return payload && configTexts(*payload);
}

std::vector<DesktopShortcutStore::Binding> I3ConfigStore::bindings() {
    std::vector<Binding> out;
    const auto payload = askConfig(socket_, timeout_);
    const auto texts = payload ? configTexts(*payload) : std::nullopt;
    if (!texts) {
        return out;
    }
    for (const auto& text : *texts) {
        auto lines = logicalLines(text);
        replaceVariables(lines);
        // Only bindings outside blocks count: `mode "resize" {` raises the depth to 1, its bindsym
        // lines are skipped, and } brings it back to 0.
        int depth = 0;
        for (const auto& line : lines) {
            const std::string_view t = trimmed(line);
            if (t.empty() || t.front() == '#') {
                continue;
            }
            if (t.back() == '{') {
                ++depth;
                continue;
            }
            if (t == "}") {
                // A stray closing brace must not push the depth below 0, or the next block would
                // count as top level.
                depth = std::max(0, depth - 1);
                continue;
            }
            if (depth > 0) {
                continue;
            }
            auto parsed = parseBindsym(t);
            if (!parsed) {
                continue;
            }
            // A key the resolver cannot place is left out. The action is built from the command,
            // so two keys bound to kill share "i3/kill" and differ in their accelerator.
            if (auto combo = comboFor(parsed->key, resolver_)) {
                out.push_back(Binding{"i3/" + parsed->command, std::move(parsed->accelerator),
                                      std::move(*combo)});
            }
        }
    }
    return out;
}

}  // namespace kadorina
