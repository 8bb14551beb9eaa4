#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gtk_accelerator.h"
#include "ports/desktop_shortcut_store.h"

namespace kadorina {

// The keybindings GNOME, GNOME Flashback, Budgie, Cinnamon and MATE keep in
// GSettings, through GIO.
//
// Each schema of `schemas` is read whole: every key of type `as` or `s`
// whose values read as accelerators is an entry (other keys are skipped).
// Each list of `customLists` names a key of type `as` holding the paths of
// the user's own keybindings, each under a relocatable schema with the key
// "binding"; each of `customDirectories` is a dconf directory whose
// subdirectories are such keybindings (MATE keeps no list: its settings
// daemon lists the directory). Schemas that are not installed are skipped:
// looking them up first matters, since GIO aborts the process on a schema
// it cannot find.
//
// Actions are "<schema>:<key>", or "custom:<schema>:<path>" for the user's
// own. A switch-off removes one accelerator from a list, or sets a single
// one to `disabledText`; what the entry held before is the user's own value
// (g_settings_get_user_value), or null when the default was in force, and a
// restore then resets the key instead of writing the default as the user's
// value. Every write is followed by g_settings_sync and read back: without a
// session bus the dconf backend drops writes without a word.
class GSettingsStore final : public DesktopShortcutStore {
  public:
    struct CustomList {
        std::string schema;       // holds the list
        std::string key;          // of paths
        std::string relocatable;  // the schema of each entry
    };
    struct CustomDirectory {
        std::string directory;    // "/org/mate/desktop/keybindings/"
        std::string relocatable;  // the schema of each subdirectory
    };
    // The names directly under a directory of the settings database,
    // subdirectories ending in '/'. Empty where the backend is not dconf.
    using DirectoryLister = std::function<std::vector<std::string>(const std::string& directory)>;

    GSettingsStore(std::vector<std::string> schemas, std::vector<CustomList> customLists,
                   KeysymResolver resolver);
    GSettingsStore(std::vector<std::string> schemas, std::vector<CustomList> customLists,
                   std::vector<CustomDirectory> customDirectories, std::string disabledText,
                   KeysymResolver resolver, DirectoryLister lister = dconfLister());

    // Lists through dconf's own client when GIO's backend is dconf.
    static DirectoryLister dconfLister();

    // What the desktops of this family keep their keybindings in.
    static GSettingsStore gnome(KeysymResolver resolver);
    static GSettingsStore cinnamon(KeysymResolver resolver);
    static GSettingsStore mate(KeysymResolver resolver, DirectoryLister lister = dconfLister());

    std::string name() const override { return "gsettings"; }
    // False where GIO keeps settings only in memory (no dconf): a write
    // there reads back but reaches no window manager and no later session.
    bool canSwitchOff() const override;
    bool reachable() override;
    std::vector<Binding> bindings() override;
    std::optional<Change> planSwitchOff(const Binding& binding) override;
    bool apply(const Change& change) override;
    Restore restore(const Change& change) override;

  private:
    std::vector<std::string> schemas_;
    std::vector<CustomList> customLists_;
    std::vector<CustomDirectory> customDirectories_;
    std::string disabledText_;  // what a single accelerator is set to when off
    KeysymResolver resolver_;
    DirectoryLister lister_;
};

}  // namespace kadorina
