#include "keys/system_keys.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "keys/desktop_names.h"
#include "keys/modifiers.h"
#include "prefs/utf8.h"

namespace kadorina {

namespace {

constexpr std::int64_t kNoKey = 65535;
constexpr std::array<std::int64_t, 3> kNoKeyParams = {kNoKey, kNoKey, 0};
// Named as the desktop's own, not macOS's: this is the name an unknown
// table id shows on the desktop the program runs on.
constexpr std::string_view kUnknownName = kUnknownDesktopActionName;

// The three parameters of an entry, when it holds them as a dictionary
// "value" whose "parameters" is a list of exactly three integers.
std::optional<std::array<std::int64_t, 3>> storedParams(const PlistDict& table,
                                                        std::string_view id) {
    const auto entry = table.find(std::string(id));
    if (entry == table.end() || entry->second.asDict() == nullptr) {
        return std::nullopt;
    }
    const auto& members = *entry->second.asDict();
    const auto value = members.find("value");
    if (value == members.end() || value->second.asDict() == nullptr) {
        return std::nullopt;
    }
    const auto& key = *value->second.asDict();
    const auto parameters = key.find("parameters");
    if (parameters == key.end() || parameters->second.asArray() == nullptr) {
        return std::nullopt;
    }
    const auto& list = *parameters->second.asArray();
    if (list.size() != 3) {
        return std::nullopt;
    }
    std::array<std::int64_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto n = list[i].asInteger();
        if (!n) {
            return std::nullopt;
        }
        out[i] = *n;
    }
    return out;
}

// The text shown for a system shortcut's key.
std::string keyText(std::int64_t character, std::int64_t code) {
    if (const auto it = KeyCombo::named().find(code); it != KeyCombo::named().end()) {
        return it->second;
    }
    if (const auto it = KeyCombo::fKeys().find(code); it != KeyCombo::fKeys().end()) {
        return it->second;
    }
    const bool surrogate = character >= 0xD800 && character <= 0xDFFF;
    if (character >= 1 && character <= 0xFFFE && !surrogate) {
        std::string text;
        utf8::append(text, static_cast<char32_t>(character));
        return upperCased(text).value_or(text);
    }
    return "?";
}

// An id as a signed decimal integer ("+" or "-", then digits, nothing else,
// in 64 bits); 0 when it is not one.
std::int64_t numericValue(std::string_view id) {
    std::string_view digits = id;
    std::string_view parsed = id;
    if (!id.empty() && (id.front() == '+' || id.front() == '-')) {
        digits.remove_prefix(1);
        if (id.front() == '+') {
            parsed.remove_prefix(1);  // from_chars takes a minus sign only
        }
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    if (error != std::errc() || end != parsed.data() + parsed.size()) {
        return 0;  // out of range
    }
    return value;
}

// Every id of the table or of `known`, each once.
std::set<std::string> candidates(const PlistDict& table) {
    std::set<std::string> ids;
    for (const auto& [id, entry] : table) {
        ids.insert(id);
    }
    for (const auto& [id, known] : SystemKeys::known()) {
        ids.insert(id);
    }
    return ids;
}

bool sameKeyAsAny(const KeyCombo& key, const std::vector<KeyCombo>& combos) {
    return std::any_of(combos.begin(), combos.end(),
                       [&](const KeyCombo& c) { return c.same(key); });
}

// Runs the tool once; true when it started and exited with status 0 within
// the limit. A tool still running then is asked to end and counts as failed
// at once: nobody waits for it (the runner reaps it when it goes).
bool activate(TaskRunner* runner, const std::string& tool) {
    if (runner == nullptr) {
        return false;
    }
    const auto task = runner->launch(tool, {"-u"});
    if (!task) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + SystemKeys::kActivationLimit;
    while (task->isRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(SystemKeys::kActivationPoll);
    }
    if (task->isRunning()) {
        task->terminate();
        return false;
    }
    const auto exit = task->terminationStatus();
    return exit && exit->succeeded();
}

// A one-shot signal that outlives whichever side leaves first: releaseAll
// stops waiting after its limit while the run may still signal later.
class Signal {
  public:
    void notify() {
        const std::lock_guard lock(mutex_);
        signalled_ = true;
        cv_.notify_all();
    }
    void waitFor(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [this] { return signalled_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

}  // namespace

SystemKeys::SystemKeys(std::shared_ptr<PreferenceDomain> preferences, const Shortcuts& shortcuts,
                       Dispatch& dispatch, std::shared_ptr<TaskRunner> runner,
                       std::string activationTool, Stores stores)
    : preferences_(std::move(preferences)),
      shortcuts_(shortcuts),
      dispatch_(dispatch),
      runner_(std::move(runner)),
      activationTool_(std::move(activationTool)),
      stores_(std::move(stores)) {}

const std::map<std::string, SystemKeys::Known, std::less<>>& SystemKeys::known() {
    static const std::map<std::string, Known, std::less<>> table = {
        {"32", {"Mission Control", {65535, 126, 0x840000}}},
        {"34", {"Mission Control", {65535, 126, 0x860000}}},
        {"33", {"アプリケーションウインドウ", {65535, 125, 0x840000}}},
        {"35", {"アプリケーションウインドウ", {65535, 125, 0x860000}}},
        {"79", {"左の操作スペースに移動", {65535, 123, 0x840000}}},
        {"80", {"左の操作スペースに移動", {65535, 123, 0x860000}}},
        {"81", {"右の操作スペースに移動", {65535, 124, 0x840000}}},
        {"82", {"右の操作スペースに移動", {65535, 124, 0x860000}}},
        {"60", {"前の入力ソースを選択", {32, 49, 0x40000}}},
        {"61", {"次の入力ソースを選択", {32, 49, 0xC0000}}},
        {"64", {"Spotlight 検索", {32, 49, 0x100000}}},
        {"28", {"スクリーンショット", {51, 20, 0x120000}}},
        {"30", {"スクリーンショット", {52, 21, 0x120000}}},
        {"184", {"スクリーンショット", {53, 23, 0x120000}}},
    };
    return table;
}

PlistDict SystemKeys::table() const {
    if (!usesTable_) {
        return {};
    }
    const auto value = preferences_->copyValue(kTableKey, domain_);
    if (!value || value->asDict() == nullptr) {
        return {};
    }
    return *value->asDict();
}

bool SystemKeys::isEnabled(std::string_view id, const PlistDict& table) {
    const auto entry = table.find(std::string(id));
    if (entry != table.end() && entry->second.asDict() != nullptr) {
        const auto& members = *entry->second.asDict();
        const auto enabled = members.find("enabled");
        if (enabled == members.end()) {
            return true;
        }
        if (const auto b = enabled->second.asBool()) {
            return *b;
        }
        if (const auto n = enabled->second.asInteger()) {
            return *n != 0;
        }
        return true;
    }
    return known().contains(id);
}

std::optional<KeyCombo> SystemKeys::combo(std::string_view id, const PlistDict& table) {
    std::array<std::int64_t, 3> params{};
    if (const auto stored = storedParams(table, id)) {
        params = *stored;  // the key the user has now wins over the default
    } else if (const auto it = known().find(id); it != known().end()) {
        params = it->second.params;
    } else {
        return std::nullopt;
    }
    const auto [character, code, flags] = params;
    // A key code that does not fit our 32-bit code names no key we could
    // compare with. Treating it like "no key" keeps such an entry out of every
    // clash, so it is never switched off on a guess.
    if (code == kNoKey || code < 0 || code > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    const auto bits = static_cast<std::uint64_t>(flags);
    std::uint32_t mods = 0;
    if (bits & event_flags::shift) {
        mods |= carbon::shiftKey;
    }
    if (bits & event_flags::control) {
        mods |= carbon::controlKey;
    }
    if (bits & event_flags::option) {
        mods |= carbon::optionKey;
    }
    if (bits & event_flags::command) {
        mods |= carbon::cmdKey;
    }
    return KeyCombo{static_cast<std::uint32_t>(code), mods, keyText(character, code)};
}

std::string SystemKeys::name(std::string_view id) {
    if (id.starts_with('{')) {
        const auto json = nlohmann::json::parse(id, nullptr, false);
        const auto action = json.is_object() ? json.find("action") : json.end();
        if (json.is_object() && action != json.end() && action->is_string()) {
            return desktopActionName(action->get<std::string>());
        }
    }
    const auto it = known().find(id);
    return it != known().end() ? it->second.name : std::string(kUnknownName);
}

bool SystemKeys::canSwitchOff(std::string_view id) const {
    if (!id.starts_with('{')) {
        return usesTable_;
    }
    const auto json = nlohmann::json::parse(id, nullptr, false);
    const auto store = json.is_object() ? json.find("store") : json.end();
    if (!json.is_object() || store == json.end() || !store->is_string()) {
        return false;
    }
    const auto named = storeNamed(store->get<std::string>());
    return named != nullptr && named->canSwitchOff();
}

std::string SystemKeys::bindingId(const DesktopShortcutStore& store,
                                  const DesktopShortcutStore::Binding& binding) {
    return nlohmann::json{
        {"store", store.name()}, {"action", binding.action}, {"accelerator", binding.accelerator}}
        .dump();
}

std::vector<SystemKeys::StoreRecord> SystemKeys::unwoundNewestFirst(
    const std::vector<std::string>& recorded, const std::vector<StoreRecord>& restores) {
    std::vector<std::optional<StoreRecord>> items;
    for (const auto& text : recorded) {
        items.push_back(parseRecord(text));
    }
    const auto asked = [&](std::size_t i) {
        return items[i] && std::any_of(restores.begin(), restores.end(),
                                       [&](const StoreRecord& r) { return r.text == recorded[i]; });
    };
    std::vector<StoreRecord> out;
    for (std::size_t j = recorded.size(); j-- > 0;) {
        if (!items[j]) {
            continue;
        }
        bool goes = asked(j);
        for (std::size_t i = 0; i < j && !goes; ++i) {
            goes = asked(i) && items[i]->store == items[j]->store &&
                   items[i]->change.action == items[j]->change.action;
        }
        if (goes && std::none_of(out.begin(), out.end(),
                                 [&](const StoreRecord& r) { return r.text == recorded[j]; })) {
            out.push_back(*items[j]);
        }
    }
    return out;
}

std::optional<SystemKeys::StoreRecord> SystemKeys::parseRecord(std::string_view text) {
    if (text.empty() || text.front() != '{') {
        return std::nullopt;
    }
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto textOf = [&json](const char* key) -> std::optional<std::string> {
        const auto it = json.find(key);
        return it != json.end() && it->is_string() ? std::optional(it->get<std::string>())
                                                   : std::nullopt;
    };
    const auto numberOf = [&json](const char* key) -> std::optional<std::uint32_t> {
        const auto it = json.find(key);
        return it != json.end() && it->is_number_unsigned() &&
                       it->get<std::uint64_t>() <= UINT32_MAX
                   ? std::optional(static_cast<std::uint32_t>(it->get<std::uint64_t>()))
                   : std::nullopt;
    };
    const auto store = textOf("store");
    const auto action = textOf("action");
    const auto accelerator = textOf("accelerator");
    const auto code = numberOf("code");
    const auto mods = numberOf("mods");
    if (!store || !action || !accelerator || !code || !mods || !json.contains("before") ||
        !json.contains("written")) {
        return std::nullopt;
    }
    return StoreRecord{*store,
                       KeyCombo{*code, *mods, {}},
                       {*action, *accelerator, json.at("before"), json.at("written")},
                       std::string(text)};
}

std::string SystemKeys::recordText(const std::string& store, const KeyCombo& combo,
                                   const DesktopShortcutStore::Change& change) {
    return nlohmann::json{
        {"store", store},           {"action", change.action}, {"accelerator", change.accelerator},
        {"code", combo.code},       {"mods", combo.mods},      {"before", change.before},
        {"written", change.written}}
        .dump();
}

std::shared_ptr<DesktopShortcutStore> SystemKeys::storeNamed(std::string_view name) const {
    for (const auto& store : stores_) {
        if (store->name() == name) {
            return store;
        }
    }
    return nullptr;
}

std::vector<std::string> SystemKeys::clashing(const KeyCombo& key) const {
    const auto current = table();
    std::vector<std::string> ids;
    for (const auto& id : usesTable_ ? candidates(current) : std::set<std::string>{}) {
        if (!isEnabled(id, current)) {
            continue;
        }
        if (const auto c = combo(id, current); c && c->same(key)) {
            ids.push_back(id);
        }
    }
    std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
        return numericValue(a) < numericValue(b);
    });
    for (const auto& store : stores_) {
        for (const auto& binding : store->bindings()) {
            if (binding.combo.same(key)) {
                ids.push_back(bindingId(*store, binding));
            }
        }
    }
    return ids;
}

std::vector<SystemKeys::Clash> SystemKeys::clashesNow() const {
    std::vector<Clash> out;
    for (const Side side : Shortcuts::sides()) {
        const auto mine = shortcuts_.combo(side);
        if (!mine) {
            continue;
        }
        if (auto ids = clashing(*mine); !ids.empty()) {
            out.emplace_back(side, std::move(ids));
        }
    }
    return out;
}

bool SystemKeys::wantStop() const {
    return shortcuts_.defaults()->boolForKey(kWantStopKey);
}

void SystemKeys::setWantStop(bool on) {
    shortcuts_.defaults()->setBool(on, kWantStopKey);
}

std::vector<std::string> SystemKeys::stopped() const {
    return shortcuts_.defaults()
        ->stringArrayForKey(kStoppedKey)
        .value_or(std::vector<std::string>{});
}

void SystemKeys::write(PlistDict& table, const std::string& id, bool enabled) {
    PlistDict entry;
    if (const auto it = table.find(id); it != table.end() && it->second.asDict() != nullptr) {
        entry = *it->second.asDict();  // every other member stays as it is
    } else {
        const auto k = known().find(id);
        const auto& p = k != known().end() ? k->second.params : kNoKeyParams;
        entry.emplace(
            "value", PlistDict{{"parameters", PlistArray{p[0], p[1], p[2]}}, {"type", "standard"}});
    }
    entry.insert_or_assign("enabled", enabled);
    table.insert_or_assign(id, PlistValue(std::move(entry)));
}

void SystemKeys::sync(bool waitOnCaller, std::function<void()> done) {
    PlistDict working = table();
    const std::vector<std::string> recorded = stopped();
    std::vector<std::string> record = recorded;

    std::vector<KeyCombo> mine;
    if (!shortcuts_.paused() && !releasing_) {
        for (const Side side : Shortcuts::sides()) {
            if (auto c = shortcuts_.combo(side)) {
                mine.push_back(std::move(*c));
            }
        }
    }
    bool changed = false;
    const bool option = wantStop();
    const auto stillWanted = [&](const std::optional<KeyCombo>& key) {
        return option && !mine.empty() && key && sameKeyAsAny(*key, mine);
    };

    // Restore what no longer needs to be off. The id's own enabled state is
    // not looked at: one the user switched on again is handled the same way.
    // A store's entry leaves the record only once it is back (or no longer
    // ours); a record nobody here can act on is kept as it is.
    std::vector<StoreRecord> restores;
    std::vector<std::string> restoredIds;
    for (const auto& id : recorded) {
        if (auto item = parseRecord(id)) {
            if (storeNamed(item->store) != nullptr && !stillWanted(item->combo) &&
                std::none_of(restores.begin(), restores.end(),
                             [&](const StoreRecord& r) { return r.text == id; })) {
                restores.push_back(std::move(*item));
            }
            continue;
        }
        if (!usesTable_ || id.starts_with('{')) {
            continue;
        }
        if (stillWanted(combo(id, working))) {
            continue;
        }
        write(working, id, true);
        std::erase(record, id);
        restoredIds.push_back(id);
        changed = true;
    }
    // Each record of an entry was planned against what the one before it
    // wrote, so an entry's records come back newest first, and all of those
    // newer than one that must go come back with it; what is still wanted
    // is switched off again by the sync that follows.
    restores = unwoundNewestFirst(recorded, restores);
    // What may be written even when the record cannot be: switching back on
    // needs no record, and an id still listed but already on is harmless
    // (it is only switched on again later).
    const PlistDict restoredOnly = working;
    const bool restoredChanged = changed;
    bool stoppedAny = false;
    // A record put back only because an older one of its entry goes is
    // switched off again by the sync that follows.
    bool deferred = std::any_of(restores.begin(), restores.end(),
                                [&](const StoreRecord& r) { return stillWanted(r.combo); });
    std::vector<StoreRecord> stops;

    // Stop what clashes. Testing against the working table skips what is
    // already off, so a shortcut the user (or macOS) switched off is never
    // recorded and therefore never switched on by us.
    if (option && !releasing_) {
        for (const auto& m : mine) {
            for (const auto& id : usesTable_ ? candidates(working) : std::set<std::string>{}) {
                if (!isEnabled(id, working)) {
                    continue;
                }
                if (const auto key = combo(id, working); !key || !key->same(m)) {
                    continue;
                }
                write(working, id, false);
                if (std::find(record.begin(), record.end(), id) == record.end()) {
                    record.push_back(id);
                }
                changed = true;
                stoppedAny = true;
            }
        }
        // A store lists only what is on, so what we switched off is not seen
        // again; an accelerator the user put back while it was recorded is
        // switched off afresh, and its newer value is what comes back later.
        for (const auto& store : stores_) {
            if (!store->canSwitchOff()) {
                continue;
            }
            for (const auto& binding : store->bindings()) {
                if (!sameKeyAsAny(binding.combo, mine)) {
                    continue;
                }
                // An entry that is being put back, or that another of this
                // sync's switch-offs writes, is planned against what it will
                // hold then, by a sync that follows this one's writes.
                const auto sameEntry = [&](const StoreRecord& r) {
                    return r.store == store->name() && r.change.action == binding.action;
                };
                if (std::any_of(restores.begin(), restores.end(), sameEntry) ||
                    std::any_of(stops.begin(), stops.end(), sameEntry)) {
                    deferred = true;
                    continue;
                }
                const auto plan = store->planSwitchOff(binding);
                if (!plan) {
                    continue;  // locked or gone: it stays a clash
                }
                std::erase_if(record, [&](const std::string& text) {
                    const auto item = parseRecord(text);
                    return item && item->store == store->name() &&
                           item->change.action == binding.action &&
                           item->change.accelerator == binding.accelerator;
                });
                StoreRecord item{store->name(), binding.combo, *plan,
                                 recordText(store->name(), binding.combo, *plan)};
                record.push_back(item.text);
                stops.push_back(std::move(item));
                stoppedAny = true;
            }
        }
    }

    // The record goes first, and must be on disk before anything is switched
    // off: a shortcut switched off without a record would never come back.
    // When it cannot be written, only what switches back on is done, and the
    // next sync tries again.
    // What is switched back on leaves the record only once the table says
    // so: a record emptied first, then a process that dies before the table
    // is written, would leave a shortcut off that nothing names any more.
    std::vector<std::string> ahead = record;
    for (const auto& id : restoredIds) {
        if (std::find(ahead.begin(), ahead.end(), id) == ahead.end()) {
            ahead.push_back(id);
        }
    }
    const auto store = [this](const std::vector<std::string>& ids) {
        return shortcuts_.defaults()->setObject(PlistValue(PlistArray(ids.begin(), ids.end())),
                                                kStoppedKey);
    };
    const bool recordWritten = store(ahead);
    recordFailed_ = !recordWritten && stoppedAny;
    if (recordFailed_) {
        working = restoredOnly;
        changed = restoredChanged;
        stops.clear();
    }

    bool tableWritten = true;
    if (changed) {
        preferences_->setValue(kTableKey, PlistValue(std::move(working)), domain_);
        tableWritten = preferences_->synchronize(domain_);
    }
    if (ahead != record && tableWritten) {
        (void)store(record);
    }
    const bool runTool = changed && applyNow_;
    if (runTool || !restores.empty() || !stops.empty()) {
        startBackground(std::move(restores), std::move(stops), runTool, deferred, waitOnCaller,
                        std::move(done));
        return;
    }
    if (done) {
        done();
    }
}

SystemKeys::~SystemKeys() {
    outcome_->alive = false;
}

void SystemKeys::startBackground(std::vector<StoreRecord> restores, std::vector<StoreRecord> stops,
                                 bool runTool, bool deferred, bool waitOnCaller,
                                 std::function<void()> done) {
    struct Step {
        std::shared_ptr<DesktopShortcutStore> store;
        StoreRecord item;
        bool restoring;
    };
    std::vector<Step> steps;
    for (auto& item : restores) {
        auto store = storeNamed(item.store);
        steps.push_back({std::move(store), std::move(item), true});
    }
    for (auto& item : stops) {
        auto store = storeNamed(item.store);
        steps.push_back({std::move(store), std::move(item), false});
    }
    dispatch_.runInBackground([steps = std::move(steps), runner = runner_,
                               tool = runTool ? std::optional(activationTool_) : std::nullopt,
                               outcome = outcome_, defaults = shortcuts_.defaults(),
                               dispatch = &dispatch_, self = this, deferred, waitOnCaller,
                               done = std::move(done)]() mutable {
        bool failed = false;
        bool restoreFailed = false;
        bool stopFailed = false;
        // Record entries that are no longer ours: put back, changed by the
        // user meanwhile, or never switched off.
        std::vector<std::string> settled;
        for (const auto& step : steps) {
            if (step.restoring) {
                const auto outcome = step.store->restore(step.item.change);
                if (outcome == DesktopShortcutStore::Restore::failed) {
                    failed = true;
                    restoreFailed = true;
                } else {
                    settled.push_back(step.item.text);
                }
            } else if (!step.store->apply(step.item.change)) {
                failed = true;
                stopFailed = true;
                settled.push_back(step.item.text);
            }
        }
        if (tool && !activate(runner.get(), *tool)) {
            failed = true;
        }
        // What waited for an entry's other writes is done by one more sync,
        // unless a write failed (that sync would only meet it again).
        const bool again = deferred && !restoreFailed && !stopFailed && !waitOnCaller;
        auto finish = [outcome, failed, again, self, settled = std::move(settled), defaults,
                       done = std::move(done)]() mutable {
            if (!settled.empty()) {
                auto list =
                    defaults->stringArrayForKey(kStoppedKey).value_or(std::vector<std::string>{});
                for (const auto& text : settled) {
                    std::erase(list, text);
                }
                (void)defaults->setObject(PlistValue(PlistArray(list.begin(), list.end())),
                                          kStoppedKey);
            }
            outcome->applyFailed.store(failed);
            if (again && outcome->alive) {
                self->sync(false, std::move(done));
                return;
            }
            if (done) {
                done();
            }
        };
        if (waitOnCaller) {
            finish();  // the caller is blocking the main thread for this
        } else {
            dispatch->post(std::move(finish));
        }
    });
}

void SystemKeys::releaseAll() {
    if (stopped().empty()) {
        return;
    }
    releasing_ = true;
    const auto finished = std::make_shared<Signal>();
    sync(true, [finished] { finished->notify(); });
    finished->waitFor(kReleaseWait);
    releasing_ = false;
}

}  // namespace kadorina
