#pragma once

// The compositor benchmarks' own connection to the session bus: what the
// bench's observer (a KWin script, a GNOME Shell extension) reports, and
// what the bench listens in on between the program and the compositor,
// each stamped as GDBus reads it.
#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compositor_bench.h"

namespace kadorina::bench {

// Argument `index` of `m`'s body when it is of `type` (a new reference),
// else null.
inline GVariant* messageArgument(GDBusMessage* m, gsize index, const GVariantType* type) {
    GVariant* body = g_dbus_message_get_body(m);
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) ||
        g_variant_n_children(body) <= index) {
        return nullptr;
    }
    GVariant* child = g_variant_get_child_value(body, index);
    if (!g_variant_is_of_type(child, type)) {
        g_variant_unref(child);
        return nullptr;
    }
    return child;
}

// Argument `index` of `m`'s body when it is a string, else empty.
inline std::string stringArgument(GDBusMessage* m, gsize index) {
    GVariant* child = messageArgument(m, index, G_VARIANT_TYPE_STRING);
    std::string out = child != nullptr ? g_variant_get_string(child, nullptr) : "";
    if (child != nullptr) {
        g_variant_unref(child);
    }
    return out;
}

// The first of `seen` that satisfies `match`, or null.
template <class Seen, class Match>
const Seen* firstOf(const std::vector<Seen>& seen, Match match) {
    const auto it = std::find_if(seen.begin(), seen.end(), match);
    return it == seen.end() ? nullptr : &*it;
}

// The bench's own connection to the session bus. A filter on GDBus's
// worker thread stamps each message that comes in and hands it to the
// bench's `Filter` there, with no main loop in between: it answers the
// observer at once and records what it learns as `Seen` entries, which the
// main thread waits for.
//
// Seen: a record with `what` (an enumeration with a `frame`), `at` (when
// GDBus read the message), `text` (for a frame, "x,y,w,h") and `member`.
// Rect: a frame with x, y, width and height.
template <class Seen, class Rect>
class BusWatch {
  public:
    // The bench's side of the filter, on GDBus's worker thread, one message
    // at a time.
    class Filter {
      public:
        virtual ~Filter() = default;
        // A message addressed to this connection; true when it was the
        // observer's (it is then not dispatched), false for one of GDBus's
        // own (a reply to `call`, the bus's signals).
        virtual bool addressed(BusWatch& watch, GDBusMessage* m, Clock::time_point at) = 0;
        // A message for another connection, which only an eavesdrop rule
        // brings. It is never dispatched here, or GDBus would answer a call
        // meant for another with an error of its own.
        virtual void overheard(BusWatch& watch, GDBusMessage* m, Clock::time_point at) = 0;
    };

    static std::unique_ptr<BusWatch> open(const std::string& address,
                                          std::unique_ptr<Filter> filter, std::string* error) {
        std::unique_ptr<BusWatch> watch(new BusWatch(std::move(filter)));
        GError* e = nullptr;
        watch->connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        if (watch->connection_ == nullptr) {
            *error = std::string("cannot connect to the session bus: ") + (e ? e->message : "?");
            g_clear_error(&e);
            return nullptr;
        }
        g_dbus_connection_set_exit_on_close(watch->connection_, FALSE);
        watch->self_ = g_dbus_connection_get_unique_name(watch->connection_);
        watch->filterId_ = g_dbus_connection_add_filter(watch->connection_, &BusWatch::dispatch,
                                                        watch.get(), nullptr);
        return watch;
    }

