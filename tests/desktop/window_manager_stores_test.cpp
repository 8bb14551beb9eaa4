// The stores that only read a window manager's configuration file, against
// files the tests write, and the openbox store against openbox's own default.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <tuple>

#include "fluxbox_keys_store.h"
#include "keys/desktop_names.h"
#include "keys/modifiers.h"
#include "openbox_config_store.h"
#include "scoped_env.h"
#include "store_bindings.h"
#include "temp_dir.h"

namespace kadorina {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Restore = DesktopShortcutStore::Restore;
using Row = testing::BindingRow;
using testing::bindingRows;

// Writes window manager configuration files into a temporary directory, opens a store over them
// with the US keyboard table, and compares the rows it lists: action, accelerator as written, key
// code, modifiers and key label. The openbox tests also cover the choice among several candidate
// files and the lookup through the XDG variables; the fluxbox ones cover the keys file named by
// the init file. Both stores must refuse to change anything, which one shared helper checks.
constexpr std::uint32_t kCtrl = carbon::controlKey;
constexpr std::uint32_t kOpt = carbon::optionKey;
constexpr std::uint32_t kCmd = carbon::cmdKey;
constexpr std::uint32_t kShift = carbon::shiftKey;

// Creates the parent directories first, since an output stream does not. The stream is a
// temporary, so it is flushed and closed at the end of the statement, before a store reads the
// file.
void write(const std::filesystem::path& file, std::string_view content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << content;
}

// Checks the refusal at each stage separately: no plan is offered, a change made up by hand is not
// applied, and restoring that change answers changedMeanwhile instead of claiming success.
void expectReadOnly(DesktopShortcutStore& store, const DesktopShortcutStore::Binding& binding) {
    EXPECT_FALSE(store.canSwitchOff());
    EXPECT_FALSE(store.planSwitchOff(binding));
    // planSwitchOff gives nothing to pass on, so the change is put together from the binding
    // itself, with null for both its before and written records.
    const DesktopShortcutStore::Change change{binding.action, binding.accelerator, nullptr,
                                              nullptr};
    EXPECT_FALSE(store.apply(change));
    EXPECT_EQ(store.restore(change), Restore::changedMeanwhile);
}

// Accepted and rejected keybinds stand side by side, so one bad entry must not end the reading of
// those after it. The spaces in "<to> left </to>" must not count: the expected action still ends
// in Left.
constexpr std::string_view kRcXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- as openbox's own file begins -->
<openbox_config xmlns="http://openbox.org/3.4/rc" xmlns:xi="http://www.w3.org/2001/XInclude">
<keybind key="C-A-F9"><action name="Close"/></keybind>
<keyboard>
  <chainQuitKey>C-g</chainQuitKey>
  <keybind key="C-A-Left">
    <action name="GoToDesktop"><to> left </to><wrap>no</wrap></action>
  </keybind>
  <keybind key="S-A-Right">
    <action name="SendToDesktop"><to>right</to></action>
  </keybind>
  <keybind key="W-F1"><action name="GoToDesktop"><to>1</to></action></keybind>
  <!-- <keybind key="W-Left"><action name="Close"/></keybind> -->
  <keybind key="W-e A-F2">
    <action name="Execute"><command>kfmclient &amp; openProfile</command></action>
  </keybind>
  <keybind key="A-space">
    <action name="Lower"/>
    <action name="Unfocus"/>
  </keybind>
  <keybind key="Mod4-shift-Up"><action name="ToggleMaximize"/></keybind>
  <keybind key="C-a">
    <keybind key="Left"><action name="DesktopLeft"/></keybind>
  </keybind>
  <keybind key="H-Left"><action name="Close"/></keybind>
  <keybind key="C-0x71"><action name="Close"/></keybind>
  <keybind key="C-NoSuchKey"><action name="Close"/></keybind>
  <keybind key="W-XF86AudioPlay"><action name="Close"/></keybind>
  <keybind key="C-Right"></keybind>
</keyboard>
<mouse><context name="Frame"><mousebind button="A-Left" action="Press">
  <action name="Focus"/></mousebind></context></mouse>
</openbox_config>
)";

