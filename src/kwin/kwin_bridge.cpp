/*
 * Moves windows through a script loaded into KWin, which calls back into an object exported on the
 * session bus. load() writes the script, has KWin run it and waits for its Hello. onMethodCall()
 * puts the script's calls into the inbox on the bus thread, and pump() handles them on the main
 * thread. During an action held_ keeps one call of the script unanswered: moveResize() answers it
 * with a frame request and receives the next one through Settled, and actionEnded() answers the
 * last with empty text.
 */
#include "kwin_bridge.h"

#include <gio/gio.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "bus_inbox.h"
#include "kwin_agent_script.h"
#include "private_bus.h"
#include "system/atomic_file.h"

namespace kadorina {

namespace {

// Bounds the single bus calls; the waits for the script's own calls have their own limits, from
// helloTimeout or the caller's timeout.
constexpr std::chrono::milliseconds kCallTimeout{2000};

// GDBus checks the arguments of a call against this description before onMethodCall() sees it, so
// the formats unpacked there must match it. Numbers such as slot, serial and pid travel as text
// and are parsed or compared on the main thread.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="com.larkfen_apps.Kadorina.KWin">
    <method name="Hello"><arg name="api" type="s" direction="in"/></method>
    <method name="Pressed">
      <arg name="slot" type="s" direction="in"/>
      <arg name="snapshot" type="s" direction="in"/>
      <arg name="frame" type="s" direction="out"/>
    </method>
    <method name="Snapshot">
      <arg name="snapshot" type="s" direction="in"/>
      <arg name="frame" type="s" direction="out"/>
    </method>
    <method name="Settled">
      <arg name="serial" type="s" direction="in"/>
      <arg name="frame" type="s" direction="in"/>
      <arg name="next" type="s" direction="out"/>
    </method>
    <method name="Activated"><arg name="pid" type="s" direction="in"/></method>
  </interface>
</node>)xml";

// All but kwinGone are methods of the exported object; kwinGone comes from onOwnerChanged().
enum class Kind { hello, pressed, snapshot, settled, activated, kwinGone };

// What first and second hold depends on kind: slot and snapshot for pressed, serial and frame for
// settled. The other script calls fill only first, and kwinGone fills neither.
struct Message {
    Kind kind = Kind::hello;
    std::string first;
    std::string second;
    // Held calls are answered later, from the main thread.
    GDBusMethodInvocation* invocation = nullptr;
};

// Returning a value uses the invocation up, so the caller's pointer is cleared through the
// reference and a second answer() does nothing. Null is accepted for messages that hold no call.
void answer(GDBusMethodInvocation*& invocation, const std::string& text) {
    if (invocation != nullptr) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text.c_str()));
        invocation = nullptr;
    }
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using Variant = VariantPtr;

}  // namespace

// What the bus thread hands to the main thread; the peer is KWin.
struct KWinBridge::Inbox : BusInbox<Message> {
    using BusInbox::BusInbox;
};

namespace {

void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                  const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                  gpointer data) {
    auto* inbox = static_cast<KWinBridge::Inbox*>(data);
    // A method call expects a reply, so a refused sender gets an error instead of silence.
    if (!inbox->isPeer(sender)) {
        g_dbus_method_invocation_return_dbus_error(invocation,
                                                   "org.freedesktop.DBus.Error.AccessDenied",
                                                   "only KWin may call this object");
        return;
    }
    const std::string_view name(method);
    Message m;
    const gchar* first = nullptr;
    const gchar* second = nullptr;
    // These two need nothing back and are answered at once on the bus thread. The other calls keep
    // their invocation in the message, and the script gets its reply when the main thread calls
    // answer().
    if (name == "Hello" || name == "Activated") {
        g_variant_get(parameters, "(&s)", &first);
        m.kind = name == "Hello" ? Kind::hello : Kind::activated;
        m.first = first;
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Snapshot") {
        g_variant_get(parameters, "(&s)", &first);
        m.kind = Kind::snapshot;
        m.first = first;
        m.invocation = invocation;
    } else if (name == "Pressed" || name == "Settled") {
        g_variant_get(parameters, "(&s&s)", &first, &second);
        m.kind = name == "Pressed" ? Kind::pressed : Kind::settled;
        m.first = first;
        m.second = second;
        m.invocation = invocation;
    } else {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
        return;
    }
    inbox->push(std::move(m));
}

