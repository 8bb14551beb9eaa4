#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ports/workspace.h"

namespace kadorina::testing {

// A scripted desktop: the test says which application is in front, fires
// activations, starts and ends processes, and reads back what was asked to
// quit and what was opened.
//
// Processes are kept as the kernel keeps them: a handle from
// runningApplications stays bound to the process it was listed as, so once
// that process has ended, asking through the handle reaches nobody, even
// when its id has been given to another process since. The fake lists
// whatever was launched under an identifier, this program's own pid
// included when the test launches it so.
class FakeWorkspace final : public Workspace {
  public:
    explicit FakeWorkspace(std::int32_t ownPid = 1000) : ownPid_(ownPid) {}

    // Scripting.
    std::optional<std::int32_t> frontmost;
    // Whether openURL reports success.
    bool openSucceeds = true;

    // Starts a process of the application `identifier` with id `pid`; a
    // process still running with that id ends first.
    void launch(std::string identifier, std::int32_t pid) {
        end(pid);
        processes_->push_back({std::move(identifier), pid, true});
    }
    // Ends the process running with id `pid`, which is free for another.
    void end(std::int32_t pid) {
        for (Process& p : *processes_) {
            if (p.pid == pid) {
                p.running = false;
            }
        }
    }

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
    // The processes that were asked to quit, by id, in the order asked.
    const std::vector<std::int32_t>& terminated() const { return log_->terminated; }
    // Every terminate() on a handle, whether or not it reached a process.
    int terminateCalls() const { return log_->calls; }
    // Handles that have not been destroyed yet.
    long liveHandles() const { return log_.use_count() - 1; }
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
    std::vector<std::unique_ptr<RunningApplication>> runningApplications(
        std::string_view identifier) override {
        std::vector<std::unique_ptr<RunningApplication>> out;
        for (std::size_t i = 0; i < processes_->size(); ++i) {
            const Process& p = (*processes_)[i];
            if (p.running && p.identifier == identifier) {
                out.push_back(std::make_unique<Handle>(processes_, log_, i));
            }
        }
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
            return a->processIdentifier() < b->processIdentifier();
        });
        return out;
    }
    bool openURL(std::string_view url) override {
        opened_.emplace_back(url);
        return openSucceeds;
    }

  private:
    struct Process {
        std::string identifier;
        std::int32_t pid;
        bool running;
    };
    struct Log {
        std::vector<std::int32_t> terminated;
        int calls = 0;
    };
    // Bound to one process (its index), never to its id.
    class Handle final : public RunningApplication {
      public:
        Handle(std::shared_ptr<std::vector<Process>> processes, std::shared_ptr<Log> log,
               std::size_t index)
            : processes_(std::move(processes)), log_(std::move(log)), index_(index) {}
        std::int32_t processIdentifier() const override { return (*processes_)[index_].pid; }
        bool terminate() override {
            ++log_->calls;
            if (!(*processes_)[index_].running) {
                return false;
            }
            log_->terminated.push_back((*processes_)[index_].pid);
            return true;
        }

      private:
        std::shared_ptr<std::vector<Process>> processes_;
        std::shared_ptr<Log> log_;
        std::size_t index_;
    };

    std::int32_t ownPid_;
    std::shared_ptr<std::vector<Process>> processes_ = std::make_shared<std::vector<Process>>();
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
    std::map<ObserverId, ActivationObserver> observers_;
    ObserverId lastId_ = 0;
    std::vector<std::string> opened_;
    int frontmostReads_ = 0;
};

}  // namespace kadorina::testing
