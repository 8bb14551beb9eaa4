/*
 * Talks to an agent inside GNOME Shell over the session bus: calls go out from the main thread,
 * signals come in on the bus thread. The signal callbacks turn what they accept into messages in
 * the inbox, and pump() takes them out on the main thread, one action at a time. start() claims
 * the program's name and learns the agent's owner before ping() finds out whether the link is
 * ready. snapshot() opens an action or joins the one under way, and moveResize() works only inside
 * one.
 */
#include "gnome_shell_bridge.h"

#include <gio/gio.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>

#include "bus_inbox.h"
#include "private_bus.h"

namespace kadorina {

namespace {

constexpr std::chrono::milliseconds kCallTimeout{2000};
constexpr BusConnection::Target kBus{"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus"};
constexpr BusConnection::Target kAgent{GnomeShellBridge::kAgentName, GnomeShellBridge::kObjectPath,
                                       GnomeShellBridge::kInterface};

enum class Kind { pressed, activated, agentCame, agentGone };

// slot and snapshot are filled for pressed, pid for activated; the two agent kinds carry nothing
// more.
struct Message {
    Kind kind = Kind::pressed;
    std::uint32_t slot = 0;
    std::int32_t pid = 0;
    std::string snapshot;
};

}  // namespace

// What the bus thread hands to the main thread; the peer is the extension.
struct GnomeShellBridge::Inbox : BusInbox<Message> {
    using BusInbox::BusInbox;
};

namespace {

void onSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
              const gchar* signal, GVariant* parameters, gpointer data) {
    auto* inbox = static_cast<GnomeShellBridge::Inbox*>(data);
    // Anyone on the bus can send this program a signal; only the
    // extension's are heard.
    if (!inbox->isPeer(sender)) {
        return;
    }
    const std::string_view name(signal);
    Message m;
    // The type is checked first because g_variant_get() requires a value that matches its format.
    // A signal with another name or other arguments is dropped.
    if (name == "Pressed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        const gchar* text = nullptr;
        g_variant_get(parameters, "(u&s)", &m.slot, &text);
        m.kind = Kind::pressed;
        m.snapshot = text;
    } else if (name == "Activated" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(i)"))) {
        g_variant_get(parameters, "(i)", &m.pid);
        m.kind = Kind::activated;
    } else {
        return;
    }
    inbox->push(std::move(m));
}

void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, gpointer data) {
    auto* inbox = static_cast<GnomeShellBridge::Inbox*>(data);
    const gchar* name = nullptr;
    const gchar* oldOwner = nullptr;
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
    // The new owner is empty when the name has been given up. The peer changes here on the bus
    // thread, so later signals are judged by the new owner without waiting for pump().
    inbox->setPeer(newOwner);
    inbox->push({*newOwner == '\0' ? Kind::agentGone : Kind::agentCame, 0, 0, {}});
}

}  // namespace

GnomeShellBridge::GnomeShellBridge(Dispatch& dispatch, Options options)
    : dispatch_(dispatch), options_(std::move(options)) {
    // Made in the body because alive_ is declared after inbox_ and would not exist yet when the
    // initializer list reaches inbox_.
    inbox_ = std::make_shared<Inbox>(dispatch_, alive_, [this] { pump(); });
}

std::unique_ptr<GnomeShellBridge> GnomeShellBridge::open(Dispatch& dispatch, Options options,
                                                         std::string* error) {
    std::unique_ptr<GnomeShellBridge> bridge(new GnomeShellBridge(dispatch, std::move(options)));
    if (!bridge->start(error)) {
        return nullptr;
    }
    // An agent that does not answer is no failure here: the bridge is returned not ready, and
    // reconnect() can try again later.
    bridge->ready_ = bridge->ping();
    return bridge;
}

bool GnomeShellBridge::start(std::string* error) {
    connection_ = openPrivateBus(options_.busAddress, error);
    if (connection_ == nullptr) {
        return false;
    }
    // The extension answers the owner of this name only.
    constexpr guint kDoNotQueue = 4;
    constexpr guint kPrimaryOwner = 1;
    std::string why;
    const VariantPtr reply =
        callOn(connection_, kBus, "RequestName", g_variant_new("(su)", kProgramName, kDoNotQueue),
               "(u)", kCallTimeout, &why);
    guint result = 0;
    if (reply) {
        g_variant_get(reply.get(), "(u)", &result);
    }
    if (result != kPrimaryOwner) {
        *error = reply ? std::string("another program holds ") + kProgramName + " on the bus"
                       : "cannot ask for " + std::string(kProgramName) + ": " + why;
        return false;
    }

    bus_ = std::make_unique<BusThread>();
    // GDBus delivers signals to the main context that is the thread's default when the
    // subscription is made, hence registerWith(). The first subscription names no sender, as
    // onSignal() does that filtering.
    bus_->registerWith([this] {
        signals_ = g_dbus_connection_signal_subscribe(
            connection_, nullptr, kInterface, nullptr, kObjectPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, onSignal, inbox_.get(), nullptr);
        owners_ = g_dbus_connection_signal_subscribe(
            connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", kAgentName, G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged,
            inbox_.get(), nullptr);
    });
    bus_->start();

    // Asked after subscribing, so an owner that appears in between is not missed; a signal may
    // then have told of a newer owner already, hence setPeerUnlessKnown(). Having no owner yet is
    // not an error.
    const VariantPtr owner = callOn(connection_, kBus, "GetNameOwner",
                                    g_variant_new("(s)", kAgentName), "(s)", kCallTimeout);
    if (owner) {
        const gchar* name = nullptr;
        g_variant_get(owner.get(), "(&s)", &name);
        inbox_->setPeerUnlessKnown(name);
    }
    return true;
}

