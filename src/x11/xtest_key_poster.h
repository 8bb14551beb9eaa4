#pragma once

#include "ports/key_poster.h"
#include "x_connection.h"
#include "x_keymap.h"

namespace kadorina {

// Key presses through the XTEST extension, as if typed on the core keyboard.
// The modifier keys pressed are the ones the server's modifier map names for
// Shift, Control, Alt and Super.
//
// Main thread only; must not outlive its connection or keymap.
class XTestKeyPoster final : public KeyPoster {
  public:
    XTestKeyPoster(XConnection& conn, const XKeymap& keymap);

    // False without the XTEST extension.
    bool available() const { return available_; }

    bool press(std::uint32_t code, std::uint64_t flags) override;

  private:
    XConnection& conn_;
    const XKeymap& keymap_;
    bool available_ = false;
};

}  // namespace kadorina
