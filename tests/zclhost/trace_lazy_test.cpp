// The trace facility reads its settings on first use, not at load. This program must not
// trace before the test below runs, so it holds this one test alone.
#include <gtest/gtest.h>

#include <cstdlib>

#include "zclhostext.h"

TEST(TraceLazy, SettingsAreReadOnFirstUseAndOnlyThen) {
    EXPECT_EQ(TRC1_generation, 1u) << "the generation starts at 1, never 0";
    setenv("ZCL_TRACE", "flow", 1);  // set after load, before first use
    TRC1_Block block = {0u, 0u, "f", "f.cpp"};
    EXPECT_EQ(TRC1_Sync(&block), TRC1_FLOW);
    EXPECT_EQ(block.generation, 1u);

    setenv("ZCL_TRACE", "error", 1);
    TRC1_Block other = {0u, 0u, "g", "g.cpp"};
    EXPECT_EQ(TRC1_Sync(&other), TRC1_FLOW);
    EXPECT_EQ(TRC1_generation, 1u);
    unsetenv("ZCL_TRACE");
}
