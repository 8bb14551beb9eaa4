// The "--selftest" and "--settings-png" modes of the built executable, with
// HOME pointing at a private directory that already holds the user's own
// settings and shortcut table: the run inside a private X session (Xvfb +
// openbox), the run without any display, and the settings picture.
#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <memory>

#include "fifo_reader.h"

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

// What one run left behind. `status` stays -1 when the process did not start, timed out or
// crashed, so a check for 0 or 1 fails instead of mistaking that for an exit code.
struct Run {
    int status = -1;
    QStringList lines;
    QString errors;
    QByteArray output;
};

// Each private slot is one test, and `init` rebuilds the home directory before each of them. A
// test runs the executable through `run` or `runTogether`, checks what came out, and ends by
// comparing the preference directory with `userFiles_`.
class SelfTestMode : public QObject {
    Q_OBJECT

  private:
    // Both HOME and the working directory of the started processes, so a relative argument such as
    // "shot.png" lands in here.
    QTemporaryDir home_;
    // File name to expected bytes. The map keeps its keys sorted, which `verifyOnlyUserFilesLeft`
    // relies on when it compares them with a directory listing.
    QMap<QString, QByteArray> userFiles_;

    // Must agree with the XDG_CONFIG_HOME that `start` sets, which is ".config" under the same
    // home.
    QString prefs() const { return home_.filePath(".config/kadorina"); }

