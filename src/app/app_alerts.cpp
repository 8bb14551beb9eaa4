#include "app_alerts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <vector>

#include "app_icon.h"

namespace kadorina {

void QtAppAlerts::beep() {
    QApplication::beep();
}

int QtAppAlerts::runModal(const AlertText& alert) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("カドリナ"));
    box.setIconPixmap(QPixmap::fromImage(AppIcon::image(64)));
    box.setText(alert.message);
    box.setInformativeText(alert.informative);
    box.setTextFormat(Qt::PlainText);
    const QStringList titles =
        alert.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : alert.buttons;
    std::vector<QAbstractButton*> buttons;
    for (int i = 0; i < titles.size(); ++i) {
        const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        buttons.push_back(box.addButton(titles[i], role));
    }
    box.setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    box.setEscapeButton(buttons.back());
    // An accessory program has no window in front: the alert has to take the
    // focus itself once it is shown (the window manager may otherwise leave
    // it behind the active window).
    QTimer::singleShot(0, &box, [&box] {
        box.raise();
        box.activateWindow();
    });
    box.exec();
    const auto* chosen = box.clickedButton();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (buttons[i] == chosen) {
            return kFirstButton + static_cast<int>(i);
        }
    }
    return kFirstButton + static_cast<int>(buttons.size()) - 1;
}

}  // namespace kadorina
