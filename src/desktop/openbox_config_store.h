#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "gtk_accelerator.h"
#include "read_only_store.h"

namespace kadorina {

// Openbox's key bindings, read from its rc.xml and never written: the file
// is the user's, and openbox only rereads it when told to reconfigure, so a
// switch-off could neither be done safely nor take effect.
//
// Openbox uses the first of its candidate files that reads and parses
// ($XDG_CONFIG_HOME/openbox/rc.xml, then each of $XDG_CONFIG_DIRS), so this
// store does the same. A session started with --config-file names its file
// only in the root window's _OB_CONFIG_FILE, which this layer does not
// read; such a session is read from the candidates all the same.
//
// Bindings are the <keybind> elements of <keyboard>: each key of the key
// attribute ("C-A-Left"; several keys separated by spaces are alternatives,
// each bound on its own) with the element's first <action>. A keybind that
// holds keybinds is a key chain, whose keys are grabbed only after its first
// one: it is left out, as is a key with a modifier or key name that no key of
// ours produces (H, Mod5, a "0x…" keycode). The action is "openbox/<name>",
// and for GoToDesktop and SendToDesktop with a direction in <to> the
// direction is part of the name ("openbox/GoToDesktopLeft").
class OpenboxConfigStore final : public ReadOnlyStore {
  public:
    // The files openbox would try, in its order.
    explicit OpenboxConfigStore(std::vector<std::filesystem::path> candidates,
                                KeysymResolver resolver);
    // The candidates from $XDG_CONFIG_HOME (default ~/.config) and
    // $XDG_CONFIG_DIRS (default /etc/xdg).
    static OpenboxConfigStore forUser(KeysymResolver resolver);

    std::string name() const override { return "openbox"; }
    // Whether one of the candidates reads and parses.
    bool reachable() override;
    std::vector<Binding> bindings() override;

  private:
    std::vector<std::filesystem::path> candidates_;
    KeysymResolver resolver_;
};

}  // namespace kadorina
