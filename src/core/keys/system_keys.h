#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keys/key_combo.h"
#include "keys/shortcuts.h"
#include "placement/side.h"
#include "ports/desktop_shortcut_store.h"
#include "ports/dispatch.h"
#include "ports/preference_domain.h"
#include "ports/task_runner.h"
#include "prefs/plist_value.h"

namespace kadorina {

// The macOS symbolic hot keys (the system's own keyboard shortcuts, kept as a
// table under "AppleSymbolicHotKeys" in a preference domain): reading them,
// finding those that answer to the same key as one of ours, and switching the
// clashing ones off while the option "stopSystemKeys" is on, with a record
// ("systemKeysStopped" in the shortcut store's defaults) of exactly which ones
// we switched off, so that only those are ever switched back on.
//
// The table maps a decimal id ("79") to an entry {"enabled": bool,
// "value": {"parameters": [character, key code, NSEventModifierFlags],
// "type": "standard"}}. Members of an entry that are not read here are kept
// as they are by every write.
//
// The desktop's own stores (`DesktopShortcutStore`) take part beside the
// table: their bindings clash and are switched off and back on by the same
// rules. The id of a store's binding is a compact JSON object {"store",
// "action", "accelerator"}; the record of a switched-off binding is a JSON
// object that also holds the key ("code", "mods") and the change
// ("before", "written"), so that it can be put back by another process. A
// record whose store is not among this object's stores is kept untouched.
// Store writes run on the background queue, like the activation tool.
//
// Threads: every member is called on the main thread. The only background work
// is the run of the activation tool that `sync` starts through `dispatch`;
// it keeps what it needs alive itself, so this object may be destroyed while a
// run is going on. `shortcuts` and `dispatch` must outlive this object, and
// `dispatch` every run it was handed.
class SystemKeys {
  public:
    struct Known {
        std::string name;
        // Character, key code, modifier flags: macOS's default key.
        std::array<std::int64_t, 3> params;
    };
    // A target whose shortcut clashes, and the ids it clashes with.
    using Clash = std::pair<Side, std::vector<std::string>>;

    static constexpr std::string_view kDefaultDomain = "com.apple.symbolichotkeys";
    static constexpr std::string_view kTableKey = "AppleSymbolicHotKeys";
    static constexpr std::string_view kWantStopKey = "stopSystemKeys";
    static constexpr std::string_view kStoppedKey = "systemKeysStopped";
    // Makes the running macOS take the current table; exits 0 when it did.
    static constexpr std::string_view kActivationTool =
        "/System/Library/PrivateFrameworks/SystemAdministration.framework/Resources/"
        "activateSettings";
    static constexpr std::chrono::milliseconds kActivationLimit{5000};
    static constexpr std::chrono::milliseconds kActivationPoll{50};
    static constexpr std::chrono::milliseconds kReleaseWait{6000};

    using Stores = std::vector<std::shared_ptr<DesktopShortcutStore>>;

    // `runner` starts `activationTool` (with the single argument "-u") after
    // every change of the table while `applyNow` is on. `stores` come in
    // order of priority: clashes list their bindings in that order.
    SystemKeys(std::shared_ptr<PreferenceDomain> preferences, const Shortcuts& shortcuts,
               Dispatch& dispatch, std::shared_ptr<TaskRunner> runner,
               std::string activationTool = std::string(kActivationTool), Stores stores = {});
    ~SystemKeys();
    SystemKeys(const SystemKeys&) = delete;
    SystemKeys& operator=(const SystemKeys&) = delete;

    // The fourteen system shortcuts known by name, by id. Ids absent from the
    // table count as enabled with these keys.
    static const std::map<std::string, Known, std::less<>>& known();

    // The preference domain of the table; every later read and write uses it.
    const std::string& domain() const { return domain_; }
    void setDomain(std::string domain) { domain_ = std::move(domain); }
    // Whether the table takes part at all (on by default). Off, it reads as
    // empty, nothing in it clashes, and its recorded ids are kept untouched.
    bool usesTable() const { return usesTable_; }
    void setUsesTable(bool on) { usesTable_ = on; }
    const Stores& stores() const { return stores_; }

