// zclserver.h - the embedded management server: its store, the transport the zcl tool
// sends requests through, and the store administration used by zcl's subcommands.
//
//   std::string why;
//   auto store = zclsrv::Store::open(zclsrv::Store::defaultPath(), "alice", &why);
//   zclsrv::EmbeddedServer server(*store, "alice");
//   zclsrv::Reply reply = server.send("SELECT PRODUCT FROM Z9SRV.INODESTS WHERE NODE='s1'");
#ifndef ZCLSERVER_H
#define ZCLSERVER_H

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zclstatement.h"

namespace zclsrv {

// Transport statuses of the embedded server besides 0 and ZCL_STATUS_SESSION_REFUSED.
constexpr int STATUS_REFUSED = 0x5A430001;           // not a statement of the request grammar
constexpr int STATUS_STATEMENT_FAILED = 0x5A430002;  // the statement failed while running
constexpr int STATUS_STORE_UNUSABLE = 0x5A430003;    // the store cannot be opened or read

// What a transport hands back for one request: status 0 with the SOAP answer, or a
// non-zero status (ZCL_STATUS_SESSION_REFUSED, or any other failure) with a reason.
struct Reply {
    int status = 0;
    std::string text;
};

// What travels beside a configuration request, outside its text: the entries the
// operator gave as secrets ("SECTION.ENTRY"), whatever their names.
struct RequestNotes {
    std::vector<std::string> secretEntries;
};

// One request, one reply. The embedded server is the first implementation; a remote
// server over HTTP is the next, so callers assume nothing about where it runs.
struct ChangeResult;

class Transport {
public:
    virtual ~Transport() = default;
    virtual Reply send(const std::string &request) = 0;
    // A configuration request sent as send() sends it, with `notes` beside it. When the
    // reply is the deploy controller's row QARDP000I (stored) or QARDP007I (nothing
    // changed), `*change` is what it did: the version it stored, or the newest one
    // unchanged. This default sends the request alone and leaves `*change` as it was.
    virtual Reply deploy(const std::string &request, const RequestNotes &notes,
                         ChangeResult *change);
    // A configuration request decided as deploy() decides, storing nothing: the reply is
    // send()'s, with the deploy controller's row QARDP008I (it would be stored) or
    // QARDP007I (nothing would change) and `*change` set; a refusal leaves `*change`
    // alone. This default previews nothing (STATUS_REFUSED).
    virtual Reply preview(const std::string &request, const RequestNotes &notes,
                          ChangeResult *change);
};

// A row of the node-status table Z9SRV.INODESTS. addSystem checks each field against
// the limits of zclrules.h: node 1-64 characters, product a product code (two upper-case
// letters or digits), hostAddr up to 256 (a host name between <NM> and </NM> up to 32),
// online "Y" or "N" (empty means "N"), version up to 12, reserved up to 64, thruNode up to
// 64; no single quote, control character or invalid UTF-8 anywhere, and no comma in node
// or thruNode (the deploy controller's message parameters are comma-separated).
struct ManagedSystem {
    std::string node, product, hostAddr, online, version, reserved, thruNode;
};

// One stored configuration entry. `secret`: its value is masked wherever it shows
// (zclrules::isSecretEntry: a password-like name, or given as a secret); every secret
// entry is stored `encrypted` (as the command sent it, or by the server with the store's
// key when it arrived in clear).
struct ConfigEntry {
    std::string instance, section, entry, value;
    bool secret = false, encrypted = false;
};

// One stored configuration version of a managed system: always the whole configuration.
struct ConfigVersion {
    long long version = 0;
    std::string time;  // UTC, ISO 8601 with milliseconds ("2026-01-02T03:04:05.678Z")
    std::string user;
    std::string kind;                         // "stream" (standard agent) or "tessel"
    std::string action = "configure";         // "configure", "rollback" or "unset"
    long long source = 0;                     // rollback: the version it restored
    std::vector<ConfigEntry> entries;         // kind "stream", in order
    std::string pgConfig, pgScript, restart;  // kind "tessel"
    bool hasScript = false;
    // What the version changed against the one before it (entries; a Tessel version's
    // three values count as the entries PG.CONFIG, PG.SCRIPT and PG.RESTART).
    int added = 0, changed = 0, removed = 0;
    // A version read without its entries (VersionParts::kSummary) holds their number here
    // and none in `entries`.
    std::size_t unreadEntries = 0;
    std::size_t entryCount() const { return entries.empty() ? unreadEntries : entries.size(); }
};

// What Store::forEachVersion reads of each version: all of it, or all but the entries
// (ConfigVersion::entryCount still says how many there are). A store may read more.
enum class VersionParts { kWhole, kSummary };

// One entry that differs between two configurations.
struct EntryChange {
    enum class Kind { kAdded, kChanged, kRemoved };
    Kind kind = Kind::kAdded;
    std::string instance, section, entry;
    std::string before, after;  // "" where the entry is absent
    bool secret = false;        // either side is a secret entry: both values are masked
};

// What changes from one configuration to another, in the order of the entries.
struct ConfigDiff {
    std::vector<EntryChange> changes;
    int unchanged = 0;
    std::map<std::string, int> unchangedIn;  // by instance
    int count(EntryChange::Kind kind) const;
    bool empty() const { return changes.empty(); }
};

// The entries of `before` (none: an empty configuration) that `after` adds, changes or
// removes, compared by instance, section and entry name (exactly). A Tessel version
// compares as the entries PG.CONFIG, PG.SCRIPT (when it has one) and PG.RESTART of the
// instance "". Values are compared as stored: encrypted texts as texts.
ConfigDiff diffVersions(const ConfigVersion *before, const ConfigVersion &after);

// What a change did, or would do: the version stored (or, when nothing changed, the
// newest one unchanged, version 0 for none) and the difference it makes.
struct ChangeResult {
    bool stored = false;
    ConfigVersion version;
    ConfigDiff diff;
};

// The two roles of a store's users: admins manage users, systems and the store, and
// configure; operators configure, roll back and unset.
enum class Role { kOperator, kAdmin };
const char *roleName(Role role);  // "operator", "admin"
std::optional<Role> roleNamed(const std::string &name);
struct UserRight {
    std::string name;
    Role role = Role::kOperator;
};

// A system removed with its configuration history kept.
struct RemovedSystem {
    std::string node, product, time, user;
};

// The route a system lost: `user` removed `thruNode`, the management server it was reached
// through, at `time`, and its THRUNODE was cleared (Store::removeSystem's `detach`).
struct ClearedRoute {
    std::string node, thruNode, time, user;
};

// Why an import refused a system: the state of the store, not the system's fields.
struct ImportRefusal {
    enum class Reason {
        kNone,
        kRegistered,     // `node` is registered already (with other fields: `difference`)
        kRemoved,        // `node` was removed, its history kept for product `keptProduct`
        kThruUnknown,    // `thruNode` names no system registered or added with it
        kThruNotServer,  // `thruNode` names a system of product `thruProduct`, no management server
    };
    Reason reason = Reason::kNone;
    std::string node, thruNode, thruProduct;
    // kRegistered: the first field in which the registered system differs ("product UD,
    // not PG"), "" when it is the same; kRemoved: the kept history's product.
    std::string difference = {}, keptProduct = {};
};

// Systems and users added to a store in one transaction, one at a time as they are read
// (Store::beginImport). Nothing is stored before commit() succeeds; an import that ends
// without it changes nothing.
class SystemImport {
public:
    enum class Outcome {
        kAdded,       // added, unless commit() finds a reason not to
        kUnchanged,   // registered already with the same fields: left as it is (an import
                      // may find that only at commit(), which counts them: unchanged())
        kRefused,     // refused by the store's state (refusal()); later systems are still
                      // checked, and commit() will fail
        kNamedTwice,  // a system of that name was added before in this import
        kFailed       // not valid, or the store failed (`*error` says why): the import is over
    };
    virtual ~SystemImport() = default;
    // Adds `system`, checked as Store::addSystem checks it. kRefused and kNamedTwice set
    // `*error` too, as Store::addSystems words them.
    virtual Outcome add(const ManagedSystem &system, std::string *error) = 0;
    // Grants `user` the operator role; a user with a role keeps it.
    virtual bool grant(const std::string &user, std::string *error) = 0;
    // Checks what only the end can tell (a thruNode that names a system added later),
    // then stores it all and hands each added system to `added`, in the order they were
    // added, as stored. False with the reason when a system was refused (refusal() holds
    // the first, in the order added) or the store failed; nothing is stored then. True
    // once stored, with `*error` set only when the systems cannot all be handed on.
    using Added = std::function<void(const ManagedSystem &system)>;
    virtual bool commit(const Added &added, std::string *error) = 0;
    // The first system refused, in the order added; Reason::kNone while none is.
    const ImportRefusal &refusal() const { return refusal_; }
    // After commit(): how many systems were registered already with the same fields.
    std::size_t unchanged() const { return unchanged_; }

protected:
    ImportRefusal refusal_;
    std::size_t unchanged_ = 0;
};

// How Store::open treats the store. A reader needs read access to the store file and
// its side files (the WAL and its index, STORE-wal and STORE-shm, which every writer
// keeps, as readable as the store file); a writer needs write access to them too.
enum class Access {
    kRead,     // an existing store, read-only: works on a read-only file or folder and
               // while another process writes; the key is not needed
    kPreview,  // kRead for a change decided but not stored (a dry run): a key file that can
               // be read must be the store's key, as for kWrite, since the change is
               // decided with the values it encrypts
    kWrite,    // an existing store, read-write
    kCreate    // read-write; a missing or empty store is created, with the key if none
};

// Why Store::open failed.
enum class OpenFailure {
    kNone,
    kNoStore,  // no store at the path (kRead, kWrite)
    kKey,      // the key file is missing, unusable, or not the store's key
    kUnusable  // anything else: not a store, a link that leads nowhere, no access, ...
};

// A store is used by one thread at a time (zcl-server leases one to each request).
class Store {
public:
    // Opens the store at `path` (a symbolic link there is followed; one that leads
    // nowhere is refused). With Access::kCreate a missing store is created (folder 0700,
    // file 0600) with the encryption key when none exists; `user` creates a new store as
    // its first admin, and the store records a fingerprint of its key. Every later open
    // for writing checks that the key in force is that key (Access says when else); one
    // to read needs no key. Every call below acts in the name of `user`. Null with
    // `*error` (a sentence that names the store, or the key file) and `*failure` set when
    // it cannot be opened: a store this process may not use as `access` needs says
    // "permission denied" and which file; a file that is not a store (another program's
    // database, or no database) is left as it was. A store of an older schema is updated
    // when it is opened for writing, and read as it is otherwise. Each open gives the
    // side files the store file's mode where this process may (Access).
    static std::unique_ptr<Store> open(const std::string &path, const std::string &user,
                                       Access access, std::string *error,
                                       OpenFailure *failure = nullptr);
    // Access::kCreate.
    static std::unique_ptr<Store> open(const std::string &path, const std::string &user,
                                       std::string *error);
    // ZCL_STORE, else $XDG_DATA_HOME/zcl/store.db, else $HOME/.local/share/zcl/store.db.
    static std::string defaultPath();
    // For a program's main, before any store is opened and before any thread starts: the
    // database engine keeps no memory statistics (nothing reads them), which spares it a
    // lock at each of its allocations.
    static void setUpProcess();
    virtual ~Store() = default;

