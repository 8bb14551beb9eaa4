#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "settings_panel.h"

namespace kadorina::testing {

// A settings window that counts how it is driven and lets the test play the
// window's part: call the key-change callback, ask the confirmation, close
// the window, press a key equivalent.
class FakeSettingsPanel final : public SettingsPanel {
  public:
    struct Record {
        int shows = 0;
        int refreshes = 0;
        std::function<void()> onKeysChanged;
        Confirm confirm;
        std::function<void()> onClose;
        std::vector<KeyEquivalent> keys;
    };

    explicit FakeSettingsPanel(std::shared_ptr<Record> record) : record_(std::move(record)) {}

    void show() override { ++record_->shows; }
    void refresh() override { ++record_->refreshes; }
    void setOnKeysChanged(std::function<void()> handler) override {
        record_->onKeysChanged = std::move(handler);
    }
    void setConfirm(Confirm confirm) override { record_->confirm = std::move(confirm); }
    void setOnClose(std::function<void()> handler) override {
        record_->onClose = std::move(handler);
    }
    void setKeyEquivalents(std::vector<KeyEquivalent> keys) override {
        record_->keys = std::move(keys);
    }

  private:
    std::shared_ptr<Record> record_;
};

}  // namespace kadorina::testing