TEST(OpenboxConfigStore, ListsTheKeybindsOfTheKeyboardWithTheirFirstAction) {
    TempDir dir;
    write(dir.path() / "rc.xml", kRcXml);
    OpenboxConfigStore store({dir.path() / "rc.xml"}, usKeyboardKeyCode);
    EXPECT_TRUE(store.reachable());
    EXPECT_EQ(store.name(), "openbox");
    // Compared as a vector, so order and count matter as well. "W-e A-F2" becomes two rows with
    // the same action, and "A-space" keeps Lower and drops Unfocus. A direction in <to> is joined
    // to the action, as in GoToDesktopLeft, while the desktop number 1 is not. W and Mod4 both
    // come out as kCmd, and A as kOpt.
    const std::vector<Row> expected = {
        {"openbox/GoToDesktopLeft", "C-A-Left", 123, kCtrl | kOpt, "←"},
        {"openbox/SendToDesktopRight", "S-A-Right", 124, kShift | kOpt, "→"},
        {"openbox/GoToDesktop", "W-F1", 122, kCmd, "F1"},
        // Keys separated by spaces are alternatives, each bound.
        {"openbox/Execute", "W-e", 14, kCmd, "E"},
        {"openbox/Execute", "A-F2", 120, kOpt, "F2"},
        {"openbox/Lower", "A-space", 49, kOpt, "Space"},
        {"openbox/ToggleMaximize", "Mod4-shift-Up", 126, kCmd | kShift, "↑"},
        // Left out: outside <keyboard>, commented out, a chain, Hyper, a
        // keycode, an unknown keysym, a key of no key of ours, no action.
    };
    EXPECT_EQ(bindingRows(store), expected);

    const auto bindings = store.bindings();
    // A failed EXPECT lets the test go on, so this assertion is what stops it before an empty list
    // is indexed.
    ASSERT_FALSE(bindings.empty());
    EXPECT_EQ(desktopActionName(bindings[0].action), "左のワークスペースに移動");
    EXPECT_EQ(desktopActionName(bindings[1].action), "ウインドウを右のワークスペースへ移動");
    // GoToDesktop with a number carries no direction, so it gets the name for unknown actions.
    EXPECT_EQ(desktopActionName(bindings[2].action), kUnknownDesktopActionName);
    expectReadOnly(store, bindings[0]);
}

// Every candidate ahead of the good one is unusable in its own way: absent, malformed, with a
// foreign root, or a directory. The store has to pass over them all and then stop, without merging
// in the later file.
TEST(OpenboxConfigStore, ReadsTheFirstCandidateThatParsesAsOpenbox) {
    TempDir dir;
    const auto missing = dir.path() / "missing.xml";
    const auto broken = dir.path() / "broken.xml";
    const auto foreign = dir.path() / "foreign.xml";
    const auto good = dir.path() / "good.xml";
    const auto later = dir.path() / "later.xml";
    // The keybind is still open when </keyboard> comes, so the XML is not well formed. Its key,
    // C-A-Up, would show in the rows if the part before the error were used.
    write(broken,
          "<openbox_config><keyboard><keybind key=\"C-A-Up\">"
          "<action name=\"Close\"/></keyboard></openbox_config>");
    // Well-formed XML this time, refused only because its root element is not openbox_config.
    write(foreign,
          "<other><keyboard><keybind key=\"C-A-Up\"><action name=\"Close\"/>"
          "</keybind></keyboard></other>");
    write(good,
          "<openbox_config><keyboard><keybind key=\"C-A-Down\">"
          "<action name=\"Close\"/></keybind></keyboard></openbox_config>");
    write(later,
          "<openbox_config><keyboard><keybind key=\"C-A-Left\">"
          "<action name=\"Close\"/></keybind></keyboard></openbox_config>");

    OpenboxConfigStore store({missing, broken, foreign, dir.path(), good, later},
                             usKeyboardKeyCode);
    EXPECT_TRUE(store.reachable());
    // Just C-A-Down from the good file: C-A-Left would mean that the later candidate had been read
    // too.
    EXPECT_EQ(bindingRows(store),
              (std::vector<Row>{{"openbox/Close", "C-A-Down", 125, kCtrl | kOpt, "↓"}}));

    OpenboxConfigStore none({missing, broken, foreign}, usKeyboardKeyCode);
    EXPECT_FALSE(none.reachable());
    EXPECT_TRUE(none.bindings().empty());
}

