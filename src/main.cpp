// The process entry: one of the one-shot command-line modes, or the tray
// application.
#include <signal.h>

#include <QApplication>
#include <QString>
#include <QTextStream>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_icon.h"
#include "application.h"
#include "entry/launch_mode.h"
#include "restore_guard.h"
#include "scratch_runtime_dir.h"
#include "self_test.h"
#include "signal_watch.h"
#include "single_instance.h"

namespace {

int finish(const kadorina::ExportResult& result) {
    QTextStream err(stderr);
    for (const QString& line : result.messages) {
        err << "kadorina: " << line << Qt::endl;
    }
    return result.ok ? 0 : 1;
}

// Hands over to the tray application already running in this session, if
// there is one: the exit status when this process is to end now.
std::optional<int> claimSession(std::unique_ptr<kadorina::SingleInstance>& instance) {
    using Outcome = kadorina::SingleInstance::Outcome;
    auto claim = kadorina::SingleInstance::claim();
    switch (claim.outcome) {
        case Outcome::handedOver:
            return 0;
        case Outcome::noAnswer:
            std::fputs(
                "kadorina: Kadorina is already running on this display but does not answer; "
                "not starting a second one\n",
                stderr);
            return 1;
        case Outcome::unavailable:
            std::fprintf(stderr,
                         "kadorina: %s; cannot make sure that only one Kadorina runs on this "
                         "display\n",
                         claim.message.c_str());
            return std::nullopt;
        case Outcome::first:
            if (!claim.message.empty()) {
                std::fprintf(stderr, "kadorina: %s; a later launch cannot hand over to this one\n",
                             claim.message.c_str());
            }
            instance = std::move(claim.instance);
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a closed pipe (standard error read by a program that has
    // gone, a picture sent to a reader that stopped) fails with EPIPE
    // instead of ending the program where it stands.
    ::signal(SIGPIPE, SIG_IGN);
    using kadorina::LaunchMode;
    const LaunchMode mode = kadorina::chooseLaunchMode(std::vector<std::string>(argv, argv + argc));
    if (mode.kind == LaunchMode::help || mode.kind == LaunchMode::version) {
        const std::string text = mode.kind == LaunchMode::help ? std::string(kadorina::usageText())
                                                               : kadorina::versionText();
        return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
    }

    std::unique_ptr<kadorina::SignalWatch> signalWatch;
    std::unique_ptr<kadorina::SingleInstance> instance;
    std::unique_ptr<kadorina::RestoreGuard> guard;
    if (mode.kind == LaunchMode::normal) {
        // Before any thread exists (the QApplication starts some), so that
        // every thread leaves these signals to the main loop.
        std::string error;
        signalWatch = kadorina::SignalWatch::create(kadorina::kOrderlyQuitSignals, &error);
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
        // One per session: a later launch hands over before it touches the
        // display, the keys or the records.
        if (const auto status = claimSession(instance)) {
            return *status;
        }
        // Qt would end the process without a word of ours when it cannot connect.
        if (!kadorina::Application::displayReachable()) {
            return 1;
        }
        // Still a single thread, so the guard can be forked.
        guard = kadorina::RestoreGuard::start(instance ? instance->lockDescriptor() : -1, &error);
        if (!guard) {
            std::fprintf(stderr,
                         "kadorina: cannot start the restore guard (%s); should Kadorina end "
                         "abruptly, the system shortcuts it turned off stay off until it next "
                         "starts\n",
                         error.c_str());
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
    // The picture modes run where no session gave a runtime directory too
    // (a build, a package check), and say nothing there unless something failed.
    std::optional<kadorina::ScratchRuntimeDir> runtimeDir;
    if (mode.kind == LaunchMode::icons || mode.kind == LaunchMode::iconPreview ||
        mode.kind == LaunchMode::settingsPng) {
        runtimeDir.emplace();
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
    kadorina::Application application(std::move(signalWatch), std::move(instance),
                                      std::move(guard));
    return application.exec();
}
