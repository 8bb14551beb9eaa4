#pragma once

#include <QMetaObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace kadorina {

class XConnection;

// Services the program's X connection from the Qt event loop of the calling
// thread: what the server sends is read and routed when its socket becomes
// readable, and the events xcb has already read (while someone waited for a
// reply) are routed each time before the loop goes to sleep, since the socket
// does not become readable again for those.
//
// When the connection is found lost, the pump stops watching it and calls
// `onLost` at once, from the loop, before anything else runs: not later
// through the main queue, because the process may be ended right after (Qt
// ends it when its own connection to the same server breaks).
//
// Main thread only; must not outlive the connection.
class XEventPump {
  public:
    XEventPump(XConnection& conn, std::function<void()> onLost);
    ~XEventPump();
    XEventPump(const XEventPump&) = delete;
    XEventPump& operator=(const XEventPump&) = delete;

  private:
    void readable();
    void lost();

    XConnection& conn_;
    std::function<void()> onLost_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QMetaObject::Connection beforeSleep_;
    bool lost_ = false;
};

}  // namespace kadorina
