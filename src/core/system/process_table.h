#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ports/workspace.h"

namespace kadorina {

// Where a ProcessTable reads and how its handles hold on to processes.
struct ProcessTableOptions {
    // The process table (procfs) of this process's own PID namespace: the ids
    // read there are the ids the kernel is asked about.
    std::filesystem::path proc = "/proc";
    // Hold each listed process by a process file descriptor (pidfd_open(2),
    // Linux 5.3). Off, or where the kernel has none, a handle identifies its
    // process by the process id and start time alone (see ProcessTable).
    bool pidfds = true;
};

// A process found in the table: its id and its start time (clock ticks
// after boot; proc(5), /proc/<pid>/stat field 22). A process id is given to
// a new process only after the old one has ended, so the pair names one
// process.
struct ProcessEntry {
    std::int32_t pid = 0;
    std::uint64_t startTime = 0;
    friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// The processes of this user, found by the name of their executable (the
// last part of /proc/<pid>/exe, without the " (deleted)" the kernel appends
// once the file was replaced, e.g. by an update). Only processes of the same
// user are looked at, since no other can be asked to quit. This process is
// never listed, nor is any process whose executable is this process's own
// executable file (the same inode, under whatever name): a second instance
// of this program is not an application of another name, even when this
// program was installed under that name.
//
// Handles (RunningApplication) are taken while listing, right after the
// process matched, and the match is checked again once the handle is taken:
// the process may have ended and its id been given to another in between.
// `terminate` checks once more that the process still runs an executable of
// that name and sends SIGTERM through the process file descriptor, which the
// kernel keeps bound to the process: once it has ended, sending fails even
// if the id was given to another process.
//
// Without process file descriptors (a kernel before 5.3, or a sandbox that
// refuses the call) the start time is checked right before kill(2). A small
// window remains there: a process that ends, and whose id is given to
// another process of the same executable name, between that check and the
// signal would be the one asked to quit.
//
// A table whose /proc/self does not name this process belongs to another
// PID namespace; nothing is listed from it. Nothing throws; an entry that
// cannot be read is not listed.
class ProcessTable {
  public:
    explicit ProcessTable(ProcessTableOptions options = {});

    // The matching processes, in ascending id order. `name` is a file name:
    // an empty one, or one with a '/', matches nothing.
    std::vector<ProcessEntry> find(std::string_view name) const;
    // The same processes, each held by a handle.
    std::vector<std::unique_ptr<RunningApplication>> open(std::string_view name) const;

    // The start time of process `pid` when it matches `name` now.
    std::optional<std::uint64_t> match(std::int32_t pid, std::string_view name) const;

  private:
    struct Self {
        pid_t pid = 0;
        dev_t exeDevice = 0;
        ino_t exeInode = 0;
    };
    std::optional<Self> self() const;
    std::optional<std::uint64_t> match(std::int32_t pid, std::string_view name,
                                       const Self& self) const;

    ProcessTableOptions options_;
};

}  // namespace kadorina