void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, gpointer data) {
    auto* inbox = static_cast<KWinBridge::Inbox*>(data);
    const gchar* name = nullptr;
    const gchar* oldOwner = nullptr;
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
    inbox->setPeer(newOwner);
    // A new owner only changes the peer. Nothing is loaded into it from here; that takes a call of
    // reconnect().
    if (*newOwner == '\0') {
        inbox->push({Kind::kwinGone, {}, {}, nullptr});
    }
}

const GDBusInterfaceVTable kVTable = {onMethodCall, nullptr, nullptr, {}};

}  // namespace

KWinBridge::KWinBridge(Dispatch& dispatch, Options options)
    : dispatch_(dispatch), options_(std::move(options)) {
    inbox_ = std::make_shared<Inbox>(dispatch_, alive_, [this] { pump(); });
}

std::unique_ptr<KWinBridge> KWinBridge::open(Dispatch& dispatch, Options options,
                                             std::string* error) {
    std::unique_ptr<KWinBridge> bridge(new KWinBridge(dispatch, std::move(options)));
    if (!bridge->start(error)) {
        return nullptr;
    }
    // A script that fails to load does not make open() fail: the bridge is returned not ready,
    // with the reason in failure_, and reconnect() can run load() again.
    bridge->ready_ = bridge->load();
    return bridge;
}

bool KWinBridge::start(std::string* error) {
    GError* raw = nullptr;
    connection_ = openPrivateBus(options_.busAddress, error);
    if (connection_ == nullptr) {
        return false;
    }

    // Calls and signals are delivered on the bus thread.
    bus_ = std::make_unique<BusThread>();
    // Object and subscription are both set up through registerWith(), because GDBus delivers to
    // the main context that is the thread's default at registration. raw is captured by reference
    // and read below when registering failed.
    bus_->registerWith([&] {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        registration_ = g_dbus_connection_register_object(
            connection_, kObjectPath, node->interfaces[0], &kVTable, inbox_.get(), nullptr, &raw);
        // GDBus holds its own reference to the interface description, so the node can be let go
        // here.
        g_dbus_node_info_unref(node);
        subscription_ = g_dbus_connection_signal_subscribe(
            connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", "org.kde.KWin", G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged,
            inbox_.get(), nullptr);
    });
    // GDBus gives 0 as the id when an object could not be registered.
    if (registration_ == 0) {
        ErrorPtr e(raw);
        *error = std::string("cannot export the object: ") + (e ? e->message : "");
        return false;
    }
    bus_->start();

    // The owner is asked for after the subscription is in place, so a change in between is not
    // lost. The peer has to be known before load() runs, or the script's Hello would be refused.
    // Unlike a failing load(), a missing KWin makes open() fail.
    std::string why;
    const Variant owner = callOn(
        connection_, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"},
        "GetNameOwner", g_variant_new("(s)", "org.kde.KWin"), "(s)", kCallTimeout, &why);
    if (!owner) {
        *error = "KWin is not on the session bus";
        return false;
    }
    const gchar* name = nullptr;
    g_variant_get(owner.get(), "(&s)", &name);
    inbox_->setPeerUnlessKnown(name);
    return true;
}

