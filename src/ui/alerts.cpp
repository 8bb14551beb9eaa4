/*
 * Passes the beep on to Qt and keeps no state.
 */
#include "alerts.h"

#include <QApplication>

namespace kadorina {

void SystemAlerts::beep() {
    QApplication::beep();
}

}  // namespace kadorina
