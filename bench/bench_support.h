#pragma once

// What the X11 benchmarks share: a connection served by a poll loop the way
// the application's main loop serves it, and the printing of a latency
// distribution.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "poll_loop.h"
#include "x_connection.h"
#include "x_keymap.h"
#include "x_loop.h"

namespace kadorina::bench {

struct XClient {
    std::unique_ptr<XConnection> conn;
    std::unique_ptr<XKeymap> keymap;
};

// A connection to `display` routed by `loop`, and its keymap; says why on
// standard error and returns an empty client when either cannot be had.
inline XClient connect(testing::PollLoop& loop, const std::string& display) {
    std::string error;
    XClient x;
    x.conn = testing::openOnLoop(loop, display.c_str(), &error);
    if (!x.conn) {
        std::fprintf(stderr, "no X connection: %s\n", error.c_str());
        return {};
    }
    x.keymap = XKeymap::create(*x.conn);
    if (!x.keymap) {
        std::fprintf(stderr, "no XKB\n");
        return {};
    }
    return x;
}

// One line: how many, median, p95, p99 and the maximum, in microseconds.
inline void report(const char* what, std::vector<double> us) {
    if (us.empty()) {
        std::printf("%-58s n=   0\n", what);
        return;
    }
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<std::size_t>(q * (us.size() - 1) + 0.5))];
    };
    std::printf("%-58s n=%4zu  median %8.1f us  p95 %8.1f us  p99 %8.1f us  max %8.1f us\n", what,
                us.size(), at(0.5), at(0.95), at(0.99), us.back());
}

}  // namespace kadorina::bench
