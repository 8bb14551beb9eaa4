// GoogleTest with a QApplication on Qt's offscreen platform: the delegate's
// tray icon, menus and icons are real Qt objects.
#include <gtest/gtest.h>

#include <QApplication>
#include <QString>
#include <cstdio>

namespace {

// Qt's tray icon looks for the X11 tray's signal, which the offscreen
// platform does not have; every other message is printed as usual.
void quietTrayWarning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("systemTrayWindowChanged"))) {
        return;
    }
    std::fprintf(stderr, "%s\n",
                 qFormatLogMessage(type, context, message).toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qInstallMessageHandler(quietTrayWarning);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
