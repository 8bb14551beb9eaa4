#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "settings_panel.h"

namespace kadorina::testing {

// A settings window that counts how it is driven and lets the test play the
// window's part: call the key-change callback, ask the confirmation.
class FakeSettingsPanel final : public SettingsPanel {
  public:
    struct Record {
        int shows = 0;
        int refreshes = 0;
        std::function<void()> onKeysChanged;
        Confirm confirm;
    };

    explicit FakeSettingsPanel(std::shared_ptr<Record> record) : record_(std::move(record)) {}

    void show() override { ++record_->shows; }
    void refresh() override { ++record_->refreshes; }
    void setOnKeysChanged(std::function<void()> handler) override {
        record_->onKeysChanged = std::move(handler);
    }
    void setConfirm(Confirm confirm) override { record_->confirm = std::move(confirm); }

  private:
    std::shared_ptr<Record> record_;
};

}  // namespace kadorina::testing
