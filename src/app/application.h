#pragma once

#include <memory>

namespace kadorina {

class SignalWatch;

// The tray application: builds the one object graph of the running program
// on the X display ($DISPLAY), with the user's preference files, runs the Qt
// event loop until the program is asked to end, and gives back the system
// shortcuts it switched off on every way out: the quit item, SIGTERM, SIGINT
// and SIGHUP (delivered through `signalWatch`), and a lost X connection (ours or
// Qt's).
//
// Needs the QApplication (on the xcb platform); main thread only.
class Application {
  public:
    explicit Application(std::unique_ptr<SignalWatch> signalWatch);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs until the program ends; returns the exit status: 0 after an
    // orderly end, 1 when it could not start or lost its display.
    int exec();

    // Whether the X display ($DISPLAY) can be reached; when it cannot, says
    // so and why. For before the QApplication exists: Qt's xcb platform
    // aborts the process when it cannot connect, before the program could
    // tell the user anything.
    static bool displayReachable();

    // What a termination signal does: asks the event loop to end through its
    // orderly path. The request is queued, so that a signal that arrived
    // while the program was starting (delivered as soon as the watch starts,
    // before the loop runs) still ends the loop once it runs.
    static void endOnSignal(int signal);

  private:
    struct Graph;

    std::unique_ptr<SignalWatch> signals_;
    std::unique_ptr<Graph> graph_;
    bool lostDisplay_ = false;
};

}  // namespace kadorina
