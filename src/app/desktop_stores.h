#pragma once

#include <filesystem>
#include <string>

#include "gtk_accelerator.h"
#include "keys/system_keys.h"

namespace kadorina {

// The desktop shortcut stores this session has, for `SystemKeys`: those
// that `storesFor` names for the running window manager, services and
// desktop, each reading keys through `resolver`. Kinds that are only
// detected so far have no store yet and are left out.
SystemKeys::Stores desktopStores(const std::string& windowManager, KeysymResolver resolver);

// Stores that can put back anything a record names, whatever desktop runs
// now: for the restore after the program has gone, which has no display.
SystemKeys::Stores restoringStores();

// Whether the macOS-shaped table is in use: only where its file exists (it
// came from elsewhere, or the self-check made it).
bool symbolicHotKeyTableExists(const std::filesystem::path& preferences);

}  // namespace kadorina
