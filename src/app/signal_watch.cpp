/*
 * Blocks a set of signals, collects them in a signalfd and hands each to a handler from the Qt
 * event loop: create prepares mask and descriptor, start attaches the notifier, and readable
 * drains the descriptor.
 */
#include "signal_watch.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kadorina {

std::unique_ptr<SignalWatch> SignalWatch::create(std::span<const int> numbers, std::string* error) {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : numbers) {
        sigaddset(&set, s);
    }
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        if (error != nullptr) {
            *error = "cannot block the signals";
        }
        return nullptr;
    }
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        // Saved before later calls can overwrite errno.
        const int e = errno;
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        if (error != nullptr) {
            *error = std::string("signalfd: ") + std::strerror(e);
        }
        return nullptr;
    }
    return std::unique_ptr<SignalWatch>(new SignalWatch(fd));
}

SignalWatch::SignalWatch(int fd) : fd_(fd) {}

SignalWatch::~SignalWatch() {
    // The notifier goes first, so that it never watches a closed descriptor.
    notifier_.reset();
    ::close(fd_);
}

void SignalWatch::start(std::function<void(int)> handler) {
    handler_ = std::move(handler);
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { readable(); });
    // Takes signals already pending, so the handler may run before start returns.
    readable();
}

void SignalWatch::readable() {
    // Equal pending signals merge: SIGTERM sent twice before a read gives one call, SIGTERM and
    // SIGINT give two.
    for (;;) {
        signalfd_siginfo info{};
        const ssize_t n = ::read(fd_, &info, sizeof info);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof info)) {
            return;  // drained (EAGAIN)
        }
        // The loop reads fd_ again afterwards, so the handler must not destroy this object.
        if (handler_) {
            handler_(static_cast<int>(info.ssi_signo));
        }
    }
}

}  // namespace kadorina
