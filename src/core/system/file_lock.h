#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace kadorina {

// An exclusive advisory lock (flock(2)) on a lock file, held for as long as
// the object lives. The kernel releases it when the holder's descriptor
// closes, also when the holder is killed, so a dead holder never keeps it.
//
// The lock file is made 0600 when missing and left in place afterwards:
// removing it could let a waiter that already opened the old file and a
// newcomer that made a new one both hold "the" lock. It is never followed as
// a symbolic link and must be a regular file owned by this user, so that a
// file another user put in a shared directory (/tmp) cannot stand in for it.
class FileLock {
  public:
    // Waits at most `wait` for the lock. Absent when it could not be had:
    // `why` says why (another holder kept it, or the file could not be used).
    static std::unique_ptr<FileLock> acquire(const std::filesystem::path& path,
                                             std::chrono::milliseconds wait,
                                             std::string* why = nullptr);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace kadorina
