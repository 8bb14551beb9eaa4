/*
 * Checks how a command line becomes the Exec value of a desktop entry, and how that value sits in
 * the whole rendered entry. Two tables go through desktopExecValue first: one compares exact text,
 * the other expects a refusal. The entry for the bare name is then compared with the packaged file
 * and with an entry for an absolute path. The last two tests hand rendered text to
 * desktop-file-validate and gio, sharing one list of awkward directory names, and skip themselves
 * where the tool is missing. The gio test has to wait for its result, since the launched program
 * runs on its own.
 */
#include "entry/desktop_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace kadorina {
namespace {

namespace fs = std::filesystem;

// One row of the table: the rule is both the description of the case and the text shown when it
// fails, so it should say what is being demanded.
struct ExecCase {
    const char* rule;
    // The program comes first and its arguments follow, as in a process's own argument vector.
    std::vector<std::string> argv;
    // The value as it stands in the file, after "Exec=".
    std::string written;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the rule for a parameter
// instead of a dump of the struct's bytes. It has to stay in the namespace of ExecCase for that.
void PrintTo(const ExecCase& c, std::ostream* os) {
    *os << c.rule;
}

class ExecValue : public ::testing::TestWithParam<ExecCase> {};

// Two layers of escaping meet in the expected texts. One backslash in a path becomes two by the
// quoting rule, and the string escape doubles both, so four stand in the file. A dollar sign gets
// one backslash from quoting, which is then doubled to two.
TEST_P(ExecValue, QuotesAndEscapesEachArgument) {
    const ExecCase& c = GetParam();
    const std::optional<std::string> got = desktopExecValue(c.argv);
    // Stops the test here on a refusal, because the next lines dereference the optional.
    ASSERT_TRUE(got.has_value()) << c.rule;
    EXPECT_EQ(*got, c.written) << c.rule;
    // Whatever the arguments hold, the value stays on its line: a path must
    // never be able to add keys of its own to the entry.
    EXPECT_EQ(got->find_first_of("\n\r"), std::string::npos) << c.rule;
}

// Raw string literals show the file's text as it is, backslashes and all.
INSTANTIATE_TEST_SUITE_P(
    DesktopEntry, ExecValue,
    ::testing::Values(
        ExecCase{"a bare name is written as it is", {"kadorina"}, "kadorina"},
        ExecCase{
            "a plain absolute path needs no quotes", {"/usr/bin/kadorina"}, "/usr/bin/kadorina"},
        ExecCase{"a space makes the argument quoted",
                 {"/opt/My Apps/kadorina"},
                 R"("/opt/My Apps/kadorina")"},
        ExecCase{"a double quote is escaped inside the quotes, and that backslash doubled",
                 {R"(/a"b/kadorina)"},
                 R"("/a\\"b/kadorina")"},
        ExecCase{"a backslash is escaped twice: once quoted, once as a string",
                 {R"(/a\b/kadorina)"},
                 R"("/a\\\\b/kadorina")"},
        ExecCase{"a dollar sign cannot expand", {"/a$HOME/kadorina"}, R"("/a\\$HOME/kadorina")"},
        ExecCase{
            "a backtick cannot run a command", {"/a`id`/kadorina"}, R"("/a\\`id\\`/kadorina")"},
        ExecCase{"a single quote is quoted but needs no backslash",
                 {"/it's/kadorina"},
                 R"("/it's/kadorina")"},
        ExecCase{"a tilde is quoted, so that it is not read as home",
                 {"~/bin/kadorina"},
                 R"("~/bin/kadorina")"},
        ExecCase{"shell operators are quoted",
                 {"/a;b|c&d>e<f*g?h#i(j)/kadorina"},
                 R"("/a;b|c&d>e<f*g?h#i(j)/kadorina")"},
        ExecCase{"non-ASCII text is UTF-8 as it is",
                 {"/home/ユーザー/bin/kadorina"},
                 "/home/ユーザー/bin/kadorina"},
        ExecCase{
            "a percent sign in an argument is doubled", {"kadorina", "100%"}, "kadorina 100%%"},
        ExecCase{"a percent sign inside quotes is doubled too",
                 {"kadorina", "50% off"},
                 R"(kadorina "50%% off")"},
        ExecCase{"something that looks like a field code is not one",
                 {"kadorina", "%f"},
                 "kadorina %%f"},
        ExecCase{"a line feed becomes the string escape inside quotes",
                 {"/a\n[Desktop Entry]\nHidden=true/kadorina"},
                 R"("/a\n[Desktop Entry]\nHidden=true/kadorina")"},
        ExecCase{"a tab becomes the string escape inside quotes",
                 {"/a\tb/kadorina"},
                 R"("/a\tb/kadorina")"},
        ExecCase{"a carriage return becomes the string escape inside quotes",
                 {"/a\rb/kadorina"},
                 R"("/a\rb/kadorina")"},
        ExecCase{"an empty argument is kept as empty quotes", {"kadorina", ""}, R"(kadorina "")"},
        ExecCase{"arguments are separated by one space",
                 {"/opt/k d/kadorina", "--icons", "/tmp/out dir"},
                 R"("/opt/k d/kadorina" --icons "/tmp/out dir")"}));

// A command line that has no valid written form. No expected text is needed, since the answer for
// every row is nullopt.
struct RefusedCase {
    const char* rule;
    std::vector<std::string> argv;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.rule;
}

class RefusedExecValue : public ::testing::TestWithParam<RefusedCase> {};

// A refusal covers the whole value: nothing partly escaped or shortened comes back, which a caller
// could mistake for a usable line.
TEST_P(RefusedExecValue, GivesNothing) {
    const RefusedCase& c = GetParam();
    EXPECT_EQ(desktopExecValue(c.argv), std::nullopt) << c.rule;
    // desktopEntry takes a single program, so rows with further arguments cannot be put to it. The
    // check also keeps front() away from the empty list, where calling it would be undefined.
    if (c.argv.size() == 1) {
        EXPECT_EQ(desktopEntry(c.argv.front()), std::nullopt) << c.rule;
    }
}

// The row with a NUL passes its length, 13, because a string built from the bare literal would end
// after "/a". The \x01 literal is split in two because a hex escape takes in every hex digit that
// follows, and the "b" would become part of it.
INSTANTIATE_TEST_SUITE_P(
    DesktopEntry, RefusedExecValue,
    ::testing::Values(
        RefusedCase{"no program", {}}, RefusedCase{"an empty program", {""}},
        RefusedCase{"a program GLib would look up with %% still in it", {"/opt/100%/kadorina"}},
        RefusedCase{"a NUL byte", {std::string("/a\0b/kadorina", 13)}},
        RefusedCase{"a control character with no string escape",
                    {"/a\x01"
                     "b/kadorina"}},
        RefusedCase{"an escape character", {"/a\x1b[31m/kadorina"}},
        RefusedCase{"DEL", {"/a\x7f/kadorina"}},
        RefusedCase{"a byte that is not UTF-8", {"/a\xff/kadorina"}},
        RefusedCase{"a truncated UTF-8 sequence", {"/a\xe3\x82/kadorina"}},
        RefusedCase{"an overlong UTF-8 sequence", {"/a\xc0\xaf/kadorina"}},
        RefusedCase{"an encoded surrogate", {"/a\xed\xa0\x80/kadorina"}},
        RefusedCase{"a bad later argument refuses the whole line", {"kadorina", "x\x02y"}}));

// A file that cannot be opened reads as an empty string. The callers rely on that: a missing file
// shows up as a failed comparison, not as an exception.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is flushed and closed when it leaves scope, so another process started after this
// call sees the complete text.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The line feeds are dropped, and a final one adds no empty element: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

TEST(DesktopEntry, InstalledFileIsTheRenderedEntryForTheBareName) {
    const std::string installed = readFile(KADORINA_DESKTOP_FILE);
    // Reports a wrong path or missing file as such, with the path, before the comparison below
    // would fail on an empty text.
    ASSERT_FALSE(installed.empty()) << KADORINA_DESKTOP_FILE;
    EXPECT_EQ(desktopEntry("kadorina"), installed)
        << "packaging/kadorina.desktop must be the text desktopEntry(\"kadorina\") gives";
}

// Both entries are compared line by line, so a key added, dropped or moved in one of them fails
// the test, as does any difference outside the Exec line.
TEST(DesktopEntry, AutostartEntryDiffersFromTheInstalledOneOnlyInExec) {
    const std::vector<std::string> installed = lines(*desktopEntry("kadorina"));
    const std::vector<std::string> autostart =
        lines(*desktopEntry("/home/ユーザー/My Apps/kadorina"));
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(installed.size(), autostart.size());
    for (std::size_t i = 0; i < installed.size(); ++i) {
        if (installed[i].starts_with("Exec=")) {
            EXPECT_EQ(autostart[i], R"(Exec="/home/ユーザー/My Apps/kadorina")");
        } else {
            EXPECT_EQ(autostart[i], installed[i]);
        }
    }
    EXPECT_THAT(installed, ::testing::Contains("Name=Kadorina"));
    EXPECT_THAT(installed, ::testing::Contains("Name[ja]=カドリナ"));
    EXPECT_THAT(installed, ::testing::Contains("Icon=" + std::string(kIconName)));
    EXPECT_THAT(installed, ::testing::Contains("Exec=kadorina"));
}

// The shell's own lookup decides, through the exit status of "command -v". The name goes into the
// command unquoted, so it has to be a plain word.
bool onPath(const std::string& tool) {
    const std::string command = "command -v " + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Program paths that need every rule at once, in a directory of their own.
const std::vector<std::string> kAwkwardDirectories = {
    "My Apps",
    R"(quote " and 'apostrophe')",
    R"(back\slash and \\ two)",
    "$HOME and `id` and $(id)",
    "semi;colon|pipe&amp<lt>gt*star?q#hash~tilde",
    "ユーザー",
    "tab\there",
    "line\nfeed",
};

TEST(DesktopEntry, RenderedEntriesPassDesktopFileValidate) {
    if (!onPath("desktop-file-validate")) {
        GTEST_SKIP() << "desktop-file-validate is missing (scripts/install-deps installs it)";
    }
    const testing::TempDir dir;
    // The awkward name stands only inside the entry's text. The file keeps one plain name and is
    // overwritten on each round, which lets the shell command below quote its path simply.
    for (const std::string& name : kAwkwardDirectories) {
        const fs::path file = dir.path() / "kadorina.desktop";
        writeFile(file, *desktopEntry("/opt/" + name + "/kadorina"));
        const std::string command =
            "desktop-file-validate '" + file.string() + "' > '" + file.string() + ".log' 2>&1";
        // The validator's output was sent to the log file, so a failure can show its complaint
        // next to the directory name.
        EXPECT_EQ(std::system(command.c_str()), 0) << name << "\n"
                                                   << readFile(file.string() + ".log");
    }
}

// GLib's launcher is what most desktops use to run entries and autostart
// them: the program it starts must see exactly the path and arguments given.
TEST(DesktopEntry, GLibLaunchesExactlyTheGivenArguments) {
    if (!onPath("gio")) {
        GTEST_SKIP() << "gio (libglib2.0-bin) is missing (scripts/install-deps installs it)";
    }
    const testing::TempDir dir;
    // The empty argument comes last on purpose to be noticed if it is dropped: the expected bytes
    // then end in two NULs, one closing "ユ" and one for the empty argument.
    const std::vector<std::string> arguments = {
        "plain", "two words", R"(q"uote)", R"(b\s)", "$HOME", "`id`", "50%", "%f", "ユ", "",
    };
    for (const std::string& name : kAwkwardDirectories) {
        const fs::path programDir = dir.path() / name;
        const fs::path program = programDir / "kadorina";
        const fs::path out = dir.path() / "argv";
        fs::create_directories(programDir);
        // The wait below ends as soon as this file exists, so one left from the previous round
        // would be taken for this round's answer.
        fs::remove(out);
        // Writes its argument vector, NUL-separated, in one rename.
        writeFile(program, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + out.string() +
                               ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() + "'\n");
        // Without the execute permission the script could not be started.
        fs::permissions(program, fs::perms::owner_all);

        // The program's path is the first element because the script prints $0 before its
        // arguments.
        std::vector<std::string> argv = {program.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const std::optional<std::string> exec = desktopExecValue(argv);
        ASSERT_TRUE(exec.has_value()) << name;
        const fs::path entry = dir.path() / "launch.desktop";
        writeFile(entry, "[Desktop Entry]\nType=Application\nName=Launch\nExec=" + *exec + "\n");

        const std::string command = "gio launch '" + entry.string() + "' > /dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << name << "\nExec=" << *exec;
        // gio returns once the program is spawned; it writes a moment later.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Because the script renames its finished output into place, existence means complete.
        // After 20 seconds the loop gives up, and the missing file reads as empty, so the
        // comparison fails instead of hanging.
        while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string got = readFile(out);
        std::string expected;
        // A NUL after every argument, matching the script's printf format, keeps the boundaries
        // visible: "two words" cannot pass for two arguments.
        for (const std::string& arg : argv) {
            expected += arg;
            expected += '\0';
        }
        EXPECT_EQ(got, expected) << name << "\nExec=" << *exec;
    }
}

}  // namespace
}  // namespace kadorina
