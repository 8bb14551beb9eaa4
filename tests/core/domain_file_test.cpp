#include "prefs/domain_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "prefs/plist_format.h"
#include "temp_dir.h"

namespace kadorina {
namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

class DomainFileTest : public ::testing::Test {
  protected:
    testing::TempDir home;
    std::filesystem::path prefs = home.path() / "Library" / "Preferences";
    DomainFile file{prefs, "com.example.test"};
    const PlistDict sample{{"hotkeys", PlistDict{{"1", PlistData{}}}}, {"paused", true}};
};

TEST_F(DomainFileTest, MissingFileReadsEmptyAndWriteCreatesPrivateFiles) {
    EXPECT_TRUE(file.read().empty());
    ASSERT_TRUE(file.write(sample));
    EXPECT_EQ(file.path(), prefs / "com.example.test.plist");
    EXPECT_EQ(modeOf(prefs), 0700u);
    EXPECT_EQ(modeOf(home.path() / "Library"), 0700u);
    EXPECT_EQ(modeOf(file.path()), 0600u);
    EXPECT_EQ(parsePlist(slurp(file.path())), PlistValue(sample));
    // Nothing but the domain file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(prefs), {}), 1);
}

TEST_F(DomainFileTest, ReadsSeeWritesOfThisAndOtherObjectsAtOnce) {
    DomainFile other(prefs, "com.example.test");
    EXPECT_TRUE(other.read().empty());
    ASSERT_TRUE(file.write(sample));
    EXPECT_EQ(file.read(), sample);
    EXPECT_EQ(other.read(), sample);
    ASSERT_TRUE(other.write({}));
    EXPECT_TRUE(file.read().empty());
}

TEST_F(DomainFileTest, ReadsSeeAnotherProcessesWrite) {
    ASSERT_TRUE(file.write({{"v", 1}}));
    EXPECT_EQ(file.read().at("v"), PlistValue(1));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DomainFile writer(prefs, "com.example.test");
        ::_exit(writer.write({{"v", 2}}) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(file.read().at("v"), PlistValue(2));
}

struct MalformedCase {
    const char* rule;
    std::string bytes;
    bool keptAside;
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.rule;
}

class DomainFileMalformed : public DomainFileTest,
                            public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(DomainFileMalformed, ReadsEmptyAndIsKeptWhenFirstOverwritten) {
    const auto& c = GetParam();
    std::filesystem::create_directories(prefs);
    spit(file.path(), c.bytes);
    EXPECT_TRUE(file.read().empty()) << c.rule;
    EXPECT_EQ(slurp(file.path()), c.bytes) << "reading must not touch the file";
    ASSERT_TRUE(file.write(sample));
    EXPECT_EQ(file.read(), sample);
    auto bad = file.path();
    bad += ".bad";
    EXPECT_EQ(std::filesystem::exists(bad), c.keptAside) << c.rule;
    if (c.keptAside) {
        EXPECT_EQ(slurp(bad), c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DomainFileMalformed,
    ::testing::Values(MalformedCase{"garbage", "not a property list at all", true},
                      MalformedCase{"truncated XML", "<?xml version=\"1.0\"?><plist><dict><key>a",
                                    true},
                      MalformedCase{"an array is no domain", *toXmlPlist(PlistArray{1, 2}), true},
                      MalformedCase{"a string is no domain", *toXmlPlist("text"), true},
                      MalformedCase{"truncated binary", "bplist00\xD1\x01\x02", true},
                      MalformedCase{"binary zeros", std::string(512, '\0'), true},
                      MalformedCase{"an empty file holds nothing to keep", "", false}));

TEST_F(DomainFileTest, EarlierBadFilesAreNeverOverwritten) {
    std::filesystem::create_directories(prefs);
    for (const char* junk : {"first junk", "second junk"}) {
        spit(file.path(), junk);
        ASSERT_TRUE(file.write(sample));
    }
    auto bad = file.path();
    bad += ".bad";
    auto bad1 = file.path();
    bad1 += ".bad.1";
    EXPECT_EQ(slurp(bad), "first junk");
    EXPECT_EQ(slurp(bad1), "second junk");
}

TEST_F(DomainFileTest, OversizedFileReadsEmptyAndIsKept) {
    std::filesystem::create_directories(prefs);
    {
        std::ofstream out(file.path(), std::ios::binary);
        out << *toXmlPlist(PlistDict{{"a", 1}});
    }
    std::filesystem::resize_file(file.path(), DomainFile::kMaxFileSize + 1);
    EXPECT_TRUE(file.read().empty());
    ASSERT_TRUE(file.write(sample));
    auto bad = file.path();
    bad += ".bad";
    EXPECT_EQ(std::filesystem::file_size(bad), DomainFile::kMaxFileSize + 1);
}

TEST_F(DomainFileTest, SomethingOtherThanAFileInItsPlaceNeitherHangsNorIsLost) {
    std::filesystem::create_directories(prefs);
    ASSERT_EQ(::mkfifo(file.path().c_str(), 0600), 0);
    EXPECT_TRUE(file.read().empty());
    ASSERT_TRUE(file.write(sample));
    EXPECT_EQ(file.read(), sample);
}

TEST_F(DomainFileTest, FailedWriteReportsFalseButReadsBackInThisObject) {
    spit(home.path() / "Library", "a file where a directory should be");
    EXPECT_FALSE(file.write(sample));
    EXPECT_EQ(file.read(), sample);
    EXPECT_EQ(slurp(home.path() / "Library"), "a file where a directory should be");
}

TEST_F(DomainFileTest, UnwritableValuesFailWithoutTouchingTheFile) {
    struct Row {
        const char* rule;
        PlistDict dict;
    };
    const Row rows[] = {
        {"a control character XML cannot carry", {{"bell", "\x07"}}},
        // 13 MiB of data is over 17 MiB in base64: a file that large would
        // not be read back.
        {"a file too large to read back", {{"blob", PlistData(13u << 20, 0xAB)}}},
    };
    ASSERT_TRUE(file.write(sample));
    const auto before = slurp(file.path());
    for (const auto& r : rows) {
        EXPECT_FALSE(file.write(r.dict)) << r.rule;
        EXPECT_EQ(file.read(), r.dict) << r.rule;
        EXPECT_EQ(slurp(file.path()), before) << r.rule;
        EXPECT_EQ(DomainFile(prefs, "com.example.test").read(), sample) << r.rule;
    }
}

TEST_F(DomainFileTest, DomainNamesThatNameNoFileAreRefused) {
    for (const char* name : {"", ".", "..", "../escape", "a/b"}) {
        DomainFile bad(prefs, name);
        EXPECT_FALSE(bad.write(sample)) << name;
        EXPECT_TRUE(bad.read().empty()) << name;
        EXPECT_FALSE(DomainFile::isValidDomainName(name)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(prefs / "escape.plist"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Library" / "escape.plist"));
    EXPECT_TRUE(DomainFile::isValidDomainName("kadorina.selftest"));

    // Nor does a directory that is not absolute (no home known).
    for (const std::filesystem::path& dir :
         {std::filesystem::path(), std::filesystem::path("kadorina-relative-prefs")}) {
        DomainFile relative(dir, "com.example.test");
        EXPECT_FALSE(relative.write(sample)) << dir;
        EXPECT_TRUE(relative.read().empty()) << dir;
    }
    EXPECT_FALSE(std::filesystem::exists("com.example.test.plist"));
    EXPECT_FALSE(std::filesystem::exists("kadorina-relative-prefs"));
}

TEST_F(DomainFileTest, RemoveDeletesTheFile) {
    ASSERT_TRUE(file.write(sample));
    EXPECT_TRUE(file.remove());
    EXPECT_FALSE(std::filesystem::exists(file.path()));
    EXPECT_TRUE(file.read().empty());
    EXPECT_TRUE(file.remove());  // nothing left is success
}

// A writer killed at any moment leaves either the old or the new file whole.
TEST_F(DomainFileTest, KillNineDuringWritesNeverLeavesAnUnreadableFile) {
    std::mt19937 random(20261216);
    for (int round = 0; round < 40; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DomainFile writer(prefs, "com.example.test");
            for (std::int64_t i = 0;; ++i) {
                PlistDict dict{{"counter", i}};
                // Sizes vary so that a torn write would show.
                dict.emplace("payload",
                             PlistData(static_cast<std::size_t>((i * 7919) % 20000), 0x5A));
                writer.write(std::move(dict));
            }
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(500, 15000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (!std::filesystem::exists(file.path())) {
            continue;  // killed before its first rename
        }
        const auto value = parsePlist(slurp(file.path()));
        ASSERT_TRUE(value && value->asDict()) << "round " << round;
        const auto& dict = *value->asDict();
        const auto counter = dict.at("counter").asInteger();
        ASSERT_TRUE(counter);
        EXPECT_EQ(dict.at("payload").asData()->size(),
                  static_cast<std::size_t>((*counter * 7919) % 20000));
        auto bad = file.path();
        bad += ".bad";
        EXPECT_FALSE(std::filesystem::exists(bad));
    }
}

}  // namespace
}  // namespace kadorina
