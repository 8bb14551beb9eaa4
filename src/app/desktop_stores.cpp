/*
 * Turns the state of the session into the list of shortcut stores that `SystemKeys` works with.
 * `desktopStores` gathers the facts, lets `storesFor` choose the kinds and builds one store for
 * each, while `restoringStores` looks at no session state and returns a fixed list. The check for
 * the table file stands apart from both and depends only on the directory it is given.
 */
#include "desktop_stores.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "desktop_detection.h"
#include "fluxbox_keys_store.h"
#include "gsettings_store.h"
#include "i3_config_store.h"
#include "kglobalaccel_store.h"
#include "openbox_config_store.h"
#include "xfconf_store.h"

namespace kadorina {

SystemKeys::Stores desktopStores(const std::string& windowManager, KeysymResolver resolver) {
    // Null when the variable is unset; the facts then carry an empty string, so no null pointer is
    // passed on.
    const char* current = std::getenv("XDG_CURRENT_DESKTOP");
    // The bus lookup is handed over as a function and not called here, so no name is asked about
    // at this point.
    const DesktopFacts facts{windowManager, sessionBusNameHasOwner,
                             current != nullptr ? current : ""};
    SystemKeys::Stores stores;
    // The stores keep the order in which `storesFor` names their kinds. There is no default case:
    // a kind without a case of its own adds nothing to the list.
    for (const StoreKind kind : storesFor(facts)) {
        switch (kind) {
            case StoreKind::gnomeSettings:
                stores.push_back(std::make_shared<GSettingsStore>(GSettingsStore::gnome(resolver)));
                break;
            case StoreKind::cinnamonSettings:
                stores.push_back(
                    std::make_shared<GSettingsStore>(GSettingsStore::cinnamon(resolver)));
                break;
            case StoreKind::mateSettings:
                stores.push_back(std::make_shared<GSettingsStore>(GSettingsStore::mate(resolver)));
                break;
            case StoreKind::kglobalaccel:
                stores.push_back(std::make_shared<KGlobalAccelStore>(resolver));
                break;
            case StoreKind::xfconf:
                stores.push_back(std::make_shared<XfconfStore>(resolver));
                break;
            case StoreKind::openboxConfig:
                stores.push_back(
                    std::make_shared<OpenboxConfigStore>(OpenboxConfigStore::forUser(resolver)));
                break;
            case StoreKind::fluxboxKeys:
                stores.push_back(
                    std::make_shared<FluxboxKeysStore>(FluxboxKeysStore::forUser(resolver)));
                break;
            case StoreKind::i3Config:
                stores.push_back(std::make_shared<I3ConfigStore>(I3ConfigStore::forUser(resolver)));
                break;
        }
    }
    return stores;
}

SystemKeys::Stores restoringStores() {
    // A restore opens the schema its record names, so one store with no
    // schemas of its own to list serves every GSettings desktop. xfconf and
    // kglobalaccel find their entry from the record alone.
    return {std::make_shared<GSettingsStore>(std::vector<std::string>{},
                                             std::vector<GSettingsStore::CustomList>{},
                                             usKeyboardKeyCode),
            std::make_shared<XfconfStore>(usKeyboardKeyCode),
            std::make_shared<KGlobalAccelStore>(usKeyboardKeyCode)};
}

// An empty path is refused first, because joining it with the file name would give a relative path
// and look in the current directory. With `ec` passed, a failed lookup (a directory that can't be
// searched, say) counts as false instead of throwing.
bool symbolicHotKeyTableExists(const std::filesystem::path& preferences) {
    std::error_code ec;
    return !preferences.empty() &&
           std::filesystem::exists(
               preferences / (std::string(SystemKeys::kDefaultDomain) + ".plist"), ec);
}

}  // namespace kadorina
