#pragma once

namespace kadorina {

// Frames and sizes are doubles throughout; only what is written to another
// window is rounded. Screen frames use a bottom-left origin with y upward
// unless a function says otherwise.
struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    Size size() const { return {width, height}; }
    Point origin() const { return {x, y}; }
    bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }

    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace kadorina
