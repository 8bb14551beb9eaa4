#pragma once

#include <QString>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/key_combo.h"
#include "ports/preference_domain.h"
#include "prefs/plist_user_defaults.h"

namespace kadorina {

// The two command-line modes that exercise the program on the user's machine
// without touching the user's settings: "--selftest" (`run`) and
// "--settings-png" (`settingsPNG`).
//
// Both first point every store the program writes at names of their own (a
// user-defaults suite, a symbolic hot key domain, the self-check's hot key
// signature) and delete those files again at the end. The domain names are
// the base names below followed by "." and the process id, so that runs at
// the same time never share a file; files of earlier runs that were cut
// short (their process is gone, or they date from before names carried the
// id) are deleted when a run starts. The user's own domain and shortcut
// table are never opened.
//
// The hot key rows need an X server ($DISPLAY) with XKB, and XTEST for the
// real key presses; without them the other rows still run and the missing
// ones are reported, never passed. Self-checks on the same display take
// turns for those rows (registering the same keys and pressing real ones,
// they would take each other's presses): a lock file per display, waited for
// at most kKeysWait. Needs the QApplication (any platform: nothing is
// shown); main thread only.
class SelfTest {
  public:
    // How long a run waits for another self-check on its display to finish
    // the hot key rows; then it goes on without its turn, and says so.
    static constexpr std::chrono::milliseconds kKeysWait{20000};

    // Where the run reads and writes, and where it reports.
    struct Setup {
        // The preference files; `$HOME/Library/Preferences` in the program.
        std::filesystem::path preferences = defaultPreferencesDirectory();
        // The store of the symbolic hot key tables; null means the property
        // list files in `preferences`. Tests put a broken store here.
        std::shared_ptr<PreferenceDomain> tables;
        // One line per check.
        std::ostream* out = &std::cout;
        // Why a part of the run could not be made, and failed writes.
        std::ostream* err = &std::cerr;
        // Where the lock that has runs on one display take turns lives, and
        // how long a run waits for its turn.
        std::filesystem::path locks = defaultLockDirectory();
        std::chrono::milliseconds keysWait = kKeysWait;
    };

    static constexpr std::string_view kSuite = "kadorina.selftest";
    static constexpr std::string_view kTableDomain = "kadorina.selftest.symbolichotkeys";
    static constexpr std::string_view kShotSuite = "kadorina.shot";
    static constexpr std::string_view kShotTableDomain = "kadorina.shot.symbolichotkeys";

    // `base` followed by "." and this process's id: the domain a run uses.
    static std::string ownDomain(std::string_view base);
    // $XDG_RUNTIME_DIR when it is an absolute path, else /tmp.
    static std::filesystem::path defaultLockDirectory();
    // The lock file of the display named by `display` (as in $DISPLAY) in
    // `directory`: one name for every screen of one display. In a directory
    // other users share (/tmp) the name holds this user's id.
    static std::filesystem::path keysLockPath(const std::filesystem::path& directory,
                                              std::string_view display);

    // The shortcuts the checks use. ⌃⌘F12 stands where the program on macOS
    // uses ⌃⌥⌘F12: the X keyboard layer turns every Ctrl+Alt+F-key into a
    // console switch, so that press would never arrive (and, posted on a
    // real desktop, could switch the user's virtual terminal).
    static const KeyCombo& c1();  // ⌃←
    static const KeyCombo& c2();  // ⌃→
    static const KeyCombo& c3();  // ⌃⌥←
    static const KeyCombo& c4();  // ⌃⌘F12

    // Printed instead of the two real-press rows when no key can be posted.
    static constexpr std::string_view kNoPermissionNote =
        "– 本物のキーを送る確認は未確認（このテストを動かしているアプリにキーを送る許可がない）";
    static constexpr std::string_view kNoDisplayNote =
        "– 本物のキーを送る確認は未確認（X のディスプレイにつながっていない）";

    // Reports on standard output and error, with the files in
    // `$HOME/Library/Preferences`.
    SelfTest();
    explicit SelfTest(Setup setup);
    ~SelfTest();
    SelfTest(const SelfTest&) = delete;
    SelfTest& operator=(const SelfTest&) = delete;

    // True until a check fails; nothing sets it back.
    bool ok() const { return ok_; }

    // Prints "✓ " or "✗ ", the label and, when there is one, the detail in
    // full-width parentheses, as one line; a failed outcome clears `ok`.
    void check(std::string_view label, bool outcome, std::string_view detail = {});

    // Runs the Qt event loop, and with it the X events of the run's
    // connection, for about `seconds`.
    void pump(double seconds);

    // Deletes `<name>.plist` in the preferences directory for each name; a
    // file that cannot be deleted (or does not exist) is passed over.
    void removeFiles(const std::vector<std::string>& names) const;

    // The 38 checks in their fixed order; true when all of them passed.
    bool run();

    // Writes a picture of the settings window with one changed shortcut (⌃←
    // on the left row), in the light appearance, to `path` as PNG. False,
    // with the reason on `err`, when the picture could not be made or
    // written.
    bool settingsPNG(const QString& path);

  private:
    struct World;

    // The isolated object graph: the suite `suite` (its old contents
    // removed), the table domain `tableDomain` (its old table removed), the
    // self-check's signature, no activation runs; with an X connection when
    // `hotKeys` is true and one can be made.
    std::unique_ptr<World> isolate(std::string_view suite, std::string_view tableDomain,
                                   bool hotKeys);
    void cleanUp(World& world, std::string_view suite);
    // Deletes the files of earlier runs of `bases` that no longer run.
    void removeStaleFiles(const std::vector<std::string_view>& bases) const;
    // Posts ⌃⌘F12 and lets the press arrive; false when it could not be sent.
    bool press(World& world);

    Setup setup_;
    bool ok_ = true;
};

}  // namespace kadorina
