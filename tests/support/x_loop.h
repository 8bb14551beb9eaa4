#pragma once

#include <memory>
#include <string>

#include "poll_loop.h"
#include "x_connection.h"

namespace kadorina::testing {

// A connection to `display` (nullptr: $DISPLAY) run by `loop` the way the
// application's main loop runs it: its events are routed when the socket is
// readable, those already read off it before the loop sleeps, and the socket
// is no longer watched once the connection is lost. Null, with the reason in
// `error`, when the server cannot be reached. `loop` must outlive the
// connection's use.
inline std::unique_ptr<XConnection> openOnLoop(PollLoop& loop, const char* display,
                                               std::string* error) {
    auto conn = XConnection::open(loop, display, error);
    if (!conn) {
        return nullptr;
    }
    XConnection* c = conn.get();
    const int fd = c->fd();
    loop.watch(fd, [&loop, c, fd] {
        if (!c->dispatchPending()) {
            loop.unwatch(fd);
        }
    });
    loop.beforeSleep([c] { c->dispatchQueued(); });
    return conn;
}

}  // namespace kadorina::testing
