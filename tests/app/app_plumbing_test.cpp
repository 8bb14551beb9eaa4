// The pieces under the delegate: the main queue on the Qt event loop, signals
// turned into loop calls, and menu key equivalents.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "application.h"
#include "keys/modifiers.h"
#include "menu_key.h"
#include "qt_dispatch.h"
#include "signal_watch.h"

namespace kadorina {
namespace {

using namespace std::chrono_literals;

// Runs the Qt event loop until `done` or `limit`.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limit.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

TEST(QtDispatch, RunsPostsOnTheLoopInTheOrderTheyWereMade) {
    QtDispatch dispatch;
    std::vector<int> ran;
    dispatch.post([&] { ran.push_back(1); });
    dispatch.post([&] { ran.push_back(2); });
    dispatch.post([&] { ran.push_back(3); });
    EXPECT_TRUE(ran.empty()) << "never inside the call";
    ASSERT_TRUE(spinUntil([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(QtDispatch, DelayedWorkWaitsItsTime) {
    QtDispatch dispatch;
    QElapsedTimer timer;
    timer.start();
    qint64 ranAfter = -1;
    dispatch.postAfter(150ms, [&] { ranAfter = timer.elapsed(); });
    ASSERT_TRUE(spinUntil([&] { return ranAfter >= 0; }));
    // Coarse timers may fire up to 5 % early.
    EXPECT_GE(ranAfter, 142);
}

TEST(QtDispatch, WorkFromABackgroundRunComesBackToTheMainThread) {
    QtDispatch dispatch;
    const auto main = QThread::currentThread();
    std::atomic<bool> inBackground{false};
    QThread* ranOn = nullptr;
    bool delayedRan = false;
    dispatch.runInBackground([&] {
        inBackground = QThread::currentThread() != main;
        dispatch.post([&] { ranOn = QThread::currentThread(); });
        dispatch.postAfter(20ms, [&] { delayedRan = true; });
    });
    ASSERT_TRUE(spinUntil([&] { return ranOn != nullptr && delayedRan; }));
    EXPECT_TRUE(inBackground);
    EXPECT_EQ(ranOn, main);
    dispatch.joinBackground();
    EXPECT_EQ(dispatch.backgroundRunning(), 0);
}

TEST(QtDispatch, QueuedWorkIsDroppedWithTheDispatcher) {
    bool ran = false;
    {
        QtDispatch dispatch;
        dispatch.post([&] { ran = true; });
        dispatch.postAfter(1ms, [&] { ran = true; });
    }
    spinUntil([] { return false; }, 50ms);
    EXPECT_FALSE(ran);
}

TEST(QtDispatch, DestructionWaitsForBackgroundRuns) {
    std::atomic<bool> finished{false};
    {
        QtDispatch dispatch;
        dispatch.runInBackground([&] {
            std::this_thread::sleep_for(100ms);
            finished = true;
        });
    }
    EXPECT_TRUE(finished);
}

TEST(SignalWatch, ASignalBecomesACallOnTheLoop) {
    std::string error;
    auto watch = SignalWatch::create({SIGUSR1, SIGUSR2}, &error);
    ASSERT_TRUE(watch) << error;
    // Arrived before anyone listened: delivered once listening starts.
    ::raise(SIGUSR2);
    std::vector<int> got;
    watch->start([&](int signal) { got.push_back(signal); });
    EXPECT_EQ(got, std::vector<int>{SIGUSR2});
    ::raise(SIGUSR1);
    ASSERT_TRUE(spinUntil([&] { return got.size() == 2; }));
    EXPECT_EQ(got.back(), SIGUSR1) << "the process lives on: the signal was only read";
}

TEST(SignalWatch, ASignalThatArrivedDuringStartUpEndsTheLoopOnceItRuns) {
    std::string error;
    auto watch = SignalWatch::create({SIGUSR1}, &error);
    ASSERT_TRUE(watch) << error;
    ::raise(SIGUSR1);
    // Delivered inside start, before the loop runs, as in the program.
    watch->start(&Application::endOnSignal);
    // Ends with the test: the connection and the timer go with it.
    QObject scope;
    bool ended = false;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &scope, [&ended] { ended = true; });
    // Ends the loop when the signal did not: the test fails instead of hanging.
    QTimer::singleShot(5s, &scope, [] { QCoreApplication::exit(2); });
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the signal was lost";
    EXPECT_TRUE(ended) << "through the orderly path";
}

struct MenuKeyCase {
    KeyCombo::MenuKey key;
    QKeySequence expected;
};

TEST(MenuKey, TurnsKeyEquivalentsIntoKeySequences) {
    using namespace event_flags;
    const std::vector<MenuKeyCase> cases = {
        {{"\xEF\x9C\x82", option | command}, QKeySequence(Qt::META | Qt::ALT | Qt::Key_Left)},
        {{"\xEF\x9C\x80", option | command}, QKeySequence(Qt::META | Qt::ALT | Qt::Key_Up)},
        {{"\r", control | option}, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Return)},
        {{"c", control | option}, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_C)},
        {{",", command}, QKeySequence(Qt::META | Qt::Key_Comma)},
        {{" ", shift | command}, QKeySequence(Qt::SHIFT | Qt::META | Qt::Key_Space)},
        {{"\t", control}, QKeySequence(Qt::CTRL | Qt::Key_Tab)},
        {{"\xEF\x9C\x88", 0}, QKeySequence(Qt::Key_F5)},  // U+F708
        {{"\xEF\x9C\xAC", command}, QKeySequence(Qt::META | Qt::Key_PageUp)},
        {{"\xC3\xA9", command}, QKeySequence(Qt::META | static_cast<Qt::Key>(0xC9))},  // é → É
        {{"", command}, QKeySequence()},
        {{"ab", command}, QKeySequence()},
        {{"\xEF\x9C\xBF", command}, QKeySequence()},  // a function key we do not know
        {{"\x1B", command}, QKeySequence()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(menuKeySequence(c.key), c.expected) << c.key.key;
    }
    // From the stored shortcut, as the menu does it.
    EXPECT_EQ(menuKeySequence(KeyCombo{8, carbon::controlKey | carbon::optionKey, "C"}.menuKey()),
              QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_C));
}

}  // namespace
}  // namespace kadorina
