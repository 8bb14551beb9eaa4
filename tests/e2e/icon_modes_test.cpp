// The "--icons" and "--icon-preview" modes of the built executable, run with
// no display in a private working directory.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Run {
    int status = -1;
    QString errors;
};

class IconModes : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir work_;

    Run run(const QStringList& args) {
        QProcess process;
        process.setProgram(qEnvironmentVariable("KADORINA"));
        process.setArguments(args);
        process.setWorkingDirectory(work_.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            env.remove(name);
        }
        process.setProcessEnvironment(env);
        process.start();
        Run result;
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
            process.kill();
            process.waitForFinished();
            return result;
        }
        result.status = process.exitCode();
        result.errors = QString::fromLocal8Bit(process.readAllStandardError());
        return result;
    }

    QString at(const QString& relative) const { return work_.filePath(relative); }

    static QSize pngSize(const QString& path) {
        QImage image;
        return image.load(path, "PNG") ? image.size() : QSize();
    }

    void makeFile(const QString& relative) {
        QFile file(at(relative));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("a file, not a directory");
    }

  private slots:
    void initTestCase() {
        QVERIFY2(QFileInfo(qEnvironmentVariable("KADORINA")).isExecutable(),
                 "KADORINA must name the built executable");
        QVERIFY(work_.isValid());
    }

    void cleanup() {
        // A fresh working directory for every case.
        QDir dir(work_.path());
        for (const QString& entry : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            QFileInfo info(dir.filePath(entry));
            if (info.isDir()) {
                QDir(info.filePath()).removeRecursively();
            } else {
                QFile::remove(info.filePath());
            }
        }
    }

    void iconsWritesTheSetIntoARelativeDirectory() {
        const Run r = run({"--icons", "out/App.iconset"});
        QCOMPARE(r.status, 0);
        QVERIFY2(!r.errors.contains("kadorina:"), qPrintable(r.errors));
        const std::pair<const char*, int> files[] = {
            {"icon_16x16.png", 16},    {"icon_16x16@2x.png", 32},
            {"icon_32x32.png", 32},    {"icon_32x32@2x.png", 64},
            {"icon_128x128.png", 128}, {"icon_128x128@2x.png", 256},
            {"icon_256x256.png", 256}, {"icon_256x256@2x.png", 512},
            {"icon_512x512.png", 512}, {"icon_512x512@2x.png", 1024},
        };
        for (const auto& [name, n] : files) {
            QCOMPARE(pngSize(at(QStringLiteral("out/App.iconset/") + name)), QSize(n, n));
        }
        QCOMPARE(QDir(at("out/App.iconset")).entryList(QDir::Files).size(), 10);
        QCOMPARE(pngSize(at("out/icon_1024.png")), QSize(1024, 1024));
        QCOMPARE(QDir(at("out")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList({"App.iconset", "icon_1024.png"}));
    }

    void iconsIsCheckedBeforeThePreview() {
        const Run r = run({"--icon-preview", "preview.png", "--icons", "set"});
        QCOMPARE(r.status, 0);
        QCOMPARE(pngSize(at("set/icon_16x16.png")), QSize(16, 16));
        QVERIFY(!QFileInfo::exists(at("preview.png")));
    }

    void aTrailingIconsIsIgnored() {
        const Run r = run({"--icon-preview", "preview.png", "--icons"});
        QCOMPARE(r.status, 0);
        QCOMPARE(pngSize(at("preview.png")), QSize(420, 200));
        QCOMPARE(QDir(work_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList({"preview.png"}));
    }

    void iconsEndsUnsuccessfullyWhenAFileCannotBeWritten() {
        // The tests may run as root, whom permissions do not stop: a file
        // stands where the directory must go.
        makeFile("blocker");
        const Run r = run({"--icons", "blocker/App.iconset"});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.errors.contains("kadorina: cannot write blocker/App.iconset/icon_16x16.png"),
                 qPrintable(r.errors));
    }

    void iconPreviewWritesThePicture() {
        const Run r = run({"--icon-preview", "preview.png"});
        QCOMPARE(r.status, 0);
        QVERIFY2(!r.errors.contains("kadorina:"), qPrintable(r.errors));
        QImage picture;
        QVERIFY(picture.load(at("preview.png"), "PNG"));
        QCOMPARE(picture.size(), QSize(420, 200));
        QCOMPARE(picture.pixel(0, 0), qRgb(255, 255, 255));
        QCOMPARE(picture.pixel(415, 5), qRgb(255, 255, 255));
        QCOMPARE(picture.pixel(260, 100), qRgb(0, 0, 0));  // the trusted image's divider
        QCOMPARE(picture.pixel(365, 100), qRgb(0, 0, 0));  // the other one's
    }

    void iconPreviewEndsUnsuccessfullyWhenTheFileCannotBeWritten() {
        makeFile("blocker");
        const Run r = run({"--icon-preview", "blocker/preview.png"});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.errors.contains("kadorina: cannot write blocker/preview.png"),
                 qPrintable(r.errors));
    }
};

}  // namespace

QTEST_GUILESS_MAIN(IconModes)
#include "icon_modes_test.moc"
