// imports.cpp - StagedImports (imports.h).
#include "imports.h"

#include <sodium.h>

namespace zclnet {
namespace {

// The memory `text` takes beside its string object, about.
std::size_t heapOf(const std::string &text) { return text.size() > 15 ? text.size() + 1 : 0; }

// An estimate: `sizeof s` covers the string objects inside the record, and heapOf adds characters
// only where a text is longer than 15. A node of 15 characters adds nothing, one of 16 adds 17.
std::size_t bytesOf(const zclsrv::ManagedSystem &s) {
    return sizeof s + heapOf(s.node) + heapOf(s.product) + heapOf(s.hostAddr) + heapOf(s.online) +
           heapOf(s.version) + heapOf(s.reserved) + heapOf(s.thruNode);
}

// 16 random bytes become 32 hex digits; the array has a 33rd place for the closing NUL that
// sodium_bin2hex writes.
std::string randomId() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[2 * sizeof bytes + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

const char kNoSuchImport[] =
    "no import of that id is under way (it was committed, dropped, "
    "or left alone too long)";

}  // namespace

std::string StagedImports::begin(const std::string &user, Clock::time_point now, std::string *why) {
    std::lock_guard<std::mutex> guard(lock_);
    // Expired imports go before the count is taken, so that an abandoned one does not hold one of
    // the kMaxOpen places.
    expire(now);
    if (imports_.size() >= kMaxOpen) {
        *why = "the server has " + std::to_string(kMaxOpen) +
               " imports under way already; retry when one has ended";
        return "";
    }
    const std::string id = randomId();
    Import &import = imports_[id];
    import.user = user;
    import.used = now;
    return id;
}

bool StagedImports::add(const std::string &id, const std::string &user,
                        std::vector<zclsrv::ManagedSystem> systems, std::vector<std::string> users,
                        Clock::time_point now, std::string *why) {
    std::lock_guard<std::mutex> guard(lock_);
    expire(now);
    Import *import = find(id, user, why);
    if (!import) return false;
    std::size_t bytes = 0;
    // Measured before the vectors are moved from below, which would leave their strings without
    // the text to count.
    for (const zclsrv::ManagedSystem &system : systems) bytes += bytesOf(system);
    for (const std::string &name : users) bytes += sizeof name + heapOf(name);
    // bytes_ already holds the earlier parts of this import and of the others, so the cap is on
    // the sum. One part too many drops the whole import, since a commit without that part would
    // store it incomplete.
    if (bytes_ + bytes > kMaxBytes) {
        *why = "the imports under way would hold more than " + std::to_string(kMaxBytes >> 20) +
               " MiB; the import was dropped";
        // Subtracted first: `import` points into the map entry that the erase destroys.
        bytes_ -= import->bytes;
        imports_.erase(id);
        return false;
    }
    import->systems.insert(import->systems.end(), std::make_move_iterator(systems.begin()),
                           std::make_move_iterator(systems.end()));
    import->users.insert(import->users.end(), std::make_move_iterator(users.begin()),
                         std::make_move_iterator(users.end()));
    import->bytes += bytes;
    bytes_ += bytes;
    import->used = now;
    return true;
}

// No expire here: an import past its idle time can still be taken when no begin or add has dropped
// it meanwhile.
std::optional<StagedImports::Import> StagedImports::take(const std::string &id,
                                                         const std::string &user,
                                                         std::string *why) {
    std::lock_guard<std::mutex> guard(lock_);
    Import *import = find(id, user, why);
    if (!import) return std::nullopt;
    std::optional<Import> taken(std::move(*import));
    bytes_ -= taken->bytes;
    imports_.erase(id);
    return taken;
}

void StagedImports::drop(const std::string &id, const std::string &user) {
    std::lock_guard<std::mutex> guard(lock_);
    std::string why;
    if (Import *import = find(id, user, &why)) {
        bytes_ -= import->bytes;
        imports_.erase(id);
    }
}

std::size_t StagedImports::open() {
    std::lock_guard<std::mutex> guard(lock_);
    return imports_.size();
}

// The caller holds lock_. The pointer stays good until that entry is erased; other entries of the
// map may come and go.
StagedImports::Import *StagedImports::find(const std::string &id, const std::string &user,
                                           std::string *why) {
    const auto found = imports_.find(id);
    // Another user's import is as unknown as none: its id tells nobody else anything.
    if (found == imports_.end() || found->second.user != user) {
        *why = kNoSuchImport;
        return nullptr;
    }
    return &found->second;
}

// The caller holds lock_. An import idle for exactly kIdleSeconds stays; each one dropped gives
// its bytes back to bytes_.
void StagedImports::expire(Clock::time_point now) {
    for (auto it = imports_.begin(); it != imports_.end();) {
        if (now - it->second.used > std::chrono::seconds(kIdleSeconds)) {
            bytes_ -= it->second.bytes;
            it = imports_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace zclnet
