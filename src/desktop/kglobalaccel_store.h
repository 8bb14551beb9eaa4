#pragma once

#include <string>
#include <string_view>

#include "gtk_accelerator.h"
#include "ports/desktop_shortcut_store.h"

namespace kadorina {

// KDE's global shortcuts, as kglobalaccel keeps them (kglobalaccel5 on X11,
// KWin itself on Wayland; the same D-Bus service, org.kde.kglobalaccel,
// /kglobalaccel, interface org.kde.KGlobalAccel).
//
// Bindings are every key of every action of every component
// (allComponents, then each component's allShortcutInfos), in the daemon's
// order: an action is "<component>/<action>" by their unique names
// ("kwin/Switch Window Left"), its accelerator the key as Qt writes it
// ("Meta+Alt+Left", see qt_key.h). Only the first key of a multi-key
// sequence is a key of its own, so a sequence counts as that key.
//
// Keys are written with the int methods, whose lists keep an empty slot as
// 0 (kglobalaccel leaves one where it dropped a key another action had
// taken): `before` is the list exactly as `shortcut` returned it, 0s
// included, `written` the same list without the switched-off key. A
// switch-off uses setForeignShortcut, which changes the keys the way the
// settings do, telling the owning program; the action itself is never
// unregistered (that would forget the user's keys with it). An action
// holding a multi-key sequence is not switched off: the int methods carry
// only the first key of each sequence, so writing back would cut the rest.
// A restore writes `before` back only while `shortcut` still returns
// `written`; an action that no longer exists was given up by its owner, and
// is not the program's to create again.
//
// kglobalaccel is never started for a call (its name is D-Bus activatable):
// started outside KDE it would grab every KDE shortcut on X11. A restore
// while it is not running fails and is tried again later.
//
// Every call is bounded (BusConnection: 2 s a call, 4 s an operation), and
// each member opens a connection of its own, so two threads may call at once.
class KGlobalAccelStore final : public DesktopShortcutStore {
  public:
    static constexpr std::string_view kService = "org.kde.kglobalaccel";

    // `resolver` maps the key's keysym to a key code, as for GTK
    // accelerators; `busAddress` empty: the session bus.
    explicit KGlobalAccelStore(KeysymResolver resolver, std::string busAddress = {});

    std::string name() const override { return "kglobalaccel"; }
    bool canSwitchOff() const override { return true; }
    // Whether org.kde.kglobalaccel has an owner (asked without starting it).
    bool reachable() override;
    std::vector<Binding> bindings() override;
    std::optional<Change> planSwitchOff(const Binding& binding) override;
    bool apply(const Change& change) override;
    Restore restore(const Change& change) override;

  private:
    KeysymResolver resolver_;
    std::string busAddress_;
};

}  // namespace kadorina
