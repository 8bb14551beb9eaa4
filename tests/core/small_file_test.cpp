/*
 * Checks that readSmallRegularFile returns the contents of regular files up to a limit and refuses
 * other things with a reason, without blocking. Each read runs on a thread of its own with a limit
 * of 2 s, so a text, a refusal and no answer in time can be told apart. A table creates one thing
 * at a path per case; two further tests cover device paths given directly and a FIFO that already
 * holds data.
 */
#include "system/small_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "temp_dir.h"

namespace kadorina {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::size_t kLimit = 64;

struct Outcome {
    std::optional<std::string> text;
    std::string why;
};

// Reads on a thread of its own, so that a read that blocks fails the case
// instead of hanging the run; a thread left blocked is abandoned.
std::optional<Outcome> readWithin(const fs::path& path, std::chrono::milliseconds limit) {
    // Owned jointly by the waiter and the thread. After a timeout the function returns while the
    // thread may still be blocked, so state on the stack would be gone when it wakes.
    struct Shared {
        std::mutex m;
        std::condition_variable done;
        std::optional<Outcome> outcome;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, path] {
        Outcome o;
        // Read before the lock is taken: wait_for needs the mutex to return, on a timeout too, so
        // holding it during a blocked read would hang the run.
        o.text = readSmallRegularFile(path, kLimit, &o.why);
        const std::lock_guard lock(shared->m);
        shared->outcome = std::move(o);
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->m);
    // The predicate covers a thread that finished before the wait began, whose notification nobody
    // heard.
    shared->done.wait_for(lock, limit, [&] { return shared->outcome.has_value(); });
    return shared->outcome;
}

void writeFile(const fs::path& path, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path, std::ios::binary) << text;
}

struct Case {
    const char* name;
    // Makes the thing at the path.
    std::function<void(const fs::path& dir, const fs::path& path)> make;
    std::optional<std::string> expected;
    // Part of the reason given for a refusal.
    const char* why;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ReadSmallRegularFile : public ::testing::TestWithParam<Case> {};

TEST_P(ReadSmallRegularFile, ReadsOnlySmallRegularFilesAndNeverBlocks) {
    const Case& c = GetParam();
    TempDir dir;
    const fs::path path = dir.path() / "entry";
    c.make(dir.path(), path);
    const auto outcome = readWithin(path, 2s);
    ASSERT_TRUE(outcome) << "still reading after 2 s";
    EXPECT_EQ(outcome->text, c.expected);
    if (!c.expected) {
        EXPECT_NE(outcome->why.find(c.why), std::string::npos) << outcome->why;
    }
}

const std::string kFull(kLimit, 'x');

// The limit is inclusive: 64 bytes pass and 65 are refused. Links are followed, and what they lead
// to decides. Opening a FIFO for plain reading waits for a writer, so a reader that did so would
// run into the timeout. The names become part of the test names and so contain no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSmallRegularFile,
    ::testing::Values(
        Case{"regularFile", [](auto&, auto& p) { writeFile(p, "[Desktop Entry]\n"); },
             "[Desktop Entry]\n", ""},
        Case{"emptyFile", [](auto&, auto& p) { writeFile(p, ""); }, "", ""},
        Case{"exactlyTheLimit", [](auto&, auto& p) { writeFile(p, kFull); }, kFull, ""},
        Case{"linkToARegularFile",
             [](auto& d, auto& p) {
                 writeFile(d / "target", "a=b\n");
                 fs::create_symlink(d / "target", p);
             },
             "a=b\n", ""},
        Case{"missing", [](auto&, auto&) {}, std::nullopt, "No such file"},
        Case{"danglingLink", [](auto& d, auto& p) { fs::create_symlink(d / "gone", p); },
             std::nullopt, "No such file"},
        Case{"oneByteOverTheLimit", [](auto&, auto& p) { writeFile(p, kFull + "y"); }, std::nullopt,
             "larger than 64 bytes"},
        Case{"fifoWithoutAWriter", [](auto&, auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
             std::nullopt, "not a regular file (a FIFO)"},
        Case{"linkToDevZero", [](auto&, auto& p) { fs::create_symlink("/dev/zero", p); },
             std::nullopt, "not a regular file (a character device)"},
        Case{"directory", [](auto&, auto& p) { fs::create_directory(p); }, std::nullopt,
             "not a regular file (a directory)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadSmallRegularFileAtDevicePaths, RefusesDevicesNamedDirectly) {
    // /dev/null would read as an empty file, so its refusal shows that the type counts and not the
    // amount of data.
    for (const char* device : {"/dev/zero", "/dev/null", "/dev/urandom"}) {
        const auto outcome = readWithin(device, 2s);
        ASSERT_TRUE(outcome) << device << ": still reading after 2 s";
        EXPECT_FALSE(outcome->text) << device;
        EXPECT_EQ(outcome->why, "not a regular file (a character device)") << device;
    }
}

TEST(ReadSmallRegularFileWithAWriter, RefusesAFifoThatHasAWriterToo) {
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A writer that keeps it open and writes without end.
    const int keep = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    const std::string chunk(4096, 'z');
    // With the other end open and 4096 bytes waiting, neither an open nor a read would block. The
    // exact reason expected below shows that the type led to the refusal, not the size.
    ASSERT_GT(::write(keep, chunk.data(), chunk.size()), 0);
    const auto outcome = readWithin(fifo, 2s);
    ::close(keep);
    ASSERT_TRUE(outcome) << "still reading after 2 s";
    EXPECT_FALSE(outcome->text);
    EXPECT_EQ(outcome->why, "not a regular file (a FIFO)");
}

}  // namespace
}  // namespace kadorina
