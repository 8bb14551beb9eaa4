#pragma once

namespace kadorina {

// The sounds the user interface makes, behind an interface so that tests can
// count them.
//
// Contract: main thread only; nothing blocks, nothing fails visibly (a
// system without a bell stays silent).
class Alerts {
  public:
    virtual ~Alerts() = default;

    // The system beep: a refused key, a snap that could not be made.
    virtual void beep() = 0;
};

// The desktop's own bell (on X11 an XBell request through Qt).
class SystemAlerts final : public Alerts {
  public:
    void beep() override;
};

}  // namespace kadorina
