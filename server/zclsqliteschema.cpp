// zclsqliteschema.cpp - the SQLite engine's schema: a new store in one go, the steps that
// bring a store of an older zcl to the current schema, and the checks an open makes of
// the schema and of the store's key.
//
// Schema (version 6):
//   ZCLSCHEMA(VERSION)                       one row: the schema version, for migrations
//   INODESTS(NODE primary key, PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED, THRUNODE,
//            HOSTKEY)                        HOSTKEY: computed from HOSTADDR, indexed
//   ZCLUSERS(NAME primary key, GRANTED, ROLE)  the users and their roles; GRANTED is UTC
//   ZCLCONFIG(NODE, VERSION, TIME, USERNAME, KIND, PGCONFIG, PGSCRIPT, RESTART, ACTION,
//             SOURCE, ADDED, CHANGED, REMOVED)
//   ZCLCONFIGENTRY(NODE, VERSION, SEQ, INSTANCE, SECTION, ENTRY, VALUE, SECRET, ENCRYPTED)
//                                            SECRET: masked wherever shown; ENCRYPTED: VALUE
//                                            is encrypted (every secret's is)
//   ZCLKEY(FINGERPRINT)                      one row: CRY_KeyFingerprint of the store's key
//   ZCLREMOVED(NODE primary key, PRODUCT, TIME, USERNAME)  removed, history kept
//   ZCLDETACHED(NODE, THRUNODE, TIME, USERNAME)  routes cleared: NODE was reached through
//                                            THRUNODE until USERNAME removed it at TIME
//   ZCLLOGINS(NAME primary key, HASH, CHANGED)  zcl-server's logins: password hashes made
//                                            by the server, the time each was last set
// The file is created with mode 0600 in folders created with mode 0700, in WAL journal
// The database header marks a store at the current schema (application_id kStoreId,
// user_version the schema version), so that opening it reads two header fields instead
// of checking the schema in a transaction; an older zcl reads ZCLSCHEMA only.
#include <string.h>  // explicit_bzero

#include "qarcry.h"
#include "zclserverint.h"
#include "zclsqlite.h"

