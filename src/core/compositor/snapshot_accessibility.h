#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "compositor/compositor_snapshot.h"
#include "ports/accessibility.h"
#include "ports/compositor_link.h"

namespace kadorina {

// Accessibility over a compositor's snapshot: the windows, their states and
// frames are the snapshot's, and writes become frames the compositor applies.
//
// An application's focused window is its most recently active window in the
// snapshot, its main window the most recent normal one. Window handles name
// the compositor's id by a hash of it, so a handle made during one action
// still names the same window in the next. Writes of position and size are
// gathered and sent as one frame by the next read of the window (the
// contract's wait), each send waiting for the settled frame.
//
// "Trusted" means the compositor side is in place and has answered; asking
// with a prompt tries to put it in place.
class SnapshotAccessibility final : public Accessibility {
  public:
    explicit SnapshotAccessibility(CompositorLink& link) : link_(link) {}

    bool isProcessTrusted() override;
    bool isProcessTrustedWithPrompt(bool prompt) override;
    AXElement createApplication(std::int32_t pid) override;
    AXError setMessagingTimeout(const AXElement& element, float seconds) override;
    AXResult<AXValue> copyAttributeValue(const AXElement& element,
                                         std::string_view attribute) override;
    AXError setAttributeValue(const AXElement& element, std::string_view attribute,
                              const AXValue& value) override;
    AXResult<bool> isAttributeSettable(const AXElement& element,
                                       std::string_view attribute) override;

    // The handle's window id for a compositor id: never 0.
    static std::uint64_t windowId(std::string_view id);
    // Bounds each wait where no messaging timeout was set.
    static constexpr std::chrono::milliseconds kDefaultTimeout{500};

  private:
    struct Pending {
        std::optional<Point> position;  // window space
        std::optional<Size> size;
    };

    std::chrono::milliseconds timeout(const AXElement& element) const;
    const SnapshotWindow* find(const CompositorSnapshot& snapshot, const AXElement& window) const;
    // Sends what was written to `window` and waits for it to settle.
    AXError flush(const AXElement& window);

    CompositorLink& link_;
    std::unordered_map<AXElement, std::chrono::milliseconds> timeouts_;
    std::unordered_map<AXElement, Pending> pending_;
};

}  // namespace kadorina