    // A failing check here returns from this helper only: the test is marked as failed, but the
    // caller carries on.
    void writeFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
        QCOMPARE(file.write(bytes), bytes.size());
    }

    // "a\nb\n" splits into "a", "b" and "", and the last is dropped. Just one empty line is
    // removed, so an extra blank line at the end of the output still makes a comparison fail.
    // Empty output gives an empty list.
    static QStringList linesOf(const QByteArray& output) {
        QStringList lines = QString::fromUtf8(output).split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty()) {
            lines.removeLast();
        }
        return lines;
    }

    // Runs `program` with `args` and HOME at the private directory; in a
    // private X session when `session` is true, else with no display at all.
    bool start(QProcess& process, const QString& program, const QStringList& args, bool session,
               const QMap<QString, QString>& extra = {}) {
        QStringList arguments;
        if (session) {
            // The process started is then the session wrapper. The "--" keeps arguments such as
            // "--selftest" for the program instead of the wrapper.
            process.setProgram(qEnvironmentVariable("X_SESSION_RUN"));
            arguments << "--" << program;
        } else {
            process.setProgram(program);
        }
        process.setArguments(arguments + args);
        process.setWorkingDirectory(home_.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Otherwise the desktop the tests are run from would leak in: a run meant to have no
        // display would find one, or Qt would be forced onto some platform plugin.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            env.remove(name);
        }
        env.insert("HOME", home_.path());
        env.insert("XDG_CONFIG_HOME", home_.filePath(".config"));
        // Applied last, so an entry in `extra` wins over the inherited environment and over the
        // values set above.
        for (auto it = extra.cbegin(); it != extra.cend(); ++it) {
            env.insert(it.key(), it.value());
        }
        process.setProcessEnvironment(env);
        process.start();
        // False from the wait covers both a failed start and the limit of 120 seconds; a crash
        // shows in the exit status. A non-zero exit code is still a normal exit and returns true,
        // since some tests expect one. The second wait lets the killed process end before its
        // QProcess is destroyed.
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
            process.kill();
            process.waitForFinished();
            return false;
        }
        return true;
    }

    // Runs the executable as `start` does.
    Run run(const QStringList& args, bool session) {
        QProcess process;
        Run result;
        if (!start(process, qEnvironmentVariable("KADORINA"), args, session)) {
            return result;
        }
        // With a session this is the wrapper's exit code, so the tests depend on the wrapper
        // handing on that of the program.
        result.status = process.exitCode();
        result.output = process.readAllStandardOutput();
        result.lines = linesOf(result.output);
        result.errors = QString::fromLocal8Bit(process.readAllStandardError());
        return result;
    }

    // Runs the executable `count` times at once, all in one private X
    // session when `session` is true. With "--settings-png" each run gets
    // its own file, shot.<n>.png.
    QList<Run> runTogether(const QStringList& args, int count, bool session) {
        // After `shift 2` the remaining arguments are those of the program. Each background
        // subshell has its own copy of `i`, so the increment that follows does not change its file
        // names. `$?` is the exit code of the command run inside the `if`. The final `wait` keeps
        // the shell alive until all runs have ended, so the files are complete when they are read.
        static const QString kScript = QStringLiteral(
            "k=$1; n=$2; shift 2; i=1\n"
            "while [ $i -le $n ]; do\n"
            "  (if [ \"$1\" = --settings-png ]; then \"$k\" \"$1\" shot.$i.png; else \"$k\" "
            "\"$@\"; fi\n"
            "   echo $? > status.$i) > out.$i 2> err.$i &\n"
            "  i=$((i + 1))\n"
            "done\n"
            "wait\n");
        QProcess process;
        QList<Run> runs;
        // After "-c" and the script, "sh" fills `$0`, so the executable is `$1` and the count
        // `$2`. The shell as a whole goes through `start`, which is why all the runs share one
        // session.
        if (!start(process, "/bin/sh",
                   QStringList{"-c", kScript, "sh", qEnvironmentVariable("KADORINA"),
                               QString::number(count)} +
                       args,
                   session, {{"XDG_RUNTIME_DIR", home_.filePath("runtime")}})) {
            // An empty list tells of the failure; callers compare the size with `count` before
            // they look at any run.
            return runs;
        }
        for (int i = 1; i <= count; ++i) {
            Run r;
            QFile status(home_.filePath(QStringLiteral("status.%1").arg(i)));
            QFile out(home_.filePath(QStringLiteral("out.%1").arg(i)));
            QFile err(home_.filePath(QStringLiteral("err.%1").arg(i)));
            // The shell's own exit code says nothing about the single runs, so each code comes
            // from its file. A file that cannot be opened leaves -1.
            if (status.open(QIODevice::ReadOnly)) {
                r.status = status.readAll().trimmed().toInt();
            }
            if (out.open(QIODevice::ReadOnly)) {
                r.output = out.readAll();
                r.lines = linesOf(r.output);
            }
            if (err.open(QIODevice::ReadOnly)) {
                r.errors = QString::fromLocal8Bit(err.readAll());
            }
            runs << r;
        }
        return runs;
    }

    // The preference directory holds the user's files, byte for byte, and
    // nothing else.
    void verifyOnlyUserFilesLeft() {
        // Hidden entries and subdirectories are listed too, so a forgotten temporary file or lock
        // is noticed. The listing is sorted by name, as the map's keys are, so the two lists can
        // be compared directly.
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
        // An unset variable gives an empty path, which is not executable, so it fails here as
        // well. A failure in this slot keeps the tests from running.
        QVERIFY2(QFileInfo(qEnvironmentVariable("KADORINA")).isExecutable(),
                 "KADORINA must name the built executable");
        QVERIFY2(QFileInfo(qEnvironmentVariable("X_SESSION_RUN")).isExecutable(),
                 "X_SESSION_RUN must name kadorina_x_session_run");
        QVERIFY(home_.isValid());
    }

    // Runs before every test and every data row. Output such as out.1 or shot.1.png from the test
    // before must not be taken for that of the next. The removal takes the home directory itself
    // away, and `mkpath` creates it again along with the preference directory.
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
        // The exit code is checked first because its message prints the whole output, including
        // the line of the check that failed.
        QVERIFY2(r.status == 0, qPrintable(r.lines.join('\n') + '\n' + r.errors));
        QCOMPARE(r.lines, kPassingLines);
        // This also requires that the two leftover files written above are gone.
        verifyOnlyUserFilesLeft();
    }

    void selfTestWithoutADisplayRunsTheRestAndFails() {
        const Run r = run({"--selftest"}, false);
        QCOMPARE(r.status, 1);
        // A full run prints 38 lines. The first 36 checks are still reported here, and one "not
        // checked" line stands for the last two, which press real keys: 36 + 1 = 37.
        QCOMPARE(r.lines.size(), 37);
        QCOMPARE(r.lines.mid(0, 34), kPassingLines.mid(0, 34));
        // Index 34 is the first check that needs the display: the same text as in a passing run,
        // but with a cross and a count of 0.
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
        // Loading it as PNG proves the format as well as the file's presence. The size limits
        // below are loose, so they do not pin an exact layout.
        QVERIFY(image.load(home_.filePath("shot.png"), "PNG"));
        // The whole window: nine rows, two switches, the note and the button.
        QVERIFY2(image.width() >= 250 && image.width() <= 2000,
                 qPrintable(QString::number(image.width())));
        QVERIFY2(image.height() >= 350 && image.height() <= 3000,
                 qPrintable(QString::number(image.height())));
        // Drawn, not blank: the light background and darker text.
        QCOMPARE(image.pixelColor(image.width() / 2, image.height() - 2).alpha(), 255);
        // The sample is the middle of the second row from the bottom: in a picture 400 high, y =
        // 398. Lightness runs from 0 to 255, so a black or dark picture fails.
        QVERIFY(image.pixelColor(image.width() / 2, image.height() - 2).lightness() > 200);
        verifyOnlyUserFilesLeft();
    }

    // Runs at the same time have files of their own and take turns with the
    // real keys: each passes every check, and each leaves only the user's
    // files behind.
    void selfTestsAtTheSameTimeOnOneDisplayEachPassEveryCheck() {
        // `runTogether` only names this directory in XDG_RUNTIME_DIR; it has to exist, open to its
        // owner alone, before the runs start.
        QVERIFY(QDir().mkpath(home_.filePath("runtime")));
        QVERIFY(QFile::setPermissions(home_.filePath("runtime"), QFileDevice::ReadOwner |
                                                                     QFileDevice::WriteOwner |
                                                                     QFileDevice::ExeOwner));
        const QList<Run> runs = runTogether({"--selftest"}, 3, true);
        QCOMPARE(runs.size(), 3);
        for (const Run& r : runs) {
            QVERIFY2(r.status == 0, qPrintable(r.lines.join('\n') + '\n' + r.errors));
            QCOMPARE(r.lines, kPassingLines);
        }
        verifyOnlyUserFilesLeft();
        // The turns were taken on a lock file of the user's alone.
        const QStringList locks = QDir(home_.filePath("runtime")).entryList(QDir::Files);
        // Three runs but one file: had each locked a file of its own, they would not have waited
        // for one another.
        QCOMPARE(locks.size(), 1);
        QVERIFY2(locks[0].startsWith("kadorina-selftest-keys-:"), qPrintable(locks[0]));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(home_.filePath("runtime/" + locks[0])).constData(), &st),
                 0);
        // The mask drops the file type bits and keeps the permission bits: 0100600 becomes 0600.
        // The cast gives both sides the same type, which QCOMPARE needs.
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
    }

    void settingsPngsAtTheSameTimeAreAllTheSamePicture() {
        // The reference is made by a run with nothing beside it, so a disturbance among the six
        // shows up as a difference.
        const Run alone = run({"--settings-png", "alone.png"}, false);
        QVERIFY2(alone.status == 0, qPrintable(alone.errors));
        QImage expected;
        QVERIFY(expected.load(home_.filePath("alone.png"), "PNG"));

        const QList<Run> runs = runTogether({"--settings-png"}, 6, false);
        QCOMPARE(runs.size(), 6);
        for (int i = 0; i < runs.size(); ++i) {
            QVERIFY2(runs[i].status == 0, qPrintable(runs[i].errors));
            QImage image;
            QVERIFY(image.load(home_.filePath(QStringLiteral("shot.%1.png").arg(i + 1)), "PNG"));
            // Compares the decoded images, not the bytes of the files. The script numbers its
            // files from 1, hence `i + 1`.
            QVERIFY2(image == expected, qPrintable(QStringLiteral("shot.%1.png").arg(i + 1)));
        }
        verifyOnlyUserFilesLeft();
    }

    // Whatever is not a regular file is written into or refused, never
    // replaced; a FIFO nobody reads fails at once instead of hanging.
    void settingsPngNeverReplacesWhatIsNotAFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");  // empty: nothing said
        QTest::newRow("FIFO with a reader") << "fifo" << 0 << "";
        // The messages say "target" without a directory because they repeat the argument as given
        // on the command line.
        QTest::newRow("FIFO without a reader")
            << "lonely fifo" << 1
            << "cannot write the settings picture to target: nothing is reading from the FIFO";
        QTest::newRow("directory")
            << "directory" << 1 << "cannot write the settings picture to target: Is a directory";
    }

    void settingsPngNeverReplacesWhatIsNotAFile() {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QString, message);
        const QString target = home_.filePath("target");
        const QByteArray native = QFile::encodeName(target);
        // Any kind other than "directory" becomes a FIFO, and only "fifo" gets a reader, so a new
        // row needs a branch here if it means something else.
        if (kind == "directory") {
            QVERIFY(QDir().mkdir(target));
        } else {
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        }
        std::unique_ptr<kadorina::testing::FifoReader> reader;
        if (kind == "fifo") {
            // Has to be open before the program starts, or this row would be the same case as the
            // FIFO without a reader.
            reader = std::make_unique<kadorina::testing::FifoReader>(native.toStdString());
            QVERIFY(reader->opened());
        }
        const Run r = run({"--settings-png", "target"}, false);
        QCOMPARE(r.status, status);
        if (message.isEmpty()) {
            // Only the program's own messages are ruled out; other text on standard error is
            // tolerated.
            QVERIFY2(!r.errors.contains("kadorina:"), qPrintable(r.errors));
        } else {
            QVERIFY2(r.errors.contains("kadorina: " + message), qPrintable(r.errors));
        }
        if (reader) {
            QImage image;
            const std::string bytes = reader->take(std::chrono::seconds(5));
            QVERIFY(image.loadFromData(QByteArray::fromStdString(bytes), "PNG"));
            QVERIFY(image.width() >= 250 && image.height() >= 350);
        }
        struct stat st {};
        // `lstat` does not follow links, so a symbolic link put in the target's place would be
        // noticed.
        QCOMPARE(::lstat(native.constData(), &st), 0);
        QVERIFY(kind == "directory" ? S_ISDIR(st.st_mode) : S_ISFIFO(st.st_mode));
        verifyOnlyUserFilesLeft();
        // Just one of these two calls fits the target; the other fails and its result is ignored.
        // When a check above returns early, `init` clears the target instead.
        QDir().rmdir(target);
        QFile::remove(target);
    }

    void settingsPngWritesToStandardOutput() {
        // Standard output is the pipe QProcess reads. The picture is decoded from the raw bytes,
        // as the conversion to text lines would damage it, and anything printed ahead of the PNG
        // signature would make the loading fail.
        const Run r = run({"--settings-png", "/dev/stdout"}, false);
        QVERIFY2(r.status == 0, qPrintable(r.errors));
        QImage image;
        QVERIFY(image.loadFromData(r.output, "PNG"));
        QVERIFY(image.width() >= 250 && image.height() >= 350);
        verifyOnlyUserFilesLeft();
    }

    void settingsPngIntoAMissingDirectoryFails() {
        const Run r = run({"--settings-png", "missing/shot.png"}, false);
        QCOMPARE(r.status, 1);
        QVERIFY2(r.errors.contains("missing/shot.png"), qPrintable(r.errors));
        // The failed run must not have created the directory on the way.
        QVERIFY(!QFileInfo::exists(home_.filePath("missing")));
        verifyOnlyUserFilesLeft();
    }
};

}  // namespace

// Creates only a QCoreApplication, so the test process itself needs no display; QImage works
// without a GUI application. The include below is needed because the Q_OBJECT class is defined in
// a source file.
QTEST_GUILESS_MAIN(SelfTestMode)
#include "self_test_mode_test.moc"
