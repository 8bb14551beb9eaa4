/*
 * Answers accessibility calls from records the test fills in, so that code under test can move
 * windows without a real desktop. Calls through the port are logged even when they are refused,
 * then checked in a fixed order: permission, whether the element exists, a scripted error, and for
 * reads a scripted value before the window's own state. A write that passes is fitted to the
 * window's limits before it is stored, so reading back can give something else than was written.
 * Applications hold only the ids of their focused and main windows; the windows themselves sit in
 * a separate map keyed by id.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ports/accessibility.h"

namespace kadorina::testing {

// A window the test scripts: where it stands, what it accepts and how it
// answers. Positions are top-left origin, as the Accessibility port speaks.
struct FakeWindow {
    // Compared with the element's pid on lookup: window 7 of pid 100, asked for under pid 200,
    // answers invalidElement.
    std::int32_t pid = 0;
    // Serves as the map key from addWindow() on. Changing it on a stored window does not move the
    // record, so element() would then name an id under which this window is not found.
    std::uint64_t id = 0;
    // Absent: reading "AXSubrole" fails.
    std::optional<std::string> subrole = std::string(ax::kStandardWindowSubrole);
    Point position;
    Size size{800, 600};

    // What a size write can give (ICCCM-style hints): the width taken is
    // base + n × increment, never below the minimum nor above the maximum.
    Size minSize{1, 1};
    // Absent means no upper limit; when set, it limits both dimensions.
    std::optional<Size> maxSize;
    Size baseSize{0, 0};
    // A step of 1 or less turns rounding off in fit(), so by default fractional sizes are taken as
    // they come and baseSize has no effect.
    Size sizeIncrement{1, 1};
    // Added to every position the window takes (a window manager that puts
    // its decorations outside the requested frame).
    Point moveSkew;

    // Only read back: neither this nor minimized keeps a size or position write from taking
    // effect.
    bool fullScreen = false;
    bool minimized = false;
    // What isAttributeSettable reports for "AXSize" and "AXPosition".
    bool sizeSettable = true;
    // When one of these is false, the write itself also fails with cannotComplete, even if the
    // caller never asked whether it was settable.
    bool positionSettable = true;
    // Writes that succeed but change nothing.
    bool ignoresResize = false;
    bool ignoresMove = false;
    // The next n reads of "AXPosition" / "AXSize" fail with cannotComplete.
    int failPositionReads = 0;
    // Counts down only on reads that get this far: an entry in errors or values for the same
    // attribute answers first and leaves the count as it was. Writes do not touch it.
    int failSizeReads = 0;
    // A destroyed window: every call on it fails with invalidElement.
    bool gone = false;

    // Per attribute: isAttributeSettable fails with this error.
    std::map<std::string, AXError, std::less<>> settableErrors;
    // Per attribute: every call for it fails with this error ...
    std::map<std::string, AXError, std::less<>> errors;
    // ... or reads give this value instead of the window's state.
    std::map<std::string, AXValue, std::less<>> values;

    AXElement element() const { return AXElement::window(pid, id); }
    Rect frame() const { return {position.x, position.y, size.width, size.height}; }
};

// An application: which of its windows is focused and which is main.
struct FakeApplication {
    // Absent gives noValue. An id that names no live window still reads successfully; it is the
    // calls on the returned element that fail with invalidElement.
    std::optional<std::uint64_t> focused;
    std::optional<std::uint64_t> main;
    // Looked up before values, so an error wins when both name an attribute. Both maps serve reads
    // only; a write to an application gives attributeUnsupported regardless.
    std::map<std::string, AXError, std::less<>> errors;
    std::map<std::string, AXValue, std::less<>> values;
};

// The Accessibility port over scripted windows, logging every call.
class FakeAccessibility final : public Accessibility {
  public:
    enum class Op {
        isProcessTrusted,
        isProcessTrustedWithPrompt,
        createApplication,
        setMessagingTimeout,
        copy,
        set,
        isSettable,
    };
    // Fields that do not belong to the logged op keep their defaults, so a test should look at op
    // before it relies on timeout or prompt.
    struct Call {
        Op op;
        std::optional<AXElement> element;
        std::string attribute;
        std::optional<AXValue> value;  // written value (set)
        float timeout = 0;             // setMessagingTimeout
        bool prompt = false;           // isProcessTrustedWithPrompt
    };

    // Scripting.
    bool trusted = true;
    // A prompt puts the permission in place (a compositor's part of the
    // program loaded again).
    bool trustOnPrompt = false;
    // Runs after every set call, with the call; lets a test change the world
    // in the middle of a snap (e.g. destroy the window).
    std::function<void(const Call&)> afterSet;

    // An id already present is assigned in place, so a reference handed out earlier then shows the
    // new window. Adding other windows leaves references valid, as std::map does not move its
    // nodes.
    FakeWindow& addWindow(FakeWindow w) {
        const auto key = w.id;
        return windows_.insert_or_assign(key, std::move(w)).first->second;
    }
    // Creates the application on first use. Until a pid has an entry here, reads on its
    // application element fail with cannotComplete.
    FakeApplication& application(std::int32_t pid) { return apps_[pid]; }
    // Throws std::out_of_range for an unknown id, but still finds a window marked gone.
    FakeWindow& window(std::uint64_t id) { return windows_.at(id); }
    // Adds a standard window to `pid` and makes it focused and main.
    FakeWindow& addFrontWindow(std::int32_t pid, std::uint64_t id, Rect frame) {
        // Starts from defaults, so reusing an id drops the limits, errors and flags scripted on
        // the earlier window.
        FakeWindow w;
        w.pid = pid;
        w.id = id;
        w.position = {frame.x, frame.y};
        w.size = {frame.width, frame.height};
        apps_[pid].focused = id;
        apps_[pid].main = id;
        return addWindow(std::move(w));
    }

    // Inspection.
    const std::vector<Call>& calls() const { return calls_; }
    // Returns copies in call order, which stay valid while the log grows; the overload without an
    // argument refers to the live log.
    std::vector<Call> calls(Op op) const {
        std::vector<Call> out;
        std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
                     [&](const Call& c) { return c.op == op; });
        return out;
    }
    std::vector<Call> sets() const { return calls(Op::set); }
    // Calls other than the trust checks: what touches another application.
    std::size_t elementCalls() const {
        // createApplication counts as well, since only the two trust checks are left out.
        return static_cast<std::size_t>(
            std::count_if(calls_.begin(), calls_.end(), [](const Call& c) {
                return c.op != Op::isProcessTrusted && c.op != Op::isProcessTrustedWithPrompt;
            }));
    }
    // Empties the log only; windows, applications and pending read failures stay as they are.
    void clearCalls() { calls_.clear(); }

    // Accessibility.
    bool isProcessTrusted() override {
        calls_.push_back({Op::isProcessTrusted, std::nullopt, {}, std::nullopt});
        return trusted;
    }
    bool isProcessTrustedWithPrompt(bool prompt) override {
        Call c{Op::isProcessTrustedWithPrompt, std::nullopt, {}, std::nullopt};
        c.prompt = prompt;
        // Granted before the result is returned, so the prompting call itself already answers
        // true, and later calls stay permitted.
        if (prompt && trustOnPrompt) {
            trusted = true;
        }
        calls_.push_back(c);
        return trusted;
    }
    // Needs no permission and registers nothing: any pid gets an element, and an unknown one shows
    // only in later calls.
    AXElement createApplication(std::int32_t pid) override {
        const auto e = AXElement::application(pid);
        calls_.push_back({Op::createApplication, e, {}, std::nullopt});
        return e;
    }
    // The timeout is logged but delays nothing, and the answer depends on the element alone, not
    // on the permission.
    AXError setMessagingTimeout(const AXElement& element, float seconds) override {
        Call c{Op::setMessagingTimeout, element, {}, std::nullopt};
        c.timeout = seconds;
        calls_.push_back(c);
        return exists(element) ? AXError::success : AXError::invalidElement;
    }
    AXResult<AXValue> copyAttributeValue(const AXElement& element,
                                         std::string_view attribute) override {
        calls_.push_back({Op::copy, element, std::string(attribute), std::nullopt});
        if (!trusted) {
            return AXResult<AXValue>::fail(AXError::apiDisabled);
        }
        // Must come before find(), which gives null for anything but a window and would turn
        // application reads into invalidElement.
        if (element.isApplication()) {
            return copyFromApp(element, attribute);
        }
        FakeWindow* w = find(element);
        if (!w) {
            return AXResult<AXValue>::fail(AXError::invalidElement);
        }
        if (const auto e = w->errors.find(attribute); e != w->errors.end()) {
            return AXResult<AXValue>::fail(e->second);
        }
        // Hides the live state for as long as the entry exists: a size write still changes the
        // window, yet reads keep giving the scripted value.
        if (const auto v = w->values.find(attribute); v != w->values.end()) {
            return AXResult<AXValue>::ok(v->second);
        }
        if (attribute == ax::kSubrole) {
            return w->subrole ? AXResult<AXValue>::ok(*w->subrole)
                              : AXResult<AXValue>::fail(AXError::noValue);
        }
        if (attribute == ax::kFullScreen) {
            return AXResult<AXValue>::ok(w->fullScreen);
        }
        if (attribute == ax::kMinimized) {
            return AXResult<AXValue>::ok(w->minimized);
        }
        if (attribute == ax::kPosition) {
            // With a count of 2, two reads fail and the third gives the position.
            if (w->failPositionReads > 0) {
                --w->failPositionReads;
                return AXResult<AXValue>::fail(AXError::cannotComplete);
            }
            return AXResult<AXValue>::ok(w->position);
        }
        if (attribute == ax::kSize) {
            if (w->failSizeReads > 0) {
                --w->failSizeReads;
                return AXResult<AXValue>::fail(AXError::cannotComplete);
            }
            return AXResult<AXValue>::ok(w->size);
        }
        return AXResult<AXValue>::fail(AXError::attributeUnsupported);
    }
    AXError setAttributeValue(const AXElement& element, std::string_view attribute,
                              const AXValue& value) override {
        calls_.push_back({Op::set, element, std::string(attribute), value});
        // The result is settled before the hook runs, so a window destroyed in the hook still has
        // this write reported as done; the next call on it fails.
        const AXError result = applySet(element, attribute, value);
        if (afterSet) {
            // The hook gets a reference into the log. It must finish with it before making another
            // port call, which may reallocate the vector. A set made inside the hook runs the hook
            // again.
            afterSet(calls_.back());
        }
        return result;
    }
    AXResult<bool> isAttributeSettable(const AXElement& element,
                                       std::string_view attribute) override {
        calls_.push_back({Op::isSettable, element, std::string(attribute), std::nullopt});
        if (!trusted) {
            return AXResult<bool>::fail(AXError::apiDisabled);
        }
        FakeWindow* w = find(element);
        if (!w) {
            return AXResult<bool>::fail(element.isApplication() ? AXError::attributeUnsupported
                                                                : AXError::invalidElement);
        }
        // Checked apart from errors so that a test can fail this query alone while reads and
        // writes of the attribute go on working.
        if (const auto e = w->settableErrors.find(attribute); e != w->settableErrors.end()) {
            return AXResult<bool>::fail(e->second);
        }
        if (const auto e = w->errors.find(attribute); e != w->errors.end()) {
            return AXResult<bool>::fail(e->second);
        }
        if (attribute == ax::kSize) {
            return AXResult<bool>::ok(w->sizeSettable);
        }
        if (attribute == ax::kPosition) {
            return AXResult<bool>::ok(w->positionSettable);
        }
        // Other attributes succeed with false, even those that can be read, such as the
        // full-screen state.
        return AXResult<bool>::ok(false);
    }

  private:
    bool exists(const AXElement& element) {
        return element.isApplication() ? apps_.count(element.pid()) > 0 : find(element) != nullptr;
    }
    // Unknown, gone and wrong-pid windows all come out as null, so callers cannot tell them apart.
    // A gone window stays in the map, which lets a test still inspect it.
    FakeWindow* find(const AXElement& element) {
        if (!element.isWindow()) {
            return nullptr;
        }
        const auto it = windows_.find(element.windowId());
        if (it == windows_.end() || it->second.gone || it->second.pid != element.pid()) {
            return nullptr;
        }
        return &it->second;
    }

    // Relies on the caller having checked the permission and logged the call.
    AXResult<AXValue> copyFromApp(const AXElement& element, std::string_view attribute) {
        const auto it = apps_.find(element.pid());
        if (it == apps_.end()) {
            return AXResult<AXValue>::fail(AXError::cannotComplete);
        }
        const FakeApplication& app = it->second;
        if (const auto e = app.errors.find(attribute); e != app.errors.end()) {
            return AXResult<AXValue>::fail(e->second);
        }
        if (const auto v = app.values.find(attribute); v != app.values.end()) {
            return AXResult<AXValue>::ok(v->second);
        }
        std::optional<std::uint64_t> id;
        if (attribute == ax::kFocusedWindow) {
            id = app.focused;
        } else if (attribute == ax::kMainWindow) {
            id = app.main;
        } else {
            return AXResult<AXValue>::fail(AXError::attributeUnsupported);
        }
        if (!id) {
            return AXResult<AXValue>::fail(AXError::noValue);
        }
        return AXResult<AXValue>::ok(AXElement::window(element.pid(), *id));
    }

    // Clamps first, then rounds down to base plus whole steps. Wanting 807 with base 20 and step
    // 10 gives 20 + 78 × 10 = 800; a maximum of 795 gives 790.
    static double fit(double want, double min, std::optional<double> max, double base,
                      double step) {
        double v = std::max(want, min);
        if (max) {
            v = std::min(v, *max);
        }
        if (step > 1) {
            v = base + std::floor((v - base) / step) * step;
            // Rounding down can fall below the minimum. With base 0, step 10 and minimum 95,
            // wanting 50 is clamped to 95 and rounded to 90, then raised to 100, which is on a
            // step again.
            while (v < min) {
                v += step;
            }
        }
        return v;
    }

    // Changes the window only on the paths that return success. A value of the wrong type is
    // reported before an attribute that is not settable.
    AXError applySet(const AXElement& element, std::string_view attribute, const AXValue& value) {
        if (!trusted) {
            return AXError::apiDisabled;
        }
        FakeWindow* w = find(element);
        if (!w) {
            return element.isApplication() ? AXError::attributeUnsupported
                                           : AXError::invalidElement;
        }
        if (const auto e = w->errors.find(attribute); e != w->errors.end()) {
            return e->second;
        }
        if (attribute == ax::kSize) {
            const Size* s = std::get_if<Size>(&value);
            if (!s) {
                return AXError::illegalArgument;
            }
            if (!w->sizeSettable) {
                return AXError::cannotComplete;
            }
            if (!w->ignoresResize) {
                w->size = {fit(s->width, w->minSize.width,
                               w->maxSize ? std::optional(w->maxSize->width) : std::nullopt,
                               w->baseSize.width, w->sizeIncrement.width),
                           fit(s->height, w->minSize.height,
                               w->maxSize ? std::optional(w->maxSize->height) : std::nullopt,
                               w->baseSize.height, w->sizeIncrement.height)};
            }
            return AXError::success;
        }
        if (attribute == ax::kPosition) {
            const Point* p = std::get_if<Point>(&value);
            if (!p) {
                return AXError::illegalArgument;
            }
            if (!w->positionSettable) {
                return AXError::cannotComplete;
            }
            if (!w->ignoresMove) {
                // Added to the requested position, not the current one. With a skew of (0, 24),
                // writing (100, 50) reads back as (100, 74), and writing that back gives (100,
                // 98).
                w->position = {p->x + w->moveSkew.x, p->y + w->moveSkew.y};
            }
            return AXError::success;
        }
        return AXError::attributeUnsupported;
    }

    std::map<std::uint64_t, FakeWindow> windows_;
    std::map<std::int32_t, FakeApplication> apps_;
    std::vector<Call> calls_;
};

}  // namespace kadorina::testing
