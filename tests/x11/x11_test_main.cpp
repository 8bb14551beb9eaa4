#include <gtest/gtest.h>

#include "x_session_environment.h"

// Every test program here runs inside a private X session (Xvfb + openbox
// without key bindings); DISPLAY names it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kadorina::testing::XSessionEnvironment);
    return RUN_ALL_TESTS();
}
