#include "x_event_pump.h"

#include <QAbstractEventDispatcher>
#include <QObject>
#include <utility>

#include "x_connection.h"

namespace kadorina {

XEventPump::XEventPump(XConnection& conn, std::function<void()> onLost)
    : conn_(conn),
      onLost_(std::move(onLost)),
      notifier_(std::make_unique<QSocketNotifier>(conn.fd(), QSocketNotifier::Read)) {
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { readable(); });
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
        beforeSleep_ = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                                        notifier_.get(), [this] {
                                            if (!lost_ && !conn_.dispatchQueued()) {
                                                lost();
                                            }
                                        });
    }
    // Loss found while a request waited (not on the socket) is posted by the
    // connection itself.
    conn_.setOnLost([this] { lost(); });
    // Requests made before the loop first sleeps, and events already read.
    conn_.flush();
}

XEventPump::~XEventPump() {
    QObject::disconnect(beforeSleep_);
    conn_.setOnLost({});
}

void XEventPump::readable() {
    if (!lost_ && !conn_.dispatchPending()) {
        lost();
    }
}

void XEventPump::lost() {
    if (lost_) {
        return;
    }
    lost_ = true;
    notifier_->setEnabled(false);
    QObject::disconnect(beforeSleep_);
    if (onLost_) {
        onLost_();
    }
}

}  // namespace kadorina
