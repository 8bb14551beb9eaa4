#pragma once

#include <string>
#include <string_view>

#include "gtk_accelerator.h"
#include "ports/desktop_shortcut_store.h"

namespace kadorina {

// The keyboard shortcuts Xfce keeps in xfconf, spoken to over D-Bus
// (org.xfce.Xfconf, /org/xfce/Xfconf): channel "xfce4-keyboard-shortcuts",
// where xfwm4 grabs every /xfwm4/custom/<accelerator> (the value names the
// window manager action, e.g. "left_workspace_key") and xfsettingsd every
// /commands/custom/<accelerator> (the value is a command line; a child
// "startup-notify" may go with it). Accelerators are GTK's ("<Primary><Alt>Left").
//
// libxfce4ui's shortcut provider reads "custom" only once
// /<provider>/custom/override is true; until then it rebuilds "custom" from
// "default" when it starts. So while override is not true the bindings are
// those under "default", and nothing is switched off there (it would not
// last): such a binding still clashes, it just cannot be switched off.
//
// Actions are "xfwm4/<action name>" or "commands/<command>"; the binding's
// accelerator names the property (/<provider>/custom/<accelerator>). A
// switch-off removes exactly that property and its children (ResetProperty,
// recursive; a whole tree is never reset, and no value is ever set to "",
// which xfwm4 keeps grabbing). `before` is
// {"value": <the value>, "children": {"/startup-notify": <value>, …}}, each
// value in GVariant text form with its type ("'left_workspace_key'", "true"),
// so that a restore writes back the same types; `written` is null: removed.
// A restore writes the children first and the property last (the provider
// reads the children when the property appears), only while the property is
// still absent and override still true; anything else there is the user's.
//
// Reading, planning and applying never start xfconfd: without it there is
// no Xfce session to switch anything off in. A restore may start it (the
// name is D-Bus activatable): xfconfd only keeps the settings and grabs no
// key, and it is the one writer of the channel's file, so the restore
// happens even after the Xfce session has ended instead of waiting for the
// next one.
//
// Every call is bounded (BusConnection: 2 s a call, 4 s an operation), and
// each member opens a connection of its own, so two threads may call at once.
class XfconfStore final : public DesktopShortcutStore {
  public:
    static constexpr std::string_view kService = "org.xfce.Xfconf";
    static constexpr std::string_view kChannel = "xfce4-keyboard-shortcuts";

    // `busAddress` empty: the session bus.
    explicit XfconfStore(KeysymResolver resolver, std::string busAddress = {});

    std::string name() const override { return "xfconf"; }
    bool canSwitchOff() const override { return true; }
    // Whether org.xfce.Xfconf has an owner (asked without starting it).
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
