// zclstore.cpp - the embedded server's store: one SQLite database holding the
// node-status table, the users who may configure and the configuration versions.
//
//   std::string why;
//   auto store = zclsrv::Store::open(zclsrv::Store::defaultPath(), "alice", &why);
//   if (!store) ... why says what went wrong ...
//   store->addSystem({"sys1", "UD", "ip:#10.0.0.5<NM>h1</NM>", "Y", "06.30", "", ""}, &why);
//
// Schema (version 5):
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
// The file is created with mode 0600 in folders created with mode 0700, in WAL journal
// mode so that the request connection of EmbeddedServer reads while this one writes.
// Writers keep the side files (STORE-wal, STORE-shm; SQLITE_FCNTL_PERSIST_WAL, the WAL
// emptied at the last close) and every open gives them the store file's mode, so that a
// user who may read the store file but not create files in its folder reads it too.
// The database header marks a store at the current schema (application_id kStoreId,
// user_version the schema version), so that opening it reads two header fields instead
// of checking the schema in a transaction; an older zcl reads ZCLSCHEMA only.
#include <fcntl.h>
#include <pwd.h>
#include <string.h>  // explicit_bzero
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <unordered_map>

#include "qarcry.h"
#include "zclrules.h"
#include "zclserverint.h"
#include "zclsqlite.h"

namespace zclsrv {
namespace {

using detail::Statement;
using detail::Transaction;

constexpr long long kSchemaVersion = 5;
constexpr long long kStoreId = 0x5A434C53;  // the header's application_id of a store
constexpr int kBusyTimeoutMs = 5000;
constexpr int kOpenAttempts = 20;  // waits 10 ms, 20 ms, ... between them: 1.9 s at most
constexpr int kOpenRetryMs = 10;
// A writer's WAL is cut back to this size after a checkpoint, and emptied at its last
// close, so that the next open of the store reads little of it.
constexpr long long kWalSizeLimit = 4 << 20;

// The side files SQLite keeps beside a WAL database.
const char *const kSideFiles[] = {"-wal", "-shm"};

bool readOnly(Access access) { return access == Access::kRead || access == Access::kPreview; }

// True for an SQLite result code that says a write to the store or its side files failed.
bool writeFailed(int code) {
    switch (code) {
        case SQLITE_FULL:
        case SQLITE_IOERR_WRITE:
        case SQLITE_IOERR_FSYNC:
        case SQLITE_IOERR_DIR_FSYNC:
        case SQLITE_IOERR_TRUNCATE:
        case SQLITE_IOERR_SHMSIZE:
            return true;
        default:
            return (code & 0xFF) == SQLITE_READONLY;
    }
}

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
        ZCL_DETACHED_TABLE "ALTER TABLE ZCLCONFIGENTRY " ZCL_ENTRY_FLAG_COLUMNS ";";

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
};

void setError(std::string *error, const std::string &text) {
    if (error) *error = text;
}

// UTC with milliseconds: "2026-01-02T03:04:05.678Z".
std::string utcNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return detail::utcTimeText(now.tv_sec, now.tv_nsec / 1000000L);
}

// ---- input checks --------------------------------------------------------------------

struct FieldRule {
    const char *what;
    std::size_t maxLength;
    bool required;
    bool noComma;
};

bool checkField(const FieldRule &rule, const std::string &value, std::string *error) {
    if (value.empty()) {
        if (!rule.required) return true;
        setError(error, std::string(rule.what) + " is empty");
        return false;
    }
    if (!detail::isPlainText(value)) {
        setError(error, std::string(rule.what) +
                            " holds a control character, a noncharacter or invalid UTF-8");
        return false;
    }
    const auto shown = [&] { return "\"" + value + "\""; };
    if (value.size() > rule.maxLength) {
        setError(error, std::string(rule.what) + " " + shown() + " is longer than " +
                            std::to_string(rule.maxLength) + " characters");
        return false;
    }
    if (value.find('\'') != std::string::npos) {
        setError(error, std::string(rule.what) + " " + shown() + " holds a single quote");
        return false;
    }
    if (rule.noComma && value.find(',') != std::string::npos) {
        setError(error, std::string(rule.what) + " " + shown() + " holds a comma");
        return false;
    }
    return true;
}

const FieldRule kNodeRule = {"node name", zclrules::kMaxNodeLength, true, true};
const FieldRule kUserRule = {"user name", zclrules::kMaxUserNameLength, true, false};

// A user given a role: the user name rule of zclrules.h, and no other user's name but for
// its case. (kUserRule alone takes the names an older store may hold, to revoke them.)
bool checkNewUser(sqlite3 *db, const std::string &user, std::string *error) {
    const std::string why = zclrules::checkUserName(user);
    if (!why.empty()) {
        setError(error, "user name \"" + user + "\" is not valid: " + why);
        return false;
    }
    Statement twin(db, "SELECT NAME FROM ZCLUSERS WHERE NAME = ?1 COLLATE NOCASE AND NAME <> ?1");
    if (twin.bind(1, user).step() != SQLITE_ROW) return true;
    setError(error, "user name \"" + user + "\" differs only by case from the user \"" +
                        twin.text(0) + "\"; use that name");
    return false;
}

bool checkProductCode(const std::string &product, std::string *error) {
    if (zclrules::isProductCode(product)) return true;
    setError(error, "product code \"" + product +
                        "\" is not two characters, each an upper-case letter or a digit");
    return false;
}

bool checkOnline(const std::string &online, std::string *error) {
    if (online == "Y" || online == "N") return true;
    setError(error, "online state \"" + online + "\" is neither Y nor N");
    return false;
}

bool checkSystem(const ManagedSystem &system, std::string *error) {
    static const FieldRule kProduct = {"product code", zclrules::kProductCodeLength, true, false};
    static const FieldRule kHostAddr = {"host address", zclrules::kMaxHostAddrLength, false, false};
    static const FieldRule kHostName = {"host name", zclrules::kMaxHostNameLength, false, false};
    static const FieldRule kVersion = {"version", zclrules::kMaxVersionLength, false, false};
    static const FieldRule kReserved = {"reserved value", zclrules::kMaxReservedLength, false,
                                        false};
    static const FieldRule kThruNode = {"node reached through", zclrules::kMaxNodeLength, false,
                                        true};
    if (!checkField(kNodeRule, system.node, error) ||
        !checkField(kProduct, system.product, error) || !checkProductCode(system.product, error) ||
        !checkField(kHostAddr, system.hostAddr, error) ||
        !checkField(kVersion, system.version, error) ||
        !checkField(kReserved, system.reserved, error) ||
        !checkField(kThruNode, system.thruNode, error)) {
        return false;
    }
    if (!system.version.empty() && !zclrules::isVersionText(system.version)) {
        setError(error, "version \"" + system.version +
                            "\" is not digits in groups separated by single dots");
        return false;
    }
    if (const auto host = detail::hostNameOf(system.hostAddr)) {
        if (!checkField(kHostName, *host, error)) return false;
    }
    return system.online.empty() || checkOnline(system.online, error);
}

// ---- files ---------------------------------------------------------------------------

std::string errnoText(const std::string &what, const std::string &path) {
    return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

// Creates the missing folders of `dir` with mode 0700; existing ones are left alone.
bool makeFolders(const std::string &dir, std::string *error) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string prefix = dir.substr(0, pos);
        if (prefix.empty()) continue;
        struct stat st {};
        if (stat(prefix.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            setError(error, "cannot create the store folder " + prefix +
                                ": a file of that name is in the way");
            return false;
        }
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            setError(error, errnoText("create the store folder", prefix));
            return false;
        }
        chmod(prefix.c_str(), 0700);  // whatever the umask took away
    }
    return true;
}

// The file a store or key path names: the path itself, or what a symbolic link there
// leads to. False with a message for a link that leads nowhere.
bool resolveLink(const std::string &path, const char *what, std::string *resolved,
                 std::string *error) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        *resolved = path;
        return true;
    }
    if (char *real = realpath(path.c_str(), nullptr)) {
        *resolved = real;
        std::free(real);
        return true;
    }
    const int saved = errno;
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    const std::string shown =
        length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string("?");
    setError(error,
             std::string(what) + " " + path + " is a symbolic link to " + shown + ", which " +
                 (saved == ENOENT ? std::string("does not exist")
                                  : std::string("cannot be reached: ") + std::strerror(saved)));
    return false;
}

// "nobody (user ID 65534)": the user this process runs as, whose rights decide what it
// may open.
std::string processUser() {
    const uid_t uid = geteuid();
    const passwd *entry = getpwuid(uid);
    const std::string id = "user ID " + std::to_string(uid);
    return entry && entry->pw_name && *entry->pw_name ? entry->pw_name + (" (" + id + ")") : id;
}

