// zclsqliteopen.cpp - the SQLite engine's connection: the store file and its folders,
// symbolic links, the side files' modes, the encryption key's record, the pragmas of a
// connection, its transactions, and the open that ties them together.
//
// The file is created with mode 0600 in folders created with mode 0700, in WAL journal
// mode so that the request connection of EmbeddedServer reads while this one writes.
// Writers keep the side files (STORE-wal, STORE-shm; SQLITE_FCNTL_PERSIST_WAL, the WAL
// emptied at the last close) and every open gives them the store file's mode, so that a
// user who may read the store file but not create files in its folder reads it too.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "qarcry.h"
#include "zclserverint.h"
#include "zclsqlite.h"

namespace zclsrv {
namespace detail {

const char *const kSideFiles[2] = {"-wal", "-shm"};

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

namespace {

using detail::setError;

constexpr int kBusyTimeoutMs = 5000;
constexpr int kOpenAttempts = 20;  // waits 10 ms, 20 ms, ... between them: 1.9 s at most
constexpr int kOpenRetryMs = 10;
// A writer's WAL is cut back to this size after a checkpoint, and emptied at its last
// close, so that the next open of the store reads little of it.
constexpr long long kWalSizeLimit = 4 << 20;

bool readOnly(Access access) { return access == Access::kRead || access == Access::kPreview; }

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

// A transaction of the engine: detail::Transaction behind StoreEngine's interface, or a
// detail::Savepoint when a transaction is open already. `*depth` counts those open on the
// connection: begun, and neither committed nor ended.
class SqliteTransaction : public StoreEngine::Transaction {
public:
    SqliteTransaction(sqlite3 *db, bool write, int *depth) : db_(db), depth_(depth) {
        if (*depth == 0)
            transaction_.emplace(db, write);
        else if (!sqlite3_get_autocommit(db))
            savepoint_.emplace(db, "zcl" + std::to_string(*depth));
        ++*depth_;
    }
    ~SqliteTransaction() override {
        transaction_.reset();
        savepoint_.reset();
        if (open_) --*depth_;
    }
    bool begun() const {
        return transaction_ ? transaction_->begun() : savepoint_ && savepoint_->begun();
    }
    bool commit(std::string *why) override {
        if (open_ && (transaction_ ? transaction_->commit() : savepoint_ && savepoint_->commit())) {
            open_ = false;
            --*depth_;
            return true;
        }
        setError(why, transaction_ || savepoint_ ? lastError(db_) : kEnded);
        return false;
    }
    static constexpr char kEnded[] = "the enclosing transaction has ended";

private:
    sqlite3 *db_;
    int *depth_;
    bool open_ = true;
    std::optional<detail::Transaction> transaction_;
    std::optional<detail::Savepoint> savepoint_;
};

}  // namespace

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
std::string keyFingerprint(const std::string &store, std::string *error, int *code) {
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

SqliteEngine::~SqliteEngine() {
    reused_.clear();
    sqlite3_close_v2(db_);
}

bool SqliteEngine::fail(std::string *error, const std::string &what) {
    setError(error, what + ": " + lastError(db_));
    busy_ = busy_ || (sqlite3_errcode(db_) & 0xFF) == SQLITE_BUSY;
    return false;
}

bool SqliteEngine::failWhy(std::string *why) {
    setError(why, lastError(db_));
    return false;
}

bool SqliteEngine::failAccess(std::string *error) {
    return fail(error, std::string(writeFailed(sqlite3_extended_errcode(db_)) ? "cannot write"
                                                                              : "cannot read") +
                           " the store " + path_);
}

std::unique_ptr<StoreEngine::Transaction> SqliteEngine::begin(bool write, std::string *why) {
    auto transaction = std::make_unique<SqliteTransaction>(db_, write, &depth_);
    if (transaction->begun()) return transaction;
    if (depth_ > 1 && sqlite3_get_autocommit(db_))
        setError(why, SqliteTransaction::kEnded);
    else
        failWhy(why);
    return nullptr;
}

// The WAL hook notes the WAL's size after each commit in place of SQLite's own, which
// would checkpoint inside the commit.
void SqliteEngine::deferCheckpoints() {
    sqlite3_wal_hook(
        db_,
        [](void *engine, sqlite3 *, const char *, int pages) {
            static_cast<SqliteEngine *>(engine)->walPages_ = pages;
            return SQLITE_OK;
        },
        this);
}

bool SqliteEngine::checkpoint(std::size_t pages, bool *done, std::string *why) {
    *done = false;
    if (walPages_ <= 0 || static_cast<std::size_t>(walPages_) < pages) return true;
    int log = 0, copied = 0;
    if (sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied) !=
        SQLITE_OK)
        return failWhy(why);
    // A reader's snapshot may keep the rest; the next checkpoint copies it.
    walPages_ = log - copied;
    *done = true;
    return true;
}

SqliteEngine::Reused SqliteEngine::reuse(const std::string &sql) {
    std::unique_ptr<Statement> &slot = reused_[sql];
    if (!slot || !slot->ok()) slot = std::make_unique<Statement>(db_, sql.c_str());
    return Reused(*slot);
}

// One thread at a time uses the connection (see Store), so SQLite does not lock it for
// each call.
bool SqliteEngine::openFile(int flags, std::string *error) {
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

bool SqliteEngine::connect(Access access, std::string *error) {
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

bool SqliteEngine::enforceReferences(std::string *error) {
    if (sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failAccess(error);
    }
    return true;
}

bool SqliteEngine::useWal(std::string *error) {
    Statement wal(db_, "PRAGMA journal_mode = WAL");
    if (wal.step() != SQLITE_ROW) return failAccess(error);
    return true;
}

namespace {

std::unique_ptr<StoreEngine> openEngine(const std::string &path, Access access,
                                        const NewStore &creation, std::string *error,
                                        OpenFailure *failure) {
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
        auto store = std::make_unique<SqliteEngine>(file);
        if (store->connect(access, error) &&
            store->ensureSchema(access, creation, error, failure) &&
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

}  // namespace
}  // namespace detail

void Store::setUpProcess() { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

std::unique_ptr<StoreEngine> openSqliteEngine(const std::string &path, Access access,
                                              const NewStore &creation, std::string *error,
                                              OpenFailure *failure) {
    return detail::openEngine(path, access, creation, error, failure);
}

}  // namespace zclsrv
