// Where GNOME Shell finds the program's extension, which form a shell loads,
// and putting the program's own copy in the user's folder; in folders of the
// test's own, with GSettings in memory.
#include "gnome_extension_files.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "temp_dir.h"

namespace kadorina {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

constexpr const char* kUuid = "kadorina@larkfen-apps.com";

// An extension folder with a metadata.json naming `versions`, an
// extension.js and a compiled schema under schemas/.
fs::path makeExtension(const fs::path& dir, const std::string& versions,
                       const std::string& script = "// agent") {
    fs::create_directories(dir / "schemas");
    std::ofstream(dir / "metadata.json")
        << R"({"uuid": ")" << kUuid << R"(", "shell-version": [)" << versions << "]}";
    std::ofstream(dir / "extension.js") << script;
    std::ofstream(dir / "schemas" / "gschemas.compiled") << "GVariant";
    return dir;
}

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ExtensionPlaces, FollowTheXdgBaseDirectories) {
    struct Case {
        const char* name;
        const char* dataHome;
        const char* dataDirs;
        fs::path wantHome;
        std::vector<fs::path> wantDirs;
    };
    const Case cases[] = {
        {"the defaults",
         nullptr,
         nullptr,
         "/home/u/.local/share",
         {"/usr/local/share/", "/usr/share/"}},
        {"set", "/data/home", "/opt/share:/usr/share", "/data/home", {"/opt/share", "/usr/share"}},
        {"relative entries are ignored",
         "data",
         "share::/usr/share",
         "/home/u/.local/share",
         {"/usr/share"}},
        {"empty is unset", "", "", "/home/u/.local/share", {"/usr/local/share/", "/usr/share/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv home("HOME", "/home/u");
        const ScopedEnv dataHome("XDG_DATA_HOME", c.dataHome);
        const ScopedEnv dataDirs("XDG_DATA_DIRS", c.dataDirs);
        const auto places = ExtensionPlaces::fromEnvironment();
        EXPECT_EQ(places.dataHome, c.wantHome);
        EXPECT_EQ(places.dataDirs, c.wantDirs);
        EXPECT_EQ(places.userFolder(), c.wantHome / "gnome-shell" / "extensions");
    }
}

TEST(ShellVersions, MajorVersionsAndTheFormsThatNameThem) {
    EXPECT_EQ(shellMajorVersion("43.9"), 43);
    EXPECT_EQ(shellMajorVersion("45.rc"), 45);
    EXPECT_EQ(shellMajorVersion("46"), 46);
    for (const char* bad : {"", "x43", "43x", ".43", "123456"}) {
        EXPECT_EQ(shellMajorVersion(bad), std::nullopt) << bad;
    }

    testing::TempDir dir;
    const fs::path legacy = makeExtension(dir.path() / "legacy", R"("43", "44.2")");
    EXPECT_TRUE(extensionSupportsShell(legacy, 43));
    EXPECT_TRUE(extensionSupportsShell(legacy, 44));
    EXPECT_FALSE(extensionSupportsShell(legacy, 45));
    EXPECT_FALSE(extensionSupportsShell(dir.path() / "missing", 43));
    fs::create_directories(dir.path() / "broken");
    for (const char* metadata :
         {"{", R"({"shell-version": "43"})", R"({"shell-version": [43]})", "[]"}) {
        std::ofstream(dir.path() / "broken" / "metadata.json") << metadata;
        EXPECT_FALSE(extensionSupportsShell(dir.path() / "broken", 43)) << metadata;
    }
}

class ExtensionFiles : public ::testing::Test {
  protected:
    ExtensionFiles() {
        places_.dataHome = dir_.path() / "home";
        places_.dataDirs = {dir_.path() / "local", dir_.path() / "usr"};
        makeExtension(share() / "kadorina/gnome-shell/legacy" / kUuid, R"("43", "44")",
                      "// legacy");
        makeExtension(share() / "kadorina/gnome-shell/module" / kUuid, R"("45", "46")",
                      "// module");
    }
    fs::path share() const { return dir_.path() / "prefix/share"; }
    fs::path extensionsOf(const fs::path& dataDir) const {
        return dataDir / "gnome-shell/extensions";
    }

    testing::TempDir dir_;
    ExtensionPlaces places_;
};

// The user's copy wins over the system's, and the first system folder over
// the later ones.
TEST_F(ExtensionFiles, TheCopyTheShellLoadsIsTheFirstFound) {
    EXPECT_EQ(installedExtension(places_, kUuid), std::nullopt);
    const fs::path system = makeExtension(extensionsOf(dir_.path() / "usr") / kUuid, R"("43")");
    EXPECT_EQ(installedExtension(places_, kUuid), system);
    const fs::path local = makeExtension(extensionsOf(dir_.path() / "local") / kUuid, R"("43")");
    EXPECT_EQ(installedExtension(places_, kUuid), local);
    const fs::path user = makeExtension(extensionsOf(places_.dataHome) / kUuid, R"("43")");
    EXPECT_EQ(installedExtension(places_, kUuid), user);
    // A folder without metadata is no extension.
    fs::create_directories(extensionsOf(dir_.path() / "x") / kUuid);
    places_.dataDirs.insert(places_.dataDirs.begin(), dir_.path() / "x");
    places_.dataHome.clear();
    EXPECT_EQ(installedExtension(places_, kUuid), local);
}

// The program's copy is offered only when the shell has none it loads, and
// in the form that shell loads.
TEST_F(ExtensionFiles, TheProgramsCopyIsOfferedWhereTheShellLoadsNone) {
    const fs::path legacy = share() / "kadorina/gnome-shell/legacy" / kUuid;
    const fs::path module = share() / "kadorina/gnome-shell/module" / kUuid;
    EXPECT_EQ(extensionToInstall(places_, share(), 43, kUuid), legacy);
    EXPECT_EQ(extensionToInstall(places_, share(), 46, kUuid), module);
    EXPECT_EQ(extensionToInstall(places_, share(), 50, kUuid), std::nullopt)
        << "the program has no copy a shell it does not know loads";

    // A system copy for GNOME 43 and 44 only: on 45 the program's is needed.
    makeExtension(extensionsOf(dir_.path() / "usr") / kUuid, R"("43", "44")");
    EXPECT_EQ(extensionToInstall(places_, share(), 44, kUuid), std::nullopt);
    EXPECT_EQ(extensionToInstall(places_, share(), 45, kUuid), module);

    EXPECT_EQ(extensionToInstall(places_, dir_.path() / "elsewhere", 45, kUuid), std::nullopt);
    places_.dataHome.clear();
    EXPECT_EQ(extensionToInstall(places_, share(), 45, kUuid), std::nullopt)
        << "no user folder to put it in";
}

// The copy lands whole in the user's folder (created as needed), replacing
// an earlier one entirely, and leaves nothing else behind.
TEST_F(ExtensionFiles, InstallingCopiesTheTreeAndReplacesAnEarlierCopyWhole) {
    const fs::path target = extensionsOf(places_.dataHome) / kUuid;
    makeExtension(target, R"("43")", "// old");
    std::ofstream(target / "stale.js") << "stale";

    std::string error;
    ASSERT_TRUE(installExtensionForUser(share() / "kadorina/gnome-shell/module" / kUuid, places_,
                                        kUuid, &error))
        << error;
    EXPECT_EQ(contents(target / "extension.js"), "// module");
    EXPECT_TRUE(fs::is_regular_file(target / "schemas/gschemas.compiled"));
    EXPECT_FALSE(fs::exists(target / "stale.js"));
    EXPECT_TRUE(extensionSupportsShell(target, 45));
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(extensionsOf(places_.dataHome))) {
        left.push_back(e.path().filename());
    }
    EXPECT_EQ(left, std::vector<fs::path>{kUuid});
}

// What is not a plain file or folder is not copied: the install fails and
// the copy that was there stays as it was.
TEST_F(ExtensionFiles, AFailedInstallLeavesTheEarlierCopyAsItWas) {
    const fs::path target = extensionsOf(places_.dataHome) / kUuid;
    makeExtension(target, R"("43")", "// old");
    const fs::path from = makeExtension(dir_.path() / "odd" / kUuid, R"("45")");
    fs::create_symlink("/etc/passwd", from / "link.js");

    std::string error;
    EXPECT_FALSE(installExtensionForUser(from, places_, kUuid, &error));
    EXPECT_NE(error.find("neither a file nor a folder"), std::string::npos) << error;
    EXPECT_EQ(contents(target / "extension.js"), "// old");
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(extensionsOf(places_.dataHome))) {
        left.push_back(e.path().filename());
    }
    EXPECT_EQ(left, std::vector<fs::path>{kUuid});

    // A user folder that cannot be made.
    std::ofstream(dir_.path() / "file") << "x";
    places_.dataHome = dir_.path() / "file";
    EXPECT_FALSE(installExtensionForUser(share() / "kadorina/gnome-shell/module" / kUuid, places_,
                                         kUuid, &error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

// The shell is asked for its version only once the copy is asked about, and
// once; a shell that does not say has nothing offered.
TEST_F(ExtensionFiles, TheShellIsAskedItsVersionWhenNeededAndOnce) {
    int asked = 0;
    std::optional<int> major = 46;
    UserExtensionInstall install(places_, share(), kUuid, [&] {
        ++asked;
        return major;
    });
    EXPECT_EQ(asked, 0) << "not at start-up";
    EXPECT_EQ(install.needed(), extensionsOf(places_.dataHome));
    EXPECT_EQ(install.needed(), extensionsOf(places_.dataHome));
    EXPECT_EQ(asked, 1);

    major = std::nullopt;
    UserExtensionInstall silent(places_, share(), kUuid, [&] { return major; });
    EXPECT_EQ(silent.needed(), std::nullopt);
    std::string error;
    EXPECT_FALSE(silent.install(&error));
    EXPECT_FALSE(fs::exists(extensionsOf(places_.dataHome) / kUuid));
}

// Switched on in GNOME Shell's settings once, and taken out of those
// switched off; the other extensions keep their places.
TEST(ExtensionSettings, SwitchingOnListsItOnceAndNotAmongTheDisabled) {
    const ScopedEnv backend("GSETTINGS_BACKEND", "memory");
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source != nullptr
                                  ? g_settings_schema_source_lookup(source, "org.gnome.shell", TRUE)
                                  : nullptr;
    if (schema == nullptr) {
        GTEST_SKIP() << "GNOME Shell's settings are not installed";
    }
    g_settings_schema_unref(schema);
    GSettings* settings = g_settings_new("org.gnome.shell");
    const char* enabled[] = {"a@example.org", nullptr};
    const char* disabled[] = {"b@example.org", kUuid, nullptr};
    g_settings_set_strv(settings, "enabled-extensions", enabled);
    g_settings_set_strv(settings, "disabled-extensions", disabled);

    std::string error;
    ASSERT_TRUE(enableExtensionForUser(kUuid, &error)) << error;
    ASSERT_TRUE(enableExtensionForUser(kUuid, &error)) << error;
    const auto list = [&](const char* key) {
        gchar** raw = g_settings_get_strv(settings, key);
        std::vector<std::string> out;
        for (gchar** p = raw; *p != nullptr; ++p) {
            out.emplace_back(*p);
        }
        g_strfreev(raw);
        return out;
    };
    EXPECT_EQ(list("enabled-extensions"), (std::vector<std::string>{"a@example.org", kUuid}));
    EXPECT_EQ(list("disabled-extensions"), std::vector<std::string>{"b@example.org"});
    g_object_unref(settings);
}

}  // namespace
}  // namespace kadorina