    ~BusWatch() {
        if (connection_ != nullptr) {
            g_dbus_connection_remove_filter(connection_, filterId_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    BusWatch(const BusWatch&) = delete;
    BusWatch& operator=(const BusWatch&) = delete;

    const std::string& uniqueName() const { return self_; }

    // The reply, or null with `error` set; takes `args`.
    GVariant* call(const char* service, const char* path, const char* interface, const char* method,
                   GVariant* args, const char* replyType, std::string* error) {
        GError* e = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, service, path, interface, method, args, G_VARIANT_TYPE(replyType),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &e);
        if (reply == nullptr) {
            *error = std::string(method) + ": " + (e ? e->message : "?");
            g_clear_error(&e);
        }
        return reply;
    }

    // The owner of `name`, or empty.
    std::string owner(const char* name) {
        std::string ignored;
        GVariant* reply =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetNameOwner", g_variant_new("(s)", name), "(s)", &ignored);
        if (reply == nullptr) {
            return {};
        }
        const gchar* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        std::string out = owner;
        g_variant_unref(reply);
        return out;
    }

    // Listens in on what each match rule names (the session's bus allows
    // eavesdropping).
    bool eavesdrop(const std::vector<std::string>& rules, std::string* error) {
        for (const std::string& rule : rules) {
            GVariant* reply = call(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                g_variant_new("(s)", (rule + ",eavesdrop='true'").c_str()), "()", error);
            if (reply == nullptr) {
                return false;
            }
            g_variant_unref(reply);
        }
        return true;
    }

    void clear() {
        const std::lock_guard lock(mutex_);
        seen_.clear();
    }
    // The frame the observer's next "Ask" is answered with.
    void setAnswer(const Rect& frame) {
        const std::lock_guard lock(mutex_);
        answer_ = frameText(frame);
    }
    // The first record that satisfies `match`, waiting at most `timeout`.
    std::optional<Seen> waitFor(const std::function<bool(const Seen&)>& match,
                                Clock::duration timeout) {
        std::unique_lock lock(mutex_);
        std::optional<Seen> found;
        cv_.wait_for(lock, timeout, [&] {
            const auto it = std::find_if(seen_.begin(), seen_.end(), match);
            if (it != seen_.end()) {
                found = *it;
            }
            return found.has_value();
        });
        return found;
    }
    std::optional<Seen> waitFor(typename Seen::What what, Clock::duration timeout) {
        return waitFor([what](const Seen& s) { return s.what == what; }, timeout);
    }
    // A call or an answer listened in on, or what the observer reported,
    // by its member.
    std::optional<Seen> waitFor(typename Seen::What what, const char* member,
                                Clock::duration timeout) {
        return waitFor([&](const Seen& s) { return s.what == what && s.member == member; },
                       timeout);
    }
    std::vector<Seen> seen() {
        const std::lock_guard lock(mutex_);
        return seen_;
    }
    std::optional<Seen> waitForFrame(const Rect& frame, Clock::duration timeout) {
        const std::string text = frameText(frame);
        return waitFor([&](const Seen& s) { return s.what == Seen::What::frame && s.text == text; },
                       timeout);
    }
    // The last frame once none came for `quiet`; absent when none came at
    // all within `timeout`.
    std::optional<Rect> settle(Clock::duration quiet, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        std::unique_lock lock(mutex_);
        const auto frames = [&] {
            return std::count_if(seen_.begin(), seen_.end(),
                                 [](const Seen& s) { return s.what == Seen::What::frame; });
        };
        while (Clock::now() < deadline) {
            const auto n = frames();
            cv_.wait_for(lock, quiet, [&] { return frames() != n; });
            if (frames() == n && n > 0) {
                for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
                    if (it->what == Seen::What::frame) {
                        return parseFrame<Rect>(it->text);
                    }
                }
            }
        }
        return std::nullopt;
    }

    // For the filter.
    void record(Seen s) {
        {
            const std::lock_guard lock(mutex_);
            seen_.push_back(std::move(s));
        }
        cv_.notify_all();
    }
    // The frame set for the next "Ask", as the observer takes it.
    std::string answer() {
        const std::lock_guard lock(mutex_);
        return answer_;
    }
    // Answers the call `m` at once, with `body` (taken), or empty without.
    void reply(GDBusMessage* m, GVariant* body) {
        GDBusMessage* reply = g_dbus_message_new_method_reply(m);
        if (body != nullptr) {
            g_dbus_message_set_body(reply, body);
        }
        g_dbus_connection_send_message(connection_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(reply);
    }

  private:
    explicit BusWatch(std::unique_ptr<Filter> filter) : filter_(std::move(filter)) {}

    static GDBusMessage* dispatch(GDBusConnection*, GDBusMessage* m, gboolean incoming,
                                  gpointer data) {
        if (!incoming) {
            return m;
        }
        const auto at = Clock::now();
        auto* self = static_cast<BusWatch*>(data);
        const char* destination = g_dbus_message_get_destination(m);
        if (destination == nullptr) {
            return m;
        }
        if (self->self_ == destination) {
            if (!self->filter_->addressed(*self, m, at)) {
                return m;
            }
        } else {
            self->filter_->overheard(*self, m, at);
        }
        g_object_unref(m);
        return nullptr;
    }

    // Outlives the GDBus filter: the destructor removes that first.
    std::unique_ptr<Filter> filter_;
    GDBusConnection* connection_ = nullptr;
    guint filterId_ = 0;
    std::string self_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
    std::string answer_;
};

}  // namespace kadorina::bench
