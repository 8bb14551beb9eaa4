#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "gtk_accelerator.h"
#include "read_only_store.h"

namespace kadorina {

// i3's key bindings, asked of the running i3 over its IPC socket (GET_CONFIG,
// i3-ipc(7)) and never written: the configuration is the user's file, and i3
// takes a change only on reload, so a switch-off could neither be done
// safely nor take effect.
//
// The socket is the one $I3SOCK names: i3 sets it in its own environment,
// so every program it starts (an exec line, a launcher) inherits it. The
// root window's I3_SOCKET_PATH is not read here (this layer speaks no X);
// a program started outside i3 with no I3SOCK finds no i3 and lists
// nothing.
//
// The reply holds the main file and, from i3 4.20, every included file with
// its variables replaced. Bindings are the top-level "bindsym [--options]
// Mods+key command" lines; "set $name value" variables are replaced as i3
// does. Left out: bindcode lines (keycodes depend on the keyboard), lines
// inside a block (a "mode" is active only when entered; "bar" takes mouse
// buttons), and keys with a modifier no key of ours produces (Mod5,
// Group2). The action is "i3/<command>" ("i3/focus left").
class I3ConfigStore final : public ReadOnlyStore {
  public:
    // Every call gives up after `timeout`: a hung i3 must not hold the
    // caller.
    I3ConfigStore(std::filesystem::path socket, KeysymResolver resolver,
                  std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // The socket $I3SOCK names; none when it is unset.
    static I3ConfigStore forUser(KeysymResolver resolver);

    std::string name() const override { return "i3"; }
    // Whether i3 answers GET_CONFIG on the socket.
    bool reachable() override;
    std::vector<Binding> bindings() override;

  private:
    std::filesystem::path socket_;
    KeysymResolver resolver_;
    std::chrono::milliseconds timeout_;
};

}  // namespace kadorina