TEST(OpenboxConfigStore, FindsTheUsersFileBeforeTheSystemsFromTheEnvironment) {
    TempDir dir;
    const auto home = dir.path() / "home";
    const auto system = dir.path() / "system";
    write(system / "openbox/rc.xml",
          "<openbox_config><keyboard><keybind key=\"C-A-Down\">"
          "<action name=\"Close\"/></keybind></keyboard></openbox_config>");
    // Without XDG_CONFIG_HOME the user's configuration directory is .config under HOME, which is
    // where the user's file is written further down.
    ScopedEnv configHome("XDG_CONFIG_HOME", nullptr);
    ScopedEnv homeVar("HOME", home.c_str());
    // XDG_CONFIG_DIRS is a colon-separated list. The relative entry comes first, so the lookup
    // must skip it and go on to the system directory.
    const std::string dirs = "relative/ignored:" + system.string();
    ScopedEnv configDirs("XDG_CONFIG_DIRS", dirs.c_str());

    // Nothing exists under the home yet, so the system's C-A-Down is found.
    auto systemOnly = OpenboxConfigStore::forUser(usKeyboardKeyCode);
    EXPECT_EQ(bindingRows(systemOnly),
              (std::vector<Row>{{"openbox/Close", "C-A-Down", 125, kCtrl | kOpt, "↓"}}));

    write(home / ".config/openbox/rc.xml",
          "<openbox_config><keyboard><keybind key=\"C-A-Up\">"
          "<action name=\"Close\"/></keybind></keyboard></openbox_config>");
    // A new store is made after each change of files or environment, so nothing depends on an
    // earlier one noticing. The system file is still there, but the user's C-A-Up now hides it.
    auto user = OpenboxConfigStore::forUser(usKeyboardKeyCode);
    EXPECT_EQ(bindingRows(user),
              (std::vector<Row>{{"openbox/Close", "C-A-Up", 126, kCtrl | kOpt, "↑"}}));

    const auto elsewhere = dir.path() / "elsewhere";
    write(elsewhere / "openbox/rc.xml",
          "<openbox_config><keyboard><keybind key=\"C-A-Right\">"
          "<action name=\"Close\"/></keybind></keyboard></openbox_config>");
    // Takes the place of .config under HOME, whose C-A-Up file still exists, so C-A-Right shows
    // that the variable wins. Locals are destroyed in reverse order, so this override ends before
    // the one made by configHome.
    ScopedEnv movedHome("XDG_CONFIG_HOME", elsewhere.c_str());
    auto moved = OpenboxConfigStore::forUser(usKeyboardKeyCode);
    EXPECT_EQ(bindingRows(moved),
              (std::vector<Row>{{"openbox/Close", "C-A-Right", 124, kCtrl | kOpt, "→"}}));
}

TEST(OpenboxConfigStore, OpenboxsOwnDefaultHoldsCtrlAltLeftForTheWorkspaceToTheLeft) {
    const std::filesystem::path shipped = "/etc/xdg/openbox/rc.xml";
    // The shipped file is there only where openbox is installed; elsewhere the test is skipped,
    // not failed.
    if (!std::filesystem::exists(shipped)) {
        GTEST_SKIP() << "openbox is not installed (Debian package openbox)";
    }
    OpenboxConfigStore store({shipped}, usKeyboardKeyCode);
    EXPECT_TRUE(store.reachable());
    const auto bindings = store.bindings();
    const auto left = std::find_if(bindings.begin(), bindings.end(),
                                   [](const auto& b) { return b.accelerator == "C-A-Left"; });
    // Has to be an ASSERT, because the iterator is dereferenced right after it.
    ASSERT_NE(left, bindings.end());
    EXPECT_EQ(left->action, "openbox/GoToDesktopLeft");
    EXPECT_TRUE(left->combo.same(KeyCombo{123, kCtrl | kOpt, {}}));
    EXPECT_EQ(desktopActionName(left->action), "左のワークスペースに移動");
}