// Why this process may not use the store file `file` as a reader (or a `writer`), or ""
// when the modes let it: a reader reads the store file and both side files, a writer
// writes them too, and a side file that is missing is made in the store's folder.
std::string accessProblem(const std::string &file, bool writer) {
    const int needed = writer ? R_OK | W_OK : R_OK;
    // The user's name is looked up only for a problem found.
    const auto may = [&] { return processUser() + " may not " + (writer ? "write " : "read "); };
    const auto denied = [](int code) { return code == EACCES || code == EPERM; };
    if (faccessat(AT_FDCWD, file.c_str(), needed, AT_EACCESS) != 0) {
        if (errno == EROFS) return "it is on a read-only file system";
        if (denied(errno)) return "permission denied: " + may() + "it";
    }
    const std::size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : file.substr(0, slash);
    for (const char *suffix : kSideFiles) {
        const std::string side = file + suffix;
        if (faccessat(AT_FDCWD, side.c_str(), F_OK, AT_EACCESS) == 0) {
            if (faccessat(AT_FDCWD, side.c_str(), needed, AT_EACCESS) != 0 && denied(errno))
                return "permission denied: " + may() + "its side file " + side +
                       "; any zcl command of the store's owner gives the side files the store "
                       "file's mode";
        } else if (errno == ENOENT &&
                   faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 &&
                   denied(errno)) {
            return "permission denied: its side file " + side + " is missing, and " +
                   processUser() + " may not create it in " + folder +
                   "; any zcl command of the store's owner makes it";
        }
    }
    return "";
}

// Gives the side files of the store `file` the store file's mode (and, as root, its owner
// and group), as SQLite gives the side files it creates: a store made readable to other
// users stays readable with its side files. Only their owner (or root) may; side files
// that are missing, not regular files or somebody else's are left as they are.
void matchSideFiles(const std::string &file) {
    struct stat store {};
    if (stat(file.c_str(), &store) != 0) return;
    const uid_t me = geteuid();
    const mode_t mode = store.st_mode & 0777;
    for (const char *suffix : kSideFiles) {
        const std::string side = file + suffix;
        struct stat st {};
        if (lstat(side.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const bool owner = me == 0 && (st.st_uid != store.st_uid || st.st_gid != store.st_gid);
        if ((me != 0 && st.st_uid != me) || (!owner && (st.st_mode & 07777) == mode)) continue;
        const int fd = ::open(side.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // A failure leaves the file as it was; a reader's message then names it.
        if (!owner || fchown(fd, store.st_uid, store.st_gid) == 0) fchmod(fd, mode);
        close(fd);
    }
}

// The state of the file at `path`: a regular file (true), none (true, `*missing` set), or
// something else (false with a message).
bool inspectStoreFile(const std::string &path, bool *missing, std::string *error) {
    struct stat st {};
    *missing = false;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) return true;
        setError(error, "the store " + path + " is not a regular file");
        return false;
    }
    if (errno == EACCES) {
        setError(error, "cannot open the store " + path + ": permission denied: " + processUser() +
                            " may not enter a folder on its path");
        return false;
    }
    if (errno != ENOENT) {
        setError(error, errnoText("reach the store", path));
        return false;
    }
    *missing = true;
    return true;
}

// Creates the store file (mode 0600) and its folders; a file made meanwhile by another
// process is as good.
bool createStoreFile(const std::string &path, std::string *error) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash), error)) {
        return false;
    }
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno != EEXIST) {
            setError(error, errnoText("create the store", path));
            return false;
        }
        bool missing = false;
        return inspectStoreFile(path, &missing, error) && !missing;
    }
    fchmod(fd, 0600);
    close(fd);
    return true;
}

// The key path in force, resolved; false with a message when there is none or it is a
// link that leads nowhere.
bool keyFile(std::string *resolved, std::string *error) {
    const std::string keyPath = CRY_KeyFilePath();
    if (keyPath.empty()) {
        setError(error, "no place for the encryption key: set QAR_KEYFILE or HOME");
        return false;
    }
    return resolveLink(keyPath, "the key path", resolved, error);
}

// Creates the installation's encryption key when there is none.
bool ensureKey(std::string *error) {
    std::string keyPath;
    if (!keyFile(&keyPath, error)) return false;
    struct stat st {};
    if (stat(keyPath.c_str(), &st) == 0) return true;
    const int rc = CRY_CreateKeyFile(keyPath.c_str());
    if (rc == CRY_OK || rc == CRY_ERR_KEY_EXISTS) return true;
    setError(error, "cannot create the encryption key " + keyPath + ": " + CRY_ErrorText(rc));
    return false;
}

// The fingerprint of the key in force, or "" with a message (and `*code` the
// encryption service's CRY_ERR_..., when given).
std::string keyFingerprint(const std::string &store, std::string *error, int *code = nullptr) {
    std::string keyPath;
    if (!keyFile(&keyPath, error)) return "";
    char text[CRY_FINGERPRINT_SIZE];
    const int rc = CRY_KeyFingerprint(text, sizeof text);
    if (code) *code = rc;
    if (rc == CRY_OK) return text;
    if (rc == CRY_ERR_NO_KEY) {
        setError(error, "the key file " + keyPath + " of the store " + store +
                            " is missing or unreadable; the store's password values need "
                            "it: restore it, or set QAR_KEYFILE to it");
    } else {
        setError(error, "the key file " + keyPath + " of the store " + store +
                            " cannot be used: " + CRY_ErrorText(rc) +
                            (rc == CRY_ERR_KEY_MODE ? ". Run 'chmod 600 " + keyPath + "' and retry"
                                                    : std::string()));
    }
    return "";
}

// ---- the store -----------------------------------------------------------------------

using Keys = std::vector<std::pair<std::string, std::string>>;

class SqliteImport;

class SqliteStore : public Store {
public:
    SqliteStore(std::string path, std::string user)
        : path_(std::move(path)), user_(std::move(user)) {}
    ~SqliteStore() override {
        reused_.clear();
        sqlite3_close_v2(db_);
    }

    bool connect(Access access, std::string *error);
    // Checks the schema and the key of an existing store, updating an older schema when
    // it is opened for writing (read as it is otherwise); with Access::kCreate it creates
    // the schema (and the key when there is none) in an empty database. A database that
    // holds anything else than a store is refused.
    bool ensureSchema(Access access, std::string *error, OpenFailure *failure);
    // Foreign keys are enforced once the schema is current: a schema step rebuilds a
    // table that another refers to.
    bool enforceReferences(std::string *error);
    bool useWal(std::string *error);
    // Sets `*marked` when the header marks the store as one at kSchemaVersion (then its
    // schema and ZCLKEY need no check); false when the header cannot be read.
    bool readMark(bool *marked, std::string *error);
    bool created() const override { return created_; }
    // True when a step of opening failed only because another connection held the file.
    bool busy() const { return busy_; }
    // Takes the schema steps after version `from`, inside the caller's transaction.
    bool migrate(long long from, std::string *error);

    bool addSystems(const std::vector<ManagedSystem> &systems,
                    const std::vector<std::string> &users, std::string *error) override;
    std::unique_ptr<SystemImport> beginImport(std::string *error) override;
    // `sameIsRefused`: a system registered already with the same fields is refused too.
    std::unique_ptr<SystemImport> beginImport(bool sameIsRefused, std::string *error);
    bool removeSystem(const std::string &node, bool purge, bool detach,
                      std::string *error) override;
    bool setOnline(const std::string &node, const std::string &online, std::string *error) override;
    bool forEachSystem(const SystemSink &sink) override;
    std::optional<ManagedSystem> findSystem(const std::string &node) override;
    std::vector<ManagedSystem> systemsOnHost(const std::string &host) override;
    int selectSystems(const SelectStatement &statement, const RowSink &row,
                      std::string *error) override;
    std::optional<RemovedSystem> findRemoved(const std::string &node) override;
    std::vector<ClearedRoute> clearedRoutes(const std::string &node) override;

    bool grant(const std::string &user, Role role, std::string *error) override;
    bool revoke(const std::string &user, std::string *error) override;
    std::vector<UserRight> users() override;
    std::optional<Role> roleOf(const std::string &user) override;

    std::optional<ConfigVersion> currentConfig(const std::string &node) override;
    bool forEachVersion(const std::string &node, VersionParts parts,
                        const VersionSink &sink) override;
    std::optional<ConfigVersion> configVersion(const std::string &node, long long number) override;
    bool addConfigVersion(const std::string &node, ConfigVersion *version,
                          std::string *error) override;
    bool applyChange(const std::string &node, const ConfigVersion &change, bool dryRun,
                     ChangeResult *result, std::string *error) override;
    bool rollback(const std::string &node, long long number, bool dryRun, ChangeResult *result,
                  std::string *error) override;
    bool unset(const std::string &node, const std::string &instance, const Keys &keys, bool dryRun,
               ChangeResult *result, std::string *error) override;

