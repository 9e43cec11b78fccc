/*
 * Checks that a SerialQueue runs its work in order and completes it before its destructor returns.
 */
#include "platform/SerialQueue.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

TEST(SerialQueueTest, RunsWorkInSubmissionOrderAndFinishesItBeforeDestruction) {
    // Declared outside the inner scope because the queued lambdas hold a reference to it.
    std::vector<int> order;
    {
        SerialQueue queue;
        for (int index = 0; index < 100; ++index) {
            queue.submit([&order, index] { order.push_back(index); });
        }
    }
    ASSERT_EQ(order.size(), 100U);
    for (int index = 0; index < 100; ++index) {
        EXPECT_EQ(order[static_cast<std::size_t>(index)], index);
    }
}

} // namespace
} // namespace ondrik
