// zclsecrets.cpp - the secret entries of a change sealed against the stored version: a
// secret's clear value is encrypted with the store's key before it is stored, and one sent
// again with the stored clear text keeps the stored text.
//
//   std::vector<ConfigEntry> entries = ...;   // DB.Password=s3cret in clear
//   detail::sealSecrets(registry.currentConfig("db1:UD"), {}, &entries, &why);
//   // entries[0]: secret, encrypted, its value a text of CRY_Encrypt
#include <string.h>  // explicit_bzero

#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "qarcry.h"
#include "zclrules.h"
#include "zclserverint.h"

namespace zclsrv {
namespace detail {
namespace {

// The clear text of an entry's value (decrypted when it is encrypted), wiped when its
// holder goes.
class ClearValue {
public:
    explicit ClearValue(const ConfigEntry &entry) {
        if (!entry.encrypted) {
            text_ = entry.value.data();
            length_ = static_cast<int>(entry.value.size());
            return;
        }
        std::vector<char> input(entry.value.begin(), entry.value.end());
        rc_ = CRY_Decrypt(input.data(), static_cast<int>(input.size()), &plain_, &length_);
        text_ = plain_;
    }
    ~ClearValue() {
        if (!plain_) return;
        explicit_bzero(plain_, static_cast<std::size_t>(length_));
        CRY_Free(plain_);
    }
    ClearValue(const ClearValue &) = delete;
    ClearValue &operator=(const ClearValue &) = delete;
    bool sameAs(const ClearValue &other) const {
        return rc_ == CRY_OK && other.rc_ == CRY_OK && length_ == other.length_ &&
               std::memcmp(text_, other.text_, static_cast<std::size_t>(length_)) == 0;
    }

private:
    char *plain_ = nullptr;
    const char *text_ = nullptr;
    int length_ = 0;
    int rc_ = CRY_OK;
};

// The entries of a version by instance, section and entry name.
using EntryKey = std::tuple<std::string, std::string, std::string>;
std::map<EntryKey, const ConfigEntry *> entriesByKey(const std::optional<ConfigVersion> &version) {
    std::map<EntryKey, const ConfigEntry *> found;
    if (version)
        for (const ConfigEntry &e : version->entries)
            found.emplace(EntryKey{e.instance, e.section, e.entry}, &e);
    return found;
}

// Encrypts a secret's clear value with the store's key; false with the reason.
bool encryptAtRest(ConfigEntry *e, std::string *why) {
    std::vector<char> input(e->value.begin(), e->value.end());
    char *text = nullptr;
    int length = 0;
    const int rc = CRY_Encrypt(input.data(), static_cast<int>(input.size()), &text, &length,
                               "default", "default");
    explicit_bzero(input.data(), input.size());
    if (rc != CRY_OK) {
        *why = std::string("cannot encrypt a secret value: ") + CRY_ErrorText(rc);
        return false;
    }
    explicit_bzero(&e->value[0], e->value.size());
    e->value.assign(text, static_cast<std::size_t>(length));
    CRY_Free(text);
    e->encrypted = true;
    return true;
}

}  // namespace

bool sealSecrets(const std::optional<ConfigVersion> &stored, const std::set<std::string> &named,
                 std::vector<ConfigEntry> *entries, std::string *why) {
    const std::map<EntryKey, const ConfigEntry *> storedEntries = entriesByKey(stored);
    for (ConfigEntry &e : *entries) {
        const std::string key = e.section + "." + e.entry;
        const auto found = storedEntries.find(EntryKey{e.instance, e.section, e.entry});
        const ConfigEntry *old = found == storedEntries.end() ? nullptr : found->second;
        e.secret =
            e.secret || zclrules::isSecretEntry(key, named.count(key) != 0) || (old && old->secret);
        if (!e.secret || e.value.empty()) continue;
        if (old && !old->value.empty() && old->encrypted &&
            ClearValue(*old).sameAs(ClearValue(e))) {
            e.value = old->value;
            e.encrypted = true;
            continue;
        }
        if (!e.encrypted && !encryptAtRest(&e, why)) return false;
    }
    return true;
}

}  // namespace detail
}  // namespace zclsrv