// The order matters. The waiting script is released and unloaded while the connection still works;
// then the object and subscription go and the bus thread stops, so that no callback can add
// messages. The calls left in the inbox are answered after that and before the connection closes.
// The tests allow for a start() that failed halfway.
KWinBridge::~KWinBridge() {
    alive_.reset();
    answer(held_, "");
    if (loaded_) {
        unload();
    }
    if (connection_ != nullptr) {
        if (registration_ != 0) {
            g_dbus_connection_unregister_object(connection_, registration_);
        }
        if (subscription_ != 0) {
            g_dbus_connection_signal_unsubscribe(connection_, subscription_);
        }
    }
    if (bus_) {
        bus_->stop();
    }
    for (auto& m : inbox_->takeAll()) {
        answer(m.invocation, "");
    }
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    if (!options_.scriptFile.empty()) {
        // The error_code form does not throw when the file cannot be removed, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove(options_.scriptFile, ec);
    }
}

// Returns true once the script has said Hello, but leaves ready_ to the caller: open() sets it
// directly, reconnect() through becameReady(). Each step that fails puts its reason in failure_.
bool KWinBridge::load() {
    nlohmann::json actions = nlohmann::json::array();
    for (const auto& a : options_.actions) {
        actions.push_back({{"slot", a.slot}, {"name", a.name}, {"text", a.text}});
    }
    // The service is this connection's unique name, so the script's calls reach this very
    // connection without a well-known name.
    const nlohmann::json config = {
        {"service", g_dbus_connection_get_unique_name(connection_)},
        {"path", kObjectPath},
        {"interface", kInterface},
        {"actions", actions},
        {"snapshotAction",
         {{"name", options_.snapshotAction.name}, {"text", options_.snapshotAction.text}}}};
    // The configuration is JSON, which is a JavaScript literal: no text of
    // ours is ever spliced into the code as code.
    const std::string script =
        "var kadorina = " + config.dump() + ";\n" + std::string(kKWinAgentScript);
    // KWin is given the path and not the text, so the file must be complete before loadScript.
    // Mode 0600 lets only the user read and write it.
    if (!replaceFileAtomically(options_.scriptFile, script, 0600)) {
        failure_ = "cannot write " + options_.scriptFile.string();
        return false;
    }

    const char* plugin = options_.pluginName.c_str();
    std::string why;
    // A script of an instance that ended without unloading it still holds
    // the name (and its shortcuts, which call nobody).
    if (const Variant loaded =
            callOn(connection_, {"org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting"},
                   "isScriptLoaded", g_variant_new("(s)", plugin), "(b)", kCallTimeout, &why)) {
        gboolean is = FALSE;
        g_variant_get(loaded.get(), "(b)", &is);
        if (is) {
            unload();
        }
    }
    const Variant id = callOn(
        connection_, {"org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting"}, "loadScript",
        g_variant_new("(ss)", options_.scriptFile.c_str(), plugin), "(i)", kCallTimeout, &why);
    if (!id) {
        failure_ = "KWin did not load the script: " + why;
        return false;
    }
    // A reply alone is not success: a negative number in it counts as a refusal.
    gint32 number = -1;
    g_variant_get(id.get(), "(i)", &number);
    if (number < 0) {
        failure_ = "KWin refused to load the script";
        return false;
    }
    // Set before the script is started, so that the destructor unloads it even if start or the
    // Hello fails, and so that pump() can still accept a late Hello.
    loaded_ = true;
    // The id is not used: KWin gives a new script the id of one unloaded
    // before, and start() runs every script loaded but not yet running.
    if (!callOn(connection_, {"org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting"}, "start",
                nullptr, nullptr, kCallTimeout, &why)) {
        failure_ = "KWin did not start the script: " + why;
        return false;
    }
    // The main thread blocks here while the Hello comes in on the bus thread. The time starts to
    // count only after KWin has answered start.
    const auto hello = inbox_->waitFor([](const Message& m) { return m.kind == Kind::hello; },
                                       std::chrono::steady_clock::now() + options_.helloTimeout);
    if (!hello) {
        failure_ = "KWin loaded the script, but it did not answer";
        return false;
    }
    failure_.clear();
    return true;
}

void KWinBridge::unload() {
    unload(connection_, options_);
    loaded_ = false;
}

