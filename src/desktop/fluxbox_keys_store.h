#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "gtk_accelerator.h"
#include "read_only_store.h"

namespace kadorina {

// Fluxbox's key bindings, read from its keys file and never written: the file
// is the user's, and fluxbox rereads it only when told to, so a switch-off
// could neither be done safely nor take effect.
//
// A line is "[mode:] words… :Command args" (fluxbox-keys(5)). Only lines of
// the default mode (no "mode:" prefix, or "default:") with modifiers and one
// key are global grabs; a line with a context (OnDesktop, OnWindow, …) or a
// mouse word is a mouse binding, and several keys make a chain whose later
// keys are grabbed only after the first: those are left out, as are comments
// ("#", "!") and keys no key of ours produces (Mod5, a keycode number).
// Modifiers: Shift, Control/Ctrl, Mod1/Alt, Mod4 (Super), None. The action
// is "fluxbox/<Command>", the command word alone ("fluxbox/PrevWorkspace").
class FluxboxKeysStore final : public ReadOnlyStore {
  public:
    FluxboxKeysStore(std::filesystem::path keysFile, KeysymResolver resolver);
    // The file session.keyFile names in ~/.fluxbox/init ("~/" is the home),
    // else ~/.fluxbox/keys.
    static FluxboxKeysStore forUser(KeysymResolver resolver);

    std::string name() const override { return "fluxbox"; }
    // Whether the keys file reads.
    bool reachable() override;
    std::vector<Binding> bindings() override;

    const std::filesystem::path& keysFile() const { return keysFile_; }

  private:
    std::filesystem::path keysFile_;
    KeysymResolver resolver_;
};

}  // namespace kadorina
