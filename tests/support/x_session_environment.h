#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "x_session.h"

namespace kadorina::testing {

// A GoogleTest global environment that runs the test program inside a private
// X session: DISPLAY names it from SetUp on, and it is stopped in TearDown.
//
//   int main(int argc, char** argv) {
//       ::testing::InitGoogleTest(&argc, argv);
//       ::testing::AddGlobalTestEnvironment(new kadorina::testing::XSessionEnvironment);
//       return RUN_ALL_TESTS();
//   }
class XSessionEnvironment : public ::testing::Environment {
  public:
    explicit XSessionEnvironment(XSession::Options options = {}) : options_(std::move(options)) {}

    // Without a session the tests still run, and fail: a fatal failure here
    // would make GoogleTest skip them, and CTest counts skipped tests as no
    // failure. DISPLAY is cleared so that no test reaches the desktop's own
    // display instead.
    void SetUp() override {
        std::string error;
        session_ = XSession::start(options_, &error);
        if (!session_) {
            ::unsetenv("DISPLAY");
            ADD_FAILURE() << "no X session: " << error;
            return;
        }
        ::setenv("DISPLAY", session_->display().c_str(), 1);
    }
    void TearDown() override { session_.reset(); }

    XSession* session() const { return session_.get(); }

  private:
    XSession::Options options_;
    std::unique_ptr<XSession> session_;
};

}  // namespace kadorina::testing
