// accounts.h - who may log in to zcl-server and the sessions of those who did: password
// hashes (Argon2id, libsodium's crypto_pwhash_str) kept in the store file, session tokens
// kept in memory as hashes only, and the slow-down of failed logins.
//
//   auto logins = Logins::open("/var/lib/zcl/store.db", &why);
//   logins->set("alice", "correct horse", &why);
//   Sessions sessions(clock, SessionSettings{});
//   std::string token = sessions.start("alice");
//   std::optional<std::string> user = sessions.check(token);   // "alice", until it expires
//
// A restart of the server ends every session.
#ifndef ZCLNET_ACCOUNTS_H
#define ZCLNET_ACCOUNTS_H

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// Password hashes in the table ZCLLOGINS(NAME primary key, HASH, CHANGED) of the store
// file, on a connection of their own. Thread-safe.
class Logins {
public:
    static std::unique_ptr<Logins> open(const std::string &storePath, std::string *why,
                                        PasswordCost cost = PasswordCost::standard());
    ~Logins();
    // Adds `user` or changes its password; false with `*why`.
    bool set(const std::string &user, const std::string &password, std::string *why);
    bool exists(const std::string &user);
    // The login whose name is `user` but for ASCII case (`user` itself included), if any.
    std::optional<std::string> nameLike(const std::string &user);
    // Deletes the login of `user`; false with `*why` when it cannot (none is no failure).
    bool remove(const std::string &user, std::string *why);
    // True when `password` is the user's. An unknown user costs as much time as a known one.
    bool verify(const std::string &user, const std::string &password);

private:
    Logins(sqlite3 *db, PasswordCost cost);
    std::string makeHash(const std::string &password) const;
    std::optional<std::string> hashOf(const std::string &user);
    sqlite3 *db_;
    PasswordCost cost_;
    std::mutex lock_;
    std::string decoy_;  // the hash an unknown user is checked against
};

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

// Failed logins: the first kFreeFailures of a user, or from an address, cost nothing;
// each further one doubles the wait before the next attempt (1 s up to 5 min). A
// successful login clears the user's and the address's count. Thread-safe.
class Throttle {
public:
    static constexpr int kFreeFailures = 3;
    explicit Throttle(Clock &clock) : clock_(clock) {}
    // Seconds to wait before `user` may try again from `address` (0: now).
    std::int64_t waitFor(const std::string &user, const std::string &address);
    void failed(const std::string &user, const std::string &address);
    void succeeded(const std::string &user, const std::string &address);

private:
    struct Record {
        int failures = 0;
        std::int64_t notBefore = 0, last = 0;
    };
    void fail(const std::string &key, std::int64_t now);
    std::int64_t wait(const std::string &key, std::int64_t now) const;
    Clock &clock_;
    std::mutex lock_;
    std::map<std::string, Record> records_;
};

}  // namespace zclnet

#endif
