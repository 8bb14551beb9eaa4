// The "--icons" and "--icon-preview" modes of the built executable, run with
// no display in a private working directory.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <memory>

#include "fifo_reader.h"

namespace {

// The status keeps its -1 when the program never starts, crashes or runs out of time, so comparing
// it with 0 or 1 fails in those cases too.
struct Run {
    int status = -1;
    QString errors;
    QByteArray output;
};

// What stands at a path: its type and, for a device, which one.
struct Node {
    mode_t type = 0;
    dev_t device = 0;
    friend bool operator==(const Node&, const Node&) = default;
};

// Uses lstat, so a link is described as the link and not as what it points to. Nothing at the path
// gives type 0, which differs from every real type.
Node nodeAt(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return {};
    }
    // The mask drops the permission bits, so only the kind of node counts. The device number is
    // kept for character devices alone and is 0 for the rest.
    return {static_cast<mode_t>(st.st_mode & S_IFMT), S_ISCHR(st.st_mode) ? st.st_rdev : 0};
}

// Bytes that do not decode as PNG give QSize(), which is -1 by -1 and so never equals an expected
// size.
QSize pngSizeOf(const QByteArray& bytes) {
    QImage image;
    return image.loadFromData(bytes, "PNG") ? image.size() : QSize();
}