    // The table as stored now (read afresh); empty when missing or not a
    // dictionary.
    PlistDict table() const;
    // Whether `id` is active according to `table`.
    static bool isEnabled(std::string_view id, const PlistDict& table);
    // The key of `id` according to `table`, falling back to `known` when the
    // entry holds no usable parameters; absent when it has no key.
    static std::optional<KeyCombo> combo(std::string_view id, const PlistDict& table);
    // The user-visible name of `id` (a table id or a store binding's id).
    static std::string name(std::string_view id);
    // Whether `id` is one that `sync` can switch off: a table id, or a
    // binding of a store that writes (not one whose window manager keeps its
    // keys in a configuration file of the user's).
    bool canSwitchOff(std::string_view id) const;
    // The id of a store's binding.
    static std::string bindingId(const DesktopShortcutStore& store,
                                 const DesktopShortcutStore::Binding& binding);

    // The enabled system shortcuts that answer to the same key as `combo`:
    // the table's by ascending numeric id (an id that is not a decimal
    // integer counts as 0), then the stores' in order of priority and each
    // store's own order.
    std::vector<std::string> clashing(const KeyCombo& combo) const;
    bool clashes(const KeyCombo& combo) const { return !clashing(combo).empty(); }
    // Each target whose current shortcut clashes, in `Shortcuts::sides()` order.
    std::vector<Clash> clashesNow() const;

    // The option. Setting it only stores it: call `sync` afterwards.
    bool wantStop() const;
    void setWantStop(bool on);
    // The ids we have switched off, in the order we did; empty when the record
    // is absent or not a list of texts.
    std::vector<std::string> stopped() const;

    // Run the activation tool after a change of the table (off in the self-check).
    bool applyNow() const { return applyNow_; }
    void setApplyNow(bool on) { applyNow_ = on; }
    // The last activation run failed: it did not start, exited non-zero or
    // was still running after `kActivationLimit`.
    bool applyFailed() const { return outcome_->applyFailed.load(); }
    void setApplyFailed(bool failed) { outcome_->applyFailed.store(failed); }
    // The last `sync` switched nothing off that it should have, because the
    // record could not be written (and read back) first; it switched back on
    // what it should have.
    bool recordFailed() const { return recordFailed_; }

    // Brings the table and the record in line with the shortcuts, the option
    // and the pause switch, and calls `done` exactly once: before returning
    // when nothing needed to be made effective; otherwise after the
    // activation run, on the main thread, or on the run's background thread
    // when `waitOnCaller` is true (for a caller that blocks the main thread
    // until `done` has run).
    void sync(bool waitOnCaller = false, std::function<void()> done = {});

    // Switches back on everything recorded and waits at most `kReleaseWait`
    // for it to take effect. Does nothing when the record is empty. The option
    // stays as it is.
    void releaseAll();

  private:
    struct Outcome {
        std::atomic<bool> applyFailed{false};
        // Main thread only: whether the object that started a run still
        // exists when the run's completion comes back.
        bool alive = true;
    };

    // A store's change as the record keeps it.
    struct StoreRecord {
        std::string store;
        KeyCombo combo;
        DesktopShortcutStore::Change change;
        std::string text;
    };
    static std::optional<StoreRecord> parseRecord(std::string_view text);
    // `restores`, records of `recorded`, with every record newer than one of
    // them on the same entry, newest first.
    static std::vector<StoreRecord> unwoundNewestFirst(const std::vector<std::string>& recorded,
                                                       const std::vector<StoreRecord>& restores);
    static std::string recordText(const std::string& store, const KeyCombo& combo,
                                  const DesktopShortcutStore::Change& change);
    std::shared_ptr<DesktopShortcutStore> storeNamed(std::string_view name) const;

    // Sets `enabled` of `id` in `table`, creating an entry when it has none
    // that is a dictionary.
    static void write(PlistDict& table, const std::string& id, bool enabled);
    // The background part of a sync: the stores' restores and switch-offs,
    // then the activation tool when `runTool`; then `done` as `sync` says.
    void startBackground(std::vector<StoreRecord> restores, std::vector<StoreRecord> stops,
                         bool runTool, bool deferred, bool waitOnCaller,
                         std::function<void()> done);

    std::shared_ptr<PreferenceDomain> preferences_;
    const Shortcuts& shortcuts_;
    Dispatch& dispatch_;
    std::shared_ptr<TaskRunner> runner_;
    std::string activationTool_;
    std::string domain_{kDefaultDomain};
    Stores stores_;
    bool usesTable_ = true;
    bool applyNow_ = true;
    // Only while releaseAll waits: sync then restores everything and stops nothing.
    bool releasing_ = false;
    bool recordFailed_ = false;
    // Shared with activation runs still going.
    std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
};

}  // namespace kadorina