    // Each administration call returns false with a one-line reason in `*error` (when
    // given) and changes nothing when it fails. Calls that change systems or users need
    // the admin role; the reason of a refusal names the role.
    bool addSystem(const ManagedSystem &system, std::string *error) {
        return addSystems({system}, {}, error);
    }
    // Registers every system and grants every user the operator role (as grant does) in
    // one transaction: all of them, or none when any is invalid or already registered. A
    // thruNode must name a management server registered before or in the same call. A
    // removed system is registered again with its kept history, which goes on (its next
    // version follows the kept ones), when its product is the history's.
    virtual bool addSystems(const std::vector<ManagedSystem> &systems,
                            const std::vector<std::string> &users, std::string *error) = 0;
    // The same, one system at a time, for the store's user, who must be an admin (checked
    // here or at commit()), except that a system registered already with the same fields
    // is left as it is (Outcome::kUnchanged), so that importing a topology again changes
    // nothing. Null with the reason when it cannot begin. This one collects the systems
    // for addSystems() at commit(), leaving out the unchanged ones when addSystems()
    // refuses a registered one, and finds a refused system's reason with refusalOf(); an
    // engine that can add as they come overrides it.
    virtual std::unique_ptr<SystemImport> beginImport(std::string *error);
    // Removes a registered system. Its configuration history stays readable (history,
    // findRemoved, clearedRoutes) unless `purge`; purge also deletes the kept history of a
    // system removed before. A system that others are reached through (THRUNODE) is
    // removed only with `detach`, which clears their THRUNODE in the same transaction and
    // notes it with each of them (clearedRoutes). A removed system may be registered again
    // (addSystems).
    virtual bool removeSystem(const std::string &node, bool purge, bool detach,
                              std::string *error) = 0;
    bool removeSystem(const std::string &node, std::string *error) {
        return removeSystem(node, false, false, error);
    }
    // Sets Z9ONLINE of a registered system ("Y" or "N").
    virtual bool setOnline(const std::string &node, const std::string &online,
                           std::string *error) = 0;
    // Hands each registered system to `sink`, ordered by node name, until `sink` returns
    // false; the rows come from one read as they are read, so that the store is never
    // held in memory whole. False when the store cannot be read to the end (the systems
    // handed before that stay handed).
    using SystemSink = std::function<bool(const ManagedSystem &system)>;
    virtual bool forEachSystem(const SystemSink &sink) = 0;
    // forEachSystem() collected: ordered by node name; empty when the store cannot be read.
    std::vector<ManagedSystem> listSystems();
    virtual std::optional<ManagedSystem> findSystem(const std::string &node) = 0;
    // At least every system whose HOSTADDR names `host` between <NM> and </NM> (ASCII
    // case ignored), perhaps others: the caller checks each. This one reads the whole
    // table; an engine that can look a host up overrides it.
    virtual std::vector<ManagedSystem> systemsOnHost(const std::string &host);

