#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "placement/geometry.h"

namespace kadorina {

// A handle to an application or to one of its top-level windows, as the
// window system names them: an application is a process id; a window is the
// window system's id for it (an X window id for the client window on X11)
// together with the pid of the process that owns it.
//
// Handles are plain values: copying costs nothing, nothing is owned and there
// is nothing to release. A handle may outlive what it names; calls on it then
// fail (AXError::invalidElement or cannotComplete), they never misbehave.
class AXElement {
  public:
    enum class Kind : std::uint8_t { application, window };

    static constexpr AXElement application(std::int32_t pid) {
        return AXElement(Kind::application, pid, 0);
    }
    static constexpr AXElement window(std::int32_t pid, std::uint64_t windowId) {
        return AXElement(Kind::window, pid, windowId);
    }

    constexpr Kind kind() const { return kind_; }
    constexpr bool isApplication() const { return kind_ == Kind::application; }
    constexpr bool isWindow() const { return kind_ == Kind::window; }
    // The owning process (for a window, as it was when the handle was made).
    constexpr std::int32_t pid() const { return pid_; }
    // 0 for an application.
    constexpr std::uint64_t windowId() const { return windowId_; }

    friend constexpr bool operator==(const AXElement&, const AXElement&) = default;

  private:
    constexpr AXElement(Kind kind, std::int32_t pid, std::uint64_t windowId)
        : kind_(kind), pid_(pid), windowId_(windowId) {}

    Kind kind_;
    std::int32_t pid_;
    std::uint64_t windowId_;
};

// What an attribute holds. The alternative says the type, as the value's type
// id would on the platform the names come from: a window attribute is an
// AXElement, a subrole is text, a state is a Boolean, "AXPosition" is a Point
// and "AXSize" a Size.
using AXValue = std::variant<bool, std::string, Point, Size, AXElement>;

// Outcome of one call. Only `success` means the call did what it was asked.
enum class AXError : std::uint8_t {
    success,
    failure,               // anything not covered below
    illegalArgument,       // a value of the wrong type for the attribute
    invalidElement,        // the window or process no longer exists
    attributeUnsupported,  // the element has no such attribute
    cannotComplete,        // no answer within the messaging timeout, or the link failed
    noValue,               // the attribute exists but holds nothing now
    apiDisabled,           // the program is not trusted to use this interface
};

// A result with a value: `value` is present only when `error` is success (and
// even then may be absent when the attribute holds nothing).
template <class T>
struct AXResult {
    AXError error = AXError::failure;
    std::optional<T> value;

    static AXResult ok(T v) { return {AXError::success, std::move(v)}; }
    static AXResult fail(AXError e) { return {e, std::nullopt}; }
};

// Attribute names and values, passed as text.
namespace ax {
inline constexpr std::string_view kFocusedWindow = "AXFocusedWindow";  // AXElement
inline constexpr std::string_view kMainWindow = "AXMainWindow";        // AXElement
inline constexpr std::string_view kSubrole = "AXSubrole";              // text
inline constexpr std::string_view kFullScreen = "AXFullScreen";        // bool
inline constexpr std::string_view kMinimized = "AXMinimized";          // bool
// The window's outer top-left corner: origin at the top-left of the primary
// screen (the first of Screens::screens()), y downward.
inline constexpr std::string_view kPosition = "AXPosition";  // Point
// The window's outer size, decorations the window manager draws included.
inline constexpr std::string_view kSize = "AXSize";  // Size

// Subroles. Only a standard window is ever snapped; every other kind of
// top-level window (dialogs, utilities, docks, transients) reports another one.
inline constexpr std::string_view kStandardWindowSubrole = "AXStandardWindow";
inline constexpr std::string_view kDialogSubrole = "AXDialog";
inline constexpr std::string_view kFloatingWindowSubrole = "AXFloatingWindow";
inline constexpr std::string_view kUnknownSubrole = "AXUnknown";
}  // namespace ax

// Reading and changing other applications' windows.
//
// Contract:
// - Main thread only. Every call is synchronous and may block on the other
//   application or the window manager, but never for longer than the
//   messaging timeout of the element it is made on (the backend's default
//   until one is set), after which it fails with cannotComplete.
// - Errors are values; nothing throws, nothing is logged. A handle to a
//   window or process that has gone makes calls fail.
// - `setAttributeValue` may return once the request is sent; its result then
//   reports only what is known at that point. Every later read on the same
//   element sees the effect of all earlier writes: the backend waits until
//   they have been handled (bounded by the messaging timeout), so a caller
//   may send several writes back to back and pay for one wait.
// - A write that the window cannot follow is not an error: the window takes
//   what it can (its own minimum, maximum or size steps) and a read shows
//   what it took.
class Accessibility {
  public:
    virtual ~Accessibility() = default;

    // Whether the program may use this interface now.
    virtual bool isProcessTrusted() = 0;
    // The same answer; with `prompt`, the system also asks the user for the
    // permission when it is missing. Returns at once.
    virtual bool isProcessTrustedWithPrompt(bool prompt) = 0;

    // The element of the application with process id `pid`. Always gives a
    // handle, even for a process that does not exist (calls on it then fail).
    virtual AXElement createApplication(std::int32_t pid) = 0;

    // How long later calls on `element` wait for an answer; 0 restores the
    // default.
    virtual AXError setMessagingTimeout(const AXElement& element, float seconds) = 0;

    [[nodiscard]] virtual AXResult<AXValue> copyAttributeValue(const AXElement& element,
                                                               std::string_view attribute) = 0;
    virtual AXError setAttributeValue(const AXElement& element, std::string_view attribute,
                                      const AXValue& value) = 0;
    // Whether `attribute` can be written now.
    [[nodiscard]] virtual AXResult<bool> isAttributeSettable(const AXElement& element,
                                                             std::string_view attribute) = 0;
};

}  // namespace kadorina

template <>
struct std::hash<kadorina::AXElement> {
    std::size_t operator()(const kadorina::AXElement& e) const noexcept {
        const std::size_t h = std::hash<std::uint64_t>{}(e.windowId());
        return h ^ (std::hash<std::int32_t>{}(e.pid()) * 31U) ^ static_cast<std::size_t>(e.kind());
    }
};