    const std::string &user() const override { return user_; }
    const std::string &path() const override { return path_; }

private:
    friend class SqliteImport;
    bool fail(std::string *error, const std::string &what) {
        setError(error, what + ": " + detail::lastError(db_));
        busy_ = busy_ || (sqlite3_errcode(db_) & 0xFF) == SQLITE_BUSY;
        return false;
    }
    // "cannot read the store" or, when the last failure was a write, "cannot write ...".
    bool failAccess(std::string *error) {
        return fail(error, std::string(writeFailed(sqlite3_extended_errcode(db_)) ? "cannot write"
                                                                                  : "cannot read") +
                               " the store " + path_);
    }
    bool exists(const std::string &node);
    // The steps of removeSystem, inside its transaction: the routes through `node` cleared
    // and noted at `time`; the history of a removed system kept, or deleted.
    bool detachDependants(const std::string &node, const std::string &time);
    bool keepHistory(const ManagedSystem &system, const std::string &time);
    bool purgeHistory(const std::string &node);
    // The statement of `sql`, prepared once for this connection (calls made once per row
    // would otherwise parse it again each time); reset when the holder ends, so that no
    // read stays open between calls.
    class Reused {
    public:
        explicit Reused(Statement &statement) : statement_(statement) {}
        ~Reused() { statement_.reset(); }
        Statement *operator->() { return &statement_; }
        Statement &operator*() { return statement_; }

    private:
        Statement &statement_;
    };
    Reused reuse(const std::string &sql);
    // True when the store's user holds `needed` (an admin holds both roles); else false
    // with the reason, naming the role.
    bool authorized(Role needed, std::string *error);
    std::optional<Role> storedRole(const std::string &user);
    int adminCount();
    // Sets the counts of every stored version against the one before it.
    bool recount(std::string *error);
    // Hands the versions of `node` that `where` selects, oldest first, to `sink` until it
    // returns false; `where` ends the query after "WHERE NODE = ?1", and ?2 is `number`
    // when it uses it. False when the store cannot be read to the end.
    bool readVersions(const std::string &node, const char *where, long long number,
                      VersionParts parts, const VersionSink &sink);
    // The same from one read, without the counts of an older store.
    bool scanVersions(const std::string &node, const char *where, long long number,
                      VersionParts parts, const VersionSink &sink);
    // The one version `where` selects, or none.
    std::optional<ConfigVersion> oneVersion(const std::string &node, const char *where,
                                            long long number);
    // Inserts `*version` as the version after `current`, the newest read in the caller's
    // transaction, with its number, time and the counts of `diff`.
    bool insertVersion(const std::string &node, const std::optional<ConfigVersion> &current,
                       ConfigVersion *version, const ConfigDiff &diff, std::string *error);
    // The common end of every change: stores `next` (in the caller's transaction) when it
    // differs from `current`, unless `dryRun`; fills `*result`.
    bool storeIfChanged(const std::string &node, const std::optional<ConfigVersion> &current,
                        ConfigVersion next, bool dryRun, ChangeResult *result, std::string *error);
    // Begins a change of `node`'s configuration: the transaction, the system registered.
    bool beginChange(Transaction &transaction, const std::string &node, std::string *error);

    bool openFile(int flags, std::string *error);
    bool createSchema(std::string *error);
    // Compares the key in force with the store's record of its key, as `access` needs
    // (Access); an older store without one records it when opened for writing.
    // `recorded`: ZCLKEY is known to be there.
    bool checkKey(Access access, bool recorded, std::string *error);
    // The mark of markedCurrent, inside the caller's transaction.
    bool markCurrent(std::string *error);
    bool sealStoredSecrets(std::string *error);
    const char *entryColumns() const;

    std::string path_;
    std::string user_;
    sqlite3 *db_ = nullptr;
    bool created_ = false;
    bool busy_ = false;
    bool hostIndex_ = false;  // HOSTKEY and its index are there (schema version 2)
    std::map<std::string, std::unique_ptr<Statement>> reused_;
    // Roles, what each version did, removed systems (schema version 3); an older store
    // opened read-only is read without them.
    bool current_ = false;
    bool detachments_ = false;  // ZCLDETACHED is there (schema version 4)
    // The entries' SECRET and ENCRYPTED (schema version 5); an older store opened
    // read-only has neither: its entries are secret by their names alone.
    bool entryFlags_ = false;
};

const char kSystemColumns[] =
    "SELECT NODE, PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED, THRUNODE FROM INODESTS";

SqliteStore::Reused SqliteStore::reuse(const std::string &sql) {
    std::unique_ptr<Statement> &slot = reused_[sql];
    if (!slot || !slot->ok()) slot = std::make_unique<Statement>(db_, sql.c_str());
    return Reused(*slot);
}

