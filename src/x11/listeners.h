#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "subscription.h"

namespace kadorina {

// A list of callbacks that are all told about something. A callback may add or
// remove callbacks, its own included, while it runs: callbacks removed during
// a notification are not called after their removal, callbacks added during
// it are called from the next notification on. Single-threaded.
template <class... Args>
class Listeners {
  public:
    using Callback = std::function<void(Args...)>;

    Subscription add(Callback callback) {
        auto entry = std::make_shared<Entry>(Entry{std::move(callback), true});
        entries_->push_back(entry);
        return Subscription(
            [list = std::weak_ptr<List>(entries_), weakEntry = std::weak_ptr<Entry>(entry)] {
                const auto e = weakEntry.lock();
                if (!e) {
                    return;
                }
                e->active = false;
                if (const auto l = list.lock()) {
                    std::erase(*l, e);
                }
            });
    }

    void notify(Args... args) const {
        const List snapshot = *entries_;
        for (const auto& entry : snapshot) {
            if (entry->active) {
                entry->callback(args...);
            }
        }
    }

    bool empty() const { return entries_->empty(); }

  private:
    struct Entry {
        Callback callback;
        bool active;
    };
    using List = std::vector<std::shared_ptr<Entry>>;

    std::shared_ptr<List> entries_ = std::make_shared<List>();
};

}  // namespace kadorina