namespace zclsrv {
namespace detail {
namespace {

constexpr long long kSchemaVersion = 6;
constexpr long long kStoreId = 0x5A434C53;  // the header's application_id of a store

bool readOnly(Access access) { return access == Access::kRead || access == Access::kPreview; }

// The column definitions that a new store and the schema steps share, so that a new store
// is made as a store of version 1 is left by every step (the same sqlite_master).
// HOSTKEY: the host name of HOSTADDR in lower case when HOSTADDR holds exactly one
// <NM>...</NM> (markers in any case), '*' when it holds more or they are out of order,
// NULL when it holds none. Any row whose HOSTADDR LIKE '%<NM>name</NM>%' has HOSTKEY
// lower(name) or '*', so a host's rows are found through the index. It is computed at
// each insert: the markers are counted by LIKE (which ignores case, and reads a text up to
// a NUL, which zcl never writes) and found where zcl writes them, in upper case, without
// lowering HOSTADDR first. Stores made before keep the slower expression they were given,
// of the same values.
#define ZCL_HOSTKEY_COLUMN                                                                 \
    "HOSTKEY TEXT GENERATED ALWAYS AS (CASE"                                               \
    " WHEN HOSTADDR LIKE '%<nm>%</nm>%' AND HOSTADDR NOT LIKE '%<nm>%<nm>%'"               \
    " AND HOSTADDR NOT LIKE '%</nm>%</nm>%'"                                               \
    " THEN lower(substr(substr(HOSTADDR, 1, coalesce(nullif(instr(HOSTADDR, '</NM>'), 0)," \
    " instr(lower(HOSTADDR), '</nm>')) - 1), coalesce(nullif(instr(HOSTADDR, '<NM>'), 0)," \
    " instr(lower(HOSTADDR), '<nm>')) + 4))"                                               \
    " WHEN HOSTADDR NOT LIKE '%<nm>%' OR HOSTADDR NOT LIKE '%</nm>%' THEN NULL"            \
    " ELSE '*' END) VIRTUAL"
#define ZCL_HOSTKEY_INDEX "CREATE INDEX INODESTS_HOSTKEY ON INODESTS (HOSTKEY);"
#define ZCL_ROLE_COLUMN \
    "ROLE TEXT NOT NULL DEFAULT 'operator' CHECK (ROLE IN ('admin', 'operator'))"
#define ZCL_CONFIG_COLUMNS                                                   \
    "(NODE TEXT NOT NULL,"                                                   \
    " VERSION INTEGER NOT NULL, TIME TEXT NOT NULL, USERNAME TEXT NOT NULL," \
    " KIND TEXT NOT NULL CHECK (KIND IN ('stream', 'tessel')),"              \
    " PGCONFIG TEXT, PGSCRIPT TEXT, RESTART TEXT,"                           \
    " ACTION TEXT NOT NULL DEFAULT 'configure'"                              \
    " CHECK (ACTION IN ('configure', 'rollback', 'unset')), SOURCE INTEGER," \
    " ADDED INTEGER NOT NULL DEFAULT 0, CHANGED INTEGER NOT NULL DEFAULT 0," \
    " REMOVED INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (NODE, VERSION))"
#define ZCL_ENTRY_FLAG_COLUMNS                                                   \
    "ADD COLUMN SECRET INTEGER NOT NULL DEFAULT 0 CHECK (SECRET IN (0, 1));"     \
    "ALTER TABLE ZCLCONFIGENTRY ADD COLUMN ENCRYPTED INTEGER NOT NULL DEFAULT 0" \
    " CHECK (ENCRYPTED IN (0, 1))"
#define ZCL_REMOVED_TABLE                                                             \
    "CREATE TABLE ZCLREMOVED (NODE TEXT PRIMARY KEY NOT NULL, PRODUCT TEXT NOT NULL," \
    " TIME TEXT NOT NULL, USERNAME TEXT NOT NULL);"
// A zcl-server of schema version 5 made ZCLLOGINS itself, in this form, in the stores it
// served: the step to version 6 keeps such a table and its rows.
#define ZCL_LOGINS_TABLE                                                                        \
    "CREATE TABLE IF NOT EXISTS ZCLLOGINS (NAME TEXT PRIMARY KEY NOT NULL, HASH TEXT NOT NULL," \
    " CHANGED TEXT NOT NULL);"
#define ZCL_DETACHED_TABLE                                                                      \
    "CREATE TABLE ZCLDETACHED (NODE TEXT NOT NULL, THRUNODE TEXT NOT NULL, TIME TEXT NOT NULL," \
    " USERNAME TEXT NOT NULL);"

// A new store, in one go. Each table is written as the steps leave it: a column a step
// adds comes last, and ZCLCONFIG is named as its rename writes it.
const char kSchema[] =
    "CREATE TABLE ZCLSCHEMA (VERSION INTEGER NOT NULL);"
    "CREATE TABLE INODESTS (NODE TEXT PRIMARY KEY NOT NULL, PRODUCT TEXT, HOSTADDR TEXT,"
    " Z9ONLINE TEXT, VERSION TEXT, RESERVED TEXT, THRUNODE TEXT, " ZCL_HOSTKEY_COLUMN
    ");"
    "CREATE TABLE ZCLUSERS (NAME TEXT PRIMARY KEY NOT NULL, GRANTED TEXT NOT NULL, " ZCL_ROLE_COLUMN
    ");"
    "CREATE TABLE \"ZCLCONFIG\" " ZCL_CONFIG_COLUMNS
    ";"
    "CREATE TABLE ZCLCONFIGENTRY (NODE TEXT NOT NULL, VERSION INTEGER NOT NULL,"
    " SEQ INTEGER NOT NULL, INSTANCE TEXT NOT NULL, SECTION TEXT NOT NULL,"
    " ENTRY TEXT NOT NULL, VALUE TEXT NOT NULL, PRIMARY KEY (NODE, VERSION, SEQ),"
    " FOREIGN KEY (NODE, VERSION) REFERENCES ZCLCONFIG (NODE, VERSION));"
    "CREATE TABLE ZCLKEY (FINGERPRINT TEXT NOT NULL);" ZCL_HOSTKEY_INDEX ZCL_REMOVED_TABLE
        ZCL_DETACHED_TABLE "ALTER TABLE ZCLCONFIGENTRY " ZCL_ENTRY_FLAG_COLUMNS
    ";" ZCL_LOGINS_TABLE;

// The steps from each schema version to the next, for a store of an older zcl.
struct Migration {
    long long to;
    const char *sql;
    bool recount;  // each stored version gets the counts of what it changed afterwards
    bool seal;     // the secret entries stored in clear are encrypted afterwards
};

// Version 2: HOSTKEY and its index.
// Version 3: roles (the earliest granted user becomes the admin, every other user an
// operator), and versions that say what they did and outlive their system: ZCLCONFIG is
// rebuilt without its reference to INODESTS (foreign keys are off while the schema
// changes), and ZCLREMOVED names the removed systems whose history is kept.
// Version 4: ZCLDETACHED, the routes (THRUNODE) cleared by the removal of the system they
// went through.
// Version 5: each entry's SECRET and ENCRYPTED; the password-like entries are secret, and
// those an older zcl stored in clear are encrypted.
// Version 6: ZCLLOGINS, the logins of zcl-server, as rows of the store (kept as they are
// where a server made the table before).
const Migration kMigrations[] = {
    {2, "ALTER TABLE INODESTS ADD COLUMN " ZCL_HOSTKEY_COLUMN ";" ZCL_HOSTKEY_INDEX, false, false},
    {3,
     "ALTER TABLE ZCLUSERS ADD COLUMN " ZCL_ROLE_COLUMN ";"
     "UPDATE ZCLUSERS SET ROLE = 'admin' WHERE rowid ="
     " (SELECT rowid FROM ZCLUSERS ORDER BY GRANTED, rowid LIMIT 1);"
     "CREATE TABLE ZCLCONFIG3 " ZCL_CONFIG_COLUMNS ";"
     "INSERT INTO ZCLCONFIG3 (NODE, VERSION, TIME, USERNAME, KIND, PGCONFIG, PGSCRIPT, RESTART)"
     " SELECT NODE, VERSION, TIME, USERNAME, KIND, PGCONFIG, PGSCRIPT, RESTART FROM ZCLCONFIG;"
     "DROP TABLE ZCLCONFIG;"
     "ALTER TABLE ZCLCONFIG3 RENAME TO ZCLCONFIG;" ZCL_REMOVED_TABLE,
     true, false},
    {4, ZCL_DETACHED_TABLE, false, false},
    {5,
     "ALTER TABLE ZCLCONFIGENTRY " ZCL_ENTRY_FLAG_COLUMNS ";"
     "UPDATE ZCLCONFIGENTRY SET SECRET = 1 WHERE SECTION || '.' || ENTRY LIKE '%password%'"
     " OR SECTION || '.' || ENTRY LIKE '%snmp\\_community%' ESCAPE '\\';"
     "UPDATE ZCLCONFIGENTRY SET ENCRYPTED = 1 WHERE VALUE <> '' AND (ENTRY LIKE '%password%'"
     " OR (ENTRY LIKE 'snmp\\_community' ESCAPE '\\' AND upper(coalesce("
     "(SELECT PRODUCT FROM INODESTS I WHERE I.NODE = ZCLCONFIGENTRY.NODE),"
     "(SELECT PRODUCT FROM ZCLREMOVED R WHERE R.NODE = ZCLCONFIGENTRY.NODE))) = 'JX'))",
     false, true},
    {6, ZCL_LOGINS_TABLE, false, false},
};

}  // namespace

bool SqliteEngine::hasTable(const char *name) {
    Statement table(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    return table.bind(1, std::string(name)).step() == SQLITE_ROW;
}

bool SqliteEngine::readMark(bool *marked, std::string *error) {
    Statement id(db_, "PRAGMA application_id");
    if (id.step() != SQLITE_ROW) return failAccess(error);
    *marked = id.integer(0) == kStoreId;
    if (!*marked) return true;
    Statement version(db_, "PRAGMA user_version");
    if (version.step() != SQLITE_ROW) return failAccess(error);
    *marked = version.integer(0) == kSchemaVersion;
    return true;
}

bool SqliteEngine::markCurrent(std::string *error) {
    const std::string mark = "PRAGMA application_id = " + std::to_string(kStoreId) +
                             "; PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (sqlite3_exec(db_, mark.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(error, "cannot update the store " + path_);
    return true;
}

bool SqliteEngine::createSchema(const NewStore &creation, std::string *error) {
    const std::string cannot = "cannot create the store " + path_ + ": ";
    const std::string refused = creation.refusal ? creation.refusal(creation.firstAdmin) : "";
    if (!refused.empty()) {
        setError(error, cannot + refused);
        return false;
    }
    if (!ensureKey(error)) return false;
    const std::string fingerprint = keyFingerprint(path_, error);
    if (fingerprint.empty()) return false;
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail(error, "cannot create the store " + path_);
    }
    // The creator is the first admin.
    Statement version(db_, "INSERT INTO ZCLSCHEMA (VERSION) VALUES (?1)");
    Statement key(db_, "INSERT INTO ZCLKEY (FINGERPRINT) VALUES (?1)");
    Statement creator(db_, "INSERT INTO ZCLUSERS (NAME, GRANTED, ROLE) VALUES (?1, ?2, 'admin')");
    if (!version.bind(1, kSchemaVersion).run() || !key.bind(1, fingerprint).run() ||
        !creator.bind(1, creation.firstAdmin).bind(2, utcNow()).run()) {
        return fail(error, "cannot create the store " + path_);
    }
    return true;
}

bool SqliteEngine::recount(std::string *error) {
    Statement nodes(db_, "SELECT DISTINCT NODE FROM ZCLCONFIG ORDER BY NODE");
    Statement counts(db_,
                     "UPDATE ZCLCONFIG SET ADDED = ?3, CHANGED = ?4, REMOVED = ?5"
                     " WHERE NODE = ?1 AND VERSION = ?2");
    std::vector<std::string> names;
    while (nodes.step() == SQLITE_ROW) names.push_back(nodes.text(0));
    for (const std::string &node : names) {
        std::vector<ConfigVersion> all;
        readVersions(node, "", 0, VersionParts::kWhole, [&](const ConfigVersion &version) {
            all.push_back(version);
            return true;
        });
        for (std::size_t i = 0; i < all.size(); ++i) {
            const ConfigDiff diff = diffVersions(i ? &all[i - 1] : nullptr, all[i]);
            counts.bind(1, node).bind(2, all[i].version);
            counts.bind(3, static_cast<long long>(diff.count(EntryChange::Kind::kAdded)));
            counts.bind(4, static_cast<long long>(diff.count(EntryChange::Kind::kChanged)));
            counts.bind(5, static_cast<long long>(diff.count(EntryChange::Kind::kRemoved)));
            if (!counts.run()) return fail(error, "cannot count the changes of " + node);
            counts.reset();
        }
    }
    return true;
}

// Encrypts, with the store's key, each secret value that an older zcl stored in clear.
bool SqliteEngine::sealStoredSecrets(std::string *error) {
    Statement clear(db_,
                    "SELECT rowid, VALUE FROM ZCLCONFIGENTRY"
                    " WHERE SECRET = 1 AND ENCRYPTED = 0 AND VALUE <> ''");
    Statement update(db_, "UPDATE ZCLCONFIGENTRY SET VALUE = ?2, ENCRYPTED = 1 WHERE rowid = ?1");
    std::vector<std::pair<long long, std::string>> rows;
    while (clear.step() == SQLITE_ROW) rows.emplace_back(clear.integer(0), clear.text(1));
    clear.reset();
    bool sealed = true;
    for (auto &[rowid, value] : rows) {
        char *text = nullptr;
        int length = 0;
        const int rc = CRY_Encrypt(&value[0], static_cast<int>(value.size()), &text, &length,
                                   "default", "default");
        explicit_bzero(&value[0], value.size());
        if (rc != CRY_OK) {
            setError(error, "cannot encrypt the secret values of the store " + path_ + ": " +
                                CRY_ErrorText(rc));
            sealed = false;
            continue;
        }
        const bool stored =
            sealed && update.bind(1, rowid).bind(2, std::string(text, length)).run();
        CRY_Free(text);
        update.reset();
        if (sealed && !stored) sealed = fail(error, "cannot encrypt the secret values of " + path_);
    }
    return sealed;
}

bool SqliteEngine::checkKey(Access access, bool recorded, std::string *error) {
    if (access == Access::kRead) return true;  // reads decrypt nothing
    const bool adopt = !readOnly(access);
    if (!recorded) {
        Statement table(db_,
                        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'ZCLKEY'");
        recorded = table.step() == SQLITE_ROW;
    }
    if (!recorded && !adopt) return true;  // a store of an older zcl, read as it is
    int code = CRY_OK;
    const std::string fingerprint = keyFingerprint(path_, error, &code);
    if (fingerprint.empty()) {
        // A preview without the key cannot encrypt, and says so where it would.
        if (access != Access::kPreview || code != CRY_ERR_NO_KEY) return false;
        setError(error, "");
        return true;
    }
    if (!recorded) {
        // The insert is prepared once its table exists.
        Statement create(db_, "CREATE TABLE ZCLKEY (FINGERPRINT TEXT NOT NULL)");
        if (!create.run() || !Statement(db_, "INSERT INTO ZCLKEY (FINGERPRINT) VALUES (?1)")
                                  .bind(1, fingerprint)
                                  .run()) {
            return fail(error, "cannot record the key of the store " + path_);
        }
        return true;
    }
    Statement stored(db_, "SELECT FINGERPRINT FROM ZCLKEY");
    if (stored.step() == SQLITE_ROW && stored.text(0) == fingerprint) return true;
    setError(error, "the key file " + std::string(CRY_KeyFilePath()) +
                        " is not the key of the store " + path_ +
                        " (it was replaced, or belongs to another store); the store's password "
                        "values need their own key: restore it, or set QAR_KEYFILE to it");
    return false;
}

bool SqliteEngine::ensureSchema(Access access, const NewStore &creation, std::string *error,
                                OpenFailure *failure) {
    bool marked = false;
    if (!readMark(&marked, error)) return false;
    if (marked) {
        hostIndex_ = current_ = detachments_ = entryFlags_ = logins_ = true;
        if (checkKey(access, true, error)) return true;
        *failure = OpenFailure::kKey;
        return false;
    }
    // The schema steps rebuild tables that others refer to.
    if (!readOnly(access) &&
        sqlite3_exec(db_, "PRAGMA foreign_keys = OFF", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failAccess(error);
    }
    // Reads take no write lock, so that they work on a read-only store and while another
    // process writes.
    std::unique_ptr<detail::Transaction> transaction;
    if (!readOnly(access)) {
        transaction = std::make_unique<detail::Transaction>(db_);
        if (!transaction->begun()) return failAccess(error);
    }
    Statement schema(db_,
                     "SELECT count(*), count(CASE WHEN type = 'table' AND name = 'ZCLSCHEMA'"
                     " THEN 1 END) FROM sqlite_master");
    if (schema.step() != SQLITE_ROW) return failAccess(error);
    if (schema.integer(0) > 0 && schema.integer(1) == 0) {
        // Somebody else's database: left exactly as it is.
        setError(error, "the file " + path_ + " is an SQLite database but not a zcl store");
        return false;
    }
    if (schema.integer(0) == 0) {
        if (access != Access::kCreate) {
            *failure = OpenFailure::kNoStore;
            setError(error, "the store " + path_ + " is empty: it was never set up");
            return false;
        }
        schema.reset();  // the schema steps change tables: no statement may still read
        if (!createSchema(creation, error) || !markCurrent(error)) return false;
        if (!transaction->commit()) return fail(error, "cannot create the store " + path_);
        created_ = true;
        hostIndex_ = current_ = detachments_ = entryFlags_ = logins_ = true;
        return true;
    }
    Statement version(db_, "SELECT VERSION FROM ZCLSCHEMA");
    if (version.step() != SQLITE_ROW) return failAccess(error);
    const long long found = version.integer(0);
    version.reset();
    schema.reset();
    if (found < 1 || found > kSchemaVersion) {
        setError(error, "the store " + path_ + " has schema version " + std::to_string(found) +
                            ", this zcl knows versions 1 to " + std::to_string(kSchemaVersion));
        return false;
    }
    // A store of an older zcl is updated when it is opened for writing, and read as it is
    // otherwise.
    if (found < kSchemaVersion && transaction && !migrate(found, error)) return false;
    hostIndex_ = found >= 2 || transaction != nullptr;
    current_ = found >= 3 || transaction != nullptr;
    detachments_ = found >= 4 || transaction != nullptr;
    entryFlags_ = found >= 5 || transaction != nullptr;
    logins_ = found >= 6 || transaction != nullptr || hasTable("ZCLLOGINS");
    if (!checkKey(access, false, error)) {
        *failure = OpenFailure::kKey;
        return false;
    }
    if (transaction && !markCurrent(error)) return false;
    return !transaction || transaction->commit() || failAccess(error);
}

bool SqliteEngine::migrate(long long from, std::string *error) {
    for (const Migration &step : kMigrations) {
        if (step.to <= from) continue;
        Statement version(db_, "UPDATE ZCLSCHEMA SET VERSION = ?1");
        if (sqlite3_exec(db_, step.sql, nullptr, nullptr, nullptr) != SQLITE_OK ||
            !version.bind(1, step.to).run()) {
            return fail(error, "cannot update the store " + path_ + " to schema version " +
                                   std::to_string(step.to));
        }
        if (step.recount && !recount(error)) return false;
        if (step.seal && !sealStoredSecrets(error)) return false;
    }
    Statement check(db_, "PRAGMA foreign_key_check");
    if (check.step() != SQLITE_DONE) {
        setError(error, "cannot update the store " + path_ + ": its references do not hold");
        return false;
    }
    return true;
}

}  // namespace detail
}  // namespace zclsrv
