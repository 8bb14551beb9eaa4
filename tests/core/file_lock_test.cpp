/*
 * Checks a lock held through a file: one holder at a time, a bounded wait for others, release when
 * the holder is killed, and refusal of paths that are not regular files. A successful acquire
 * returns an object that owns the lock until it is destroyed.
 */
#include "system/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "temp_dir.h"

namespace kadorina {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

TEST(FileLock, IsHeldByOneAtATimeAndAWaiterGivesUpAfterItsBound) {
    TempDir dir;
    const fs::path path = dir.path() / "display.lock";
    auto first = FileLock::acquire(path, 0ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    std::string why;
    const auto start = std::chrono::steady_clock::now();
    // A second acquire conflicts even within one process, so no child is needed here.
    EXPECT_FALSE(FileLock::acquire(path, 200ms, &why));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 200ms) << "waited for the holder";
    EXPECT_LT(waited, 5s) << "and then gave up";
    EXPECT_NE(why.find("another process held"), std::string::npos) << why;

    // Destroying the owner releases the lock, which the zero wait below then confirms.
    first.reset();
    EXPECT_TRUE(FileLock::acquire(path, 0ms));
}

TEST(FileLock, AHolderThatIsKilledLeavesTheLockFree) {
    TempDir dir;
    const fs::path path = dir.path() / "display.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = FileLock::acquire(path, 0ms);
        const char c = held ? 'y' : 'n';
        (void)::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // The parent has closed its write end, so a child that dies early ends this read instead of
    // blocking it.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(FileLock::acquire(path, 0ms));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(FileLock::acquire(path, 1s));
}

TEST(FileLock, RefusesWhatIsNotItsOwnRegularFile) {
    TempDir dir;
    const fs::path target = dir.path() / "target";
    const fs::path link = dir.path() / "display.lock";
    // The target does not exist, so opening through the link with creation would make it; the
    // check below would notice.
    fs::create_symlink(target, link);
    std::string why;
    EXPECT_FALSE(FileLock::acquire(link, 0ms, &why)) << "a link is never followed";
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(why.empty());

    const fs::path fifo = dir.path() / "fifo.lock";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(FileLock::acquire(fifo, 0ms, &why));
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
}

}  // namespace
}  // namespace kadorina
