// zclserver.cpp - EmbeddedServer: evaluates each request with SQLite on a connection of
// its own, under an authorizer that lets one SELECT read the node-status table and the
// deploy controller's table, and writes the rows as the SOAP answer.
//
//   zclsrv::EmbeddedServer server(*store, "alice");
//   zclsrv::Reply r = server.send("SELECT NODE FROM Z9SRV.INODESTS WHERE THRUNODE='h1:QW'");
//   // r.status 0, r.text "<?xml ...?><Envelope><Body><Result><ROW><NODE>..."
//
// The request connection: main ':memory:', the store file attached read-only as Z9SRV,
// ':memory:' attached as QAR holding the virtual table QARDPLY. The controller stores
// configurations through the Store, whose connection is a different one, so the
// authorizer never sees the controller's statements (nor blocks them), and however a
// statement is prepared or re-prepared on the request connection it gets no more rights
// than a SELECT of the two tables.
#include <cstring>
#include <new>

#include "zclhost.h"
#include "zclresponse.h"
#include "zclserverint.h"

namespace zclsrv {
namespace {

using detail::lastError;

// The plain functions a request may call.
const char *const kAllowedFunctions[] = {
    "like",  "upper",   "lower",    "length", "substr", "substring",    "trim", "ltrim",  "rtrim",
    "instr", "replace", "coalesce", "ifnull", "nullif", "iif",          "abs",  "typeof", "count",
    "min",   "max",     "sum",      "total",  "avg",    "group_concat", nullptr};

bool isAllowedFunction(const char *name) {
    for (const char *const *f = kAllowedFunctions; *f; ++f) {
        if (sqlite3_stricmp(name, *f) == 0) return true;
    }
    return false;
}

// Why the authorizer refused the statement being prepared ("" when it did not).
struct AuthorizerState {
    std::string refusal;
};

int deny(AuthorizerState *state, const std::string &why) {
    if (state->refusal.empty()) state->refusal = why;
    return SQLITE_DENY;
}

bool isTable(const char *db, const char *table, const char *wantedDb, const char *wanted) {
    return db && table && sqlite3_stricmp(db, wantedDb) == 0 && sqlite3_stricmp(table, wanted) == 0;
}

int authorize(void *context, int action, const char *arg3, const char *arg4, const char *db,
              const char *) {
    auto *state = static_cast<AuthorizerState *>(context);
    switch (action) {
        case SQLITE_SELECT:
            return SQLITE_OK;
        case SQLITE_READ:
            if (isTable(db, arg3, "Z9SRV", "INODESTS") || isTable(db, arg3, "QAR", "QARDPLY")) {
                return SQLITE_OK;
            }
            return deny(state, std::string("reading ") + (db ? db : "") + "." + (arg3 ? arg3 : "") +
                                   " is not allowed (only Z9SRV.INODESTS and QAR.QARDPLY)");
        case SQLITE_FUNCTION:
            if (arg4 && isAllowedFunction(arg4)) return SQLITE_OK;
            return deny(state, std::string("the function ") + (arg4 ? arg4 : "") +
                                   "() is not allowed in a request");
        default:
            return deny(state, "only a SELECT is allowed in a request");
    }
}

// "file:" URI of `path` opened read-only.
std::string readOnlyUri(const std::string &path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0xF];
        }
    }
    return uri + "?mode=ro";
}

bool onlySpace(const char *text, const char *end) {
    for (; text < end; ++text) {
        if (!std::strchr(" \t\n\r\f\v", *text)) return false;
    }
    return true;
}

Reply failure(int status, const std::string &why) { return Reply{status, why}; }

// A request may run kMaxSteps virtual machine steps: a scan of a node-status table of a
// million systems takes a tenth of that, while a join written never to end (a count over
// the table joined with itself eight times) is stopped. Counted every kStepsPerCheck.
constexpr int kStepsPerCheck = 1000;
constexpr long long kMaxSteps = 10'000'000;

// The work budget of the statement running now.
struct StepBudget {
    long long checks = 0;
    bool exceeded = false;
};

int countSteps(void *context) {
    auto *budget = static_cast<StepBudget *>(context);
    if (++budget->checks <= kMaxSteps / kStepsPerCheck) return 0;
    budget->exceeded = true;
    return 1;  // interrupts the statement
}

// The status for a failed step or prepare that the authorizer did not cause.
int statusOf(int code, int otherwise) {
    return detail::isStoreFailure(code) ? STATUS_STORE_UNUSABLE : otherwise;
}

}  // namespace

struct EmbeddedServer::Impl {
    Impl(Store &s, std::string u) : store(s), controller(s, std::move(u)) {}
    ~Impl() { sqlite3_close_v2(db); }

    bool connect(std::string *why);
    Reply run(const std::string &request);
    Reply evaluate(sqlite3_stmt *stmt);

    Store &store;
    detail::DeployController controller;
    AuthorizerState authorizer;
    StepBudget budget;
    sqlite3 *db = nullptr;
};

