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

  private:
    struct Graph;

    std::unique_ptr<SignalWatch> signals_;
    std::unique_ptr<Graph> graph_;
    bool lostDisplay_ = false;
};

}  // namespace kadorina
