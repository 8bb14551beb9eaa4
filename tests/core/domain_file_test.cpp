/*
 * Exercises the file that stores one preferences domain: what lands on disk, what reads give back,
 * and what happens when the contents or the surroundings are bad. The fixture gives each test a
 * fresh directory and a DomainFile in it. Helpers read and write raw bytes past that class, so its
 * answers can be compared with the real file. Damaged input must read as empty and be set aside as
 * ".bad" on the next write. The process tests fork writers that are killed, race each other or
 * hold the lock, and the parent then inspects the result.
 */
#include "prefs/domain_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <plist/plist.h>
#include <sys/file.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "prefs/plist_format.h"
#include "prefs/plist_user_defaults.h"
#include "temp_dir.h"

namespace kadorina {
namespace {

// Reads the bytes directly, so a check of the disk does not depend on anything a DomainFile object
// remembers.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file and closes it at the end of the statement. The directory must exist
// already, as a failed open is not reported here.
void spit(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// The mask keeps the permission, set-id and sticky bits and drops the file type. If stat fails,
// the test is marked failed and the zeroed struct gives 0.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// The members are initialised in order, each from the one before: the directory, the path in it,
// then the file object. Nothing creates the preferences directory here, so a test that places its
// own bytes has to do that first.
class DomainFileTest : public ::testing::Test {
  protected:
    testing::TempDir home;
    std::filesystem::path prefs = home.path() / "Library" / "Preferences";
    DomainFile file{prefs, "com.example.test"};
    // Holds a nested dictionary, empty data and a boolean, so a round trip covers more than flat
    // strings.
    const PlistDict sample{{"hotkeys", PlistDict{{"1", PlistData{}}}}, {"paused", true}};
};

TEST_F(DomainFileTest, MissingFileReadsEmptyAndWriteCreatesPrivateFiles) {
    EXPECT_TRUE(file.read().empty());
    ASSERT_TRUE(file.write(sample));
    EXPECT_EQ(file.path(), prefs / "com.example.test.plist");
    // Both levels that the write had to create are checked, not just the innermost one.
    EXPECT_EQ(modeOf(prefs), 0700u);
    EXPECT_EQ(modeOf(home.path() / "Library"), 0700u);
    EXPECT_EQ(modeOf(file.path()), 0600u);
    EXPECT_EQ(parsePlist(slurp(file.path())), PlistValue(sample));
    // Nothing but the domain file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(prefs), {}), 1);
}

TEST_F(DomainFileTest, ReadsSeeWritesOfThisAndOtherObjectsAtOnce) {
    DomainFile other(prefs, "com.example.test");
    // Reading through the second object before the write gives it an empty result it could wrongly
    // repeat afterwards.
    EXPECT_TRUE(other.read().empty());
    ASSERT_TRUE(file.write(sample));
    EXPECT_EQ(file.read(), sample);
    EXPECT_EQ(other.read(), sample);
    ASSERT_TRUE(other.write({}));
    EXPECT_TRUE(file.read().empty());
}

TEST_F(DomainFileTest, ReadsSeeAnotherProcessesWrite) {
    ASSERT_TRUE(file.write({{"v", 1}}));
    // The parent has now seen version 1 through its own object, so the last read shows whether it
    // notices a change it did not make.
    EXPECT_EQ(file.read().at("v"), PlistValue(1));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child works through an object of its own and leaves with _exit, so destructors and
        // exit handlers inherited from the parent do not run in it.
        DomainFile writer(prefs, "com.example.test");
        ::_exit(writer.write({{"v", 2}}) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(file.read().at("v"), PlistValue(2));
}

// One kind of damaged content. keptAside tells whether the first write must save the old bytes
// under ".bad"; that is false just for the empty file, which has none.
struct MalformedCase {
    const char* rule;
    std::string bytes;
    bool keptAside;
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.rule;
}

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class DomainFileMalformed : public DomainFileTest,
                            public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(DomainFileMalformed, ReadsEmptyAndIsKeptWhenFirstOverwritten) {
    const auto& c = GetParam();
    std::filesystem::create_directories(prefs);
    spit(file.path(), c.bytes);
    EXPECT_TRUE(file.read().empty()) << c.rule;
    EXPECT_EQ(slurp(file.path()), c.bytes) << "reading must not touch the file";
    // The old bytes are set aside at the first write, not at the read: the check above found the
    // file unchanged.
    ASSERT_TRUE(file.write(sample));
    EXPECT_EQ(file.read(), sample);
    auto bad = file.path();
    bad += ".bad";
    EXPECT_EQ(std::filesystem::exists(bad), c.keptAside) << c.rule;
    if (c.keptAside) {
        EXPECT_EQ(slurp(bad), c.bytes);
    }
}

// The rows of zeros and of valid lists matter as much as the garbage: a list that parses but whose
// root is an array or a string is treated as damaged too. The zeros need an explicit length, since
// a literal would end at the first one.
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
    // Each round damages the file again and writes over it, so the second round finds ".bad" taken
    // and must choose ".bad.1".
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
    // Extending the file pads it with zeros to one byte above the limit, the smallest size that
    // must be refused.
    std::filesystem::resize_file(file.path(), DomainFile::kMaxFileSize + 1);
    EXPECT_TRUE(file.read().empty());
    ASSERT_TRUE(file.write(sample));
    auto bad = file.path();
    bad += ".bad";
    EXPECT_EQ(std::filesystem::file_size(bad), DomainFile::kMaxFileSize + 1);
}

TEST_F(DomainFileTest, SomethingOtherThanAFileInItsPlaceNeitherHangsNorIsLost) {
    std::filesystem::create_directories(prefs);
    // Opening a FIFO for reading normally blocks until a writer appears, and none comes here. A
    // read that opened it the plain way would hang the test.
    ASSERT_EQ(::mkfifo(file.path().c_str(), 0600), 0);
    EXPECT_TRUE(file.read().empty());
    ASSERT_TRUE(file.write(sample));
    EXPECT_EQ(file.read(), sample);
}

TEST_F(DomainFileTest, FailedWriteReportsFalseButReadsBackInThisObject) {
    // A regular file named Library makes it impossible to create the directory below it, so the
    // write fails whatever the user's permissions are.
    spit(home.path() / "Library", "a file where a directory should be");
    EXPECT_FALSE(file.write(sample));
    // The object goes on answering with the value it was given, although nothing reached the disk.
    EXPECT_EQ(file.read(), sample);
    EXPECT_EQ(slurp(home.path() / "Library"), "a file where a directory should be");
}

TEST_F(DomainFileTest, UnwritableValuesFailWithoutTouchingTheFile) {
    struct Row {
        const char* rule;
        PlistDict dict;
    };
    // The first row fails for what a value contains, the second for the size of the result; both
    // have to be caught before the existing file is replaced.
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
        // A fresh object has no memory of the failed write, so it shows what is really stored:
        // still the sample.
        EXPECT_EQ(DomainFile(prefs, "com.example.test").read(), sample) << r.rule;
    }
}

TEST_F(DomainFileTest, DomainNamesThatNameNoFileAreRefused) {
    // "../escape" would land one level up, at Library/escape.plist, which is why that path is
    // checked below along with the one inside the preferences directory.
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
        // A relative directory would be resolved against the current one, so the file would depend
        // on where the program was started. The last two checks look there for leftovers.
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
    // The fixed seed repeats the same series of delays on each run with the same library. They
    // range from 0.5 to 15 ms, so kills fall at different points of a write.
    std::mt19937 random(20261216);
    for (int round = 0; round < 40; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DomainFile writer(prefs, "com.example.test");
            // The loop has no end; the child runs until the parent kills it.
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
        // Parsed from the raw bytes, because DomainFile would hide a damaged file by reading it as
        // empty.
        const auto value = parsePlist(slurp(file.path()));
        ASSERT_TRUE(value && value->asDict()) << "round " << round;
        const auto& dict = *value->asDict();
        const auto counter = dict.at("counter").asInteger();
        ASSERT_TRUE(counter);
        // The size is worked out again from the stored counter, which ties both values to the same
        // write. Counter 3 must come with 3 * 7919 % 20000 = 3757 bytes.
        EXPECT_EQ(dict.at("payload").asData()->size(),
                  static_cast<std::size_t>((*counter * 7919) % 20000));
        // The file stays in place between rounds, so a writer that found it damaged by the
        // previous kill would have left a ".bad" here.
        auto bad = file.path();
        bad += ".bad";
        EXPECT_FALSE(std::filesystem::exists(bad));
    }
}

// A binary property list {"keep": "yes", "odd": <odd>}, as another writer
// may leave it.
std::string binaryListWith(plist_t odd) {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "keep", plist_new_string("yes"));
    // The dictionary takes over the node, so freeing the root frees it as well and the caller must
    // not use or free it afterwards.
    plist_dict_set_item(root, "odd", odd);
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    plist_free(root);
    // Binary lists contain NUL bytes, so the length is passed. The copy is made before the
    // library's buffer is released.
    std::string bytes(bin, length);
    plist_to_bin_free(bin);
    return bytes;
}

// A date a binary list can hold and XML cannot: binary dates are seconds
// since 2001 as a big-endian double, which reaches far past year 9999.
std::string binaryListWithFarDate(double seconds) {
    // Builds a list with date zero, then overwrites that date in the bytes. In the binary format a
    // date is the marker 0x33 followed by eight bytes, which are all zero for 0.0, and that
    // pattern is searched for.
    std::string bytes = binaryListWith(plist_new_date(0, 0));
    const std::string zeroDate = std::string("\x33") + std::string(8, '\0');
    const auto at = bytes.find(zeroDate);
    // An ASSERT would not compile in a function that returns a value.
    EXPECT_NE(at, std::string::npos);
    auto bits = std::bit_cast<std::uint64_t>(seconds);
    // Index 0 is the marker, so the double fills offsets 1 to 8. Going backwards while shifting
    // right puts the lowest byte last, which gives big-endian order.
    for (int i = 8; i >= 1; --i, bits >>= 8) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xFF);
    }
    return bytes;
}

