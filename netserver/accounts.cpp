// accounts.cpp - logins, sessions and the slow-down of failed logins (accounts.h).
#include "accounts.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "writer.h"

namespace zclnet {
namespace {

// A token is these two parts in this order, id then proof, and start and split both cut it at
// kIdBytes. The 48 bytes divide by three, so their base64 is 64 characters with nothing left over.
constexpr std::size_t kIdBytes = 16, kProofBytes = 32;
constexpr int kBase64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

std::string base64(const unsigned char *bytes, std::size_t length) {
    std::string text(sodium_base64_ENCODED_LEN(length, kBase64), '\0');
    sodium_bin2base64(&text[0], text.size(), bytes, length, kBase64);
    // The encoded length counts the terminating NUL that libsodium writes, so 48 bytes reserve 65
    // characters and 64 are kept.
    text.resize(text.size() - 1);
    return text;
}

}  // namespace

std::int64_t SystemClock::now() {
    std::int64_t offset = 0;
    if (!offsetFile_.empty()) {
        std::ifstream file(offsetFile_);
        // A number out of range would leave the largest or smallest value in offset, so any failed
        // read, a missing file included, counts as no shift.
        if (!(file >> offset)) offset = 0;
    }
    return static_cast<std::int64_t>(std::time(nullptr)) + offset;
}

// ---- logins --------------------------------------------------------------------------

PasswordCost PasswordCost::standard() {
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PasswordCost PasswordCost::least() {
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

std::unique_ptr<Logins> Logins::make(std::string *why, PasswordCost cost) {
    // A repeated sodium_init returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) {
        *why = "the crypto library could not start";
        return nullptr;
    }
    std::unique_ptr<Logins> logins(new Logins(cost));
    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    // The decoy is the hash of a random password that is then dropped, made at the same cost as
    // the logins set through this object, so that verify does like work for a name it does not
    // find.
    logins->decoy_ = logins->makeHash(base64(random, sizeof random), why);
    if (logins->decoy_.empty()) return nullptr;
    return logins;
}

std::string Logins::makeHash(const std::string &password, std::string *why) const {
    char text[crypto_pwhash_STRBYTES];
    // The text written holds a fresh salt and the cost beside the hash, so hashing one password
    // twice gives two different texts; compare only through crypto_pwhash_str_verify.
    if (crypto_pwhash_str(text, password.data(), password.size(), cost_.opsLimit, cost_.memLimit) !=
        0) {
        *why = "out of memory for password hashing";
        return "";
    }
    return text;
}

bool Logins::set(zclsrv::Registry &store, const std::string &user, const std::string &password,
                 std::string *why) {
    // Hashing comes first, so when it fails the store is not called and an existing login keeps
    // its password.
    const std::string hash = makeHash(password, why);
    return !hash.empty() && store.setLogin(user, hash, why);
}

bool Logins::add(zclsrv::Registry &store, const std::string &user, const std::string &password,
                 zclsrv::Role role, bool *taken, std::string *why) {
    *taken = false;
    const std::string hash = makeHash(password, why);
    return !hash.empty() && store.addLogin(user, hash, role, taken, why);
}

bool Logins::exists(zclsrv::Registry &store, const std::string &user) {
    return store.loginHash(user).has_value();
}

std::optional<std::string> Logins::nameLike(zclsrv::Registry &store, const std::string &user) {
    return store.loginLike(user);
}

bool Logins::remove(zclsrv::Registry &store, const std::string &user, std::string *why) {
    return store.deleteLogin(user, why);
}

bool Logins::verify(zclsrv::Registry &store, const std::string &user, const std::string &password) {
    const std::optional<std::string> hash = store.loginHash(user);
    const std::string &checked = hash ? *hash : decoy_;
    // The slow check runs before the result of the lookup matters. Returning early for an unknown
    // user would show by its speed which names exist.
    const bool match =
        crypto_pwhash_str_verify(checked.c_str(), password.data(), password.size()) == 0;
    return hash && match;
}

zclsrv::Registry *registryOf(zclsrv::Store &store) {
    // A QueuedStore is asked for the registry it holds; any other store must itself be a Registry,
    // or the cast yields null.
    if (auto *queued = dynamic_cast<QueuedStore *>(&store)) return &queued->registry();
    return dynamic_cast<zclsrv::Registry *>(&store);
}

// ---- sessions ------------------------------------------------------------------------

std::string Sessions::start(const std::string &user) {
    unsigned char token[kIdBytes + kProofBytes];
    randombytes_buf(token, sizeof token);
    unsigned char proofHash[crypto_generichash_BYTES];
    crypto_generichash(proofHash, sizeof proofHash, token + kIdBytes, kProofBytes, nullptr, 0);
    const std::int64_t now = clock_.now();
    std::lock_guard<std::mutex> guard(lock_);
    // check drops an expired session only when its own token comes back, so abandoned ones are
    // swept here, at each new login.
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = alive(it->second, now) ? std::next(it) : sessions_.erase(it);
    // Id and hash are raw bytes that may contain NUL, hence the explicit lengths.
    sessions_[std::string(reinterpret_cast<char *>(token), kIdBytes)] =
        Session{std::string(reinterpret_cast<char *>(proofHash), sizeof proofHash), user, now, now};
    const std::string text = base64(token, sizeof token);
    sodium_memzero(token, sizeof token);
    return text;
}

bool Sessions::split(const std::string &token, std::string *id, std::string *proofHash) {
    unsigned char bytes[kIdBytes + kProofBytes];
    std::size_t length = 0;
    // Overlong text is refused before decoding. The decoder fails on stray characters or more than
    // 48 bytes, but accepts fewer, which the length test then catches.
    if (token.size() > 100 ||
        sodium_base642bin(bytes, sizeof bytes, token.data(), token.size(), nullptr, &length,
                          nullptr, kBase64) != 0 ||
        length != sizeof bytes)
        return false;
    unsigned char hash[crypto_generichash_BYTES];
    crypto_generichash(hash, sizeof hash, bytes + kIdBytes, kProofBytes, nullptr, 0);
    id->assign(reinterpret_cast<char *>(bytes), kIdBytes);
    proofHash->assign(reinterpret_cast<char *>(hash), sizeof hash);
    sodium_memzero(bytes, sizeof bytes);
    return true;
}

bool Sessions::alive(const Session &session, std::int64_t now) const {
    // Both limits are exclusive: with an idle limit of 1800 seconds a session last used 1799
    // seconds ago lives, and at 1800 it is over.
    return now - session.used < settings_.idleSeconds &&
           now - session.started < settings_.lifetimeSeconds;
}

std::optional<std::string> Sessions::check(const std::string &token) {
    std::string id, proofHash;
    if (!split(token, &id, &proofHash)) return std::nullopt;
    const std::int64_t now = clock_.now();
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    Session &session = it->second;
    // A wrong proof leaves the session as it was, so knowing the id alone neither ends it nor
    // keeps it alive.
    if (sodium_memcmp(session.proofHash.data(), proofHash.data(), proofHash.size()) != 0)
        return std::nullopt;
    if (!alive(session, now)) {
        sessions_.erase(it);
        return std::nullopt;
    }
    // Only the idle limit starts afresh; started never moves, so steady use cannot outlast the
    // lifetime.
    session.used = now;
    return session.user;
}

void Sessions::end(const std::string &token) {
    std::string id, proofHash;
    if (!split(token, &id, &proofHash)) return;
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = sessions_.find(id);
    if (it != sessions_.end() &&
        sodium_memcmp(it->second.proofHash.data(), proofHash.data(), proofHash.size()) == 0)
        sessions_.erase(it);
}

void Sessions::endAllOf(const std::string &user, const std::string &keep) {
    std::string keepId, proofHash;
    // Stored ids are 16 bytes long, so an empty keepId equals none of them and every session of
    // the user ends.
    if (!split(keep, &keepId, &proofHash)) keepId.clear();
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = it->second.user == user && it->first != keepId ? sessions_.erase(it) : std::next(it);
}

// ---- failed logins -------------------------------------------------------------------

static_assert((std::int64_t{1} << (Throttle::kMaxCount - Throttle::kFreeFailures - 2)) <
                      Throttle::kMaxWait &&
                  (std::int64_t{1} << (Throttle::kMaxCount - Throttle::kFreeFailures - 1)) >=
                      Throttle::kMaxWait,
              "kMaxCount is the first count whose wait is kMaxWait");

namespace {

// A count, less one for every kDecaySeconds since its latest failure.
int decayed(int failures, std::int64_t last, std::int64_t now) {
    // A clock set back gives a negative gap, taken as zero so that the count cannot grow. Example:
    // 5 failures and 650 quiet seconds make 650 / 300 = 2 steps, leaving 3.
    const std::int64_t quiet = std::max<std::int64_t>(0, now - last);
    return static_cast<int>(std::max<std::int64_t>(0, failures - quiet / Throttle::kDecaySeconds));
}

}  // namespace

// The wait after the record's latest failure that is still to run (never more than
// kMaxWait, also when the clock was set back).
std::int64_t Throttle::waitOf(const Record &record, std::int64_t now) {
    // Four failures wait 1 second, five wait 2, twelve wait 256, and thirteen would wait 512 but
    // are held to 300. The undecayed count serves here, because by the time the first step of
    // decay is due, after 300 seconds, the longest wait has run out.
    if (record.failures <= kFreeFailures) return 0;
    const std::int64_t wait =
        std::min<std::int64_t>(kMaxWait, std::int64_t{1} << (record.failures - kFreeFailures - 1));
    return std::clamp<std::int64_t>(record.last + wait - now, 0, kMaxWait);
}

std::int64_t Throttle::wait(const std::string &key, std::int64_t now) const {
    const auto it = records_.find(key);
    return it == records_.end() ? 0 : waitOf(it->second, now);
}

void Throttle::erase(std::map<std::string, Record>::iterator it) {
    // The list entry goes first, since its iterator lives in the record that the next line
    // destroys.
    byAge_.erase(it->second.age);
    records_.erase(it);
}

// Drops the counts that have decayed to zero whatever they were (those used longest
// ago come first), and the oldest ones beyond the cap.
void Throttle::forgetOld(std::int64_t now) {
    constexpr std::int64_t kForgottenAfter = kMaxCount * kDecaySeconds;
    while (!byAge_.empty()) {
        const auto oldest = records_.find(byAge_.front());
        // With kMaxCount at 13 a record is surely at zero after 3900 seconds. The cap is at least
        // 2, so the user and address counts that begin has just moved to the back survive.
        if (records_.size() <= maxRecords_ && now - oldest->second.last < kForgottenAfter) break;
        erase(oldest);
    }
}

void Throttle::count(const std::string &key, std::int64_t now) {
    auto it = records_.find(key);
    if (it == records_.end()) {
        byAge_.push_back(key);
        it = records_.emplace(key, Record{0, now, std::prev(byAge_.end())}).first;
    } else {
        // Splicing moves the node without invalidating the iterator kept in the record.
        byAge_.splice(byAge_.end(), byAge_, it->second.age);
    }
    Record &record = it->second;
    // Decay is applied before the new failure is added: 6 failures and 600 quiet seconds give 4 +
    // 1 = 5. A new record starts from 0 and becomes 1.
    record.failures = std::min(kMaxCount, decayed(record.failures, record.last, now) + 1);
    record.last = now;
}

void Throttle::takeBack(const std::string &key) {
    const auto it = records_.find(key);
    // The record may be gone already, cleared by another attempt's success or pushed out by the
    // cap.
    if (it == records_.end()) return;
    if (--it->second.failures <= 0) erase(it);
}

std::int64_t Throttle::waitFor(const std::string &user, const std::string &address) {
    const std::int64_t now = clock_.now();
    std::lock_guard<std::mutex> guard(lock_);
    return std::max(wait("u:" + user, now), wait("a:" + address, now));
}

std::int64_t Throttle::begin(const std::string &user, const std::string &address) {
    const std::int64_t now = clock_.now();
    // The prefixes keep a user whose name reads like an address apart from that address.
    const std::string userKey = "u:" + user, addressKey = "a:" + address;
    std::lock_guard<std::mutex> guard(lock_);
    // Check and count share one hold of the lock. From a clean start four attempts pass, finding 0
    // to 3 failures; the fourth raises the count to 4, so a fifth must wait 1 second.
    const std::int64_t waiting = std::max(wait(userKey, now), wait(addressKey, now));
    if (waiting > 0) return waiting;
    count(userKey, now);
    count(addressKey, now);
    forgetOld(now);
    return 0;
}

void Throttle::succeeded(const std::string &user, const std::string &address) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = records_.find("u:" + user);
    if (it != records_.end()) erase(it);
    takeBack("a:" + address);
}

void Throttle::withdraw(const std::string &user, const std::string &address) {
    std::lock_guard<std::mutex> guard(lock_);
    // Unlike a success, this leaves the user's earlier failures counted.
    takeBack("u:" + user);
    takeBack("a:" + address);
}

std::size_t Throttle::size() {
    std::lock_guard<std::mutex> guard(lock_);
    // Decayed records are included until a later begin drops them.
    return records_.size();
}

}  // namespace zclnet
