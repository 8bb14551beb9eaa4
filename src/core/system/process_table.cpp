#include "system/process_table.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace kadorina {

namespace {

// Through syscall(2): glibc has had wrappers only since 2.36. The
// descriptor is always close-on-exec (pidfd_open(2)).
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int pidfdSendSignal(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
#else
    (void)pidfd;
    (void)signal;
    errno = ENOSYS;
    return -1;
#endif
}

template <class T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (err != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Field 22 of /proc/<pid>/stat (proc(5)). The second field is the command
// name in parentheses, which may itself hold spaces and parentheses: the
// fields after it are counted from the last ')'.
std::optional<std::uint64_t> startTime(const std::filesystem::path& dir) {
    std::ifstream in(dir / "stat", std::ios::binary);
    if (!in.is_open()) {
        return std::nullopt;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    constexpr int kFieldsAfterName = 22 - 2;
    std::size_t pos = close + 1;
    std::string_view field;
    for (int i = 0; i < kFieldsAfterName; ++i) {
        pos = text.find_first_not_of(' ', pos);
        if (pos == std::string::npos) {
            return std::nullopt;
        }
        const std::size_t end = std::min(text.find_first_of(" \n", pos), text.size());
        field = std::string_view(text).substr(pos, end - pos);
        pos = end;
    }
    return parseNumber<std::uint64_t>(field);
}

// Asks one listed process to quit; see ProcessTable for what is checked.
class ProcessHandle final : public RunningApplication {
  public:
    ProcessHandle(ProcessTable table, std::string name, ProcessEntry entry, int pidfd)
        : table_(std::move(table)), name_(std::move(name)), entry_(entry), pidfd_(pidfd) {}
    ~ProcessHandle() override {
        if (pidfd_ >= 0) {
            ::close(pidfd_);
        }
    }

    std::int32_t processIdentifier() const override { return entry_.pid; }

    bool terminate() override {
        // Another start time is another process under the same id; no
        // match at all is an ended process or another program.
        if (table_.match(entry_.pid, name_) != entry_.startTime) {
            return false;
        }
        if (pidfd_ >= 0) {
            return pidfdSendSignal(pidfd_, SIGTERM) == 0;
        }
        return ::kill(entry_.pid, SIGTERM) == 0;
    }

  private:
    ProcessTable table_;
    std::string name_;
    ProcessEntry entry_;
    int pidfd_;
};

}  // namespace

ProcessTable::ProcessTable(ProcessTableOptions options) : options_(std::move(options)) {}

std::optional<ProcessTable::Self> ProcessTable::self() const {
    std::error_code ec;
    const auto link = std::filesystem::read_symlink(options_.proc / "self", ec);
    const auto pid = ec ? std::nullopt : parseNumber<pid_t>(link.string());
    if (!pid || *pid != ::getpid()) {
        return std::nullopt;
    }
    struct stat exe {};
    if (::stat((options_.proc / "self" / "exe").c_str(), &exe) != 0) {
        return std::nullopt;
    }
    return Self{*pid, exe.st_dev, exe.st_ino};
}

std::optional<std::uint64_t> ProcessTable::match(std::int32_t pid, std::string_view name) const {
    const auto me = self();
    if (!me || name.empty() || name.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    return match(pid, name, *me);
}

std::optional<std::uint64_t> ProcessTable::match(std::int32_t pid, std::string_view name,
                                                 const Self& me) const {
    // kill() with 0 or a negative id would signal whole process groups.
    if (pid <= 0 || pid == me.pid) {
        return std::nullopt;
    }
    const std::filesystem::path dir = options_.proc / std::to_string(pid);
    struct stat owner {};
    if (::stat(dir.c_str(), &owner) != 0 || owner.st_uid != ::getuid()) {
        return std::nullopt;
    }
    // Read before and after the executable: when both agree, the executable
    // read in between was this process's, not that of a process that took
    // its id meanwhile.
    const auto before = startTime(dir);
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink(dir / "exe", ec).string();
    if (!before || ec) {
        return std::nullopt;  // a kernel thread, a zombie, or gone by now
    }
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) {
        exe.resize(exe.size() - kDeleted.size());
    }
    if (std::filesystem::path(exe).filename() != name) {
        return std::nullopt;
    }
    // stat() follows the link to the file the process runs, also when that
    // file has been deleted or renamed since.
    struct stat file {};
    if (::stat((dir / "exe").c_str(), &file) != 0 ||
        (file.st_dev == me.exeDevice && file.st_ino == me.exeInode)) {
        return std::nullopt;
    }
    if (startTime(dir) != before) {
        return std::nullopt;
    }
    return before;
}

std::vector<ProcessEntry> ProcessTable::find(std::string_view name) const {
    std::vector<ProcessEntry> out;
    const auto me = self();
    if (!me || name.empty() || name.find('/') != std::string_view::npos) {
        return out;
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(options_.proc, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto pid = parseNumber<std::int32_t>(it->path().filename().string());
        if (!pid) {
            continue;
        }
        if (const auto started = match(*pid, name, *me)) {
            out.push_back({*pid, *started});
        }
    }
    std::sort(out.begin(), out.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return out;
}

std::vector<std::unique_ptr<RunningApplication>> ProcessTable::open(std::string_view name) const {
    std::vector<std::unique_ptr<RunningApplication>> out;
    for (const ProcessEntry& entry : find(name)) {
        int pidfd = -1;
        if (options_.pidfds) {
            pidfd = pidfdOpen(entry.pid);
            if (pidfd < 0 && errno == ESRCH) {
                continue;  // ended since it matched
            }
            // Any other failure (no such call, a sandbox refusing it, no
            // descriptors left) leaves the start time to tell the process.
        }
        // The id may have been given to another process between the match
        // and pidfd_open: the descriptor is then bound to that one.
        if (match(entry.pid, name) != entry.startTime) {
            if (pidfd >= 0) {
                ::close(pidfd);
            }
            continue;
        }
        out.push_back(std::make_unique<ProcessHandle>(*this, std::string(name), entry, pidfd));
    }
    return out;
}

}  // namespace kadorina
