// Tests of the hashing pool: the queue's cap, the order of the jobs and a stop that runs
// what waits; jobs held on a latch the test opens, so that nothing depends on timing.
#include "hashingpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

// Jobs wait on it until the test opens it.
class Latch {
public:
    void wait() {
        std::unique_lock<std::mutex> guard(lock_);
        opened_.wait(guard, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = false;
};

TEST(HashingPool, TheQueueHoldsUpToItsCapAndAStopRunsWhatWaits) {
    constexpr std::size_t kCap = 3;
    zclnet::HashingPool pool(1, kCap);
    Latch latch, started;
    std::mutex lock;
    std::vector<int> ran;
    ASSERT_TRUE(pool.submit([&] {
        started.open();
        latch.wait();
    }));
    started.wait();  // the thread holds the first job: the queue is empty
    for (std::size_t i = 0; i < kCap; ++i) {
        ASSERT_TRUE(pool.submit([&, i] {
            std::lock_guard<std::mutex> guard(lock);
            ran.push_back(static_cast<int>(i));
        })) << i;
    }
    EXPECT_FALSE(pool.submit([] {})) << "a job beyond the cap is refused";
    latch.open();
    pool.stop();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2})) << "every queued job ran, in order";
    EXPECT_FALSE(pool.submit([] {})) << "a stopped pool takes nothing";
}

TEST(HashingPool, AJobThatThrowsLeavesTheThreadWorking) {
    zclnet::HashingPool pool(1, 4);
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.submit([] { throw std::runtime_error("out of memory"); }));
    ASSERT_TRUE(pool.submit([&] { ++ran; }));
    pool.stop();
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
