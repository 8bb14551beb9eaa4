#include "entry/launch_mode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kadorina {
namespace {

struct ModeCase {
    const char* rule;
    std::vector<std::string> args;
    LaunchMode expected;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.rule;
}

class ChooseLaunchMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ChooseLaunchMode, FollowsTheOrderOfTheOptions) {
    const auto& c = GetParam();
    const LaunchMode got = chooseLaunchMode(c.args);
    EXPECT_EQ(got.kind, c.expected.kind) << c.rule;
    EXPECT_EQ(got.argument, c.expected.argument) << c.rule;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChooseLaunchMode,
    ::testing::Values(
        ModeCase{"no arguments start the tray application", {"kadorina"}, {}},
        ModeCase{"an empty list starts the tray application", {}, {}},
        ModeCase{"--icons takes the element after it",
                 {"kadorina", "--icons", "out/App.iconset"},
                 {LaunchMode::icons, "out/App.iconset"}},
        ModeCase{"--icon-preview takes the element after it",
                 {"kadorina", "--icon-preview", "p.png"},
                 {LaunchMode::iconPreview, "p.png"}},
        ModeCase{
            "--selftest takes no argument", {"kadorina", "--selftest"}, {LaunchMode::selfTest, {}}},
        ModeCase{"--settings-png takes the element after it",
                 {"kadorina", "--settings-png", "s.png"},
                 {LaunchMode::settingsPng, "s.png"}},
        ModeCase{"--icons wins over an earlier --icon-preview",
                 {"kadorina", "--icon-preview", "p.png", "--icons", "dir"},
                 {LaunchMode::icons, "dir"}},
        ModeCase{"--icons with a directory wins over --selftest",
                 {"kadorina", "--selftest", "--icons", "dir"},
                 {LaunchMode::icons, "dir"}},
        ModeCase{"--selftest wins over --settings-png",
                 {"kadorina", "--settings-png", "s.png", "--selftest"},
                 {LaunchMode::selfTest, {}}},
        ModeCase{"--icons as the last element is ignored", {"kadorina", "--icons"}, {}},
        ModeCase{"a trailing --icons falls through to a later mode",
                 {"kadorina", "--icon-preview", "p.png", "--icons"},
                 {LaunchMode::iconPreview, "p.png"}},
        ModeCase{"a trailing --icon-preview falls through to --selftest",
                 {"kadorina", "--selftest", "--icon-preview"},
                 {LaunchMode::selfTest, {}}},
        ModeCase{"a trailing --settings-png is ignored", {"kadorina", "--settings-png"}, {}},
        ModeCase{"the first occurrence of an option counts",
                 {"kadorina", "--icons", "first", "--icons", "second"},
                 {LaunchMode::icons, "first"}},
        ModeCase{"the element after the option is taken even when it looks like an option",
                 {"kadorina", "--icons", "--selftest"},
                 {LaunchMode::icons, "--selftest"}},
        ModeCase{"the program path is matched too", {"--icons", "dir"}, {LaunchMode::icons, "dir"}},
        ModeCase{"--help", {"kadorina", "--help"}, {LaunchMode::help, {}}},
        ModeCase{"--version", {"kadorina", "--version"}, {LaunchMode::version, {}}},
        ModeCase{"--help wins over --version",
                 {"kadorina", "--version", "--help"},
                 {LaunchMode::help, {}}},
        ModeCase{"every mode wins over --help",
                 {"kadorina", "--help", "--settings-png", "s.png"},
                 {LaunchMode::settingsPng, "s.png"}},
        ModeCase{"--help as the argument of a mode is that argument",
                 {"kadorina", "--icons", "--help"},
                 {LaunchMode::icons, "--help"}},
        ModeCase{"matching is exact: no prefixes, no = form",
                 {"kadorina", "--icon", "dir", "--icons=dir", "--SELFTEST", "-h", "--HELP", "-v"},
                 {}}));

TEST(LaunchModeTexts, UsageNamesEveryOptionAndVersionTheProjectsVersion) {
    for (const char* option : {"--icons DIR", "--icon-preview FILE", "--selftest",
                               "--settings-png FILE", "--help", "--version"}) {
        EXPECT_NE(usageText().find(option), std::string_view::npos) << option;
    }
    EXPECT_EQ(usageText().back(), '\n');
    EXPECT_EQ(versionText(), "kadorina " KADORINA_TEST_VERSION "\n");
}

}  // namespace
}  // namespace kadorina
