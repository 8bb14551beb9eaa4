// The "--selftest" and "--settings-png" modes of the built executable, with
// HOME pointing at a private directory that already holds the user's own
// settings and shortcut table: the run inside a private X session (Xvfb +
// openbox), the run without any display, and the settings picture.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What a passing run prints, line by line.
const QStringList kPassingLines = {
    "✓ 既定は ⌥⌘← ⌥⌘↑ ⌥⌘→ ⌃⌥↩ ⌃⌥C ⌃⌥U ⌃⌥I ⌃⌥J ⌃⌥K（⌥⌘← ⌥⌘↑ ⌥⌘→ ⌃⌥↩ ⌃⌥C ⌃⌥U ⌃⌥I ⌃⌥J ⌃⌥K）",
    "✓ 既定のキーに重複がない",
    "✓ 全部の項目にアイコンがある",
    "✓ 最大化は visibleFrame いっぱい",
    "✓ 左上",
    "✓ 右上",
    "✓ 左下",
    "✓ 右下",
    "✓ 左・右・上は今までどおり",
    "✓ 中央は大きさを変えない",
    "✓ 中央：奇数の余りは切り捨て",
    "✓ 中央：画面より大きいときは画面に収める",
    "✓ 別の画面の左上・右下",
    "✓ 別の画面の中央",
    "✓ 四隅は寄せる端の指定が合う",
    "✓ 既定は Mac 標準と重ならない",
    "✓ 左を ⌃← に変えられる",
    "✓ 同じキーを上に付けると左は「なし」",
    "✓ delete で「なし」",
    "✓ すべて既定に戻す",
    "✓ 同じキーを最大化に付けると中央は「なし」",
    "✓ ⌃← は「左の操作スペースに移動」と重なる（79）",
    "✓ Mac 側で変えたキーを読む",
    "✓ 止める：⌃← の 79 だけ止まる（stopped=[\"79\"]）",
    "✓ 止めたあとは重ならない",
    "✓ キーを変えると前に止めたものは戻る",
    "✓ 元から止めていたものは記録しない（stopped=[]）",
    "✓ また ⌃← にすると 79 が止まる",
    "✓ オフで 79 は戻り、81 は止めたまま",
    "✓ オフのあとは重なりが見える",
    "✓ 一時停止のあいだは Mac 標準に戻す",
    "✓ 一時停止を外すとまた止める",
    "✓ 終了するとき止めたものを戻す",
    "✓ 次に起動したらまた止める",
    "✓ 止めていないときは登録される（registered=1）",
    "✓ 一時停止で全部外れる",
    "✓ 止めているあいだは押しても呼ばれない",
    "✓ 止めるを外すと押して呼ばれる（got=[\"左\"]）",
};

// The user's own settings: a changed shortcut, the pause switch, the option
// and a record of one stopped system shortcut.
const QByteArray kUserDomain =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>hotkeys</key>\n"
    "  <dict>\n"
    "    <key>1</key>\n"
    "    <data>eyJjb2RlIjoxMjMsIm1vZHMiOjQwOTYsImNoYXIiOiLihpAifQ==</data>\n"
    "  </dict>\n"
    "  <key>paused</key>\n"
    "  <true/>\n"
    "  <key>stopSystemKeys</key>\n"
    "  <true/>\n"
    "  <key>systemKeysStopped</key>\n"
    "  <array>\n"
    "    <string>79</string>\n"
    "  </array>\n"
    "</dict>\n"
    "</plist>\n";

// The user's own shortcut table: "79" switched off.
const QByteArray kUserTable =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>AppleSymbolicHotKeys</key>\n"
    "  <dict>\n"
    "    <key>79</key>\n"
    "    <dict>\n"
    "      <key>enabled</key>\n"
    "      <false/>\n"
    "      <key>value</key>\n"
    "      <dict>\n"
    "        <key>parameters</key>\n"
    "        <array>\n"
    "          <integer>65535</integer>\n"
    "          <integer>123</integer>\n"
    "          <integer>8650752</integer>\n"
    "        </array>\n"
    "        <key>type</key>\n"
    "        <string>standard</string>\n"
    "      </dict>\n"
    "    </dict>\n"
    "  </dict>\n"
    "</dict>\n"
    "</plist>\n";

// What an earlier run that was cut short left behind: paused, every
// shortcut taken away, and a table with "79" moved.
const QByteArray kStaleSuite =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>paused</key>\n"
    "  <true/>\n"
    "  <key>hotkeys</key>\n"
    "  <dict>\n"
    "    <key>1</key><data></data><key>2</key><data></data><key>3</key><data></data>\n"
    "  </dict>\n"
    "</dict>\n"
    "</plist>\n";

struct Run {
    int status = -1;
    QStringList lines;
    QString errors;
};

