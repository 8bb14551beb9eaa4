#include "system/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "temp_dir.h"

namespace kadorina {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// The process umask for one scope.
class Umask {
  public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t old_;
};

TEST(AtomicFile, ReplacesTheWholeFileWithTheModeAskedWhateverTheUmask) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "entry.desktop";
    std::ofstream(path) << "an older and much longer text than the new one\n";
    const Umask strict(077);
    for (const mode_t mode : {0644, 0600}) {
        const std::string text = "mode " + std::to_string(mode) + "\n";
        const auto st = replaceFileAtomically(path, text, mode);
        ASSERT_TRUE(st) << mode;
        struct stat now {};
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode & 07777, mode);
        EXPECT_EQ(slurp(path), text);
        // What is returned is the file now in place.
        EXPECT_EQ(st->st_ino, now.st_ino);
        EXPECT_EQ(st->st_size, static_cast<off_t>(text.size()));
    }
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"entry.desktop"});
}

TEST(AtomicFile, AFailedWriteLeavesWhatWasThereAndNoTemporaryFile) {
    testing::TempDir dir;
    // A directory (with something in it) where the file should go: the
    // rename fails after the temporary file was written.
    const fs::path occupied = dir.path() / "occupied";
    fs::create_directories(occupied / "inside");
    EXPECT_FALSE(replaceFileAtomically(occupied, "text", 0600));
    EXPECT_TRUE(fs::is_directory(occupied / "inside"));
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"occupied"});

    // A directory that does not exist: nothing is created.
    EXPECT_FALSE(replaceFileAtomically(dir.path() / "missing" / "file", "text", 0600));
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"occupied"});
}

}  // namespace
}  // namespace kadorina
