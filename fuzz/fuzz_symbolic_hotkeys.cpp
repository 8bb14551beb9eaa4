// Any property list as the symbolic hot key table (the value under
// "AppleSymbolicHotKeys", or the whole list when it has no such key): reading
// never crashes, clash detection agrees with isEnabled/combo and lists ids in
// numeric order, switching the clashing system shortcuts off leaves no clash,
// and switching them back on restores every entry to what it was in all but
// the form of "enabled".
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fake_preference_domain.h"
#include "fake_task_runner.h"
#include "fake_user_defaults.h"
#include "keys/modifiers.h"
#include "keys/system_keys.h"
#include "manual_dispatch.h"
#include "prefs/plist_format.h"

namespace {

using kadorina::KeyCombo;
using kadorina::PlistDict;
using kadorina::PlistValue;
using kadorina::Side;
using kadorina::SystemKeys;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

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

// An id of plain digits that fits 18 of them, as a number; those come in
// numeric order in what `clashing` lists.
std::optional<std::uint64_t> plainNumber(const std::string& id) {
    if (id.empty() || id.size() > 18) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (const char c : id) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// The entry without its "enabled", the one member a round trip may change.
std::optional<PlistValue> withoutEnabled(const PlistDict& table, const std::string& id) {
    const auto it = table.find(id);
    if (it == table.end() || it->second.asDict() == nullptr) {
        return std::nullopt;
    }
    PlistDict e = *it->second.asDict();
    e.erase("enabled");
    return PlistValue(std::move(e));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto value = kadorina::parsePlist(bytes);
    if (!value) {
        return 0;
    }
    if (const auto* root = value->asDict()) {
        if (const auto it = root->find(std::string(SystemKeys::kTableKey)); it != root->end()) {
            PlistValue inner = it->second;  // `it` points into *value
            value = std::move(inner);
        }
    }

    const std::string domain(SystemKeys::kDefaultDomain);
    auto prefs = std::make_shared<kadorina::testing::FakePreferenceDomain>();
    prefs->seed(domain, std::string(SystemKeys::kTableKey), *value);
    auto store = std::make_shared<kadorina::testing::FakeUserDefaults>();
    kadorina::Shortcuts shortcuts(store);
    kadorina::testing::ManualDispatch dispatch;
    SystemKeys keys(prefs, shortcuts, dispatch,
                    std::make_shared<kadorina::testing::FakeTaskRunner>(), "/nonexistent");
    keys.setApplyNow(false);

    // Read side.
    const PlistDict before = keys.table();
    std::vector<KeyCombo> combos = {{123, kadorina::carbon::controlKey, "←"},
                                    {49, kadorina::carbon::cmdKey, "Space"}};
    std::optional<KeyCombo> firstEnabled;
    for (const auto& id : candidates(before)) {
        (void)SystemKeys::name(id);
        const bool enabled = SystemKeys::isEnabled(id, before);
        if (const auto c = SystemKeys::combo(id, before)) {
            check(!c->character.empty());
            combos.push_back(*c);
            if (enabled && !firstEnabled) {
                firstEnabled = c;
            }
        }
    }
    for (const auto& m : combos) {
        const auto ids = keys.clashing(m);
        std::set<std::string> expected;
        for (const auto& id : candidates(before)) {
            const auto c = SystemKeys::combo(id, before);
            if (SystemKeys::isEnabled(id, before) && c && c->same(m)) {
                expected.insert(id);
            }
        }
        check(std::set<std::string>(ids.begin(), ids.end()) == expected);
        check(ids.size() == expected.size());
        std::uint64_t last = 0;
        for (const auto& id : ids) {
            if (const auto n = plainNumber(id)) {
                check(*n >= last);
                last = *n;
            }
        }
    }

    // Switch off what clashes with one shortcut taken from the table itself.
    for (const Side s : kadorina::Shortcuts::sides()) {
        shortcuts.set(s, std::nullopt);
    }
    shortcuts.set(Side::left, firstEnabled.value_or(combos.front()));
    keys.setWantStop(true);
    keys.sync();
    const PlistDict stopped = keys.table();
    check(keys.clashesNow().empty());
    for (const auto& id : keys.stopped()) {
        check(SystemKeys::isEnabled(id, before) && !SystemKeys::isEnabled(id, stopped));
    }

    // And back on: every entry as it was, but for how "enabled" is written.
    keys.setWantStop(false);
    const auto recorded = keys.stopped();
    keys.sync();
    check(keys.stopped().empty());
    const PlistDict after = keys.table();
    const std::set<std::string> touched(recorded.begin(), recorded.end());
    for (const auto& id : candidates(before)) {
        check(SystemKeys::isEnabled(id, before) == SystemKeys::isEnabled(id, after));
        check(SystemKeys::combo(id, before) == SystemKeys::combo(id, after));
        if (!touched.contains(id)) {
            const auto b = before.find(id);
            const auto a = after.find(id);
            check((b == before.end()) == (a == after.end()));
            check(b == before.end() || b->second == a->second);
        } else if (const auto was = withoutEnabled(before, id)) {
            check(withoutEnabled(after, id) == was);
        }
    }
    check(candidates(after) == candidates(before));
    return 0;
}
