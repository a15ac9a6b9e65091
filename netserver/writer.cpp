// writer.cpp - the queued writer and the store of a request over it (writer.h).
#include "writer.h"

#include <new>

namespace zclnet {

// One queued change: run and answered by the writer, waited for by its caller.
struct Writer::Job {
    // Refers to the caller's function object without copying it. The job itself sits on the
    // caller's stack in run(), which does not return before the job is answered, so both outlive
    // the writer's use of them.
    const Write &write;
    std::size_t bytes;
    bool kept = false;
    // Written and read under lock_. kept and why are written without the lock by the writer
    // thread, and the caller reads them only after seeing this flag set under the lock.
    bool answered = false;
    std::string why;
};

Writer::Writer(std::unique_ptr<zclsrv::StoreEngine> engine, Limits limits)
    : engine_(std::move(engine)), limits_(limits) {
    // Comes before the thread starts, since from then on the loop uses the engine with no lock
    // around it.
    engine_->deferCheckpoints();
    thread_ = std::thread([this] { loop(); });
}

Writer::~Writer() {
    {
        // Setting the flag under the lock keeps it from slipping in between the loop's test of its
        // condition and its sleep, where the notification would be lost and join() would hang.
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    queued_.notify_one();
    thread_.join();
}

bool Writer::run(const Write &write, std::size_t bytes, std::string *why) {
    Job job{write, bytes, false, false, {}};
    std::unique_lock<std::mutex> hold(lock_);
    queue_.push_back(&job);
    queued_.notify_one();
    // Waiting gives up the lock, so other callers can queue behind this one and share its group.
    // All callers wait on one condition variable, so each tests its own job's flag.
    answered_.wait(hold, [&] { return job.answered; });
    if (!job.kept && why) *why = job.why;
    return job.kept;
}

Writer::Counters Writer::counters() {
    std::lock_guard<std::mutex> guard(lock_);
    return counters_;
}

std::size_t Writer::waiting() {
    std::lock_guard<std::mutex> guard(lock_);
    return queue_.size();
}

void Writer::loop() {
    for (;;) {
        std::deque<Job *> group;
        {
            std::unique_lock<std::mutex> hold(lock_);
            queued_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and nothing left to commit
            group = nextGroup();
        }
        // Runs without the lock: changes that arrive during a commit gather in the queue and form
        // the next group.
        commitGroup(group);
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Once the lock is released, a caller may return and its job is gone, so nothing after
            // this block may follow the pointers in group.
            for (Job *job : group) job->answered = true;
        }
        answered_.notify_all();
        checkpointIfDue();
    }
}

void Writer::checkpointIfDue() {
    bool idle;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Only a snapshot: a change queued just after it waits until the checkpoint below is over.
        idle = queue_.empty();
    }
    bool done = false;
    std::string why;  // a checkpoint that fails is tried again after the next commit
    engine_->checkpoint(idle ? limits_.idleCheckpointPages : limits_.busyCheckpointPages, &done,
                        &why);
    if (!done) return;
    std::lock_guard<std::mutex> guard(lock_);
    ++counters_.checkpoints;
}

// The first job always; then those that keep the group within both limits.
std::deque<Writer::Job *> Writer::nextGroup() {
    std::deque<Job *> group;
    std::size_t bytes = 0;
    while (!queue_.empty()) {
        Job *next = queue_.front();
        // With the default 8 MiB, waiting jobs of 5, 2 and 2 MiB give a group of the first two (7
        // MiB); the third would make 9 and starts the next group. A 20 MiB job is still taken,
        // alone. Jobs leave in arrival order, so a big one at the front is not overtaken by
        // smaller ones behind it.
        if (!group.empty() &&
            (group.size() == limits_.maxWrites || bytes + next->bytes > limits_.maxBytes))
            break;
        bytes += next->bytes;
        group.push_back(next);
        queue_.pop_front();
    }
    return group;
}

// One transaction for the group, a savepoint for each job; each job's answer stands only
// once the transaction committed.
void Writer::commitGroup(std::deque<Job *> &group) {
    std::string why;
    // The outer transaction; the begin() in runJob nests inside it and so makes a savepoint. If
    // this one cannot start, no job is run and all of them get the reason below.
    std::unique_ptr<zclsrv::StoreEngine::Transaction> transaction = engine_->begin(true, &why);
    std::size_t refused = 0;
    if (transaction) {
        for (Job *job : group) {
            runJob(*job);
            if (!job->kept) ++refused;
        }
    }
    const bool durable = transaction && transaction->commit(&why);
    transaction.reset();
    if (!durable) {
        // Overwrites every job's result, also that of a job already refused for its own reason,
        // because nothing of the group was stored. If one of five jobs is refused and the commit
        // then fails, all five callers get false, while the counters gain 5 writes, 1 refused and
        // 1 failed group.
        for (Job *job : group) {
            job->kept = false;
            job->why = "cannot write the store: " + why;
        }
    }
    // Counted before the loop answers the jobs, so a caller that reads the counters after run()
    // finds its own change in them.
    std::lock_guard<std::mutex> guard(lock_);
    ++counters_.groups;
    counters_.writes += group.size();
    counters_.refused += refused;
    if (!durable) ++counters_.failedGroups;
    if (group.size() > counters_.largestGroup) counters_.largestGroup = group.size();
}