TEST_F(DomainFileTest, ValuesXmlCannotCarryAreKeptAsideAndTheRestStaysWritable) {
    struct Row {
        const char* rule;
        std::string file;
    };
    const Row rows[] = {
        {"a control character in a string", binaryListWith(plist_new_string("bell\x01"))},
        {"a date in the year 5 million", binaryListWithFarDate(1.6e14)},
        {"a control character deep inside",
         [] {
             plist_t inner = plist_new_dict();
             plist_dict_set_item(inner, "name", plist_new_string("\x01"));
             return binaryListWith(inner);
         }()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rule);
        testing::TempDir dir;
        // Declared before the domain, whose callback refers to it, so that it is destroyed after
        // it.
        std::vector<std::string> said;
        const auto folder = dir.path() / "prefs";
        std::filesystem::create_directories(folder);
        DomainFile domain(folder, "com.example.test",
                          [&said](const std::string& line) { said.push_back(line); });
        spit(domain.path(), r.file);
        // Reading still yields both entries, the unwritable one included. It is lost only when the
        // file is rewritten as XML.
        ASSERT_EQ(domain.read().size(), 2u);

        // Settings changes keep being saved...
        EXPECT_TRUE(domain.update([](PlistDict& d) { d.insert_or_assign("paused", true); }));
        EXPECT_EQ(parsePlist(slurp(domain.path())),
                  PlistValue(PlistDict{{"keep", "yes"}, {"paused", true}}));
        EXPECT_EQ(domain.read(), (PlistDict{{"keep", "yes"}, {"paused", true}}));
        // ...and what could not be written back is kept, byte for byte.
        auto bad = domain.path();
        bad += ".bad";
        EXPECT_EQ(slurp(bad), r.file);
        // One message tells the whole story: it names the dropped key and the place where the old
        // file went.
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find("(odd)"), std::string::npos) << said[0];
        EXPECT_NE(said[0].find(bad.string()), std::string::npos) << said[0];

        EXPECT_TRUE(domain.update([](PlistDict& d) { d.insert_or_assign("paused", false); }));
        // The file holds nothing unwritable any more, so the second update neither reports a loss
        // nor sets another copy aside.
        EXPECT_EQ(said.size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(bad.string() + ".1"));
    }
}

