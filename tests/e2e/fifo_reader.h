#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kadorina::testing {

// Reads a FIFO on a thread of its own from the moment it is made until a
// writer has come and gone. The read end is opened without waiting, so a
// writer that never comes (or a FIFO replaced by a file) costs only the
// bound given to `take`, never a hang.
class FifoReader {
  public:
    explicit FifoReader(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ >= 0) {
            thread_ = std::thread([this] { run(); });
        }
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;
    ~FifoReader() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool opened() const { return fd_ >= 0; }

    // What arrived, once the writer has closed its end or `limit` has passed.
    std::string take(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return bytes_;
    }

  private:
    void run() {
        char buffer[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            if ((p.revents & POLLIN) != 0) {
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n > 0) {
                    bytes_.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
            }
            // Linux reports a hang-up only once a writer has been there
            // (pipe(7)), so a FIFO nobody has opened yet is waited for.
            if ((p.revents & POLLHUP) != 0) {
                done_ = true;
                return;
            }
        }
    }

    int fd_;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<bool> done_ = false;
    std::string bytes_;
};

}  // namespace kadorina::testing
