#pragma once

#include <QIcon>
#include <QPixmap>

#include "app_icon.h"

namespace kadorina {

// The program's icon for its windows: what the title bar, the task bar and
// the window switcher show (on X11, _NET_WM_ICON). The application icon's
// artwork, drawn at the sizes those places pick from, so that none of them
// has to scale a picture down. Needs a QGuiApplication; main thread only.
inline QIcon windowIcon() {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128}) {
        icon.addPixmap(QPixmap::fromImage(AppIcon::image(size)));
    }
    return icon;
}

}  // namespace kadorina
