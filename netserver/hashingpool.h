// hashingpool.h - the threads of zcl-server that hash and check passwords (Argon2id),
// apart from the request threads, so that a flood of logins slows logins only: a few
// threads, and a queue of at most `queueCap` jobs waiting for them.
//
//   HashingPool pool(2, 32);
//   if (!pool.submit([=] { later->give(check(user, password)); })) ...;  // full: 429
//   pool.stop();  // runs what is queued, then ends the threads
//
// Each hash takes its memory (64 MiB at the standard cost) on one of the pool's threads,
// so the threads also bound the memory that hashing takes at once.
#ifndef ZCLNET_HASHINGPOOL_H
#define ZCLNET_HASHINGPOOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zclnet {

class HashingPool {
public:
    static constexpr unsigned kThreads = 2;
    static constexpr std::size_t kQueueCap = 32;

    HashingPool(unsigned threads, std::size_t queueCap);
    ~HashingPool();
    // Queues `job`; false, with nothing queued, when `queueCap` jobs wait already or the
    // pool has stopped.
    bool submit(std::function<void()> job);
    // Takes no more jobs, runs those queued and ends the threads.
    void stop();

private:
    HashingPool(const HashingPool &) = delete;
    HashingPool &operator=(const HashingPool &) = delete;
    void work();

    const std::size_t queueCap_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zclnet

#endif
