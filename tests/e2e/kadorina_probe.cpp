// A small look at an X session from outside, for `make run` and end-to-end
// runs by hand:
//
//   kadorina_probe window [TITLE]     shows a sample window of this process and
//                                     prints its id; runs until ended
//   kadorina_probe frame WINDOW       the window's outer frame, WxH+X+Y
//   kadorina_probe expect SIDE WINDOW where the window belongs for SIDE (left, top,
//                                     right, maximize, center, topLeft,
//                                     topRight, bottomLeft, bottomRight)
//   kadorina_probe active             the active window's id
//   kadorina_probe clients PID        the top-level windows of a process
//   kadorina_probe tray-icon PID      the tray icon a process has embedded
//   kadorina_probe shot FILE [X Y W H [ZOOM]]
//                                     saves a picture of the screen (or of a
//                                     part of it, enlarged ZOOM times) as PNG
//
// Window ids are decimal or 0x-hexadecimal. Exit status 1 when the thing asked
// about is not there, 2 on wrong use.
#include <QApplication>
#include <QLabel>
#include <QString>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "x_probe.h"

namespace {

using kadorina::Side;
using kadorina::testing::describe;
using kadorina::testing::XProbe;

std::optional<Side> sideNamed(std::string_view name) {
    static constexpr std::pair<std::string_view, Side::Value> kNames[] = {
        {"left", Side::left},
        {"top", Side::top},
        {"right", Side::right},
        {"maximize", Side::maximize},
        {"center", Side::center},
        {"topLeft", Side::topLeft},
        {"topRight", Side::topRight},
        {"bottomLeft", Side::bottomLeft},
        {"bottomRight", Side::bottomRight},
    };
    for (const auto& [n, s] : kNames) {
        if (n == name) {
            return Side(s);
        }
    }
    return std::nullopt;
}

xcb_window_t windowArg(const char* text) {
    return static_cast<xcb_window_t>(std::strtoul(text, nullptr, 0));
}

int sampleWindow(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    const QString title = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                   : QStringLiteral("サンプル（別のプロセスのウインドウ）");
    QWidget window;
    window.setWindowTitle(title);
    window.setStyleSheet(QStringLiteral("background: #f4efe6;"));
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel(QStringLiteral("%1\n\nカドリナのショートカットで動きます").arg(title));
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("font-size: 22px; color: #5b4a33;"));
    layout->addWidget(label);
    window.resize(640, 420);
    window.show();
    QTimer::singleShot(0, &window, [&window] {
        std::printf("0x%llx\n", static_cast<unsigned long long>(window.winId()));
        std::fflush(stdout);
    });
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: kadorina_probe window|frame|expect|active|clients|tray-icon|shot ...\n",
                   stderr);
        return 2;
    }
    const std::string_view command = argv[1];
    if (command == "window") {
        return sampleWindow(argc, argv);
    }
    XProbe probe;
    if (!probe.ok()) {
        std::fputs("kadorina_probe: cannot connect to the X server\n", stderr);
        return 1;
    }
    if (command == "frame" && argc == 3) {
        const auto f = probe.outerFrame(windowArg(argv[2]));
        if (!f) {
            return 1;
        }
        std::printf("%s\n", describe(*f).c_str());
        return 0;
    }
    if (command == "expect" && argc == 4) {
        const auto side = sideNamed(argv[2]);
        const auto area = probe.workArea();
        const auto window = probe.outerFrame(windowArg(argv[3]));
        if (!side) {
            return 2;
        }
        if (!area || !window) {
            return 1;
        }
        std::printf("%s\n",
                    describe(kadorina::testing::expectedFrame(*side, *area, *window)).c_str());
        return 0;
    }
    if (command == "active") {
        const auto w = probe.activeWindow();
        std::printf("0x%x\n", w);
        return w == XCB_WINDOW_NONE ? 1 : 0;
    }
    if (command == "clients" && argc == 3) {
        const auto windows = probe.clientsOf(static_cast<pid_t>(std::atoi(argv[2])));
        for (const auto w : windows) {
            std::printf("0x%x %s\n", w, probe.title(w).c_str());
        }
        return windows.empty() ? 1 : 0;
    }
    if (command == "tray-icon" && argc == 3) {
        const auto w = probe.trayIconOf(static_cast<pid_t>(std::atoi(argv[2])));
        if (w == XCB_WINDOW_NONE) {
            return 1;
        }
        const auto f = probe.geometry(w);
        std::printf("0x%x %s\n", w, f ? describe(*f).c_str() : "");
        return 0;
    }
    if (command == "shot" && (argc == 3 || argc == 7 || argc == 8)) {
        QImage image = probe.screenshot();
        if (argc >= 7) {
            image = image.copy(std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                               std::atoi(argv[6]));
        }
        if (argc == 8 && std::atoi(argv[7]) > 1) {
            image = image.scaled(image.size() * std::atoi(argv[7]));
        }
        return !image.isNull() && image.save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
    }
    std::fputs("kadorina_probe: wrong use; see the comment at the top of kadorina_probe.cpp\n",
               stderr);
    return 2;
}