bool EmbeddedServer::Impl::connect(std::string *why) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                      SQLITE_OPEN_MEMORY | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(":memory:", &db, flags, nullptr);
    auto fail = [&](const std::string &what) {
        *why = what + ": " + lastError(db);
        sqlite3_close_v2(db);
        db = nullptr;
        return false;
    };
    if (rc != SQLITE_OK) return fail("cannot start the request connection");
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    {
        detail::Statement attach(db, "ATTACH ?1 AS Z9SRV");
        attach.bind(1, readOnlyUri(store.path()));
        if (!attach.run()) return fail("cannot open the store " + store.path());
        detail::Statement probe(db, "SELECT NODE FROM Z9SRV.INODESTS LIMIT 0");
        if (!probe.run()) return fail("cannot read the store " + store.path());
    }
    if (sqlite3_exec(db, "ATTACH ':memory:' AS QAR", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail("cannot attach QAR");
    }
    std::string tableError;
    if (detail::createDeployTable(db, &controller, &tableError) != SQLITE_OK) {
        *why = tableError;
        sqlite3_close_v2(db);
        db = nullptr;
        return false;
    }
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, ZCL_RESPONSE_MAX_BYTES);
    sqlite3_set_authorizer(db, authorize, &authorizer);
    sqlite3_progress_handler(db, kStepsPerCheck, countSteps, &budget);
    return true;
}

Reply EmbeddedServer::Impl::run(const std::string &request) {
    if (request.size() >= ZCL_REQUEST_BUFFER_SIZE) {
        return failure(STATUS_REFUSED, "the request is longer than " +
                                           std::to_string(ZCL_REQUEST_BUFFER_SIZE - 1) + " bytes");
    }
    if (request.find('\0') != std::string::npos) {
        return failure(STATUS_REFUSED, "the request holds a NUL character");
    }
    std::string why;
    if (!db && !connect(&why)) return failure(STATUS_STORE_UNUSABLE, why);

    const std::string sql = detail::rewriteLikePatterns(detail::decodeXmlReferences(request));
    authorizer.refusal.clear();
    sqlite3_stmt *stmt = nullptr;
    const char *tail = nullptr;
    const int rc =
        sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
    struct Finalizer {
        sqlite3_stmt *&stmt;
        ~Finalizer() { sqlite3_finalize(stmt); }
    } finalizer{stmt};
    if (rc != SQLITE_OK) {
        if (!authorizer.refusal.empty()) return failure(STATUS_REFUSED, authorizer.refusal);
        return failure(statusOf(rc, STATUS_REFUSED),
                       "the request is not a valid SELECT: " + lastError(db));
    }
    if (!stmt) return failure(STATUS_REFUSED, "the request holds no statement");
    if (!onlySpace(tail, sql.data() + sql.size())) {
        return failure(STATUS_REFUSED, "only one statement is allowed per request");
    }
    if (sqlite3_stmt_isexplain(stmt) != 0 || sqlite3_stmt_readonly(stmt) == 0) {
        return failure(STATUS_REFUSED, "only a SELECT is allowed in a request");
    }
    controller.beginRequest();
    budget = StepBudget{};
    return evaluate(stmt);
}

Reply EmbeddedServer::Impl::evaluate(sqlite3_stmt *stmt) {
    const int columns = sqlite3_column_count(stmt);
    std::vector<std::string> names;
    std::vector<bool> hostAddr;
    for (int c = 0; c < columns; ++c) {
        names.push_back(detail::xmlElementName(sqlite3_column_name(stmt, c)));
        hostAddr.push_back(detail::equalsIgnoreCase(names.back(), "HOSTADDR"));
    }
    std::string out = detail::kSoapHead;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        out += "<ROW>";
        for (int c = 0; c < columns; ++c) {
            const char *value = reinterpret_cast<const char *>(sqlite3_column_text(stmt, c));
            const auto length = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
            if (!detail::appendColumn(out, names[c], value, length, hostAddr[c])) {
                return failure(
                    STATUS_STATEMENT_FAILED,
                    "a value of column " + names[c] + " holds a character the answer cannot carry");
            }
        }
        out += "</ROW>";
        if (out.size() + std::strlen(detail::kSoapTail) > ZCL_RESPONSE_MAX_BYTES) {
            return failure(
                STATUS_STATEMENT_FAILED,
                "the answer is larger than " + std::to_string(ZCL_RESPONSE_MAX_BYTES) + " bytes");
        }
    }
    if (rc != SQLITE_DONE) {
        if (!authorizer.refusal.empty()) return failure(STATUS_REFUSED, authorizer.refusal);
        if (budget.exceeded) {
            return failure(STATUS_STATEMENT_FAILED, "the request was stopped after " +
                                                        std::to_string(kMaxSteps) +
                                                        " steps; it asks for too much work");
        }
        return failure(statusOf(rc, STATUS_STATEMENT_FAILED),
                       "the request failed: " + lastError(db));
    }
    out += detail::kSoapTail;
    return Reply{0, std::move(out)};
}

EmbeddedServer::EmbeddedServer(Store &store, std::string user)
    : impl_(std::make_unique<Impl>(store, std::move(user))) {}

EmbeddedServer::~EmbeddedServer() = default;

Reply EmbeddedServer::send(const std::string &request) {
    try {
        return impl_->run(request);
    } catch (const std::bad_alloc &) {
        return failure(STATUS_STATEMENT_FAILED, "out of memory");
    }
}

}  // namespace zclsrv