    // Hands each row of a node-status statement (its columns in order) to `row`, in the
    // order the systems were registered, until `row` returns false. 0, or
    // STATUS_REFUSED (not a node-status statement), STATUS_STATEMENT_FAILED or
    // STATUS_STORE_UNUSABLE with the reason in `*error`. This one evaluates the statement
    // on listSystems() in name order; an engine that can do better overrides it.
    using RowSink = std::function<bool(const std::vector<std::string> &values)>;
    virtual int selectSystems(const SelectStatement &statement, const RowSink &row,
                              std::string *error);
    virtual std::optional<RemovedSystem> findRemoved(const std::string &node) = 0;
    // The routes of `node` that removals cleared, oldest first: part of its history, kept
    // while it is (removed with --purge).
    virtual std::vector<ClearedRoute> clearedRoutes(const std::string &node) = 0;
    // The registered systems whose THRUNODE is `node`, ordered by name.
    std::vector<std::string> routedThrough(const std::string &node);

    // Users and their roles (exact, case-sensitive names of 1-64 characters,
    // zclrules::kMaxUserNameLength). grant gives a user a role (a listed user gets the
    // new one); revoke removes a user. The last admin can be neither revoked nor made an
    // operator, so that somebody can always grant again.
    virtual bool grant(const std::string &user, Role role, std::string *error) = 0;
    bool grant(const std::string &user, std::string *error) {
        return grant(user, Role::kOperator, error);
    }
    virtual bool revoke(const std::string &user, std::string *error) = 0;
    virtual std::vector<UserRight> users() = 0;  // ordered by name
    // The role of one user of users(); an engine that can look a user up overrides it.
    virtual std::optional<Role> roleOf(const std::string &user);
    bool mayConfigure(const std::string &user) { return roleOf(user).has_value(); }
    std::vector<std::string> listUsers();  // the names of users()

