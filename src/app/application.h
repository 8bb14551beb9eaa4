#pragma once

#include <memory>

class QObject;

namespace kadorina {

class RestoreGuard;
class SignalWatch;
class SingleInstance;

// The tray application: builds the one object graph of the running program
// on the X display ($DISPLAY), with the user's preference files, runs the Qt
// event loop until the program is asked to end, and gives back the system
// shortcuts it switched off on every way out: the quit item, the signals of
// kOrderlyQuitSignals (SIGTERM and every other one whose default action would
// end it; delivered through `signalWatch`), and a lost X connection (ours or
// Qt's). Each way out gives back once, on the main thread, from the running
// objects; what is said about it is what the record on disk shows afterwards.
//
// `instance`, when given, is this session's one-instance lock: later
// launches handed over to it open the settings window. `guard`, when given,
// is dismissed once the record is empty at the end; otherwise it restores
// what is left after the process has gone.
//
// Needs the QApplication (on the xcb platform); main thread only.
class Application {
  public:
    explicit Application(std::unique_ptr<SignalWatch> signalWatch,
                         std::unique_ptr<SingleInstance> instance = nullptr,
                         std::unique_ptr<RestoreGuard> guard = nullptr);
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

    // Gives back the system shortcuts through the delegate (the first call
    // only) and dismisses the guard when the record is empty afterwards;
    // whether it was.
    bool giveBack();
    // The display is gone (our connection or Qt's): gives back, says what
    // became of the shortcuts, and ends the loop with status 1. Once.
    void displayLost();

    std::unique_ptr<SignalWatch> signals_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<RestoreGuard> guard_;
    std::unique_ptr<Graph> graph_;
    std::unique_ptr<QObject> lossHook_;
    bool lostDisplay_ = false;
    bool gaveBack_ = false;
    bool allBack_ = false;
};

}  // namespace kadorina