class SelfTestMode : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir home_;
    QMap<QString, QByteArray> userFiles_;

    QString prefs() const { return home_.filePath("Library/Preferences"); }

    void writeFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
        QCOMPARE(file.write(bytes), bytes.size());
    }

    // Runs the executable with HOME at the private directory; in a private X
    // session when `session` is true, else with no display at all.
    Run run(const QStringList& args, bool session) {
        QProcess process;
        QStringList arguments;
        if (session) {
            process.setProgram(qEnvironmentVariable("X_SESSION_RUN"));
            arguments << "--" << qEnvironmentVariable("KADORINA");
        } else {
            process.setProgram(qEnvironmentVariable("KADORINA"));
        }
        process.setArguments(arguments + args);
        process.setWorkingDirectory(home_.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            env.remove(name);
        }
        env.insert("HOME", home_.path());
        process.setProcessEnvironment(env);
        process.start();
        Run result;
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
            process.kill();
            process.waitForFinished();
            return result;
        }
        result.status = process.exitCode();
        result.lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n');
        if (!result.lines.isEmpty() && result.lines.last().isEmpty()) {
            result.lines.removeLast();
        }
        result.errors = QString::fromLocal8Bit(process.readAllStandardError());
        return result;
    }

    // The preference directory holds the user's files, byte for byte, and
    // nothing else.
    void verifyOnlyUserFilesLeft() {
        const QStringList left =
            QDir(prefs()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(left, QStringList(userFiles_.keys()));
        for (auto it = userFiles_.cbegin(); it != userFiles_.cend(); ++it) {
            QFile file(QDir(prefs()).filePath(it.key()));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), it.value());
        }
    }

  private slots:
    void initTestCase() {
        QVERIFY2(QFileInfo(qEnvironmentVariable("KADORINA")).isExecutable(),
                 "KADORINA must name the built executable");
        QVERIFY2(QFileInfo(qEnvironmentVariable("X_SESSION_RUN")).isExecutable(),
                 "X_SESSION_RUN must name kadorina_x_session_run");
        QVERIFY(home_.isValid());
    }

    void init() {
        QDir(home_.path()).removeRecursively();
        QVERIFY(QDir().mkpath(prefs()));
        userFiles_ = {{"com.larkfen-apps.kadorina.plist", kUserDomain},
                      {"com.apple.symbolichotkeys.plist", kUserTable}};
        for (auto it = userFiles_.cbegin(); it != userFiles_.cend(); ++it) {
            writeFile(QDir(prefs()).filePath(it.key()), it.value());
        }
    }

    void selfTestPassesEveryCheckInAnXSession() {
        // Left over from a run that was cut short; the new run starts afresh.
        writeFile(QDir(prefs()).filePath("kadorina.selftest.plist"), kStaleSuite);
        writeFile(QDir(prefs()).filePath("kadorina.selftest.symbolichotkeys.plist"), kUserTable);

        const Run r = run({"--selftest"}, true);
        QVERIFY2(r.status == 0, qPrintable(r.lines.join('\n') + '\n' + r.errors));
        QCOMPARE(r.lines, kPassingLines);
        verifyOnlyUserFilesLeft();
    }

    void selfTestWithoutADisplayRunsTheRestAndFails() {
        const Run r = run({"--selftest"}, false);
        QCOMPARE(r.status, 1);
        QCOMPARE(r.lines.size(), 37);
        QCOMPARE(r.lines.mid(0, 34), kPassingLines.mid(0, 34));
        QCOMPARE(r.lines[34], QString("✗ 止めていないときは登録される（registered=0）"));
        QCOMPARE(r.lines[35], kPassingLines[35]);
        QCOMPARE(r.lines[36],
                 QString("– 本物のキーを送る確認は未確認（X のディスプレイにつながっていない）"));
        QVERIFY2(r.errors.contains("DISPLAY is not set"), qPrintable(r.errors));
        verifyOnlyUserFilesLeft();
    }

    void settingsPngWritesThePicture() {
        const Run r = run({"--settings-png", "shot.png"}, false);
        QVERIFY2(r.status == 0, qPrintable(r.errors));
        QImage image;
        QVERIFY(image.load(home_.filePath("shot.png"), "PNG"));
        // The whole window: nine rows, two switches, the note and the button.
        QVERIFY2(image.width() >= 250 && image.width() <= 2000,
                 qPrintable(QString::number(image.width())));
        QVERIFY2(image.height() >= 350 && image.height() <= 3000,
                 qPrintable(QString::number(image.height())));
        // Drawn, not blank: the light background and darker text.
        QCOMPARE(image.pixelColor(image.width() / 2, image.height() - 2).alpha(), 255);
        QVERIFY(image.pixelColor(image.width() / 2, image.height() - 2).lightness() > 200);
        verifyOnlyUserFilesLeft();
    }

    void settingsPngIntoAMissingDirectoryFails() {
        const Run r = run({"--settings-png", "missing/shot.png"}, false);
        QCOMPARE(r.status, 1);
        QVERIFY2(r.errors.contains("missing/shot.png"), qPrintable(r.errors));
        QVERIFY(!QFileInfo::exists(home_.filePath("missing")));
        verifyOnlyUserFilesLeft();
    }
};

}  // namespace

QTEST_GUILESS_MAIN(SelfTestMode)
#include "self_test_mode_test.moc"
