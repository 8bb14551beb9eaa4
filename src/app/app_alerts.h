#pragma once

#include <QString>
#include <QStringList>

#include "alerts.h"

namespace kadorina {

// What a modal alert shows.
struct AlertText {
    QString message;      // the headline
    QString informative;  // the explanation below it
    // The buttons from first (the default, answered by Return) to last;
    // empty for the single default button "OK".
    QStringList buttons;
};

// The beep and modal alerts, behind an interface so that tests can answer and
// count them.
//
// Contract: main thread only. `runModal` first brings the program to the
// front, so that the alert is not hidden behind the application the user was
// working in, then shows the alert and returns once it is answered:
// kFirstButton for the first button, kFirstButton + 1 for the second, and so
// on. An alert closed without a choice (Escape, the window's close button)
// answers as its last button, the one that changes nothing.
class AppAlerts : public Alerts {
  public:
    static constexpr int kFirstButton = 1000;

    virtual int runModal(const AlertText& alert) = 0;
};

// Alerts as Qt message boxes with the application icon; the beep is the
// desktop's bell.
class QtAppAlerts final : public AppAlerts {
  public:
    void beep() override;
    int runModal(const AlertText& alert) override;
};

}  // namespace kadorina
