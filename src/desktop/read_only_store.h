#pragma once

#include <optional>

#include "ports/desktop_shortcut_store.h"

namespace kadorina {

// A store that is only read: a window manager's configuration file of the
// user's, which the program never edits. Its bindings clash like any other;
// nothing of it is ever switched off, so a change can only be someone else's.
class ReadOnlyStore : public DesktopShortcutStore {
  public:
    bool canSwitchOff() const final { return false; }
    std::optional<Change> planSwitchOff(const Binding&) final { return std::nullopt; }
    bool apply(const Change&) final { return false; }
    Restore restore(const Change&) final { return Restore::changedMeanwhile; }
};

}  // namespace kadorina
