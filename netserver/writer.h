// writer.h - zcl-server's one writer per store file: every change of the store is queued to
// one thread, which takes all the changes waiting (up to a count and a size) and commits
// them in one transaction, each in a savepoint of its own (zclengine.h), so that a refused
// change is undone alone and the others commit. A caller is answered once the commit that
// holds its change is durable; request threads never wait in the store's busy handler.
// Checkpoints wait until a group is answered, and for the queue to empty unless the
// journal grows long. QueuedStore is the Store a request uses: reads on the request's own
// pooled engine, changes on the writer.
//
//   Writer writer(std::move(engine), Writer::Limits{});
//   QueuedStore store(*readEngine, writer, "alice", request.body.size());
//   store.grant("bob", zclsrv::Role::kOperator, &why);   // runs on the writer, committed
//
// The writer lives in zcl-server, not in the server library: zcl's embedded store serves
// one run of one process, which has nothing to queue.
#ifndef ZCLNET_WRITER_H
#define ZCLNET_WRITER_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zclengine.h"
#include "zclregistry.h"

namespace zclnet {

class Writer {
public:
    struct Limits {
        std::size_t maxWrites = 128;      // changes in one commit
        std::size_t maxBytes = 8u << 20;  // their requests' sizes together
        // The journal's pages past which the writer checkpoints once its group is
        // answered: when no change waits, and (a larger bound) while changes wait.
        std::size_t idleCheckpointPages = 1000;
        std::size_t busyCheckpointPages = 8000;
    };
    // One change of the store, run on the writer's engine inside a savepoint; false with
    // the reason undoes it.
    using Write = std::function<bool(zclsrv::StoreEngine &engine, std::string *why)>;
    // What the writer did since it started.
    struct Counters {
        std::size_t groups = 0, writes = 0, refused = 0, failedGroups = 0, largestGroup = 0;
        std::size_t checkpoints = 0;
    };

    Writer(std::unique_ptr<zclsrv::StoreEngine> engine, Limits limits);
    // Commits what is queued, then ends the thread.
    ~Writer();
    // Runs `write` in the next group. True once the group's commit is durable and the
    // change was kept; false with the reason when it was refused, or when its group could
    // not commit (then nothing of the group is stored). `bytes`: the size of the request
    // it comes from, counted against Limits::maxBytes.
    bool run(const Write &write, std::size_t bytes, std::string *why);
    Counters counters();
    std::size_t waiting();  // changes queued that no group holds yet

private:
    struct Job;
    void loop();
    // Takes the jobs of the next group from the queue (under the lock).
    std::deque<Job *> nextGroup();
    void commitGroup(std::deque<Job *> &group);
    void runJob(Job &job);
    // The checkpoint that the commits put off, once the journal is long enough.
    void checkpointIfDue();

    std::unique_ptr<zclsrv::StoreEngine> engine_;
    Limits limits_;
    std::mutex lock_;
    std::condition_variable queued_, answered_;
    std::deque<Job *> queue_;
    bool stopping_ = false;
    Counters counters_;
    std::thread thread_;
};

// The store of one request in `user`'s name: reads through a Registry over `reader` (the
// request's leased engine), changes through the same Registry operations run on the
// writer's engine. A dry run changes nothing and runs on `reader`. An import collects its
// systems and adds them in one change at commit (Store::beginImport).
class QueuedStore final : public zclsrv::Store {
public:
    QueuedStore(zclsrv::StoreEngine &reader, Writer &writer, std::string user,
                std::size_t requestBytes);
    using Store::grant;
    using Store::removeSystem;

    bool addSystems(const std::vector<zclsrv::ManagedSystem> &systems,
                    const std::vector<std::string> &users, std::string *error) override;
    bool removeSystem(const std::string &node, bool purge, bool detach,
                      std::string *error) override;
    bool setOnline(const std::string &node, const std::string &online, std::string *error) override;
    bool grant(const std::string &user, zclsrv::Role role, std::string *error) override;
    bool revoke(const std::string &user, std::string *error) override;
    bool addConfigVersion(const std::string &node, zclsrv::ConfigVersion *version,
                          std::string *error) override;
    bool applyChange(const std::string &node, const zclsrv::ConfigVersion &change, bool dryRun,
                     zclsrv::ChangeResult *result, std::string *error) override;
    bool applyPreparedChange(const std::string &node, const zclsrv::ConfigVersion &change,
                             const ChangeHook &prepare, bool dryRun, zclsrv::ChangeResult *result,
                             std::string *error) override;
    bool rollback(const std::string &node, long long number, bool dryRun,
                  zclsrv::ChangeResult *result, std::string *error) override;
    bool unset(const std::string &node, const std::string &instance,
               const std::vector<std::pair<std::string, std::string>> &keys, bool dryRun,
               zclsrv::ChangeResult *result, std::string *error) override;

    bool forEachSystem(const SystemSink &sink) override { return read_.forEachSystem(sink); }
    std::optional<zclsrv::ManagedSystem> findSystem(const std::string &node) override {
        return read_.findSystem(node);
    }
    std::vector<zclsrv::ManagedSystem> systemsOnHost(const std::string &host) override {
        return read_.systemsOnHost(host);
    }
    int selectSystems(const zclsrv::SelectStatement &statement, const RowSink &row,
                      std::string *error) override {
        return read_.selectSystems(statement, row, error);
    }
    std::optional<zclsrv::RemovedSystem> findRemoved(const std::string &node) override {
        return read_.findRemoved(node);
    }
    std::vector<zclsrv::ClearedRoute> clearedRoutes(const std::string &node) override {
        return read_.clearedRoutes(node);
    }
    std::vector<zclsrv::UserRight> users() override { return read_.users(); }
    std::optional<zclsrv::Role> roleOf(const std::string &user) override {
        return read_.roleOf(user);
    }
    std::optional<zclsrv::ConfigVersion> currentConfig(const std::string &node) override {
        return read_.currentConfig(node);
    }
    bool forEachVersion(const std::string &node, zclsrv::VersionParts parts,
                        const VersionSink &sink) override {
        return read_.forEachVersion(node, parts, sink);
    }
    std::optional<zclsrv::ConfigVersion> configVersion(const std::string &node,
                                                       long long number) override {
        return read_.configVersion(node, number);
    }
    const std::string &user() const override { return read_.user(); }
    const std::string &path() const override { return read_.path(); }
    // The Registry over the request's own engine, for what the Store interface does not
    // carry (logins, agents, rollouts): its changes are made on that engine, not queued.
    zclsrv::Registry &registry() { return read_; }

private:
    // `change` run on the writer with a Registry over its engine in this store's user's name.
    bool queued(const std::function<bool(zclsrv::Registry &, std::string *why)> &change,
                std::string *error);

    zclsrv::Registry read_;
    Writer &writer_;
    std::size_t bytes_;
};

}  // namespace zclnet

#endif