// Two processes writing different keys of one domain at full speed.
TEST_F(DomainFileTest, WritersInTwoProcessesLoseNoKey) {
    constexpr int kPerWriter = 150;
    pid_t children[2] = {};
    for (int w = 0; w < 2; ++w) {
        children[w] = ::fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            // Created after the fork, so the two writers share nothing but the files on disk.
            PlistUserDefaults defaults(prefs, "com.example.test");
            int failed = 0;
            for (int i = 0; i < kPerWriter; ++i) {
                // The writer's number is part of the key, from "w0.0" to "w1.149", so the two
                // never set the same one.
                const std::string key = "w" + std::to_string(w) + "." + std::to_string(i);
                failed += defaults.setObject(PlistValue(std::int64_t{i}), key) ? 0 : 1;
            }
            ::_exit(failed == 0 ? 0 : 1);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write reported failure";
    }
    const auto dict = file.read();
    // Two writers with 150 keys make 300. Had one saved a dictionary read before the other's
    // latest save, that other key would be gone.
    EXPECT_EQ(dict.size(), 2u * kPerWriter);
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < kPerWriter; ++i) {
            const std::string key = "w" + std::to_string(w) + "." + std::to_string(i);
            ASSERT_TRUE(dict.contains(key)) << key << " was lost";
        }
    }
    // The lock file goes with its last holder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(prefs), {}), 1);
}

// Another process holds the lock: one that lets go is waited for, one that
// dies holding it never blocks anyone.
TEST_F(DomainFileTest, AWriterWaitsForAHolderThatLetsGoAndNeverForADeadOne) {
    struct Row {
        const char* rule;
        bool killed;
    };
    for (const Row r : {Row{"a holder that lets go", false}, Row{"a holder killed", true}}) {
        SCOPED_TRACE(r.rule);
        std::filesystem::create_directories(prefs);
        // The child sends one byte through this pipe once it holds the lock, so the parent's write
        // cannot start too early and miss the contention.
        int ready[2] = {};
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Takes the lock by hand with flock, so this name and kind of lock must stay the same
            // as those DomainFile uses; otherwise the test would pass without any waiting.
            auto lock = file.path();
            lock += ".lock";
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "x", 1) != 1) {
                ::_exit(1);
            }
            ::usleep(r.killed ? 10'000'000 : 300'000);
            ::_exit(0);  // lets go without removing the file
        }
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        // The kernel closes a killed process's descriptors, and its flock goes with them. The lock
        // file itself stays behind.
        if (r.killed) {
            ::kill(child, SIGKILL);
        }
        // In the first row this has to outlast the 300 ms for which the child holds the lock.
        EXPECT_TRUE(file.write(sample));
        EXPECT_EQ(DomainFile(prefs, "com.example.test").read(), sample);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Clears the domain file, so the next row starts without the sample in place.
        EXPECT_TRUE(file.remove());
    }
}

}  // namespace
}  // namespace kadorina
