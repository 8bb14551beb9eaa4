#include "single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

namespace kadorina {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRequest = "activate\n";
constexpr std::string_view kAnswer = "ok\n";
// Longer than any request: a peer that sends more is not one of ours.
constexpr std::size_t kMaxRequest = 64;
// A display name longer than this is replaced by its hash in file names.
constexpr std::size_t kMaxNameLength = 40;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string why(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// "host:N.S" names screen S of display N: every screen belongs to the same
// session, so the screen number is dropped; "unix:N" is ":N".
std::string withoutScreen(const std::string& display) {
    const auto colon = display.rfind(':');
    if (colon == std::string::npos) {
        return display;
    }
    std::string host = display.substr(0, colon);
    std::string number = display.substr(colon + 1);
    if (const auto dot = number.find('.'); dot != std::string::npos) {
        number.resize(dot);
    }
    if (host == "unix") {
        host.clear();
    }
    return host + ":" + number;
}

// FNV-1a: stable across builds and versions, unlike std::hash, so that two
// different builds of the program still meet at the same name.
std::string hashed(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "h";
    for (int shift = 60; shift >= 0; shift -= 4) {
        out += kHex[(h >> shift) & 0xF];
    }
    return out;
}

// The session's part of the file names. A Wayland display may be named by
// an absolute path, so anything but a few safe characters is replaced.
std::string sessionName() {
    const std::string wayland = environment("WAYLAND_DISPLAY");
    const std::string name = !wayland.empty() ? wayland : withoutScreen(environment("DISPLAY"));
    if (name.size() > kMaxNameLength) {
        return hashed(name);
    }
    std::string safe;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
        safe += plain ? c : '_';
    }
    return safe;
}

bool fitsSocketAddress(const fs::path& path) {
    return path.native().size() < sizeof(sockaddr_un::sun_path);
}

// Without $XDG_RUNTIME_DIR: a directory of the user's own in the temporary
// directory. Whoever made it first must have been this user, with no access
// for anyone else, or a stranger could stand in for the running instance.
std::optional<fs::path> privateDirectory(std::string* error) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec || !base.is_absolute()) {
        base = "/tmp";
    }
    const fs::path dir = base / ("kadorina-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error != nullptr) {
            *error = why("cannot create " + dir.string());
        }
        return std::nullopt;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0) {
        if (error != nullptr) {
            *error = dir.string() + " is not a private directory of this user";
        }
        return std::nullopt;
    }
    return dir;
}

// Holding the lock, so a socket file found there belongs to no one.
int listenOn(const fs::path& path, std::string* error) {
    if (!fitsSocketAddress(path)) {
        *error = "the name " + path.string() + " is too long for a socket";
        return -1;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = why("cannot remove the stale socket " + path.string());
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = why("socket");
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        *error = why("cannot listen on " + path.string());
        ::close(fd);
        return -1;
    }
    return fd;
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// One attempt to hand over to the holder listening on `path`: true once it
// has answered. A holder that is not there, is quitting (it closes the
// connection unanswered) or does not answer in time counts as none.
bool handOver(const fs::path& path) {
    if (!fitsSocketAddress(path)) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    const auto deadline = Clock::now() + SingleInstance::kAnswerWait;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        ok = ::poll(&p, 1, millisecondsUntil(deadline)) == 1 &&
             ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
             ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(kRequest.size());
    }
    std::string answer;
    while (ok && answer.find('\n') == std::string::npos && answer.size() < kMaxRequest) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready != 1) {
            ok = false;  // no answer in time
            break;
        }
        char buffer[16];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
        } else if (!(n < 0 && (errno == EINTR || errno == EAGAIN))) {
            ok = false;  // closed unanswered, or failed
        }
    }
    ::close(fd);
    return ok && answer == kAnswer;
}

}  // namespace

struct SingleInstance::Peer {
    int fd = -1;
    QSocketNotifier* notifier = nullptr;  // owned by context_
    std::string got;
};

std::optional<SingleInstance::Place> SingleInstance::placeFromEnvironment(std::string* error) {
    const std::string stem = "kadorina-" + sessionName();
    const auto placeIn = [&stem](const fs::path& dir) {
        return Place{dir / (stem + ".lock"), dir / (stem + ".sock")};
    };
    const fs::path runtime = environment("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime.is_absolute() && ::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (Place place = placeIn(runtime); fitsSocketAddress(place.socket)) {
            return place;
        }
    }
    const auto dir = privateDirectory(error);
    if (!dir) {
        return std::nullopt;
    }
    return placeIn(*dir);
}

