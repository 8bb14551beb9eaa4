// GIO picks its settings backend, the keyfile's place and where schemas are
// found once per process, on first use: all are set here, before any test
// runs, to a directory of this run's own, so only the tests' own schemas
// (GSETTINGS_SCHEMA_DIR) are seen, whatever the machine has installed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string dir = (std::filesystem::temp_directory_path() / "kadorina-desktop-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        return 1;
    }
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", dir.c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    // No session bus: nothing a test does may reach the user's.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    const int result = RUN_ALL_TESTS();
    std::filesystem::remove_all(dir);
    return result;
}
