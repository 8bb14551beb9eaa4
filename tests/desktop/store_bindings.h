#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ports/desktop_shortcut_store.h"

namespace kadorina::testing {

// The binding of `action` with `accelerator` as `store` lists it now.
inline std::optional<DesktopShortcutStore::Binding> findBinding(DesktopShortcutStore& store,
                                                                const std::string& action,
                                                                const std::string& accelerator) {
    for (auto& b : store.bindings()) {
        if (b.action == action && b.accelerator == accelerator) {
            return b;
        }
    }
    return std::nullopt;
}

// The same; an empty binding (which no store plans for) and a test failure
// when it is not listed.
inline DesktopShortcutStore::Binding listedBinding(DesktopShortcutStore& store,
                                                   const std::string& action,
                                                   const std::string& accelerator) {
    const auto b = findBinding(store, action, accelerator);
    EXPECT_TRUE(b) << action << " " << accelerator << " is not listed";
    return b.value_or(DesktopShortcutStore::Binding{});
}

// action, accelerator, key code, modifiers, key text
using BindingRow = std::tuple<std::string, std::string, std::uint32_t, std::uint32_t, std::string>;

// Every binding `store` lists, in its order.
inline std::vector<BindingRow> bindingRows(DesktopShortcutStore& store) {
    std::vector<BindingRow> out;
    for (const auto& b : store.bindings()) {
        out.emplace_back(b.action, b.accelerator, b.combo.code, b.combo.mods, b.combo.character);
    }
    return out;
}

}  // namespace kadorina::testing