    // The newest version, or none; the versions oldest first (version 1, 2, ...); one
    // version by number. A removed system's kept history reads the same.
    virtual std::optional<ConfigVersion> currentConfig(const std::string &node) = 0;
    // Hands each version of `node`, oldest first, to `sink` until it returns false, in one
    // read as forEachSystem does. False when the store cannot be read to the end.
    using VersionSink = std::function<bool(const ConfigVersion &version)>;
    virtual bool forEachVersion(const std::string &node, VersionParts parts,
                                const VersionSink &sink) = 0;
    // forEachVersion() collected.
    std::vector<ConfigVersion> history(const std::string &node);
    virtual std::optional<ConfigVersion> configVersion(const std::string &node,
                                                       long long number) = 0;
    // Stores `*version` (kind, user, action and the kind's fields) as the next version of
    // a registered system in one transaction, and sets its number, time and counts.
    virtual bool addConfigVersion(const std::string &node, ConfigVersion *version,
                                  std::string *error) = 0;

    // Changes the configuration of a registered system, in one transaction against its
    // newest version, and stores the result as a new version only when it differs
    // (result->stored). With `dryRun` nothing is stored; the result says what would be.
    //  - applyChange: a deploy request in the name of change.user. A "stream" change sets
    //    its entries (added or replaced; a repeated one keeps its last value) and keeps
    //    every other entry and instance; a "tessel" change sets PG.CONFIG and PG.RESTART
    //    and keeps the stored script unless it has one (hasScript).
    //  - rollback: the configuration of version `number`, its stored (encrypted) values
    //    reused as they are, in the name of the store's user.
    //  - unset: the configuration without the entries `keys` (section, entry) of
    //    `instance`; every one of them must be there.
    virtual bool applyChange(const std::string &node, const ConfigVersion &change, bool dryRun,
                             ChangeResult *result, std::string *error) = 0;
    // What a change does inside its transaction before it is merged: `current` is the
    // newest version as the transaction reads it, and `*change` may be made to agree with
    // it (the deploy controller seals secrets against the stored ones). False with the
    // reason in `*why` stops the change, which then stores nothing.
    using ChangeHook = std::function<bool(const std::optional<ConfigVersion> &current,
                                          ConfigVersion *change, std::string *why)>;
    // applyChange with `prepare` run on the change first. This one reads the newest
    // version outside the change's transaction; the Registry runs it inside.
    virtual bool applyPreparedChange(const std::string &node, const ConfigVersion &change,
                                     const ChangeHook &prepare, bool dryRun, ChangeResult *result,
                                     std::string *error);
    virtual bool rollback(const std::string &node, long long number, bool dryRun,
                          ChangeResult *result, std::string *error) = 0;
    virtual bool unset(const std::string &node, const std::string &instance,
                       const std::vector<std::pair<std::string, std::string>> &keys, bool dryRun,
                       ChangeResult *result, std::string *error) = 0;