// QTest runs the private slots as cases, apart from initTestCase, cleanup and the _data slot that
// supplies rows. Q_OBJECT in a source file is why the .moc is included at the end.
class IconModes : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir work_;

    // Blocks until the program has ended. Relative paths in the arguments resolve against the same
    // directory that at() uses.
    Run run(const QStringList& args) {
        QProcess process;
        process.setProgram(qEnvironmentVariable("KADORINA"));
        process.setArguments(args);
        process.setWorkingDirectory(work_.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The rest of the environment is inherited; only what could lead the program to a display
        // or force a Qt platform on it is taken out.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            env.remove(name);
        }
        process.setProcessEnvironment(env);
        process.start();
        Run result;
        // Waiting also fails when the program could not be started. A program still running is
        // killed and waited for before the QProcess is destroyed, and the caller gets the
        // untouched Run.
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
            process.kill();
            process.waitForFinished();
            return result;
        }
        result.status = process.exitCode();
        result.errors = QString::fromLocal8Bit(process.readAllStandardError());
        result.output = process.readAllStandardOutput();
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
    // When a check fails here, QTest runs none of the cases.
    void initTestCase() {
        QVERIFY2(QFileInfo(qEnvironmentVariable("KADORINA")).isExecutable(),
                 "KADORINA must name the built executable");
        QVERIFY(work_.isValid());
    }

    void cleanup() {
        // A fresh working directory for every case (FIFOs and devices too).
        QDir dir(work_.path());
        // AllEntries alone leaves out FIFOs, devices and dangling links; QDir::System adds them.
        for (const QString& entry :
             dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            QFileInfo info(dir.filePath(entry));
            if (info.isDir()) {
                QDir(info.filePath()).removeRecursively();
            } else {
                // Removes a link itself, not its target, so the link and its FIFO may go in either
                // order.
                QFile::remove(info.filePath());
            }
        }
    }

    // Neither out nor App.iconset exists beforehand, so both levels have to be created by the
    // program.
    void iconsWritesTheSetIntoARelativeDirectory() {
        const Run r = run({"--icons", "out/App.iconset"});
        QCOMPARE(r.status, 0);
        // Only lines with the program's own prefix count as errors; other output, such as Qt
        // warnings, is let through.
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
        // The large picture lands beside the set, not in it, and no other visible entry may be
        // left there.
        QCOMPARE(QDir(at("out")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList({"App.iconset", "icon_1024.png"}));
    }

    void iconsIsCheckedBeforeThePreview() {
        const Run r = run({"--icon-preview", "preview.png", "--icons", "set"});
        QCOMPARE(r.status, 0);
        QCOMPARE(pngSize(at("set/icon_16x16.png")), QSize(16, 16));
        QVERIFY(!QFileInfo::exists(at("preview.png")));
    }

    // With no directory after it, "--icons" does not take precedence and the preview is still
    // written.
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
        // qRgb has full alpha and pixel() returns alpha as well, so the background must be opaque
        // as well as white.
        QCOMPARE(picture.pixel(0, 0), qRgb(255, 255, 255));
        QCOMPARE(picture.pixel(415, 5), qRgb(255, 255, 255));
        QCOMPARE(picture.pixel(260, 100), qRgb(0, 0, 0));  // the trusted image's divider
        QCOMPARE(picture.pixel(365, 100), qRgb(0, 0, 0));  // the other one's
    }

    // Whatever is not a regular file is written into or refused, never
    // replaced; a FIFO nobody reads fails at once instead of hanging.
    void iconPreviewNeverReplacesWhatIsNotAFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");  // empty: nothing said
        QTest::newRow("FIFO with a reader") << "fifo" << 0 << "";
        QTest::newRow("link to a FIFO with a reader") << "link to fifo" << 0 << "";
        QTest::newRow("FIFO without a reader")
            << "lonely fifo" << 1 << "cannot write target: nothing is reading from the FIFO";
        QTest::newRow("directory") << "directory" << 1 << "cannot write target: Is a directory";
        // Devices made here (1,3 and 1,7 are the null and full devices):
        // the system's own are never put at risk.
        QTest::newRow("null device") << "null" << 0 << "";
        QTest::newRow("full device")
            << "full" << 1 << "cannot write target: No space left on device";
    }

    // Each row puts its node at "target", attaches a reader if needed, notes what stands there,
    // runs the program and compares again.
    void iconPreviewNeverReplacesWhatIsNotAFile() {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QString, message);
        const QString target = at("target");
        const QByteArray native = QFile::encodeName(target);
        std::unique_ptr<kadorina::testing::FifoReader> reader;
        if (kind == "fifo" || kind == "lonely fifo") {
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        } else if (kind == "link to fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(at("fifo")).constData(), 0600), 0);
            QVERIFY(QFile::link(at("fifo"), target));
        } else if (kind == "directory") {
            QVERIFY(QDir().mkdir(target));
        } else {
            // QSKIP leaves out just the current row. Even root may be refused by mknod, hence the
            // second skip below.
            if (::geteuid() != 0) {
                QSKIP("making a device node needs root");
            }
            // Every kind not matched above ends up here, and anything but "null" becomes the full
            // device, so a new kind needs its own branch.
            const dev_t device = kind == "null" ? makedev(1, 3) : makedev(1, 7);
            if (::mknod(native.constData(), S_IFCHR | 0600, device) != 0) {
                QSKIP("device nodes cannot be made here");
            }
        }
        if (kind == "fifo" || kind == "link to fifo") {
            // The read end must be open before the program starts, or this row would be the same
            // as the lonely FIFO. The path may go through the link.
            reader = std::make_unique<kadorina::testing::FifoReader>(native.toStdString());
            QVERIFY(reader->opened());
        }
        const Node before = nodeAt(target);

        const Run r = run({"--icon-preview", "target"});
        QCOMPARE(r.status, status);
        if (message.isEmpty()) {
            QVERIFY2(!r.errors.contains("kadorina:"), qPrintable(r.errors));
        } else {
            QVERIFY2(r.errors.contains("kadorina: " + message), qPrintable(r.errors));
        }
        if (reader) {
            // The thread has been draining the FIFO during the run; take() joins it before handing
            // over the bytes.
            const std::string bytes = reader->take(std::chrono::seconds(5));
            QCOMPARE(pngSizeOf(QByteArray::fromStdString(bytes)), QSize(420, 200));
        }
        QVERIFY2(nodeAt(target) == before, "what stood there is still there");
        // The comparison above saw only the link, so the FIFO behind it is checked separately.
        if (kind == "link to fifo") {
            QVERIFY(nodeAt(at("fifo")).type == S_IFIFO);
        }
    }

    // Standard output is captured by QProcess, so the picture is decoded from there and the
    // working directory must stay empty.
    void iconPreviewWritesToStandardOutput() {
        const Run r = run({"--icon-preview", "/dev/stdout"});
        QCOMPARE(r.status, 0);
        QVERIFY2(!r.errors.contains("kadorina:"), qPrintable(r.errors));
        QCOMPARE(pngSizeOf(r.output), QSize(420, 200));
        QCOMPARE(QDir(work_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
    }

    // One name of the set is taken by a FIFO without a reader. A program that hung on it would be
    // killed by run() and show up as -1, not 1.
    void iconsNeverReplacesWhatIsNotAFile() {
        QVERIFY(QDir().mkpath(at("set")));
        const QByteArray fifo = QFile::encodeName(at("set/icon_16x16.png"));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        const Run r = run({"--icons", "set"});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.errors.contains(
                     "kadorina: cannot write set/icon_16x16.png: nothing is reading from the FIFO"),
                 qPrintable(r.errors));
        QVERIFY(nodeAt(at("set/icon_16x16.png")).type == S_IFIFO);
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

// The guiless main creates only a QCoreApplication, so the test needs no display either; QImage
// works without one.
QTEST_GUILESS_MAIN(IconModes)
#include "icon_modes_test.moc"
