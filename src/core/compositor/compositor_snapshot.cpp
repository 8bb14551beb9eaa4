/*
 * Turns the compositor's JSON text into typed values, and a wanted frame back into JSON. The text
 * is parsed once without exceptions, then small helpers pull out checked numbers, flags,
 * rectangles and windows, each answering absent instead of failing loudly.
 * parseCompositorSnapshot() builds on them and drops a bad window or screen on its own, so only
 * text that is no JSON object loses the whole snapshot.
 */
#include "compositor/compositor_snapshot.h"

#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>

namespace kadorina {

namespace {

using nlohmann::json;

std::optional<double> number(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return std::nullopt;
    }
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// Screens are a few ten thousand pixels across at most; a coordinate far
// beyond that is none, and would not round to a whole number.
std::optional<double> coordinate(const json& object, const char* key) {
    constexpr double kFarthest = 1e9;
    const auto v = number(object, key);
    return v && std::fabs(*v) <= kFarthest ? v : std::nullopt;
}

// Only a JSON true counts: a missing key, the number 1 or the text "true" all read as false.
bool flag(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<Rect> rectangle(const json& r) {
    if (!r.is_object()) {
        return std::nullopt;
    }
    const auto x = coordinate(r, "x");
    const auto y = coordinate(r, "y");
    const auto w = coordinate(r, "width");
    const auto h = coordinate(r, "height");
    // Zero sizes pass here, so a window may have an empty frame; the screen loop does its own
    // stricter check.
    if (!x || !y || !w || !h || *w < 0 || *h < 0) {
        return std::nullopt;
    }
    return Rect{*x, *y, *w, *h};
}

std::optional<Rect> member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? std::nullopt : rectangle(*it);
}

std::optional<SnapshotWindow> window(const json& w) {
    if (!w.is_object()) {
        return std::nullopt;
    }
    const auto id = w.find("id");
    // Unlike id and frame, pid may be missing. The range check below must come before the cast:
    // 3000000000 exceeds INT32_MAX, and converting it would be undefined, so it becomes 0.
    const auto pid = number(w, "pid");
    const auto frame = member(w, "frame");
    // The order matters: the iterator is compared with end() before it is read, and the type is
    // checked before get_ref(), which throws on anything but a string.
    if (id == w.end() || !id->is_string() || id->get_ref<const std::string&>().empty() || !frame) {
        return std::nullopt;
    }
    SnapshotWindow out;
    out.id = id->get<std::string>();
    // A window whose process is unknown is nobody's: pid 0 matches no
    // application.
    out.pid = pid && *pid > 0 && *pid <= INT32_MAX ? static_cast<std::int32_t>(*pid) : 0;
    out.frame = *frame;
    out.normal = flag(w, "normal");
    out.dialog = flag(w, "dialog");
    out.fullScreen = flag(w, "fullScreen");
    out.minimized = flag(w, "minimized");
    out.moveable = flag(w, "moveable");
    out.resizeable = flag(w, "resizeable");
    return out;
}

}  // namespace

std::optional<CompositorSnapshot> parseCompositorSnapshot(std::string_view text) {
    const json doc = json::parse(text, nullptr, false);
    // With exceptions off, malformed text yields a discarded value, which is not an object, so
    // this one test covers both bad syntax and a wrong top-level type.
    if (!doc.is_object()) {
        return std::nullopt;
    }
    CompositorSnapshot out;
    bool firstKept = false;
    if (const auto w = doc.find("windows"); w != doc.end() && w->is_array()) {
        for (std::size_t i = 0; i < w->size(); ++i) {
            if (auto parsed = window((*w)[i])) {
                // Goes by the index in the input, not in the output: for a bad window followed by
                // a good one, the good one is kept at the front but firstKept stays false.
                firstKept = firstKept || i == 0;
                out.windows.push_back(std::move(*parsed));
            }
        }
    }
    // `active` speaks of the first window sent: when that one is left out,
    // none of those kept is the active window.
    out.active = flag(doc, "active") && firstKept;
    if (const auto s = doc.find("screens"); s != doc.end() && s->is_array()) {
        for (const auto& item : *s) {
            const auto frame = item.is_object() ? member(item, "frame") : std::nullopt;
            // A missing or unusable area does not cost the screen, which then counts as usable in
            // full. For a 1920x1080 frame at 0,0, an area at y 30 of height 1050 ends at 1080 and
            // is kept; with height 1060 it ends at 1090 and the frame replaces it.
            auto area = item.is_object() ? member(item, "area") : std::nullopt;
            if (!frame || frame->width <= 0 || frame->height <= 0) {
                continue;
            }
            // A usable area outside its screen is no area of it.
            if (!area || area->width <= 0 || area->height <= 0 || area->x < frame->x ||
                area->y < frame->y || area->maxX() > frame->maxX() ||
                area->maxY() > frame->maxY()) {
                area = frame;
            }
            out.screens.push_back({*frame, *area});
        }
    }
    if (const auto p = doc.find("pointer"); p != doc.end() && p->is_object()) {
        const auto x = coordinate(*p, "x");
        const auto y = coordinate(*p, "y");
        if (x && y) {
            out.pointer = Point{*x, *y};
        }
    }
    return out;
}

// Each value is rounded by itself, halves away from zero: 10.5 is sent as 11 and -10.5 as -11. The
// id must be valid UTF-8, because dump() throws on other bytes; an id that came through the parser
// is.
std::string frameRequestJson(std::string_view id, Rect frame, std::uint64_t serial) {
    return json{{"id", std::string(id)},
                {"serial", serial},
                {"x", std::lround(frame.x)},
                {"y", std::lround(frame.y)},
                {"width", std::lround(frame.width)},
                {"height", std::lround(frame.height)}}
        .dump();
}

std::optional<Rect> parseFrame(std::string_view text) {
    return rectangle(json::parse(text, nullptr, false));
}

}  // namespace kadorina
