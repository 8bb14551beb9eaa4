#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bus_connection.h"

namespace kadorina {

// A connection of this program's own to the bus at `address` (empty: the
// session bus as the environment names it), for a link that lives as long
// as the program: GIO's shared connection would end the whole process when
// the bus goes away, and would dispatch its calls wherever its first user
// asked. Null, with `error`, when no bus answers.
GDBusConnection* openPrivateBus(const std::string& address, std::string* error);

// A method call on `connection`, waiting at most `timeout`; a service that
// is not running is not started for it. Null on failure, `error` then says
// why (the D-Bus error's message).
VariantPtr callOn(GDBusConnection* connection, const BusConnection::Target& target,
                  const char* method, GVariant* args, const char* replyType,
                  std::chrono::milliseconds timeout, std::string* error = nullptr);

// A thread that runs a GLib main context of its own: the calls and signals
// a connection delivers there are handled while the main thread is busy or
// waiting for them, and never run underneath the main thread's callers.
//
// Whatever is registered inside `registerWith` (exported objects, signal
// subscriptions, name watches) is delivered on this thread: GDBus uses the
// thread-default context of the moment of registration. Call it before
// `start`. Stops (and joins) when destroyed.
class BusThread {
  public:
    BusThread();
    ~BusThread();
    BusThread(const BusThread&) = delete;
    BusThread& operator=(const BusThread&) = delete;

    void registerWith(const std::function<void()>& registration);
    void start();
    void stop();

  private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace kadorina
