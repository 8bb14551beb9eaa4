/*
 * Keeps the texts and edge flags of the nine snap targets in one constant table and computes the
 * frame each target takes inside a visible frame. The accessors read the table by raw value;
 * `target` is plain arithmetic on its arguments and never consults it. `Snapper` asks for the
 * frame first and reads the edge flags only when the window kept a size of its own.
 */
#include "placement/side.h"

#include <algorithm>
#include <cmath>

namespace kadorina {

namespace {

struct SideInfo {
    std::string_view title;
    std::string_view name;
    std::string_view symbol;
    // The top edge needs no flag: `Snapper` positions windows by their top-left corner.
    bool anchorsLeft;
    bool anchorsRight;
    bool anchorsBottom;
};

// Indexed by raw value - 1.
constexpr std::array<SideInfo, 9> kInfo = {{
    {"左に寄せる", "左", "rectangle.lefthalf.filled", true, false, false},
    {"上に寄せる", "上", "rectangle.tophalf.filled", false, false, false},
    {"右に寄せる", "右", "rectangle.righthalf.filled", false, true, false},
    {"最大化", "最大化", "rectangle.fill", false, false, false},
    {"中央", "中央", "rectangle.center.inset.filled", false, false, false},
    {"左上", "左上", "rectangle.inset.topleft.filled", true, false, false},
    {"右上", "右上", "rectangle.inset.topright.filled", false, true, false},
    {"左下", "左下", "rectangle.inset.bottomleft.filled", true, false, true},
    {"右下", "右下", "rectangle.inset.bottomright.filled", false, true, true},
}};

const SideInfo& info(Side s) {
    // Raw values 1 to 9 give rows 0 to 8, so the rows must stay in the order of `Side::Value`.
    return kInfo[s.rawValue() - 1];
}

}  // namespace

std::string_view Side::title() const {
    return info(*this).title;
}
std::string_view Side::name() const {
    return info(*this).name;
}
std::string_view Side::symbol() const {
    return info(*this).symbol;
}
bool Side::anchorsLeft() const {
    return info(*this).anchorsLeft;
}
bool Side::anchorsRight() const {
    return info(*this).anchorsRight;
}
bool Side::anchorsBottom() const {
    return info(*this).anchorsBottom;
}

Rect Side::target(Rect in, Size size) const {
    const double w = in.width;
    const double h = in.height;
    // Truncated, never rounded up: with an odd width the middle column
    // belongs to neither half.
    const double hw = std::floor(w * 0.5);
    const double hh = std::floor(h * 0.5);
    switch (value_) {
        case left:
            return {in.minX(), in.minY(), hw, h};
        case top:
            // With y upward the upper half starts below maxY: height 875 at y 0 gives hh 437 and y
            // 438.
            return {in.minX(), in.maxY() - hh, w, hh};
        case right:
            return {in.maxX() - hw, in.minY(), hw, h};
        case maximize:
            return in;
        case center: {
            // Capped so that an oversized window fills the frame instead of spilling out.
            const double cw = std::min(w, size.width);
            const double ch = std::min(h, size.height);
            return {in.minX() + std::floor((w - cw) * 0.5), in.minY() + std::floor((h - ch) * 0.5),
                    cw, ch};
        }
        case topLeft:
            return {in.minX(), in.maxY() - hh, hw, hh};
        case topRight:
            return {in.maxX() - hw, in.maxY() - hh, hw, hh};
        case bottomLeft:
            return {in.minX(), in.minY(), hw, hh};
        case bottomRight:
            return {in.maxX() - hw, in.minY(), hw, hh};
    }
    return in;
}

}  // namespace kadorina