// Takes the connection and options as arguments so that unloadLeftover() can use it without a
// bridge. Replies are ignored: a step that fails does not keep the later ones from being tried.
void KWinBridge::unload(GDBusConnection* connection, const Options& options) {
    std::string why;
    (void)callOn(connection, {"org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting"},
                 "unloadScript", g_variant_new("(s)", options.pluginName.c_str()), "(b)",
                 kCallTimeout, &why);
    // The script's shortcuts outlive it in kglobalaccel (and in
    // kglobalshortcutsrc) unless they are taken out.
    std::vector<const Action*> all;
    // The pointers refer into options, which outlives this list, so the actions are not copied.
    for (const auto& a : options.actions) {
        all.push_back(&a);
    }
    all.push_back(&options.snapshotAction);
    for (const Action* a : all) {
        (void)callOn(connection, {"org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel"},
                     "unregister", g_variant_new("(ss)", kComponent, a->name.c_str()), "(b)",
                     kCallTimeout, &why);
    }
}

// Cleans up without a bridge. True means that KWin answered whether the script was loaded, not
// that one was found; without an answer nothing is unloaded, but the script file is still removed.
bool KWinBridge::unloadLeftover(const Options& options) {
    std::string failure;
    GDBusConnection* connection = openPrivateBus(options.busAddress, &failure);
    if (connection == nullptr) {
        return false;
    }
    std::string why;
    const Variant loaded = callOn(
        connection, {"org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting"}, "isScriptLoaded",
        g_variant_new("(s)", options.pluginName.c_str()), "(b)", kCallTimeout, &why);
    gboolean is = FALSE;
    if (loaded) {
        g_variant_get(loaded.get(), "(b)", &is);
    }
    if (is) {
        unload(connection, options);
    }
    if (!options.scriptFile.empty()) {
        std::error_code ec;
        std::filesystem::remove(options.scriptFile, ec);
    }
    g_object_unref(connection);
    return static_cast<bool>(loaded);
}

bool KWinBridge::reconnect() {
    // The handler is called only when this call brought the link up; on a ready link load() is not
    // run again.
    if (!ready_ && load()) {
        becameReady();
    }
    return ready_;
}

void KWinBridge::becameReady() {
    // Set before the handler runs, so that the handler already finds the bridge ready.
    ready_ = true;
    failure_.clear();
    if (readyHandler_) {
        readyHandler_();
    }
}

// Answers before it pumps, because pump() may begin the next action and put that action's call in
// held_.
void KWinBridge::actionEnded() {
    // The script waits for a last answer: the action is over.
    answer(held_, "");
    pump();
}

// Takes messages only between actions. A press that arrives during one stays in the inbox until
// actionEnded() pumps again, while waitFor() can still pick out the message the action needs.
void KWinBridge::pump() {
    while (!actions_.underway()) {
        std::optional<Message> m = inbox_->next();
        if (!m) {
            return;
        }
        switch (m->kind) {
            case Kind::hello:
                // Late: load() gave up waiting for it.
                if (!ready_ && loaded_) {
                    becameReady();
                }
                break;
            case Kind::kwinGone:
                // The script went with KWin, so clearing loaded_ also spares the destructor an
                // unload. reconnect() may load it again.
                ready_ = false;
                loaded_ = false;
                failure_ = "KWin has gone";
                break;
            case Kind::activated: {
                // The whole text must be a positive number: "412" gives 412, while "412x", "0" and
                // an empty text are passed on as no pid.
                char* end = nullptr;
                const long pid = std::strtol(m->first.c_str(), &end, 10);
                const bool whole = end != m->first.c_str() && *end == '\0';
                actions_.activated(whole && pid > 0 && pid <= INT32_MAX
                                       ? std::optional<std::int32_t>(static_cast<std::int32_t>(pid))
                                       : std::nullopt);
                break;
            }
            case Kind::pressed: {
                auto snapshot = parseCompositorSnapshot(m->second);
                char* end = nullptr;
                const unsigned long slot = std::strtoul(m->first.c_str(), &end, 10);
                // "3" is slot 3, "3a" or an empty text is none. A press that cannot be used is
                // still answered, or the script would go on waiting, and the loop takes the next
                // message.
                if (!snapshot || end == m->first.c_str() || *end != '\0' || slot > UINT32_MAX) {
                    answer(m->invocation, "");
                    break;
                }
                // The action ends after what the press handler posts (the
                // snap) has run.
                actions_.begin(std::move(*snapshot), false);
                // Kept unanswered while the handler and what it posts run, since a moveResize()
                // among them needs this call to send its request.
                held_ = m->invocation;
                if (pressHandler_) {
                    pressHandler_(static_cast<std::uint32_t>(slot));
                }
                // Reached without a press handler too, so an action once begun also ends and the
                // script gets its answer.
                actions_.endAfterPosted();
                return;
            }
            case Kind::snapshot:
            case Kind::settled:
                // Late: its action gave up waiting.
                answer(m->invocation, "");
                break;
        }
    }
}

