// The process entry: one of the one-shot command-line modes, or the tray
// application.
#include <signal.h>

#include <QApplication>
#include <QString>
#include <QTextStream>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app_icon.h"
#include "application.h"
#include "entry/launch_mode.h"
#include "self_test.h"
#include "signal_watch.h"

namespace {

int finish(const kadorina::ExportResult& result) {
    QTextStream err(stderr);
    for (const QString& line : result.messages) {
        err << "kadorina: " << line << Qt::endl;
    }
    return result.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    using kadorina::LaunchMode;
    const LaunchMode mode = kadorina::chooseLaunchMode(std::vector<std::string>(argv, argv + argc));
    if (mode.kind == LaunchMode::help || mode.kind == LaunchMode::version) {
        const std::string text = mode.kind == LaunchMode::help ? std::string(kadorina::usageText())
                                                               : kadorina::versionText();
        return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
    }

    std::unique_ptr<kadorina::SignalWatch> signalWatch;
    if (mode.kind == LaunchMode::normal) {
        // Before any thread exists (the QApplication starts some), so that
        // every thread leaves these signals to the main loop.
        std::string error;
        signalWatch = kadorina::SignalWatch::create({SIGTERM, SIGINT, SIGHUP}, &error);
        if (!signalWatch) {
            std::fprintf(stderr, "kadorina: %s; a signal will end the program abruptly\n",
                         error.c_str());
        }
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            std::fputs(
                "kadorina: no X display (DISPLAY is not set): Kadorina moves the windows "
                "of an X11 session and needs one\n",
                stderr);
            return 1;
        }
        // Qt would end the process without a word of ours when it cannot connect.
        if (!kadorina::Application::displayReachable()) {
            return 1;
        }
        // Its windows are X11 windows beside the ones it moves, also in a
        // Wayland session (through Xwayland).
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "xcb");
        }
    } else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // Pictures and files need no display: without one chosen, draw offscreen.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const QString argument = QString::fromLocal8Bit(mode.argument.c_str());

    switch (mode.kind) {
        case LaunchMode::icons:
            return finish(kadorina::AppIcon::writeIconset(argument));
        case LaunchMode::iconPreview:
            return finish(kadorina::AppIcon::preview(argument));
        case LaunchMode::selfTest:
            return kadorina::SelfTest().run() ? 0 : 1;
        case LaunchMode::settingsPng:
            return kadorina::SelfTest().settingsPNG(argument) ? 0 : 1;
        case LaunchMode::normal:
        case LaunchMode::help:
        case LaunchMode::version:
            break;
    }
    QApplication::setApplicationName(QStringLiteral("kadorina"));
    QApplication::setDesktopFileName(QStringLiteral("kadorina"));
    kadorina::Application application(std::move(signalWatch));
    return application.exec();
}
