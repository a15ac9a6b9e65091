// accounts.h - who may log in to zcl-server and the sessions of those who did: password
// hashes (Argon2id, libsodium's crypto_pwhash_str) kept as rows of the store, session
// tokens kept in memory as hashes only, and the slow-down of failed logins.
//
//   auto logins = Logins::make(&why);
//   zclsrv::Registry registry(engine, "alice");          // the store, acting for alice
//   logins->set(registry, "alice", "correct horse", &why);
//   Sessions sessions(clock, SessionSettings{});
//   std::string token = sessions.start("alice");
//   std::optional<std::string> user = sessions.check(token);   // "alice", until it expires
//
// A restart of the server ends every session.
#ifndef ZCLNET_ACCOUNTS_H
#define ZCLNET_ACCOUNTS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zclregistry.h"

namespace zclnet {

// Seconds since the epoch as the server counts them.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t now() = 0;
};

// The real clock, advanced by the number of seconds written in `offsetFile` when one is
// named (read at each call; tests move the server's time forward with it).
class SystemClock : public Clock {
public:
    explicit SystemClock(std::string offsetFile = "") : offsetFile_(std::move(offsetFile)) {}
    std::int64_t now() override;

private:
    std::string offsetFile_;
};

// What hashing one password costs (Argon2id's passes and memory). The server hashes at
// the standard cost; the least cost is for test and fuzz programs that hash many. Each
// hash records its cost, so a password verifies whatever cost its hash was made at.
struct PasswordCost {
    unsigned long long opsLimit;
    std::size_t memLimit;
    static PasswordCost standard();
    static PasswordCost least();
};

// The passwords of the logins, hashed here and kept as the store's login rows: each call
// works on the Registry it is given, which acts for the caller and checks what the
// caller may change, so that a login uses the store of its request. Holds no store of
// its own. Thread-safe.
class Logins {
public:
    // Null with `*why` when the crypto library cannot start.
    static std::unique_ptr<Logins> make(std::string *why,
                                        PasswordCost cost = PasswordCost::standard());
    // Adds `user` or changes its password (Registry::setLogin); false with `*why`.
    bool set(zclsrv::Registry &store, const std::string &user, const std::string &password,
             std::string *why);
    // Adds `user` with `password` and grants `role`, in one transaction: false with
    // `*taken` set when a login of that name (or one but for case) exists already (two adds
    // at once: one wins, the other replaces nothing), else with the store's refusal.
    bool add(zclsrv::Registry &store, const std::string &user, const std::string &password,
             zclsrv::Role role, bool *taken, std::string *why);
    bool exists(zclsrv::Registry &store, const std::string &user);
    // The login whose name is `user` but for ASCII case (`user` itself included), if any.
    std::optional<std::string> nameLike(zclsrv::Registry &store, const std::string &user);
    // Deletes the login of `user` with the user's role, in one transaction; false with
    // `*why` when it cannot (none is no failure).
    bool remove(zclsrv::Registry &store, const std::string &user, std::string *why);
    // True when `password` is the user's. An unknown user costs as much time as a known one.
    bool verify(zclsrv::Registry &store, const std::string &user, const std::string &password);

private:
    explicit Logins(PasswordCost cost) : cost_(cost) {}
    // The hash of `password`, or "" with `*why`.
    std::string makeHash(const std::string &password, std::string *why) const;
    PasswordCost cost_;
    std::string decoy_;  // the hash an unknown user is checked against
};

// The Registry behind a store that zclsrv::Store::open gave, or null for another store.
zclsrv::Registry *registryOf(zclsrv::Store &store);

struct SessionSettings {
    std::int64_t idleSeconds = 30 * 60;        // ends after this long unused
    std::int64_t lifetimeSeconds = 12 * 3600;  // ends this long after the login, used or not
};

// Session tokens: 16 random bytes that name the session and 32 that prove it (URL-safe
// base64, 64 characters). Only a BLAKE2b hash of the proof is kept, compared in constant
// time. Thread-safe.
class Sessions {
public:
    Sessions(Clock &clock, SessionSettings settings) : clock_(clock), settings_(settings) {}
    std::string start(const std::string &user);
    // The session's user, when the token names a live session; the session counts as used.
    std::optional<std::string> check(const std::string &token);
    void end(const std::string &token);
    // Ends every session of `user` but the one of `keep` (a token, or "").
    void endAllOf(const std::string &user, const std::string &keep);
    const SessionSettings &settings() const { return settings_; }

private:
    struct Session {
        std::string proofHash, user;
        std::int64_t started, used;
    };
    bool alive(const Session &session, std::int64_t now) const;
    // Splits a token into its id and the hash of its proof; false for no token of ours.
    static bool split(const std::string &token, std::string *id, std::string *proofHash);
    Clock &clock_;
    SessionSettings settings_;
    std::mutex lock_;
    std::map<std::string, Session> sessions_;  // by id
};

// Failed logins, counted per user and per address. The first kFreeFailures of a user, or
// from an address, cost nothing; each further one doubles the wait before the next
// attempt (1 s up to kMaxWait). A count goes down by one for every kDecaySeconds without
// a failure, and is forgotten at zero. An attempt is counted as failed when it begins,
// in the same step as the check of its wait, so that attempts made at once cannot pass
// together; its success clears the user's count and takes the attempt back from the
// address's, whose count otherwise only decays (a login of one's own account between
// guesses at others clears nothing). At most `maxRecords` counts are kept: a new one
// pushes out the one used longest ago. Thread-safe.
//
//   const std::int64_t wait = throttle.begin(user, address);
//   if (wait > 0) ...;                      // 429, retry in `wait` seconds; nothing counted
//   if (verified) throttle.succeeded(user, address);   // else it stays counted
class Throttle {
public:
    static constexpr int kFreeFailures = 3;
    static constexpr std::int64_t kMaxWait = 300, kDecaySeconds = 300;
    // A count stops here: its wait has reached kMaxWait.
    static constexpr int kMaxCount = kFreeFailures + 10;
    static constexpr std::size_t kMaxRecords = 50000;

    explicit Throttle(Clock &clock, std::size_t maxRecords = kMaxRecords)
        : clock_(clock), maxRecords_(std::max<std::size_t>(2, maxRecords)) {}
    // Seconds to wait before `user` may try again from `address` (0: now); counts nothing.
    std::int64_t waitFor(const std::string &user, const std::string &address);
    // Begins an attempt: 0 when it may go on (it counts as failed from now on), else the
    // seconds to wait, with nothing counted.
    std::int64_t begin(const std::string &user, const std::string &address);
    // The attempt begun was right.
    void succeeded(const std::string &user, const std::string &address);
    // The attempt begun was not made after all (no room to check it).
    void withdraw(const std::string &user, const std::string &address);
    // How many counts are kept.
    std::size_t size();

private:
    struct Record {
        int failures = 0;
        std::int64_t last = 0;                 // the latest failure
        std::list<std::string>::iterator age;  // its place in byAge_
    };
    static std::int64_t waitOf(const Record &record, std::int64_t now);
    std::int64_t wait(const std::string &key, std::int64_t now) const;
    void count(const std::string &key, std::int64_t now);
    void takeBack(const std::string &key);
    void erase(std::map<std::string, Record>::iterator it);
    void forgetOld(std::int64_t now);
    Clock &clock_;
    const std::size_t maxRecords_;
    std::mutex lock_;
    std::map<std::string, Record> records_;  // by "u:" user or "a:" address
    std::list<std::string> byAge_;           // their keys, the one used longest ago first
};

}  // namespace zclnet

#endif