void Writer::runJob(Job &job) {
    std::unique_ptr<zclsrv::StoreEngine::Transaction> savepoint = engine_->begin(true, &job.why);
    if (!savepoint) return;
    try {
        // A write that returns false skips the savepoint's commit, and the savepoint is dropped
        // uncommitted on return. An exception leaves kept at false with the same effect. It is
        // caught here because one escaping the writer's thread would end the process.
        job.kept = job.write(*engine_, &job.why) && savepoint->commit(&job.why);
    } catch (const std::bad_alloc &) {
        job.why = "out of memory";
    } catch (const std::exception &error) {
        job.why = error.what();
    }
    if (!job.kept && job.why.empty()) job.why = "the store refused the change";
}

// ---- the store of a request ------------------------------------------------------------

QueuedStore::QueuedStore(zclsrv::StoreEngine &reader, Writer &writer, std::string user,
                         std::size_t requestBytes)
    : read_(reader, std::move(user)), writer_(writer), bytes_(requestBytes) {}

bool QueuedStore::queued(const std::function<bool(zclsrv::Registry &, std::string *why)> &change,
                         std::string *error) {
    std::string why;
    // The lambda runs on the writer's thread while this one is blocked in run(), which is why
    // capturing by reference works, here and in the callers below. A change must not itself call
    // queued(): the writer would wait for its own answer.
    const bool kept = writer_.run(
        [&](zclsrv::StoreEngine &engine, std::string *failure) {
            zclsrv::Registry registry(engine, read_.user());
            return change(registry, failure);
        },
        bytes_, &why);
    if (!kept && error) *error = why;
    return kept;
}

bool QueuedStore::addSystems(const std::vector<zclsrv::ManagedSystem> &systems,
                             const std::vector<std::string> &users, std::string *error) {
    return queued(
        [&](zclsrv::Registry &r, std::string *why) { return r.addSystems(systems, users, why); },
        error);
}

bool QueuedStore::removeSystem(const std::string &node, bool purge, bool detach,
                               std::string *error) {
    return queued([&](zclsrv::Registry &r,
                      std::string *why) { return r.removeSystem(node, purge, detach, why); },
                  error);
}

bool QueuedStore::setOnline(const std::string &node, const std::string &online,
                            std::string *error) {
    return queued(
        [&](zclsrv::Registry &r, std::string *why) { return r.setOnline(node, online, why); },
        error);
}

bool QueuedStore::grant(const std::string &user, zclsrv::Role role, std::string *error) {
    return queued([&](zclsrv::Registry &r, std::string *why) { return r.grant(user, role, why); },
                  error);
}

bool QueuedStore::revoke(const std::string &user, std::string *error) {
    return queued([&](zclsrv::Registry &r, std::string *why) { return r.revoke(user, why); },
                  error);
}

bool QueuedStore::addConfigVersion(const std::string &node, zclsrv::ConfigVersion *version,
                                   std::string *error) {
    return queued([&](zclsrv::Registry &r,
                      std::string *why) { return r.addConfigVersion(node, version, why); },
                  error);
}

bool QueuedStore::applyChange(const std::string &node, const zclsrv::ConfigVersion &change,
                              bool dryRun, zclsrv::ChangeResult *result, std::string *error) {
    // A dry run skips the queue and is answered from the request's engine, so it does not take
    // account of changes still waiting for the writer.
    if (dryRun) return read_.applyChange(node, change, true, result, error);
    return queued([&](zclsrv::Registry &r,
                      std::string *why) { return r.applyChange(node, change, false, result, why); },
                  error);
}

bool QueuedStore::applyPreparedChange(const std::string &node, const zclsrv::ConfigVersion &change,
                                      const ChangeHook &prepare, bool dryRun,
                                      zclsrv::ChangeResult *result, std::string *error) {
    if (dryRun) return read_.applyPreparedChange(node, change, prepare, true, result, error);
    // Here prepare runs on the writer's thread inside the savepoint, whereas a dry run calls it on
    // the request's thread. Time spent in it holds up every queued change.
    return queued(
        [&](zclsrv::Registry &r, std::string *why) {
            return r.applyPreparedChange(node, change, prepare, false, result, why);
        },
        error);
}

bool QueuedStore::rollback(const std::string &node, long long number, bool dryRun,
                           zclsrv::ChangeResult *result, std::string *error) {
    if (dryRun) return read_.rollback(node, number, true, result, error);
    // result may be filled in before the group's commit fails, so it counts only when true is
    // returned.
    return queued([&](zclsrv::Registry &r,
                      std::string *why) { return r.rollback(node, number, false, result, why); },
                  error);
}

bool QueuedStore::unset(const std::string &node, const std::string &instance,
                        const std::vector<std::pair<std::string, std::string>> &keys, bool dryRun,
                        zclsrv::ChangeResult *result, std::string *error) {
    if (dryRun) return read_.unset(node, instance, keys, true, result, error);
    return queued(
        [&](zclsrv::Registry &r, std::string *why) {
            return r.unset(node, instance, keys, false, result, why);
        },
        error);
}

}  // namespace zclnet