// One thread at a time uses the connection (see Store), so SQLite does not lock it for
// each call.
bool SqliteStore::openFile(int flags, std::string *error) {
    if (sqlite3_open_v2(path_.c_str(), &db_, flags | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        return fail(error, "cannot open the store " + path_);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    return true;
}

bool SqliteStore::connect(Access access, std::string *error) {
    // A reader writes nothing; it reads a WAL store in a folder it may not write through
    // side files that are there already, which writers keep.
    if (readOnly(access)) return openFile(SQLITE_OPEN_READONLY, error);
    if (!openFile(SQLITE_OPEN_READWRITE, error)) return false;
    if (sqlite3_db_readonly(db_, "main") == 1) {
        setError(error, "cannot open the store " + path_ + ": it is not writable");
        return false;
    }
    int persist = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // Without the limit a failure costs a longer WAL only.
    Statement(db_, ("PRAGMA journal_size_limit = " + std::to_string(kWalSizeLimit)).c_str()).run();
    // A new, empty file is in WAL mode before its schema is written, so that processes
    // creating the same store at once never need to switch a journal another one uses.
    struct stat st {};
    return stat(path_.c_str(), &st) != 0 || st.st_size != 0 || useWal(error);
}

bool SqliteStore::enforceReferences(std::string *error) {
    if (sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failAccess(error);
    }
    return true;
}

bool SqliteStore::useWal(std::string *error) {
    Statement wal(db_, "PRAGMA journal_mode = WAL");
    if (wal.step() != SQLITE_ROW) return failAccess(error);
    return true;
}

bool SqliteStore::readMark(bool *marked, std::string *error) {
    Statement id(db_, "PRAGMA application_id");
    if (id.step() != SQLITE_ROW) return failAccess(error);
    *marked = id.integer(0) == kStoreId;
    if (!*marked) return true;
    Statement version(db_, "PRAGMA user_version");
    if (version.step() != SQLITE_ROW) return failAccess(error);
    *marked = version.integer(0) == kSchemaVersion;
    return true;
}

bool SqliteStore::markCurrent(std::string *error) {
    const std::string mark = "PRAGMA application_id = " + std::to_string(kStoreId) +
                             "; PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (sqlite3_exec(db_, mark.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(error, "cannot update the store " + path_);
    return true;
}

bool SqliteStore::createSchema(std::string *error) {
    const std::string cannot = "cannot create the store " + path_ + ": ";
    if (user_.empty()) {
        setError(error, cannot + "a new store needs the login name of the user who creates it");
        return false;
    }
    if (!checkField(kUserRule, user_, error)) {
        setError(error, cannot + *error);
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
        !creator.bind(1, user_).bind(2, utcNow()).run()) {
        return fail(error, "cannot create the store " + path_);
    }
    return true;
}

bool SqliteStore::recount(std::string *error) {
    Statement nodes(db_, "SELECT DISTINCT NODE FROM ZCLCONFIG ORDER BY NODE");
    Statement counts(db_,
                     "UPDATE ZCLCONFIG SET ADDED = ?3, CHANGED = ?4, REMOVED = ?5"
                     " WHERE NODE = ?1 AND VERSION = ?2");
    std::vector<std::string> names;
    while (nodes.step() == SQLITE_ROW) names.push_back(nodes.text(0));
    for (const std::string &node : names) {
        const std::vector<ConfigVersion> all = history(node);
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
bool SqliteStore::sealStoredSecrets(std::string *error) {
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

bool SqliteStore::checkKey(Access access, bool recorded, std::string *error) {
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

bool SqliteStore::ensureSchema(Access access, std::string *error, OpenFailure *failure) {
    bool marked = false;
    if (!readMark(&marked, error)) return false;
    if (marked) {
        hostIndex_ = current_ = detachments_ = entryFlags_ = true;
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
    std::unique_ptr<Transaction> transaction;
    if (!readOnly(access)) {
        transaction = std::make_unique<Transaction>(db_);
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
        if (!createSchema(error) || !markCurrent(error)) return false;
        if (!transaction->commit()) return fail(error, "cannot create the store " + path_);
        created_ = true;
        hostIndex_ = current_ = detachments_ = entryFlags_ = true;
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
    if (!checkKey(access, false, error)) {
        *failure = OpenFailure::kKey;
        return false;
    }
    if (transaction && !markCurrent(error)) return false;
    return !transaction || transaction->commit() || failAccess(error);
}

bool SqliteStore::migrate(long long from, std::string *error) {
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

bool SqliteStore::exists(const std::string &node) {
    // findSystem's statement: a run that found the system prepares no other.
    Reused find = reuse(std::string(kSystemColumns) + " WHERE NODE = ?1");
    return find->bind(1, node).step() == SQLITE_ROW;
}

std::optional<Role> SqliteStore::storedRole(const std::string &user) {
    Reused find = reuse("SELECT ROLE FROM ZCLUSERS WHERE NAME = ?1");
    if (user.empty() || find->bind(1, user).step() != SQLITE_ROW) return std::nullopt;
    return roleNamed(find->text(0));
}

std::optional<Role> SqliteStore::roleOf(const std::string &user) {
    // An older store read as it is has no ROLE column: its roles come from users().
    return current_ ? storedRole(user) : Store::roleOf(user);
}

bool SqliteStore::authorized(Role needed, std::string *error) {
    const std::optional<Role> role = storedRole(user_);
    if (role == Role::kAdmin || (role && needed == Role::kOperator)) return true;
    setError(error, std::string("this needs the ") + roleName(needed) + " role; user \"" + user_ +
                        "\" " + (role ? "is an operator" : "has no role in this store") +
                        " (an admin can grant it: zcl user grant " + user_ + " --role " +
                        roleName(needed) + ")");
    return false;
}

int SqliteStore::adminCount() {
    Statement count(db_, "SELECT count(*) FROM ZCLUSERS WHERE ROLE = 'admin'");
    return count.step() == SQLITE_ROW ? static_cast<int>(count.integer(0)) : 0;
}

const char kGrantSql[] =
    "INSERT INTO ZCLUSERS (NAME, GRANTED, ROLE) VALUES (?1, ?2, ?3)"
    " ON CONFLICT (NAME) DO UPDATE SET ROLE = excluded.ROLE";

bool SqliteStore::addSystems(const std::vector<ManagedSystem> &systems,
                             const std::vector<std::string> &users, std::string *error) {
    // Every value is checked before the role, as one system's add checks them.
    for (const ManagedSystem &system : systems) {
        if (!checkSystem(system, error)) return false;
    }
    for (const std::string &user : users) {
        if (!checkField(kUserRule, user, error)) return false;
    }
    const std::unique_ptr<SystemImport> import = beginImport(true, error);
    if (!import) return false;
    // A refused system is not the end: commit() names the first refused, in order.
    for (const ManagedSystem &system : systems) {
        if (import->add(system, error) == SystemImport::Outcome::kFailed) return false;
    }
    for (const std::string &user : users) {
        if (!import->grant(user, error)) return false;
    }
    return import->commit([](const ManagedSystem &) {}, error);
}

bool SqliteStore::removeSystem(const std::string &node, bool purge, bool detach,
                               std::string *error) {
    if (!checkField(kNodeRule, node, error)) return false;
    const std::string what = "cannot remove \"" + node + "\"";
    Transaction transaction(db_);
    if (!transaction.begun()) return fail(error, what);
    if (!authorized(Role::kAdmin, error)) return false;
    const std::optional<ManagedSystem> system = findSystem(node);
    if (!system && !(purge && findRemoved(node))) {
        setError(error, "managed system \"" + node + "\" is not registered");
        return false;
    }
    const std::vector<std::string> dependants =
        system ? routedThrough(node) : std::vector<std::string>{};
    if (!dependants.empty() && !detach) {
        std::string names;
        for (const std::string &name : dependants) names += (names.empty() ? "" : ", ") + name;
        setError(error, "other systems are reached through \"" + node + "\" (" + names +
                            "); remove them first, or detach them (their route cleared)");
        return false;
    }
    const std::string now = utcNow();
    Statement forget(db_, "DELETE FROM INODESTS WHERE NODE = ?1");
    if ((!dependants.empty() && !detachDependants(node, now)) ||
        !(purge ? purgeHistory(node) : keepHistory(*system, now)) || !forget.bind(1, node).run() ||
        !transaction.commit())
        return fail(error, what);
    return true;
}

bool SqliteStore::detachDependants(const std::string &node, const std::string &time) {
    Statement note(
        db_,
        "INSERT INTO ZCLDETACHED (NODE, THRUNODE, TIME, USERNAME)"
        " SELECT NODE, THRUNODE, ?2, ?3 FROM INODESTS WHERE THRUNODE = ?1 ORDER BY NODE");
    Statement clear(db_, "UPDATE INODESTS SET THRUNODE = '' WHERE THRUNODE = ?1");
    return note.bind(1, node).bind(2, time).bind(3, user_).run() && clear.bind(1, node).run();
}

bool SqliteStore::keepHistory(const ManagedSystem &system, const std::string &time) {
    Statement keep(
        db_, "INSERT INTO ZCLREMOVED (NODE, PRODUCT, TIME, USERNAME) VALUES (?1, ?2, ?3, ?4)");
    return keep.bind(1, system.node).bind(2, system.product).bind(3, time).bind(4, user_).run();
}

bool SqliteStore::purgeHistory(const std::string &node) {
    for (const char *sql :
         {"DELETE FROM ZCLCONFIGENTRY WHERE NODE = ?1", "DELETE FROM ZCLCONFIG WHERE NODE = ?1",
          "DELETE FROM ZCLREMOVED WHERE NODE = ?1", "DELETE FROM ZCLDETACHED WHERE NODE = ?1"}) {
        if (!Statement(db_, sql).bind(1, node).run()) return false;
    }
    return true;
}

std::vector<ClearedRoute> SqliteStore::clearedRoutes(const std::string &node) {
    std::vector<ClearedRoute> routes;
    if (!detachments_) return routes;  // an older store read as it is keeps none
    Statement list(db_,
                   "SELECT NODE, THRUNODE, TIME, USERNAME FROM ZCLDETACHED WHERE NODE = ?1"
                   " ORDER BY TIME, rowid");
    list.bind(1, node);
    while (list.step() == SQLITE_ROW)
        routes.push_back({list.text(0), list.text(1), list.text(2), list.text(3)});
    return routes;
}

bool SqliteStore::setOnline(const std::string &node, const std::string &online,
                            std::string *error) {
    if (!checkField(kNodeRule, node, error) || !checkOnline(online, error)) return false;
    if (!authorized(Role::kAdmin, error)) return false;
    Statement update(db_, "UPDATE INODESTS SET Z9ONLINE = ?2 WHERE NODE = ?1");
    if (!update.bind(1, node).bind(2, online).run()) {
        return fail(error, "cannot change \"" + node + "\"");
    }
    if (sqlite3_changes(db_) == 0) {
        setError(error, "managed system \"" + node + "\" is not registered");
        return false;
    }
    return true;
}

void readSystem(const Statement &row, ManagedSystem *system) {
    std::string *fields[] = {&system->node,    &system->product, &system->hostAddr,
                             &system->online,  &system->version, &system->reserved,
                             &system->thruNode};
    for (int i = 0; i < 7; ++i) row.textInto(i, fields[i]);
}

ManagedSystem systemOf(const Statement &row) {
    ManagedSystem system;
    readSystem(row, &system);
    return system;
}

bool SqliteStore::forEachSystem(const SystemSink &sink) {
    Statement list(db_, (std::string(kSystemColumns) + " ORDER BY NODE").c_str());
    ManagedSystem system;
    int rc;
    while ((rc = list.step()) == SQLITE_ROW) {
        readSystem(list, &system);
        if (!sink(system)) return true;
    }
    return rc == SQLITE_DONE;
}

std::optional<ManagedSystem> SqliteStore::findSystem(const std::string &node) {
    Reused find = reuse(std::string(kSystemColumns) + " WHERE NODE = ?1");
    if (find->bind(1, node).step() != SQLITE_ROW) return std::nullopt;
    return systemOf(*find);
}

std::vector<ManagedSystem> SqliteStore::systemsOnHost(const std::string &host) {
    if (!hostIndex_) return Store::systemsOnHost(host);
    std::vector<ManagedSystem> systems;
    Statement list(
        db_,
        (std::string(kSystemColumns) + " WHERE HOSTKEY IN (lower(?1), '*') ORDER BY NODE").c_str());
    list.bind(1, host);
    while (list.step() == SQLITE_ROW) systems.push_back(systemOf(list));
    return systems;
}

// ---- imports ----------------------------------------------------------------------------

// The product codes of management servers as an SQL list: "'YB', 'ZN'".
std::string managementServerCodes() {
    std::string list;
    for (const zclrules::ProductClassRow &row : zclrules::kProductClasses) {
        if (row.productClass != zclrules::ProductClass::kManagementServer) continue;
        for (const char *code : row.codes)
            if (code) list += (list.empty() ? "'" : ", '") + std::string(code) + "'";
    }
    return list;
}

// Adds systems as they come, in one transaction, each statement prepared once, at its first
// use. The
// import's rows are the table's rows above the largest rowid there was at its start, in
// the order added. A node registered before is found at its insert: the same system is
// unchanged (unless `sameIsRefused`, as for addSystems), any other refused; a removed
// node of its kept history's product is registered again, its history going on. A
// thruNode is looked up among the systems there so far (the management server found last
// is kept), and one that names none of them yet is looked up again by one query at
// commit().
class SqliteImport : public SystemImport {
public:
    SqliteImport(SqliteStore &store, bool sameIsRefused)
        : store_(store),
          sameIsRefused_(sameIsRefused),
          db_(store.db_),
          transaction_(db_),
          insert_(db_,
                  "INSERT INTO INODESTS (NODE, PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED,"
                  " THRUNODE) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)") {}

    bool begin(std::string *error);
    Outcome add(const ManagedSystem &system, std::string *error) override;
    bool grant(const std::string &user, std::string *error) override;
    bool commit(const Added &added, std::string *error) override;

private:
    // Keeps `refusal` when it is the first; `bound`: the rows added before it are below.
    Outcome refuse(ImportRefusal refusal, long long bound, std::string *error);
    // A node that is in the table already: added before in this import, or registered.
    Outcome conflict(const ManagedSystem &system, std::string *error);
    // The registered nodes met in this import, in a table of the connection's own, so
    // that one given again is found named twice.
    bool refusedBefore(const std::string &node, bool *found);
    // A removed node added: registered again with its kept history (removed from
    // ZCLREMOVED) when the product is the history's, else refused.
    Outcome addRemoved(const ManagedSystem &system, std::string *error);
    Outcome checkThru(const ManagedSystem &system, std::string *error);
    // The first system below `bound` whose thruNode names no management server.
    bool findUnresolved(long long bound, std::string *error);
    Statement &prepared(std::unique_ptr<Statement> &slot, const char *sql) {
        if (!slot) slot = std::make_unique<Statement>(db_, sql);
        return *slot;
    }
    Outcome failed(std::string *error, const std::string &what) {
        over_ = true;
        store_.fail(error, what);
        return Outcome::kFailed;
    }

    SqliteStore &store_;
    const bool sameIsRefused_;
    sqlite3 *db_;
    Transaction transaction_;
    Statement insert_;
    std::unique_ptr<Statement> rowidOf_, productOf_, removed_, unremove_, grant_, keepRefused_,
        findRefused_;
    long long first_ = 0;  // the import's rows are above it
    long long last_ = 0;   // the last row added
    long long bound_ = 0;  // the rows added before the first refusal are below it
    bool anyRemoved_ = false;
    bool unresolved_ = false;  // a thruNode named no system when its system came
    bool over_ = false;
    std::string server_;  // the management server a thruNode named last
    std::string now_;
};

bool SqliteImport::begin(std::string *error) {
    if (!transaction_.begun()) return store_.fail(error, "cannot add managed systems");
    if (!store_.authorized(Role::kAdmin, error)) return false;
    Statement start(db_,
                    "SELECT (SELECT coalesce(max(rowid), 0) FROM INODESTS),"
                    " EXISTS (SELECT 1 FROM ZCLREMOVED)");
    if (start.step() != SQLITE_ROW || !insert_.ok())
        return store_.fail(error, "cannot add managed systems");
    first_ = last_ = start.integer(0);
    anyRemoved_ = start.integer(1) != 0;
    now_ = utcNow();
    return true;
}

SystemImport::Outcome SqliteImport::add(const ManagedSystem &system, std::string *error) {
    if (over_) {
        setError(error, "the import has failed already");
        return Outcome::kFailed;
    }
    if (!checkSystem(system, error)) {
        over_ = true;
        return Outcome::kFailed;
    }
    static const std::string kOffline = "N";
    const std::string *values[] = {
        &system.node,     &system.product,
        &system.hostAddr, system.online.empty() ? &kOffline : &system.online,
        &system.version,  &system.reserved,
        &system.thruNode};
    for (int i = 0; i < 7; ++i) insert_.bindUnowned(i + 1, *values[i]);
    const int rc = insert_.step();
    if (rc != SQLITE_DONE && rc != SQLITE_CONSTRAINT_PRIMARYKEY)
        failed(error, "cannot add \"" + system.node + "\"");
    insert_.reset();  // no binding outlives `system`
    if (over_) return Outcome::kFailed;
    if (rc == SQLITE_CONSTRAINT_PRIMARYKEY) return conflict(system, error);
    last_ = sqlite3_last_insert_rowid(db_);
    if (anyRemoved_) {
        const Outcome outcome = addRemoved(system, error);
        if (outcome != Outcome::kAdded) return outcome;
    }
    return checkThru(system, error);
}

SystemImport::Outcome SqliteImport::addRemoved(const ManagedSystem &system, std::string *error) {
    Statement &removed = prepared(removed_, "SELECT PRODUCT FROM ZCLREMOVED WHERE NODE = ?1");
    const int found = removed.bind(1, system.node).step();
    const std::string kept = found == SQLITE_ROW ? removed.text(0) : std::string();
    removed.reset();
    if (found == SQLITE_DONE) return Outcome::kAdded;
    if (found != SQLITE_ROW) return failed(error, "cannot add \"" + system.node + "\"");
    if (kept != system.product) {
        ImportRefusal refusal{ImportRefusal::Reason::kRemoved, system.node, "", ""};
        refusal.keptProduct = kept;
        return refuse(std::move(refusal), last_, error);
    }
    Statement &unremove = prepared(unremove_, "DELETE FROM ZCLREMOVED WHERE NODE = ?1");
    const bool done = unremove.bind(1, system.node).run();
    unremove.reset();
    return done ? Outcome::kAdded : failed(error, "cannot add \"" + system.node + "\"");
}

SystemImport::Outcome SqliteImport::conflict(const ManagedSystem &system, std::string *error) {
    Statement &rowidOf =
        prepared(rowidOf_,
                 "SELECT NODE, PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED, THRUNODE, rowid"
                 " FROM INODESTS WHERE NODE = ?1");
    const int rc = rowidOf.bind(1, system.node).step();
    const long long rowid = rc == SQLITE_ROW ? rowidOf.integer(7) : 0;
    const std::string difference =
        rc == SQLITE_ROW ? detail::firstDifference(systemOf(rowidOf), system) : std::string();
    rowidOf.reset();
    if (rc != SQLITE_ROW) return failed(error, "cannot add \"" + system.node + "\"");
    bool again = rowid > first_;
    if (!again && !refusedBefore(system.node, &again))
        return failed(error, "cannot add \"" + system.node + "\"");
    if (!again && difference.empty() && !sameIsRefused_) {
        ++unchanged_;
        return Outcome::kUnchanged;
    }
    ImportRefusal registered{ImportRefusal::Reason::kRegistered, system.node, "", ""};
    if (!again) registered.difference = difference;
    refuse(std::move(registered), last_ + 1, error);
    return again ? Outcome::kNamedTwice : Outcome::kRefused;
}

bool SqliteImport::refusedBefore(const std::string &node, bool *found) {
    if (!keepRefused_) {
        if (sqlite3_exec(db_,
                         "CREATE TEMP TABLE IF NOT EXISTS ZCLIMPORTREFUSED (NODE TEXT PRIMARY KEY)",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
        keepRefused_ = std::make_unique<Statement>(
            db_, "INSERT OR IGNORE INTO temp.ZCLIMPORTREFUSED (NODE) VALUES (?1)");
        findRefused_ =
            std::make_unique<Statement>(db_, "SELECT 1 FROM temp.ZCLIMPORTREFUSED WHERE NODE = ?1");
    }
    const int rc = findRefused_->bind(1, node).step();
    findRefused_->reset();
    *found = rc == SQLITE_ROW;
    const bool kept = keepRefused_->bind(1, node).run();
    keepRefused_->reset();
    return (rc == SQLITE_ROW || rc == SQLITE_DONE) && kept;
}

SystemImport::Outcome SqliteImport::checkThru(const ManagedSystem &system, std::string *error) {
    if (system.thruNode.empty() || system.thruNode == server_) return Outcome::kAdded;
    Statement &productOf = prepared(productOf_, "SELECT PRODUCT FROM INODESTS WHERE NODE = ?1");
    const int rc = productOf.bind(1, system.thruNode).step();
    const std::string product = rc == SQLITE_ROW ? productOf.text(0) : std::string();
    productOf.reset();
    if (rc == SQLITE_DONE) {
        unresolved_ = true;  // perhaps added later
        return Outcome::kAdded;
    }
    if (rc != SQLITE_ROW) return failed(error, "cannot add \"" + system.node + "\"");
    if (detail::isManagementServer(product)) {
        server_ = system.thruNode;
        return Outcome::kAdded;
    }
    return refuse({ImportRefusal::Reason::kThruNotServer, system.node, system.thruNode, product},
                  last_, error);
}

SystemImport::Outcome SqliteImport::refuse(ImportRefusal refusal, long long bound,
                                           std::string *error) {
    setError(error, detail::describeRefusal(refusal));
    if (refusal_.reason == ImportRefusal::Reason::kNone) {
        refusal_ = std::move(refusal);
        bound_ = bound;
    }
    return Outcome::kRefused;
}

bool SqliteImport::findUnresolved(long long bound, std::string *error) {
    const std::string sql =
        "SELECT n.NODE, n.THRUNODE, t.PRODUCT FROM INODESTS n"
        " LEFT JOIN INODESTS t ON t.NODE = n.THRUNODE"
        " WHERE n.rowid > ?1 AND n.rowid < ?2 AND n.THRUNODE <> ''"
        " AND (t.NODE IS NULL OR t.PRODUCT NOT IN (" +
        managementServerCodes() + ")) ORDER BY n.rowid LIMIT 1";
    Statement find(db_, sql.c_str());
    const int rc = find.bind(1, first_).bind(2, bound).step();
    if (rc == SQLITE_ROW) {
        using Reason = ImportRefusal::Reason;
        refusal_ = ImportRefusal{find.isNull(2) ? Reason::kThruUnknown : Reason::kThruNotServer,
                                 find.text(0), find.text(1), find.text(2)};
    }
    return rc == SQLITE_ROW || rc == SQLITE_DONE ||
           store_.fail(error, "cannot add managed systems");
}

bool SqliteImport::grant(const std::string &user, std::string *error) {
    if (over_) {
        setError(error, "the import has failed already");
        return false;
    }
    if (!checkNewUser(db_, user, error)) return false;
    Statement &grant =
        prepared(grant_, "INSERT OR IGNORE INTO ZCLUSERS (NAME, GRANTED) VALUES (?1, ?2)");
    const bool granted = grant.bind(1, user).bind(2, now_).run();
    if (!granted) failed(error, "cannot grant \"" + user + "\"");
    grant.reset();
    return granted;
}

bool SqliteImport::commit(const Added &added, std::string *error) {
    if (over_) {
        setError(error, "the import has failed already");
        return false;
    }
    const bool refused = refusal_.reason != ImportRefusal::Reason::kNone;
    if (unresolved_ && !findUnresolved(refused ? bound_ : last_ + 1, error)) return false;
    if (refusal_.reason != ImportRefusal::Reason::kNone) {
        setError(error, detail::describeRefusal(refusal_));
        return false;
    }
    // The unchanged systems met stay behind on the connection otherwise, for its next import.
    if (keepRefused_ && sqlite3_exec(db_, "DELETE FROM temp.ZCLIMPORTREFUSED", nullptr, nullptr,
                                     nullptr) != SQLITE_OK)
        return store_.fail(error, "cannot add managed systems");
    // The first row is read before COMMIT, which leaves a pending read running: the rows
    // handed on are those committed, whatever another process does meanwhile.
    Statement list(
        db_,
        (std::string(kSystemColumns) + " WHERE rowid > ?1 AND rowid <= ?2 ORDER BY rowid").c_str());
    int rc = list.bind(1, first_).bind(2, last_).step();
    if ((rc != SQLITE_ROW && rc != SQLITE_DONE) || !transaction_.commit())
        return store_.fail(error, "cannot add managed systems");
    ManagedSystem system;
    for (; rc == SQLITE_ROW; rc = list.step()) {
        readSystem(list, &system);
        added(system);
    }
    if (rc != SQLITE_DONE) store_.fail(error, "the systems were added but cannot be read back");
    return true;
}

std::unique_ptr<SystemImport> SqliteStore::beginImport(std::string *error) {
    return beginImport(false, error);
}

std::unique_ptr<SystemImport> SqliteStore::beginImport(bool sameIsRefused, std::string *error) {
    auto import = std::make_unique<SqliteImport>(*this, sameIsRefused);
    if (!import->begin(error)) return nullptr;
    return import;
}

int SqliteStore::selectSystems(const SelectStatement &statement, const RowSink &row,
                               std::string *error) {
    detail::CompiledQuery query;
    std::string why;
    if (!detail::compileNodeQuery(statement, hostIndex_, &query, &why)) {
        setError(error, why);
        return STATUS_REFUSED;
    }
    Statement select(db_, query.sql.c_str());
    for (std::size_t i = 0; i < query.params.size(); ++i) {
        select.bind(static_cast<int>(i + 1), query.params[i]);
    }
    std::vector<std::string> values(statement.columns.size());
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) {
        for (std::size_t c = 0; c < values.size(); ++c)
            values[c] = select.text(query.resultColumn[c]);
        if (!row(values)) return 0;
    }
    if (rc == SQLITE_DONE) return 0;
    setError(error, "the lookup failed: " + detail::lastError(db_));
    return detail::isStoreFailure(rc) ? STATUS_STORE_UNUSABLE : STATUS_STATEMENT_FAILED;
}

std::optional<RemovedSystem> SqliteStore::findRemoved(const std::string &node) {
    if (!current_) return std::nullopt;  // an older store keeps no removed system
    Reused find = reuse("SELECT NODE, PRODUCT, TIME, USERNAME FROM ZCLREMOVED WHERE NODE = ?1");
    if (find->bind(1, node).step() != SQLITE_ROW) return std::nullopt;
    return RemovedSystem{find->text(0), find->text(1), find->text(2), find->text(3)};
}

bool SqliteStore::grant(const std::string &user, Role role, std::string *error) {
    if (!checkField(kUserRule, user, error)) return false;
    Transaction transaction(db_);
    if (!transaction.begun()) return fail(error, "cannot grant \"" + user + "\"");
    if (!authorized(Role::kAdmin, error) || !checkNewUser(db_, user, error)) return false;
    if (role == Role::kOperator && storedRole(user) == Role::kAdmin && adminCount() <= 1) {
        setError(error,
                 "user \"" + user + "\" is the last admin; make another user an admin first");
        return false;
    }
    Statement insert(db_, kGrantSql);
    if (!insert.bind(1, user).bind(2, utcNow()).bind(3, std::string(roleName(role))).run() ||
        !transaction.commit()) {
        return fail(error, "cannot grant \"" + user + "\"");
    }
    return true;
}

bool SqliteStore::revoke(const std::string &user, std::string *error) {
    if (!checkField(kUserRule, user, error)) return false;
    Transaction transaction(db_);
    if (!transaction.begun()) return fail(error, "cannot revoke \"" + user + "\"");
    if (!authorized(Role::kAdmin, error)) return false;
    const std::optional<Role> role = storedRole(user);
    if (!role) {
        setError(error, "user \"" + user + "\" has no role in this store already");
        return false;
    }
    if (role == Role::kAdmin && adminCount() <= 1) {
        setError(error,
                 "user \"" + user + "\" is the last admin; make another user an admin first");
        return false;
    }
    Statement remove(db_, "DELETE FROM ZCLUSERS WHERE NAME = ?1");
    if (!remove.bind(1, user).run() || !transaction.commit()) {
        return fail(error, "cannot revoke \"" + user + "\"");
    }
    return true;
}

std::vector<UserRight> SqliteStore::users() {
    std::vector<UserRight> users;
    // An older store's roles are those its update gives them.
    Statement list(db_, current_ ? "SELECT NAME, ROLE FROM ZCLUSERS ORDER BY NAME"
                                 : "SELECT NAME, CASE WHEN rowid = (SELECT rowid FROM ZCLUSERS"
                                   " ORDER BY GRANTED, rowid LIMIT 1) THEN 'admin' ELSE"
                                   " 'operator' END FROM ZCLUSERS ORDER BY NAME");
    while (list.step() == SQLITE_ROW)
        users.push_back(UserRight{list.text(0), roleNamed(list.text(1)).value_or(Role::kOperator)});
    return users;
}

bool SqliteStore::readVersions(const std::string &node, const char *where, long long number,
                               VersionParts parts, const VersionSink &sink) {
    if (current_) return scanVersions(node, where, number, parts, sink);
    // An older store has no counts: each version is compared, entries and all, with the
    // one before, which is most often the one handed just before.
    std::optional<ConfigVersion> before;
    return scanVersions(node, where, number, VersionParts::kWhole, [&](const ConfigVersion &found) {
        ConfigVersion version = found;
        if (!before || before->version != version.version - 1) {
            before.reset();
            scanVersions(node, " AND VERSION = ?2", version.version - 1, VersionParts::kWhole,
                         [&](const ConfigVersion &older) {
                             before = older;
                             return false;
                         });
        }
        const ConfigDiff diff = diffVersions(before ? &*before : nullptr, version);
        version.added = diff.count(EntryChange::Kind::kAdded);
        version.changed = diff.count(EntryChange::Kind::kChanged);
        version.removed = diff.count(EntryChange::Kind::kRemoved);
        const bool more = sink(version);
        before = std::move(version);
        return more;
    });
}

// The columns of a version's row, in the order readVersionRow takes them.
const char kVersionColumns[] =
    "VERSION, TIME, USERNAME, KIND, PGCONFIG, PGSCRIPT, RESTART, ACTION, SOURCE, ADDED, CHANGED,"
    " REMOVED";

// An entry's columns, in the order readEntry takes them. An older store read as it is
// has no flags: its entries are secret by their names (zclrules::isSecretEntry), and
// encrypted where the name holds "password".
const char *SqliteStore::entryColumns() const {
    return entryFlags_ ? "INSTANCE, SECTION, ENTRY, VALUE, SECRET, ENCRYPTED"
                       : "INSTANCE, SECTION, ENTRY, VALUE, 0,"
                         " VALUE <> '' AND ENTRY LIKE '%password%'";
}

// An entry (columns `first` to `first` + 5 of `row`) into `*entry`, its texts' storage
// reused.
void readEntry(const Statement &row, int first, ConfigEntry *entry) {
    row.textInto(first, &entry->instance);
    row.textInto(first + 1, &entry->section);
    row.textInto(first + 2, &entry->entry);
    row.textInto(first + 3, &entry->value);
    entry->secret = row.integer(first + 4) != 0;
    entry->encrypted = row.integer(first + 5) != 0;
}

// A version's row (columns 0 to 11 of `row`) into `*version`, its texts' storage reused.
void readVersionRow(const Statement &row, ConfigVersion *version) {
    version->version = row.integer(0);
    row.textInto(1, &version->time);
    row.textInto(2, &version->user);
    row.textInto(3, &version->kind);
    row.textInto(4, &version->pgConfig);
    version->hasScript = !row.isNull(5);
    row.textInto(5, &version->pgScript);
    row.textInto(6, &version->restart);
    row.textInto(7, &version->action);
    version->source = row.integer(8);
    version->added = static_cast<int>(row.integer(9));
    version->changed = static_cast<int>(row.integer(10));
    version->removed = static_cast<int>(row.integer(11));
}

// Two statements of one read: the versions in order, and beside them the entries of the
// node from the first version on, in the same order; merged by version number (one pass
// over each instead of a lookup of the entries of each version). A summary reads only
// the entries' version numbers, from their index.
bool SqliteStore::scanVersions(const std::string &node, const char *where, long long number,
                               VersionParts parts, const VersionSink &sink) {
    const bool summary = parts == VersionParts::kSummary;
    const std::string sql =
        std::string("SELECT * FROM (") +
        (current_ ? std::string("SELECT ") + kVersionColumns
                  : "SELECT VERSION, TIME, USERNAME, KIND, PGCONFIG, PGSCRIPT, RESTART,"
                    " 'configure', NULL, 0, 0, 0") +
        " FROM ZCLCONFIG WHERE NODE = ?1" + where + ") ORDER BY VERSION";
    Statement versions(db_, sql.c_str());
    versions.bind(1, node);
    if (std::strstr(where, "?2")) versions.bind(2, number);
    int rc = versions.step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE;
    Statement entries(db_, summary ? "SELECT VERSION FROM ZCLCONFIGENTRY"
                                     " WHERE NODE = ?1 AND VERSION >= ?2 ORDER BY VERSION, SEQ"
                                   : (std::string("SELECT VERSION, ") + entryColumns() +
                                      " FROM ZCLCONFIGENTRY WHERE NODE = ?1 AND VERSION >= ?2"
                                      " ORDER BY VERSION, SEQ")
                                         .c_str());
    entries.bind(1, node).bind(2, versions.integer(0));
    int entry = entries.step();
    // One record is filled again for each version, its texts' storage reused.
    ConfigVersion version;
    for (; rc == SQLITE_ROW; rc = versions.step()) {
        readVersionRow(versions, &version);
        // Entries of versions that `where` leaves out come before the version's own.
        while (entry == SQLITE_ROW && entries.integer(0) < version.version) entry = entries.step();
        std::size_t count = 0;
        for (; entry == SQLITE_ROW && entries.integer(0) == version.version;
             entry = entries.step(), ++count) {
            if (summary) continue;
            if (count == version.entries.size()) version.entries.emplace_back();
            readEntry(entries, 1, &version.entries[count]);
        }
        if (entry != SQLITE_ROW && entry != SQLITE_DONE) return false;
        version.entries.resize(summary ? 0 : count);
        version.unreadEntries = summary ? count : 0;
        if (!sink(version)) return true;
    }
    return rc == SQLITE_DONE;
}

std::optional<ConfigVersion> SqliteStore::oneVersion(const std::string &node, const char *where,
                                                     long long number) {
    std::optional<ConfigVersion> found;
    readVersions(node, where, number, VersionParts::kWhole, [&](const ConfigVersion &version) {
        found = version;
        return false;
    });
    return found;
}

// The newest version, its row and then its entries: plain statements, which cost less to
// prepare than scanVersions' ordered read of a selection. The row's statement stays open
// until the entries are read, so that both are read from the same state of the store.
std::optional<ConfigVersion> SqliteStore::currentConfig(const std::string &node) {
    if (!current_) return oneVersion(node, " ORDER BY VERSION DESC LIMIT 1", 0);
    Statement head(db_, (std::string("SELECT ") + kVersionColumns +
                         " FROM ZCLCONFIG WHERE NODE = ?1 ORDER BY VERSION DESC LIMIT 1")
                            .c_str());
    if (head.bind(1, node).step() != SQLITE_ROW) return std::nullopt;
    ConfigVersion version;
    readVersionRow(head, &version);
    Statement entries(db_, (std::string("SELECT ") + entryColumns() +
                            " FROM ZCLCONFIGENTRY WHERE NODE = ?1 AND VERSION = ?2 ORDER BY SEQ")
                               .c_str());
    entries.bind(1, node).bind(2, version.version);
    int rc;
    while ((rc = entries.step()) == SQLITE_ROW)
        readEntry(entries, 0, &version.entries.emplace_back());
    if (rc != SQLITE_DONE) return std::nullopt;
    return version;
}

bool SqliteStore::forEachVersion(const std::string &node, VersionParts parts,
                                 const VersionSink &sink) {
    return readVersions(node, "", 0, parts, sink);
}

std::optional<ConfigVersion> SqliteStore::configVersion(const std::string &node, long long number) {
    return oneVersion(node, " AND VERSION = ?2", number);
}

bool SqliteStore::insertVersion(const std::string &node,
                                const std::optional<ConfigVersion> &current, ConfigVersion *version,
                                const ConfigDiff &diff, std::string *error) {
    if (version->kind != "stream" && version->kind != "tessel") {
        setError(error, "unknown configuration kind \"" + version->kind + "\"");
        return false;
    }
    if (!checkField(kUserRule, version->user, error)) return false;
    const long long number = current ? current->version + 1 : 1;
    const std::string time = utcNow();
    const bool tessel = version->kind == "tessel";
    version->added = diff.count(EntryChange::Kind::kAdded);
    version->changed = diff.count(EntryChange::Kind::kChanged);
    version->removed = diff.count(EntryChange::Kind::kRemoved);
    Statement insert(db_,
                     "INSERT INTO ZCLCONFIG (NODE, VERSION, TIME, USERNAME, KIND, PGCONFIG,"
                     " PGSCRIPT, RESTART, ACTION, SOURCE, ADDED, CHANGED, REMOVED)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    insert.bind(1, node).bind(2, number).bind(3, time).bind(4, version->user);
    insert.bind(5, version->kind).bind(9, version->action);
    if (version->source > 0) insert.bind(10, version->source);
    insert.bind(11, static_cast<long long>(version->added));
    insert.bind(12, static_cast<long long>(version->changed));
    insert.bind(13, static_cast<long long>(version->removed));
    if (tessel) {
        insert.bind(6, version->pgConfig).bind(8, version->restart);
        if (version->hasScript) insert.bind(7, version->pgScript);
    }
    if (!insert.run()) return fail(error, "cannot store the configuration");
    Statement entry(db_,
                    "INSERT INTO ZCLCONFIGENTRY (NODE, VERSION, SEQ, INSTANCE, SECTION, ENTRY,"
                    " VALUE, SECRET, ENCRYPTED) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    long long seq = 0;
    for (const ConfigEntry &e : tessel ? std::vector<ConfigEntry>{} : version->entries) {
        entry.bind(1, node).bind(2, number).bind(3, ++seq).bind(4, e.instance);
        entry.bind(5, e.section).bind(6, e.entry).bind(7, e.value);
        entry.bind(8, static_cast<long long>(e.secret))
            .bind(9, static_cast<long long>(e.encrypted));
        if (!entry.run()) return fail(error, "cannot store the configuration");
        entry.reset();
    }
    version->version = number;
    version->time = time;
    return true;
}

bool SqliteStore::beginChange(Transaction &transaction, const std::string &node,
                              std::string *error) {
    if (!transaction.begun()) return fail(error, "cannot store the configuration");
    if (!exists(node)) {
        setError(error, "managed system \"" + node + "\" is not registered");
        return false;
    }
    return true;
}

bool SqliteStore::addConfigVersion(const std::string &node, ConfigVersion *version,
                                   std::string *error) {
    Transaction transaction(db_);
    if (!beginChange(transaction, node, error)) return false;
    const std::optional<ConfigVersion> current = currentConfig(node);
    const ConfigDiff diff = diffVersions(current ? &*current : nullptr, *version);
    if (!insertVersion(node, current, version, diff, error)) return false;
    if (!transaction.commit()) return fail(error, "cannot store the configuration");
    return true;
}

bool SqliteStore::storeIfChanged(const std::string &node,
                                 const std::optional<ConfigVersion> &current, ConfigVersion next,
                                 bool dryRun, ChangeResult *result, std::string *error) {
    result->diff = diffVersions(current ? &*current : nullptr, next);
    result->stored = !result->diff.empty() && !dryRun;
    if (result->diff.empty()) {
        result->version = current.value_or(ConfigVersion{});
        return true;
    }
    if (dryRun) {
        result->version = std::move(next);
        return true;
    }
    if (!insertVersion(node, current, &next, result->diff, error)) return false;
    result->version = std::move(next);
    return true;
}

bool SqliteStore::applyChange(const std::string &node, const ConfigVersion &change, bool dryRun,
                              ChangeResult *result, std::string *error) {
    Transaction transaction(db_, !dryRun);  // a dry run only reads
    if (!beginChange(transaction, node, error)) return false;
    const std::optional<ConfigVersion> current = currentConfig(node);
    ConfigVersion next = detail::mergeChange(current ? &*current : nullptr, change);
    next.action = "configure";
    next.source = 0;
    if (!storeIfChanged(node, current, std::move(next), dryRun, result, error)) return false;
    if (result->stored && !transaction.commit()) {
        return fail(error, "cannot store the configuration");
    }
    return true;
}

bool SqliteStore::rollback(const std::string &node, long long number, bool dryRun,
                           ChangeResult *result, std::string *error) {
    Transaction transaction(db_, !dryRun);
    if (!beginChange(transaction, node, error) || !authorized(Role::kOperator, error)) {
        return false;
    }
    std::optional<ConfigVersion> old = configVersion(node, number);
    if (!old) {
        setError(error, "\"" + node + "\" has no version " + std::to_string(number));
        return false;
    }
    old->user = user_;
    old->action = "rollback";
    old->source = number;
    const std::optional<ConfigVersion> current = currentConfig(node);
    if (!storeIfChanged(node, current, std::move(*old), dryRun, result, error)) return false;
    if (result->stored && !transaction.commit()) {
        return fail(error, "cannot store the configuration");
    }
    return true;
}

// Why unset found no entry `missing` ("SECTION.ENTRY") in `instance` of `current`: the
// instances that hold it instead, when any, and how to name them.
std::string noSuchEntry(const std::string &node, const ConfigVersion &current,
                        const std::string &instance, const std::string &missing) {
    std::vector<std::string> holders;
    for (const ConfigEntry &e : current.entries) {
        if (e.instance != instance && e.section + "." + e.entry == missing &&
            std::find(holders.begin(), holders.end(), e.instance) == holders.end())
            holders.push_back(e.instance);
    }
    const std::string text = "\"" + node + "\" has no entry " + missing +
                             (instance.empty() ? "" : " in instance " + instance) + "; ";
    if (holders.empty()) return text + "'zcl config show " + node + "' lists its entries";
    if (holders == std::vector<std::string>{""})
        return text + "the entries without an instance hold it: give no --instance";
    std::string named;
    for (std::size_t i = 0; i < holders.size(); ++i)
        named += (i == 0                    ? ""
                  : i + 1 == holders.size() ? " and "
                                            : ", ") +
                 (holders[i].empty() ? std::string("(no instance)") : holders[i]);
    return text + (holders.size() == 1
                       ? "instance " + named + " holds it: give --instance " + named
                       : "instances " + named + " hold it: give --instance with one of them");
}

bool SqliteStore::unset(const std::string &node, const std::string &instance, const Keys &keys,
                        bool dryRun, ChangeResult *result, std::string *error) {
    Transaction transaction(db_, !dryRun);
    if (!beginChange(transaction, node, error) || !authorized(Role::kOperator, error)) {
        return false;
    }
    const std::optional<ConfigVersion> current = currentConfig(node);
    if (!current || current->kind != "stream") {
        setError(error, "\"" + node + "\" has no stored entries to unset");
        return false;
    }
    std::string missing;
    std::optional<ConfigVersion> next = detail::withoutEntries(*current, instance, keys, &missing);
    if (!next) {
        setError(error, noSuchEntry(node, *current, instance, missing));
        return false;
    }
    next->user = user_;
    next->action = "unset";
    next->source = 0;
    if (!storeIfChanged(node, current, std::move(*next), dryRun, result, error)) return false;
    if (result->stored && !transaction.commit()) {
        return fail(error, "cannot store the configuration");
    }
    return true;
}

}  // namespace

std::string Store::defaultPath() {
    const char *store = std::getenv("ZCL_STORE");
    if (store && *store) return store;
    const char *data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') return std::string(data) + "/zcl/store.db";
    const char *home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/share/zcl/store.db";
    return std::string();
}

void Store::setUpProcess() { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

std::unique_ptr<Store> Store::open(const std::string &path, const std::string &user,
                                   std::string *error) {
    return open(path, user, Access::kCreate, error);
}

std::unique_ptr<Store> Store::open(const std::string &path, const std::string &user, Access access,
                                   std::string *error, OpenFailure *failure) {
    OpenFailure ignored = OpenFailure::kNone;
    if (!failure) failure = &ignored;
    *failure = OpenFailure::kUnusable;
    if (path.empty()) {
        setError(error, "no store path: set ZCL_STORE, XDG_DATA_HOME or HOME");
        return nullptr;
    }
    std::string file;
    bool missing = false;
    if (!resolveLink(path, "the store path", &file, error) ||
        !inspectStoreFile(file, &missing, error)) {
        return nullptr;
    }
    if (missing && access != Access::kCreate) {
        *failure = OpenFailure::kNoStore;
        setError(error, "there is no store " + file);
        return nullptr;
    }
    if (missing && !createStoreFile(file, error)) return nullptr;
    // Processes that open a store being created meet locks the busy timeout does not
    // wait for (a journal mode switching to WAL); they try again.
    for (int attempt = 1;; ++attempt) {
        auto store = std::make_unique<SqliteStore>(file, user);
        if (store->connect(access, error) && store->ensureSchema(access, error, failure) &&
            (readOnly(access) || (store->useWal(error) && store->enforceReferences(error)))) {
            *failure = OpenFailure::kNone;
            matchSideFiles(file);
            return store;
        }
        if (!store->busy() || attempt == kOpenAttempts) break;
        *failure = OpenFailure::kUnusable;
        usleep(static_cast<useconds_t>(kOpenRetryMs * 1000 * attempt));
    }
    // SQLite's reason for a file it may not use ("unable to open database file", "attempt
    // to write a readonly database") does not say which file it is.
    const std::string problem =
        *failure == OpenFailure::kUnusable ? accessProblem(file, !readOnly(access)) : "";
    if (!problem.empty()) setError(error, "cannot open the store " + file + ": " + problem);
    return nullptr;
}

}  // namespace zclsrv
