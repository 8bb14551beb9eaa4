#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ports/workspace.h"

namespace kadorina::testing {

// A scripted desktop: the test says which application is in front, fires
// activations, and reads back what was terminated and opened.
class FakeWorkspace final : public Workspace {
  public:
    explicit FakeWorkspace(std::int32_t ownPid = 1000) : ownPid_(ownPid) {}

    // Scripting.
    std::optional<std::int32_t> frontmost;
    std::map<std::string, std::vector<std::int32_t>, std::less<>> running;
    // Whether terminate and openURL report success.
    bool terminateSucceeds = true;
    bool openSucceeds = true;

    // Makes `pid` frontmost and tells every observer, as the event loop would.
    void activate(std::int32_t pid) {
        frontmost = pid;
        // Copied: an observer may remove itself (or others) while called.
        const auto observers = observers_;
        for (const auto& [id, observer] : observers) {
            if (observers_.count(id) > 0) {
                observer(pid);
            }
        }
    }

    // Inspection.
    std::size_t observerCount() const { return observers_.size(); }
    const std::vector<std::int32_t>& terminated() const { return terminated_; }
    const std::vector<std::string>& opened() const { return opened_; }
    int frontmostReads() const { return frontmostReads_; }

    std::optional<std::int32_t> frontmostApplicationPid() override {
        ++frontmostReads_;
        return frontmost;
    }
    std::int32_t processIdentifier() override { return ownPid_; }
    ObserverId addActivationObserver(ActivationObserver observer) override {
        observers_.emplace(++lastId_, std::move(observer));
        return lastId_;
    }
    void removeActivationObserver(ObserverId id) override { observers_.erase(id); }
    std::vector<std::int32_t> runningApplications(std::string_view identifier) override {
        const auto it = running.find(identifier);
        return it == running.end() ? std::vector<std::int32_t>{} : it->second;
    }
    bool terminate(std::int32_t pid) override {
        terminated_.push_back(pid);
        return terminateSucceeds;
    }
    bool openURL(std::string_view url) override {
        opened_.emplace_back(url);
        return openSucceeds;
    }

  private:
    std::int32_t ownPid_;
    std::map<ObserverId, ActivationObserver> observers_;
    ObserverId lastId_ = 0;
    std::vector<std::int32_t> terminated_;
    std::vector<std::string> opened_;
    int frontmostReads_ = 0;
};

}  // namespace kadorina::testing
