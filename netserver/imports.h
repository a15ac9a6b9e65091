// imports.h - imports that reach zcl-server in parts (POST /api/importBegin, importAdd,
// importCommit): the systems and users of each are kept in memory until its commit adds
// them all to the store in one transaction, so that an import of any size is stored
// whole or not at all, and none holds the store while its parts travel.
//
//   StagedImports imports;
//   std::string id = imports.begin("alice", now, &why);
//   imports.add(id, "alice", std::move(systems), std::move(users), now, &why);
//   std::optional<StagedImports::Import> whole = imports.take(id, "alice", &why);
//   ... store.beginImport(), add each, commit ...
//
// An import belongs to the user who began it; its id is random. At most kMaxOpen are
// under way at once, holding at most kMaxBytes between them; one left alone for
// kIdleSeconds is dropped (a client that stopped half-way). Thread-safe.
#ifndef ZCLNET_IMPORTS_H
#define ZCLNET_IMPORTS_H

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zclserver.h"

namespace zclnet {

class StagedImports {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxOpen = 4;
    static constexpr std::size_t kMaxBytes = 256u << 20;
    static constexpr int kIdleSeconds = 600;

    struct Import {
        std::string user;
        std::vector<zclsrv::ManagedSystem> systems;
        std::vector<std::string> users;
        std::size_t bytes = 0;  // the memory its systems and users take, about
        Clock::time_point used;
    };

    // A new import of `user`: its id, or "" with `*why` when kMaxOpen are under way.
    std::string begin(const std::string &user, Clock::time_point now, std::string *why);
    // Adds parts to import `id` of `user`; false with `*why` when there is no such import
    // or they do not fit (the import is dropped then).
    bool add(const std::string &id, const std::string &user,
             std::vector<zclsrv::ManagedSystem> systems, std::vector<std::string> users,
             Clock::time_point now, std::string *why);
    // Import `id` of `user`, taken out to be committed; none with `*why`.
    std::optional<Import> take(const std::string &id, const std::string &user, std::string *why);
    // Drops import `id` of `user`, if there is one.
    void drop(const std::string &id, const std::string &user);
    std::size_t open();

private:
    // The import `id` of `user`, or null with `*why`.
    Import *find(const std::string &id, const std::string &user, std::string *why);
    void expire(Clock::time_point now);

    std::mutex lock_;
    std::map<std::string, Import> imports_;  // by id
    std::size_t bytes_ = 0;                  // of all of them
};

}  // namespace zclnet

#endif