// The parts are tested one by one because open() also destroys a bridge whose start() failed
// halfway. The callbacks hold a plain pointer to the inbox, so the subscriptions go and the thread
// stops while inbox_ still exists.
GnomeShellBridge::~GnomeShellBridge() {
    alive_.reset();
    if (connection_ != nullptr) {
        for (const unsigned id : {signals_, owners_}) {
            if (id != 0) {
                g_dbus_connection_signal_unsubscribe(connection_, id);
            }
        }
    }
    if (bus_) {
        bus_->stop();
    }
    if (connection_ != nullptr) {
        // Closing gives the name up: the extension then drops the keys.
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

// Uses GetSnapshot as the probe and throws the snapshot away: that a reply came is enough.
bool GnomeShellBridge::ping() {
    if (!inbox_->hasPeer()) {
        return false;
    }
    return static_cast<bool>(
        callOn(connection_, kAgent, "GetSnapshot", nullptr, "(s)", kCallTimeout));
}

bool GnomeShellBridge::reconnect() {
    if (!ready_) {
        ready_ = ping();
        // The handler runs only on the change from not ready to ready; open() sets ready_ itself
        // without calling it.
        if (ready_ && readyHandler_) {
            readyHandler_();
        }
    }
    return ready_;
}

// Messages stay in the inbox while an action is under way, and actions_ was given pump() as its
// callback to go on with them. A press with a readable snapshot ends this run; anything else lets
// the loop continue.
void GnomeShellBridge::pump() {
    while (!actions_.underway()) {
        std::optional<Message> m = inbox_->next();
        if (!m) {
            return;
        }
        switch (m->kind) {
            case Kind::agentCame:
                (void)reconnect();
                break;
            case Kind::agentGone:
                ready_ = false;
                break;
            case Kind::activated:
                actions_.activated(m->pid);
                break;
            case Kind::pressed: {
                auto snapshot = parseCompositorSnapshot(m->snapshot);
                if (!snapshot) {
                    break;
                }
                // The action ends after what the press handler posts (the
                // snap) has run.
                actions_.begin(std::move(*snapshot), false);
                if (pressHandler_) {
                    pressHandler_(m->slot);
                }
                actions_.endAfterPosted();
                return;
            }
        }
    }
}

const CompositorSnapshot* GnomeShellBridge::snapshot(std::chrono::milliseconds timeout) {
    // During an action the caller gets the same snapshot again, with the frames moveResize() has
    // updated, and the shell is not asked.
    if (CompositorSnapshot* underway = actions_.snapshot()) {
        return underway;
    }
    if (!ready_) {
        return nullptr;
    }
    const VariantPtr reply = callOn(connection_, kAgent, "GetSnapshot", nullptr, "(s)", timeout);
    if (!reply) {
        return nullptr;
    }
    const gchar* text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    auto parsed = parseCompositorSnapshot(text);
    if (!parsed) {
        return nullptr;
    }
    return &actions_.begin(std::move(*parsed), true);
}

std::optional<Rect> GnomeShellBridge::moveResize(std::string_view id, Rect frame,
                                                 std::chrono::milliseconds timeout) {
    CompositorSnapshot* underway = actions_.snapshot();
    if (underway == nullptr) {
        return std::nullopt;
    }
    auto& windows = underway->windows;
    const auto it = std::find_if(windows.begin(), windows.end(),
                                 [&](const SnapshotWindow& w) { return w.id == id; });
    if (it == windows.end()) {
        return std::nullopt;
    }
    const std::string request = frameRequestJson(id, frame);
    // id is a string_view and need not end in a zero, so a std::string copy is passed; that
    // temporary lives until the whole call has returned.
    const VariantPtr reply =
        callOn(connection_, kAgent, "MoveResize",
               g_variant_new("(ss)", std::string(id).c_str(), request.c_str()), "(s)", timeout);
    if (!reply) {
        return std::nullopt;
    }
    const gchar* text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    const auto settled = parseFrame(text);
    // The window may settle in another frame than the one asked for. The snapshot takes the real
    // one, so later steps of the action start from it; on failure it keeps the old frame.
    if (settled) {
        it->frame = *settled;
    }
    return settled;
}

std::optional<bool> GnomeShellBridge::setKeys(std::uint32_t slot, const std::string& accelerator,
                                              std::uint32_t keycode, std::uint32_t mask) {
    if (!ready_) {
        return std::nullopt;
    }
    const VariantPtr reply = callOn(
        connection_, kAgent, "SetKeys",
        g_variant_new("(usuu)", slot, accelerator.c_str(), keycode, mask), "(b)", kCallTimeout);
    if (!reply) {
        return std::nullopt;
    }
    gboolean bound = FALSE;
    g_variant_get(reply.get(), "(b)", &bound);
    return bound != FALSE;
}

}  // namespace kadorina