    // The user the store acts for; the store's file (a symbolic link resolved).
    virtual const std::string &user() const = 0;
    virtual const std::string &path() const = 0;
    // True when this open created the store.
    virtual bool created() const { return false; }
};

// Why `store` refuses to add `systems` (Store::addSystems): the first system, in order,
// that is registered already, was removed with its history kept, or has a thruNode that
// names no management server registered or among `systems`. Reason::kNone when none is.
ImportRefusal refusalOf(Store &store, const std::vector<ManagedSystem> &systems);

// The deploy controller's message ID (RETMSGID) in a SOAP answer, or "" when it has none.
std::string deployAnswerId(const std::string &answer);
// True for the IDs of an answer that comes with a ChangeResult: QARDP000I (stored),
// QARDP007I (nothing changed), QARDP008I (a dry run that would store).
bool isChangeAnswerId(const std::string &id);

// Answers the requests of the command libraries from a store, as the management server
// would: node-status lookups and the deploy controller (QAR.QARDPLY).
//
// A request is parsed, never run: SELECT columns FROM Z9SRV.INODESTS or QAR.QARDPLY, with
// a WHERE of `column = 'value'` and `column LIKE 'pattern'` joined by AND and OR, with
// parentheses; keywords and names in any case. XML references in it are decoded first
// ("&lt;NM&gt;" is "<NM>"); in a LIKE pattern '*' matches any text while '%' and '_' stand
// for themselves. A deploy request's WHERE is an AND of equalities on TARGETMSN, COMMAND,
// CONTEXT, PGCONFIG, PGSCRIPT, NODEID and PRODUCT. Anything else is refused with
// STATUS_REFUSED; a failure while reading gives STATUS_STATEMENT_FAILED, a store that
// cannot be used STATUS_STORE_UNUSABLE; Reply::text says why. On status 0 Reply::text is
// the SOAP answer of zclresponse.h. SETCONFIG requests are decided and stored at once, in
// the name of `user`, who must be allowed to configure (Store::mayConfigure). An entry
// stays secret once it is (until it is removed); a secret entry's value that arrives in
// clear is stored encrypted with the store's key (CRY_Encrypt), one that arrives
// encrypted is stored as it came. The store must outlive the server.
class EmbeddedServer : public Transport {
public:
    EmbeddedServer(Store &store, std::string user);
    ~EmbeddedServer() override;
    Reply send(const std::string &request) override;
    Reply deploy(const std::string &request, const RequestNotes &notes,
                 ChangeResult *change) override;
    Reply preview(const std::string &request, const RequestNotes &notes,
                  ChangeResult *change) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zclsrv

#endif
