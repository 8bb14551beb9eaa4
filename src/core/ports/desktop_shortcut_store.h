#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "keys/key_combo.h"

namespace kadorina {

// One of the desktop's own stores of keyboard shortcuts: GSettings,
// kglobalaccel, xfconf, or a window manager's configuration file that is only
// read.
//
// An entry of a store is an action with one or more accelerators. The
// program switches off exactly one accelerator of an entry while a shortcut
// of its own needs that key, and later puts back exactly what was there. A
// switch-off is described by a `Change`: what the entry held before (JSON
// null when the entry held no value of the user's and its default was in
// force) and what was written instead. The program keeps the change in its
// record, durably, before `apply` writes it, and hands it back to `restore`,
// possibly from another process after a crash, so a change carries
// everything a restore needs.
//
// Contract: every member returns within a bounded time (each store bounds
// its own calls to a service; a few seconds at most) and may be called from
// the main thread and from one background thread at the same time, so an
// implementation keeps nothing between calls that is tied to a thread.
// Failure is an empty list, an absent value, false or `Restore::failed`;
// nothing throws. A store whose service is not running reads as having no
// bindings; `reachable` tells that apart.
class DesktopShortcutStore {
  public:
    struct Binding {
        // The store's own name of the entry (a schema and key, a component
        // and action, a property).
        std::string action;
        // The accelerator as the store spells it.
        std::string accelerator;
        KeyCombo combo;
    };

    struct Change {
        std::string action;
        std::string accelerator;
        nlohmann::json before;
        nlohmann::json written;
        friend bool operator==(const Change&, const Change&) = default;
    };

    enum class Restore {
        restored,
        // The entry no longer holds what was written (the user changed it):
        // nothing was written, and the change is no longer the program's.
        changedMeanwhile,
        // Not written; worth trying again later.
        failed,
    };

    virtual ~DesktopShortcutStore() = default;

    // The kind of store, short and stable: it names the store in records
    // that outlive the process ("gsettings", "kglobalaccel", "xfconf", …).
    virtual std::string name() const = 0;
    // False for stores that are only read.
    virtual bool canSwitchOff() const = 0;
    // Whether the store's service can be reached now.
    virtual bool reachable() = 0;

    // The enabled bindings, read afresh, in the store's own order.
    virtual std::vector<Binding> bindings() = 0;

    // How to switch off `binding`'s accelerator alone, worked out from the
    // entry as it is now; absent when the entry is gone or cannot be written
    // (a locked key).
    virtual std::optional<Change> planSwitchOff(const Binding& binding) = 0;
    // Writes `change.written`, only while the entry still holds
    // `change.before`. True when it was written and reads back so.
    virtual bool apply(const Change& change) = 0;
    // Puts `change.before` back (or gives the entry back to its default when
    // that is null), only while the entry still holds `change.written`.
    virtual Restore restore(const Change& change) = 0;
};

}  // namespace kadorina
