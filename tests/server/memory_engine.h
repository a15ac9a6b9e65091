// memory_engine.h - a store engine that keeps its rows in memory: the example to copy for
// a new engine, and the second engine the conformance suite runs on. Every engine made by
// one MemoryStore shares its rows, as connections to one database do; a write
// transaction holds them for itself until it ends, and one that ends without commit puts
// back the rows it began with. A transaction begun inside another is its savepoint: it
// puts back the rows it began with alone, and what it keeps is the enclosing one's.
//
//   servertest::MemoryStore store("alice");       // alice is the first admin
//   zclsrv::Registry registry(store.open(), "alice");
#ifndef MEMORY_ENGINE_H
#define MEMORY_ENGINE_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zclengine.h"

namespace servertest {

// The rows of one store.
struct MemoryRows {
    struct System {
        zclsrv::ManagedSystem system;
        long long order = 0;
    };
    std::map<std::string, System> systems;  // by node name
    long long lastOrder = 0;
    std::map<std::string, zclsrv::RemovedSystem> removed;
    std::vector<zclsrv::ClearedRoute> cleared;
    std::map<std::string, zclsrv::UserRight> users;
    std::map<std::string, zclsrv::StoreEngine::Login> logins;            // by name
    std::map<std::string, std::vector<zclsrv::ConfigVersion>> versions;  // oldest first
    std::vector<zclsrv::Rollout> rollouts;                               // in order
    std::vector<zclsrv::RolloutSystem> rolloutSystems;                   // by batch, place
    std::map<std::string, zclsrv::RolloutLease> leases;
    std::vector<zclsrv::RolloutEvent> rolloutEvents;  // oldest first
    // Agents.
    std::map<std::string, zclsrv::AgentToken> agentTokens;  // by hash
    std::map<std::string, zclsrv::AgentRecord> agents;      // by host
    std::vector<zclsrv::AgentReceipt> receipts;             // in the order inserted
    std::vector<zclsrv::OnlineChange> onlineChanges;        // oldest first
};

class MemoryStore {
public:
    explicit MemoryStore(const std::string &firstAdmin);
    // An engine over this store's rows; the store must outlive it.
    std::unique_ptr<zclsrv::StoreEngine> open();
    // Every engine's putUser of `user` fails from now on ("" for none): a write that fails
    // in the middle of a transaction.
    void refuseRoleOf(const std::string &user);

private:
    friend class MemoryEngine;
    std::recursive_mutex lock_;
    MemoryRows rows_;
    std::string refusedRole_;
    const std::string path_ = "memory";
};

}  // namespace servertest

#endif
