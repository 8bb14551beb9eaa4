// kwin_test_window: a plain top-level window for tests that drive KWin. Run
// with QT_QPA_PLATFORM=wayland it is a Wayland (xdg-shell) client; with
// QT_QPA_PLATFORM=xcb an X11 client of Xwayland.
//
// It reports on standard output, one line each, flushed at once:
//   shown <width> <height>                     the first time it is exposed
//   key <press|release> <scancode> <qt key>    every key event it receives;
//                                              the scan code is the XKB one
//                                              (evdev + 8) on both platforms
//   resized <width> <height>                   a new size of its contents
//   focus <in|out>                             it gained or lost the keyboard
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QSize>

#include <cstdio>

namespace {

void report(const QString& line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// "WxH" with both at least 1; an invalid size otherwise.
QSize parseSize(const QString& text) {
    const auto parts = text.split(QLatin1Char('x'));
    if (parts.size() != 2) {
        return {};
    }
    bool okWidth = false;
    bool okHeight = false;
    const QSize size(parts[0].toInt(&okWidth), parts[1].toInt(&okHeight));
    return okWidth && okHeight && size.width() > 0 && size.height() > 0 ? size : QSize();
}

class TestWindow : public QRasterWindow {
  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(QPoint(), size()), QColor(0x3d, 0x7a, 0xb8));
    }
    void exposeEvent(QExposeEvent* event) override {
        QRasterWindow::exposeEvent(event);
        if (isExposed() && !shown_) {
            shown_ = true;
            report(QStringLiteral("shown %1 %2").arg(width()).arg(height()));
        }
    }
    void resizeEvent(QResizeEvent* event) override {
        QRasterWindow::resizeEvent(event);
        if (shown_) {
            report(QStringLiteral("resized %1 %2").arg(width()).arg(height()));
        }
    }
    void keyPressEvent(QKeyEvent* event) override { reportKey(QStringLiteral("press"), event); }
    void keyReleaseEvent(QKeyEvent* event) override { reportKey(QStringLiteral("release"), event); }
    void focusInEvent(QFocusEvent*) override { report(QStringLiteral("focus in")); }
    void focusOutEvent(QFocusEvent*) override { report(QStringLiteral("focus out")); }

  private:
    static void reportKey(const QString& kind, QKeyEvent* event) {
        report(QStringLiteral("key %1 %2 %3")
                   .arg(kind)
                   .arg(event->nativeScanCode())
                   .arg(event->key()));
    }

    bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A window for tests that drive KWin."));
    parser.addHelpOption();
    const QCommandLineOption sizeOption(QStringLiteral("size"),
                                        QStringLiteral("Initial size of the contents."),
                                        QStringLiteral("WxH"), QStringLiteral("640x480"));
    const QCommandLineOption minimumOption(QStringLiteral("min-size"),
                                           QStringLiteral("Minimum size of the contents."),
                                           QStringLiteral("WxH"));
    const QCommandLineOption titleOption(QStringLiteral("title"), QStringLiteral("Window title."),
                                         QStringLiteral("text"),
                                         QStringLiteral("kwin_test_window"));
    const QCommandLineOption maximizedOption(QStringLiteral("maximized"),
                                             QStringLiteral("Start maximised."));
    parser.addOptions({sizeOption, minimumOption, titleOption, maximizedOption});
    parser.process(app);

    const QSize size = parseSize(parser.value(sizeOption));
    const QSize minimum =
        parser.isSet(minimumOption) ? parseSize(parser.value(minimumOption)) : QSize(1, 1);
    if (!size.isValid() || !minimum.isValid()) {
        std::fputs("kwin_test_window: sizes are WxH with both at least 1\n", stderr);
        return 1;
    }
    TestWindow window;
    window.setTitle(parser.value(titleOption));
    window.setMinimumSize(minimum);
    window.resize(size);
    if (parser.isSet(maximizedOption)) {
        window.showMaximized();
    } else {
        window.show();
    }
    return QGuiApplication::exec();
}