TEST(FluxboxKeysStore, ListsTheGlobalKeyLinesOfTheDefaultMode) {
    TempDir dir;
    const auto keys = dir.path() / "keys";
    // The accepted lines vary in spacing, letter case, a tab before the colon, the "default:"
    // prefix and the spelling of modifiers, with Ctrl Alt next to Control Mod1.
    write(keys, R"(# click on the desktop to get menus
OnDesktop Mouse1 :HideMenus
OnWindow Mod1 Mouse1 :MacroCmd {Raise} {Focus} {StartMoving}
! also a comment
Mod1 Tab :NextWindow {groups} (workspace=[current])
Control Mod1 Left :PrevWorkspace
  control  mod1   Right	:NextWorkspace
Mod4 Left :SendToPrevWorkspace
Control Mod4 Right :TakeToNextWorkspace
default: Mod1 F1 :Workspace 1
Shift Mod4 Up:Maximize
Mod4 Up :Maximize
None F11 :Fullscreen
Ctrl Alt Down :ShowDesktop
Control Mod1 x y :Exec xterm
tiling: Mod4 Left :Close
Mod5 Left :Close
Lock Left :Close
Control 113 :Close
Control NoSuchKey :Close
Control Mod1 :Close
Mod4 Return :
Mod4 XF86AudioPlay :Exec mpc toggle
Mod4 d
)");
    FluxboxKeysStore store(keys, usKeyboardKeyCode);
    EXPECT_TRUE(store.reachable());
    EXPECT_EQ(store.name(), "fluxbox");
    // The accelerator keeps its inner spacing and case, and loses only the blanks around it and
    // the "default:" prefix: "  control  mod1   Right" is listed as "control  mod1   Right". The
    // action is the first word of the command, so ":Workspace 1" gives fluxbox/Workspace. None
    // stands for no modifiers, hence the 0 for F11.
    const std::vector<Row> expected = {
        {"fluxbox/NextWindow", "Mod1 Tab", 48, kOpt, "⇥"},
        {"fluxbox/PrevWorkspace", "Control Mod1 Left", 123, kCtrl | kOpt, "←"},
        {"fluxbox/NextWorkspace", "control  mod1   Right", 124, kCtrl | kOpt, "→"},
        {"fluxbox/SendToPrevWorkspace", "Mod4 Left", 123, kCmd, "←"},
        {"fluxbox/TakeToNextWorkspace", "Control Mod4 Right", 124, kCtrl | kCmd, "→"},
        {"fluxbox/Workspace", "Mod1 F1", 122, kOpt, "F1"},
        {"fluxbox/Maximize", "Mod4 Up", 126, kCmd, "↑"},
        {"fluxbox/Fullscreen", "None F11", 103, 0, "F11"},
        {"fluxbox/ShowDesktop", "Ctrl Alt Down", 125, kCtrl | kOpt, "↓"},
        // Left out: comments, mouse lines, "Up:Maximize" (no key named so),
        // a chain, another key mode, Mod5, Lock, a keycode, an unknown
        // keysym, no key, no command, a key of no key of ours, no colon.
    };
    EXPECT_EQ(bindingRows(store), expected);

    const auto bindings = store.bindings();
    // Index 3 is the highest one used below, so four rows are needed.
    ASSERT_GE(bindings.size(), 4U);
    // PrevWorkspace gets the same display name as openbox's GoToDesktopLeft, although the action
    // names differ.
    EXPECT_EQ(desktopActionName(bindings[1].action), "左のワークスペースに移動");
    EXPECT_EQ(desktopActionName(bindings[3].action), "ウインドウを左のワークスペースへ移動");
    EXPECT_EQ(desktopActionName(bindings[0].action), kUnknownDesktopActionName);
    expectReadOnly(store, bindings[1]);

    FluxboxKeysStore missing(dir.path() / "missing", usKeyboardKeyCode);
    EXPECT_FALSE(missing.reachable());
    EXPECT_TRUE(missing.bindings().empty());
}

TEST(FluxboxKeysStore, FindsTheKeysFileTheInitFileNames) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path().c_str());
    // With no init file the default path is returned, even though no keys file exists there yet.
    EXPECT_EQ(FluxboxKeysStore::forUser(usKeyboardKeyCode).keysFile(),
              dir.path() / ".fluxbox/keys");

    // The key file entry is not the first line, a tab follows its colon, and its "~" has to be
    // expanded to HOME.
    write(dir.path() / ".fluxbox/init",
          "session.screen0.workspaces:\t4\nsession.keyFile:\t~/.fluxbox/mykeys\n");
    write(dir.path() / ".fluxbox/mykeys", "Control Mod1 Left :PrevWorkspace\n");
    auto named = FluxboxKeysStore::forUser(usKeyboardKeyCode);
    EXPECT_EQ(named.keysFile(), dir.path() / ".fluxbox/mykeys");
    EXPECT_EQ(
        bindingRows(named),
        (std::vector<Row>{{"fluxbox/PrevWorkspace", "Control Mod1 Left", 123, kCtrl | kOpt, "←"}}));

    // An absolute path is taken as it stands. No file is created there, so keysFile tells where
    // the store would look, not whether there is anything to read.
    const auto absolute = dir.path() / "elsewhere";
    write(dir.path() / ".fluxbox/init", "session.keyFile: " + absolute.string() + "\n");
    EXPECT_EQ(FluxboxKeysStore::forUser(usKeyboardKeyCode).keysFile(), absolute);
}

}  // namespace
}  // namespace kadorina
