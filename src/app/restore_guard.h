#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kadorina {

// Keeps the program's promise to switch back on the system shortcuts it
// switched off when the program ends without its orderly quit (SIGKILL, a
// crash, the OOM killer): a small process forked at launch that outlives the
// program by no more than the restore takes.
//
// The guard holds one end of a connected socket pair used as a pipe; the
// only other end is the program's (close-on-exec, so that no program the
// application starts holds it). Once the record of switched-off shortcuts is
// empty at the end of the program, the program writes one byte ("clean") and
// the guard ends at once. When its end reads end-of-file without that byte,
// every holder of the other end is gone, the program with them: the
// guard restores what the record in the preference files still names, as
// the orderly quit does (`releaseFromFiles`), says so on standard error, and
// ends. It restores nothing while the program lives, so the two never write
// the record at the same time.
//
// It is forked, not started afresh: `start` must be called while the process
// has a single thread (in main, before the QApplication), so that the child
// may run any code; it shares no mutable state with the program. The child
// closes every descriptor but its end, standard error and `keep` (standard
// input and output become /dev/null), so it never holds the X connection,
// the one-instance socket or anything else of the program's.
//
// `keep` is the one-instance lock (SingleInstance::lockDescriptor): flock(2)
// locks belong to the open file, which the fork shares, so the lock stays
// held while the guard restores after a crash, and a launch in that moment
// waits for the restore instead of racing it. The guard ends right after, so
// it holds the lock no longer than that.
//
// Signals: the guard leaves the program's process group, so that the
// terminal's Ctrl+C or hang-up, a shell's `kill %1` and a group-wide SIGKILL
// reach only the program (which then quits orderly, or is restored after);
// SIGINT and SIGHUP are ignored anyway. A SIGTERM sent to the guard itself
// ends it at once while the program runs (the program keeps its own
// promise); once the program is gone, the restore is finished first. Its
// process name is kProcessName.
class RestoreGuard {
  public:
    static constexpr const char* kProcessName = "kadorina-guard";
    // The byte of an orderly end.
    static constexpr char kClean = 'c';

    // Forks the guard. Absent, with the reason in `error`, when it could not
    // be started; the program then runs without one.
    static std::unique_ptr<RestoreGuard> start(int keep, std::string* error = nullptr);

    // Closes the write end: without `dismiss`, the guard restores now.
    ~RestoreGuard();
    RestoreGuard(const RestoreGuard&) = delete;
    RestoreGuard& operator=(const RestoreGuard&) = delete;

    pid_t pid() const { return pid_; }

    // The program ends with nothing left to restore: the guard ends at once.
    // Nothing may be switched off after this. Idempotent.
    void dismiss();

    // Switches back on what the record in the preference files of
    // `directory` names, from the files alone: the shortcut store
    // (PlistUserDefaults::standard) and the system table
    // (PlistPreferenceDomain) with SystemKeys::releaseAll, with nothing to
    // dispatch and no activation to run. Returns what the record still names
    // afterwards, read afresh from the files.
    static std::vector<std::string> releaseFromFiles(const std::filesystem::path& directory);
    // What the record names now, read afresh from the files (not from any
    // object's memory of its own failed write).
    static std::vector<std::string> recorded(const std::filesystem::path& directory);

  private:
    RestoreGuard(pid_t pid, int writeEnd) : pid_(pid), writeEnd_(writeEnd) {}

    pid_t pid_;
    int writeEnd_;
};

}  // namespace kadorina
