// hashingpool.cpp - the password hashing threads of zcl-server (hashingpool.h).
#include "hashingpool.h"

#include <algorithm>

namespace zclnet {

// Starts at least one thread, even for 0, each of which runs work: it takes jobs from the one
// queue that submit fills, oldest first, under lock_.
HashingPool::HashingPool(unsigned threads, std::size_t queueCap) : queueCap_(queueCap) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { work(); });
}

HashingPool::~HashingPool() { stop(); }

bool HashingPool::submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Jobs already running do not count toward the cap, as work takes them off the queue
        // first.
        if (stopping_ || queue_.size() >= queueCap_) return false;
        queue_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

void HashingPool::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    ready_.notify_all();
    // The joinable test lets stop run again from the destructor.
    for (std::thread &thread : threads_)
        if (thread.joinable()) thread.join();
}

void HashingPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> guard(lock_);
            ready_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            // Woken with nothing queued means stopping; while jobs remain, they are still run.
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            job();
        } catch (...) {
            // A job answers its own failures; one that escapes does not end the thread.
        }
    }
}

}  // namespace zclnet