SingleInstance::Claim SingleInstance::claim() {
    std::string error;
    const auto place = placeFromEnvironment(&error);
    if (!place) {
        return {Outcome::unavailable, nullptr, error};
    }
    return claim(*place);
}

SingleInstance::Claim SingleInstance::claim(const Place& place) {
    const int lock = ::open(place.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        return {Outcome::unavailable, nullptr, why("cannot open " + place.lock.string())};
    }
    const auto deadline = Clock::now() + kRetryFor;
    for (;;) {
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            std::string error;
            const int listener = listenOn(place.socket, &error);
            return {Outcome::first,
                    std::unique_ptr<SingleInstance>(new SingleInstance(place, lock, listener)),
                    listener < 0 ? error : std::string()};
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            Claim refused{Outcome::unavailable, nullptr, why("cannot lock " + place.lock.string())};
            ::close(lock);
            return refused;
        }
        if (handOver(place.socket)) {
            ::close(lock);
            return {Outcome::handedOver, nullptr, {}};
        }
        if (Clock::now() >= deadline) {
            ::close(lock);
            return {Outcome::noAnswer, nullptr, {}};
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

SingleInstance::SingleInstance(Place place, int lock, int listener)
    : place_(std::move(place)), lock_(lock), listener_(listener) {}

SingleInstance::~SingleInstance() {
    stopServing();
    ::close(lock_);
}

void SingleInstance::serve(std::function<void()> activate) {
    activate_ = std::move(activate);
    if (listener_ < 0 || context_) {
        return;
    }
    context_ = std::make_unique<QObject>();
    listening_ = new QSocketNotifier(listener_, QSocketNotifier::Read, context_.get());
    QObject::connect(listening_, &QSocketNotifier::activated, context_.get(),
                     [this] { acceptPeers(); });
}

void SingleInstance::stopServing() {
    context_.reset();  // the notifiers and every pending answer with them
    listening_ = nullptr;
    for (const auto& [id, peer] : peers_) {
        ::close(peer->fd);  // unanswered: the launch tries again
    }
    peers_.clear();
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
        ::unlink(place_.socket.c_str());
    }
}

void SingleInstance::acceptPeers() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // none left (EAGAIN), or out of descriptors for now
        }
        // The directory is the user's own; this also keeps out anyone who
        // was handed a descriptor of it.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        const std::uint64_t id = nextPeer_++;
        auto p = std::make_unique<Peer>();
        p->fd = fd;
        p->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, context_.get());
        QObject::connect(p->notifier, &QSocketNotifier::activated, context_.get(),
                         [this, id] { readPeer(id); });
        QTimer::singleShot(kPeerLimit, context_.get(), [this, id] { dropPeer(id); });
        peers_.emplace(id, std::move(p));
        readPeer(id);  // the request may be there already
    }
}

void SingleInstance::readPeer(std::uint64_t id) {
    const auto it = peers_.find(id);
    if (it == peers_.end()) {
        return;
    }
    Peer& peer = *it->second;
    for (;;) {
        char buffer[kMaxRequest];
        const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            peer.got.append(buffer, static_cast<std::size_t>(n));
            if (peer.got.size() <= kMaxRequest) {
                continue;
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            break;
        }
        if (peer.got.find('\n') == std::string::npos) {
            dropPeer(id);  // closed early, failed, or too long
            return;
        }
        break;
    }
    const auto end = peer.got.find('\n');
    if (end == std::string::npos) {
        return;  // more to come
    }
    peer.notifier->setEnabled(false);
    if (std::string_view(peer.got).substr(0, end + 1) != kRequest) {
        dropPeer(id);
        return;
    }
    // Activated and answered from the loop: should the program have been
    // asked to quit before this runs, the loop ends first, the connection is
    // closed unanswered, and the launch waits for the lock instead of
    // ending in the belief that someone runs.
    QTimer::singleShot(0, context_.get(), [this, id] { answerPeer(id); });
}

void SingleInstance::answerPeer(std::uint64_t id) {
    if (activate_) {
        activate_();
    }
    if (const auto it = peers_.find(id); it != peers_.end()) {
        (void)::send(it->second->fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        dropPeer(id);
    }
}

void SingleInstance::dropPeer(std::uint64_t id) {
    const auto it = peers_.find(id);
    if (it == peers_.end()) {
        return;
    }
    // Deleted later: this may run inside the notifier's own signal.
    it->second->notifier->setEnabled(false);
    it->second->notifier->deleteLater();
    ::close(it->second->fd);
    peers_.erase(it);
}

}  // namespace kadorina
