// zclpgopen.cpp - the PostgreSQL engine's connection: statements with bound parameters
// and their results, transactions and their savepoints, retries of statements that met a
// deadlock, and the open that checks the schema and the key (zclpg.h).
//
//   auto engine = zclsrv::openPostgresEngine("postgresql:///zcl?host=/run/postgresql",
//                                            zclsrv::Access::kWrite, {}, &why);
//
// A write transaction is READ COMMITTED: what must stay true until it commits is locked
// by the read that reads it (a system's row FOR UPDATE, the users under a
// transaction-scoped lock); nothing is held by the session beyond a transaction.
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "qarcry.h"
#include "zclpg.h"
#include "zclserverint.h"

namespace zclsrv {
namespace detail {
namespace pg {

namespace {

std::string oneLine(const char *text) {
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line;
}

// A server that does not answer fails a connect within kConnectSeconds (libpq's least),
// and a connection whose server went away without a word is found dead within about
// kDeadMilliseconds (TCP only: a Unix socket's end is seen at once).
constexpr int kConnectSeconds = 2;
constexpr int kDeadMilliseconds = 2500;

// The parameters as libpq takes them: texts (null for NULL) and their lengths.
struct Values {
    explicit Values(const Params &params) {
        for (const Param &param : params) {
            texts.push_back(param ? param->data() : nullptr);
            lengths.push_back(param ? static_cast<int>(param->size()) : 0);
        }
    }
    std::vector<const char *> texts;
    std::vector<int> lengths;
};

// The server's notices (a table that exists already, ...) are no message of ours.
void ignoreNotice(void *, const char *) {}

}  // namespace

constexpr int kStatementAttempts = 5;  // a statement outside a transaction, on a deadlock
constexpr int kReplays = 3;            // of a transaction, on a deadlock inside it

Result Result::refused(std::string why) {
    Result result;
    result.refusal_ = std::move(why);
    return result;
}

Result &Result::operator=(Result &&other) noexcept {
    if (this != &other) {
        PQclear(result_);
        result_ = other.result_;
        refusal_ = std::move(other.refusal_);
        other.result_ = nullptr;
    }
    return *this;
}

bool Result::ok() const {
    if (!result_) return false;
    const ExecStatusType status = PQresultStatus(result_);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string Result::text(int row, int column) const {
    if (!result_ || PQgetisnull(result_, row, column)) return std::string();
    return std::string(PQgetvalue(result_, row, column),
                       static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

long long Result::integer(int row, int column) const {
    if (!result_ || PQgetisnull(result_, row, column)) return 0;
    return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}

std::string Result::state() const {
    const char *state = result_ ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
    return state ? state : "";
}

std::string Result::message() const {
    if (!refusal_.empty()) return refusal_;
    if (!result_) return "no answer from the database server";
    return oneLine(PQresultErrorMessage(result_));
}

long long Result::affected() const {
    const char *count = result_ ? PQcmdTuples(result_) : nullptr;
    return count && *count ? std::strtoll(count, nullptr, 10) : 0;
}

std::string Result::command() const { return result_ ? PQcmdStatus(result_) : ""; }

std::string Result::digest() const {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
    const auto add = [&](const void *bytes, std::size_t length) {
        crypto_generichash_update(&state, static_cast<const unsigned char *>(bytes), length);
    };
    const std::string tag = command();
    const long long shape[] = {static_cast<long long>(tag.size()), rows(),
                               result_ ? PQnfields(result_) : 0};
    add(shape, sizeof shape);
    add(tag.data(), tag.size());
    for (int row = 0; row < shape[1]; ++row) {
        for (int column = 0; column < shape[2]; ++column) {
            // A NULL is length -1, so that it differs from every text.
            const long long length = isNull(row, column) ? -1 : PQgetlength(result_, row, column);
            add(&length, sizeof length);
            if (length > 0) add(PQgetvalue(result_, row, column), static_cast<std::size_t>(length));
        }
    }
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash_final(&state, out, sizeof out);
    return std::string(reinterpret_cast<const char *>(out), sizeof out);
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::open(const std::string &uri, std::string *why) {
    PQfinish(conn_);
    prepared_.clear();
    // libpq's reason for a URI it cannot read quotes the URI, password and all.
    char *unread = nullptr;
    PQconninfoOption *read = PQconninfoParse(uri.c_str(), &unread);
    PQfreemem(unread);
    if (!read) {
        setError(why, "its connection URI is not one libpq reads (postgresql://USER@HOST/DB?...)");
        return false;
    }
    PQconninfoFree(read);
    // These bounds hold unless the URI names its own (its settings come after, and win).
    const char *keywords[] = {
        "connect_timeout",     "tcp_user_timeout", "keepalives", "keepalives_idle",
        "keepalives_interval", "keepalives_count", "dbname",     nullptr};
    const std::string timeout = std::to_string(kConnectSeconds);
    const std::string dead = std::to_string(kDeadMilliseconds);
    const char *values[] = {timeout.c_str(), dead.c_str(), "1", "1", "1", "2",
                            uri.c_str(),     nullptr};
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        setError(why, lastError());
        return false;
    }
    PQsetNoticeProcessor(conn_, ignoreNotice, nullptr);
    if (PQsetClientEncoding(conn_, "UTF8") != 0 || !exec("SET TIME ZONE 'UTC'").ok()) {
        setError(why, lastError());
        return false;
    }
    return true;
}

bool Connection::reopen() {
    if (!conn_) return false;
    prepared_.clear();
    PQreset(conn_);
    return good() && PQsetClientEncoding(conn_, "UTF8") == 0 && exec("SET TIME ZONE 'UTC'").ok();
}

Result Connection::run(const std::string &sql, const Params &params) {
    if (!conn_) return Result();
    auto named = prepared_.find(sql);
    if (named == prepared_.end()) {
        const std::string name = "zcl" + std::to_string(prepared_.size() + 1);
        Result prepared(PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr));
        if (!prepared.ok()) return prepared;
        named = prepared_.emplace(sql, name).first;
    }
    const Values values(params);
    return Result(PQexecPrepared(conn_, named->second.c_str(), static_cast<int>(params.size()),
                                 values.texts.data(), values.lengths.data(), nullptr, 0));
}

Result Connection::runOnce(const std::string &sql, const Params &params) {
    if (!conn_) return Result();
    const Values values(params);
    return Result(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                               values.texts.data(), values.lengths.data(), nullptr, 0));
}

Result Connection::exec(const std::string &sql) {
    return conn_ ? Result(PQexec(conn_, sql.c_str())) : Result();
}

std::string Connection::lastError() const {
    if (!conn_) return "out of memory for a database connection";
    return oneLine(PQerrorMessage(conn_));
}

bool retryable(const std::string &state) {
    return state == kSerializationFailure || state == kDeadlock;
}

// What names a database: its name, host (or socket folder), port and user as libpq reads
// them from `uri`; never its password.
std::string storeName(const std::string &uri) {
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(uri.c_str(), &error);
    PQfreemem(error);
    if (!options) return "a postgresql database (its URI cannot be read)";
    std::map<std::string, std::string> given;
    for (const PQconninfoOption *o = options; o->keyword; ++o) {
        if (o->val && *o->val) given[o->keyword] = o->val;
    }
    PQconninfoFree(options);
    std::string name = "postgresql database " + (given.count("dbname") ? given["dbname"] : "");
    std::string where;
    for (const char *part : {"host", "port", "user"}) {
        if (given.count(part)) where += (where.empty() ? "" : ", ") + (part + (" " + given[part]));
    }
    if (!where.empty()) name += " (" + where + ")";
    return name;
}

}  // namespace pg

// ---- transactions --------------------------------------------------------------------

// A transaction (depth 1) or a savepoint of one (depth > 1); rolled back to where it
// began unless committed.
class PostgresTransaction : public StoreEngine::Transaction {
public:
    PostgresTransaction(PostgresEngine &engine, int depth) : engine_(engine), depth_(depth) {}
    ~PostgresTransaction() override {
        if (done_) return;
        pg::Connection &db = engine_.connection();
        if (depth_ == 1) {
            db.exec("ROLLBACK");
        } else {
            engine_.control("ROLLBACK TO SAVEPOINT " + name());
            engine_.control("RELEASE SAVEPOINT " + name());
        }
        engine_.ended(depth_, true);
    }
    bool commit(std::string *why) override {
        if (done_) {
            setError(why, "the transaction has ended");
            return false;
        }
        if (engine_.poisoned()) {
            setError(why, "the transaction met a deadlock, and what it read changed meanwhile");
            if (depth_ > 1) return false;
            engine_.connection().exec("ROLLBACK");
            done_ = true;
            engine_.ended(depth_);
            return false;
        }
        const pg::Result result = depth_ == 1 ? engine_.connection().exec("COMMIT")
                                              : engine_.control("RELEASE SAVEPOINT " + name());
        // A transaction that failed answers COMMIT with a rollback.
        const bool committed = result.ok() && (depth_ > 1 || result.command() == "COMMIT");
        if (!committed) {
            setError(why, result.ok() ? "the transaction was rolled back: a statement in it failed"
                                      : result.message());
            if (depth_ > 1) return false;  // the destructor rolls the savepoint back
        }
        done_ = committed || depth_ == 1;
        if (done_) engine_.ended(depth_);
        return committed;
    }
    // The savepoint's name: its depth, never anything given from outside.
    std::string name() const { return "zcl_" + std::to_string(depth_); }

private:
    PostgresEngine &engine_;
    const int depth_;
    bool done_ = false;
};

// ---- the engine ----------------------------------------------------------------------

PostgresEngine::PostgresEngine(std::string uri)
    : uri_(std::move(uri)), shown_(pg::storeName(uri_)) {}

PostgresEngine::~PostgresEngine() = default;

std::unique_ptr<StoreEngine::Transaction> PostgresEngine::begin(bool write, std::string *why) {
    if (write && reader_) {
        setError(why, shown_ + " is open read-only here");
        return nullptr;
    }
    if (depth_ == 0) {
        // A reader sees one state of the store from its first read on, and locks nothing.
        const char *sql = write ? "BEGIN ISOLATION LEVEL READ COMMITTED"
                                : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
        pg::Result begun = db_.exec(sql);
        // A connection lost between transactions (found lost by this BEGIN) is opened
        // again; one lost inside a transaction fails it, and nothing of it is stored.
        if (!begun.ok() && !db_.good()) {
            if (!db_.reopen()) {
                setError(why, shown_ + " cannot be reached: " + db_.lastError());
                return nullptr;
            }
            begun = db_.exec(sql);
        }
        if (!begun.ok()) {
            failWhy(begun, why);
            return nullptr;
        }
        write_ = write;
        held_.clear();
        begun_ = sql;
        steps_.clear();
        poisoned_ = false;
    } else {
        auto savepoint = std::make_unique<PostgresTransaction>(*this, depth_ + 1);
        const pg::Result begun = control("SAVEPOINT " + savepoint->name());
        if (!begun.ok()) {
            failWhy(begun, why);
            return nullptr;
        }
        heldAt_.push_back(held_.size());
        ++depth_;
        return savepoint;
    }
    ++depth_;
    return std::make_unique<PostgresTransaction>(*this, depth_);
}

void PostgresEngine::ended(int depth, bool rolledBack) {
    depth_ = depth - 1;
    if (depth_ > 0) {
        // A savepoint rolled back to releases the locks taken after it.
        if (rolledBack && !heldAt_.empty()) held_.resize(std::min(held_.size(), heldAt_.back()));
        if (!heldAt_.empty()) heldAt_.pop_back();
        return;
    }
    heldAt_.clear();
    held_.clear();
    steps_.clear();
    poisoned_ = false;
}

pg::Result PostgresEngine::control(const std::string &sql) {
    pg::Result result = db_.exec(sql);
    if (result.ok()) steps_.push_back({true, false, sql, {}, ""});
    return result;
}

bool PostgresEngine::replay() {
    db_.exec("ROLLBACK");
    bool same = db_.exec(begun_).ok();
    for (const Step &step : steps_) {
        if (!same) break;
        if (step.control) {
            same = db_.exec(step.sql).ok();
        } else {
            const pg::Result again =
                step.prepared ? db_.run(step.sql, step.params) : db_.runOnce(step.sql, step.params);
            same = again.ok() && again.digest() == step.digest;
        }
    }
    poisoned_ = !same;
    return same;
}

pg::Result PostgresEngine::run(const std::string &sql, const pg::Params &params, bool prepared) {
    const auto send = [&] { return prepared ? db_.run(sql, params) : db_.runOnce(sql, params); };
    if (poisoned_)
        return pg::Result::refused("the transaction cannot go on: " + shown_ +
                                   " answered otherwise when it was run again");
    pg::Result result = send();
    if (depth_ > 0) {
        for (int replays = 0;
             !result.ok() && pg::retryable(result.state()) && replays < pg::kReplays; ++replays) {
            if (!replay()) break;
            result = send();
        }
        if (result.ok()) steps_.push_back({false, prepared, sql, params, result.digest()});
        return result;
    }
    for (int attempt = 1; attempt < pg::kStatementAttempts; ++attempt) {
        if (result.ok()) break;
        if (!db_.good()) {
            if (!db_.reopen()) break;
        } else if (!pg::retryable(result.state())) {
            break;
        } else {
            usleep(static_cast<useconds_t>(1000 * attempt));
        }
        result = send();
    }
    return result;
}

bool PostgresEngine::failWhy(const pg::Result &result, std::string *why) {
    setError(why, result.message());
    return false;
}

bool PostgresEngine::hold(long long key, std::string *why) {
    if (!writing() || std::find(held_.begin(), held_.end(), key) != held_.end()) return true;
    const pg::Result locked = run("SELECT pg_advisory_xact_lock($1::bigint)", {pg::number(key)});
    if (!locked.ok()) return failWhy(locked, why);
    held_.push_back(key);
    return true;
}

pg::Result PostgresEngine::readToDecide(const std::string &select, const pg::Params &params,
                                        long long key) {
    if (!writing()) return run(select, params);
    const std::string locking = select + " FOR UPDATE";
    pg::Result found = run(locking, params);
    if (!found.ok() || found.rows() > 0) return found;
    if (!hold(key)) return pg::Result::refused("cannot take the lock of " + shown_);
    return run(locking, params);
}

bool PostgresEngine::open(Access access, const NewStore &creation, std::string *error,
                          OpenFailure *failure) {
    *failure = OpenFailure::kUnusable;
    std::string why;
    if (!db_.open(uri_, &why)) {
        setError(error, "cannot open the store " + shown_ + ": " + why);
        return false;
    }
    const bool reader = access == Access::kRead || access == Access::kPreview;
    reader_ = reader;
    if (reader && !db_.exec("SET default_transaction_read_only = on").ok()) {
        setError(error, "cannot open the store " + shown_ + ": " + db_.lastError());
        return false;
    }
    pg::SchemaState state;
    if (!pg::migrate(db_, shown_, access == Access::kCreate ? &creation : nullptr, &state, error,
                     reader ? -1 : 0)) {
        if (state.noStore) *failure = OpenFailure::kNoStore;
        return false;
    }
    created_ = state.created;
    if (access == Access::kRead) {
        *failure = OpenFailure::kNone;
        return true;
    }
    if (!checkKey(access, error)) {
        *failure = OpenFailure::kKey;
        return false;
    }
    *failure = OpenFailure::kNone;
    return true;
}

bool PostgresEngine::checkKey(Access access, std::string *error) {
    int code = 0;
    const std::string fingerprint = keyFingerprint(shown_, error, &code);
    if (fingerprint.empty()) {
        // A preview without the key cannot encrypt, and says so where it would.
        if (access != Access::kPreview || code != CRY_ERR_NO_KEY) return false;
        setError(error, "");
        return true;
    }
    const pg::Result stored = run("SELECT FINGERPRINT FROM ZCLKEY");
    if (stored.ok() && stored.rows() == 1 && stored.text(0, 0) == fingerprint) return true;
    setError(error, "the key file " + std::string(CRY_KeyFilePath()) +
                        " is not the key of the store " + shown_ +
                        " (its fingerprint is not the one the store recorded when it was made);"
                        " every server of one database needs the same key file: name it with"
                        " --store-key or QAR_KEYFILE");
    return false;
}

bool PostgresEngine::checkServerKey(const std::string &fingerprint, std::string *why) {
    const pg::Result recorded = run(
        "INSERT INTO ZCLSERVERKEY (ONE, FINGERPRINT) VALUES (1, $1) ON CONFLICT (ONE) DO NOTHING",
        {fingerprint});
    const pg::Result found = run("SELECT FINGERPRINT FROM ZCLSERVERKEY");
    if (!recorded.ok() || found.rows() != 1) {
        setError(why, "cannot read the sealing key's record in " + shown_ + ": " +
                          (recorded.ok() ? found.message() : recorded.message()));
        return false;
    }
    if (found.text(0, 0) == fingerprint) return true;
    setError(why, "the sealing key is not the one the other servers of " + shown_ +
                      " use (its fingerprint is not the recorded one): every server of one "
                      "database names the same --seal-key file");
    return false;
}

bool PostgresEngine::reachable(std::string *why) {
    if (depth_ > 0) return true;  // a transaction's own statements say
    const pg::Result answered = run("SELECT 1");
    if (answered.ok()) return true;
    setError(why,
             shown_ + " cannot be reached: " + (db_.good() ? answered.message() : db_.lastError()));
    return false;
}

}  // namespace detail

std::unique_ptr<StoreEngine> openPostgresEngine(const std::string &uri, Access access,
                                                const NewStore &creation, std::string *error,
                                                OpenFailure *failure) {
    OpenFailure ignored = OpenFailure::kNone;
    if (sodium_init() < 0) {
        detail::setError(error, "the crypto library could not start");
        return nullptr;
    }
    auto engine = std::make_unique<detail::PostgresEngine>(uri);
    if (!engine->open(access, creation, error, failure ? failure : &ignored)) return nullptr;
    return engine;
}

std::string postgresStoreName(const std::string &uri) { return detail::pg::storeName(uri); }

void servePostgres() {
    for (const char *scheme : {"postgresql", "postgres"}) serveScheme(scheme, openPostgresEngine);
}

}  // namespace zclsrv
