// The process entry: one of the one-shot command-line modes, or the tray
// application.
#include <QApplication>
#include <QString>
#include <QTextStream>
#include <cstdio>
#include <string>
#include <vector>

#include "app_icon.h"
#include "entry/launch_mode.h"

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

    // Pictures and files need no display: without one chosen, draw offscreen.
    if (!kadorina::needsDisplay(mode.kind) && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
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
        case LaunchMode::settingsPng:
            std::fputs("kadorina: the self-check is not built yet\n", stderr);
            return 2;
        case LaunchMode::normal:
            break;
    }
    std::fputs("kadorina: the tray application is not built yet\n", stderr);
    return 2;
}