const CompositorSnapshot* KWinBridge::snapshot(std::chrono::milliseconds timeout) {
    // Inside an action, such as one begun by a press, the same snapshot is given again and the
    // script is not asked.
    if (CompositorSnapshot* underway = actions_.snapshot()) {
        return underway;
    }
    if (!ready_) {
        return nullptr;
    }
    // Taken before the shortcut is invoked, so the time that call needs counts against the wait
    // for the snapshot.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string why;
    // The script is asked by invoking its snapshot shortcut through kglobalaccel. That reply
    // carries no data; the snapshot arrives as a separate Snapshot call, which waitFor() picks out
    // of the inbox.
    if (!callOn(connection_,
                {"org.kde.kglobalaccel", "/component/kwin", "org.kde.kglobalaccel.Component"},
                "invokeShortcut", g_variant_new("(s)", options_.snapshotAction.name.c_str()),
                nullptr, kCallTimeout, &why)) {
        return nullptr;
    }
    auto m = inbox_->waitFor([](const Message& x) { return x.kind == Kind::snapshot; }, deadline);
    if (!m) {
        return nullptr;
    }
    auto parsed = parseCompositorSnapshot(m->first);
    // An unreadable snapshot begins no action, so its call is answered here and not put in held_.
    if (!parsed) {
        answer(m->invocation, "");
        return nullptr;
    }
    held_ = m->invocation;
    return &actions_.begin(std::move(*parsed), true);
}

// Needs an action under way and a held call, since the request travels as the answer to that call.
// If no matching Settled comes in time, held_ stays null and further moves in the same action
// return nothing.
std::optional<Rect> KWinBridge::moveResize(std::string_view id, Rect frame,
                                           std::chrono::milliseconds timeout) {
    CompositorSnapshot* underway = actions_.snapshot();
    if (underway == nullptr || held_ == nullptr) {
        return std::nullopt;
    }
    auto& windows = underway->windows;
    const auto it = std::find_if(windows.begin(), windows.end(),
                                 [&](const SnapshotWindow& w) { return w.id == id; });
    if (it == windows.end()) {
        return std::nullopt;
    }
    // The serial ties the result to its request. With frameSerial_ at 4 this move sends 5 and
    // accepts only a Settled with "5"; a late one for 4 stays in the inbox until pump() answers
    // it.
    const std::uint64_t serial = ++frameSerial_;
    answer(held_, frameRequestJson(id, frame, serial));
    const std::string expected = std::to_string(serial);
    auto m = inbox_->waitFor(
        [&](const Message& x) { return x.kind == Kind::settled && x.first == expected; },
        std::chrono::steady_clock::now() + timeout);
    if (!m) {
        return std::nullopt;
    }
    // The Settled call becomes the held one, ready to carry the next request or the last answer.
    // This comes before the frame is parsed, so an unreadable frame does not break the chain.
    held_ = m->invocation;
    const auto settled = parseFrame(m->second);
    // Later steps of the action then see where the window really ended up, which may differ from
    // the frame asked for.
    if (settled) {
        it->frame = *settled;
    }
    return settled;
}

}  // namespace kadorina
