// pgcluster.cpp - a fresh database of the tests' PostgreSQL cluster (pgcluster.h).
#include "pgcluster.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace zcltest {
namespace {

// Runs `sql` on `uri`; the first column of its rows, or false with the reason.
bool runOn(const std::string &uri, const std::string &sql, std::vector<std::string> *rows,
           std::string *why) {
    // libpq hands back a connection object for a refused connection too, so the reason is read
    // from it and PQfinish runs on both paths.
    PGconn *conn = PQconnectdb(uri.c_str());
    bool ok = conn && PQstatus(conn) == CONNECTION_OK;
    if (!ok) {
        *why = std::string("cannot connect to ") + uri + ": " + PQerrorMessage(conn);
    } else {
        PGresult *result = PQexec(conn, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!ok) *why = sql + ": " + PQresultErrorMessage(result);
        // A null `rows` drops the result. The texts are copied into strings here because PQclear
        // frees the memory PQgetvalue points into.
        for (int row = 0; ok && rows && row < PQntuples(result); ++row)
            rows->push_back(PQgetvalue(result, row, 0));
        PQclear(result);
    }
    PQfinish(conn);
    return ok;
}

}  // namespace

PgDatabase::PgDatabase() {
    const char *state = std::getenv("ZCL_TEST_PG_STATE");
    if (!state || !*state) {
        why_ =
            "no PostgreSQL cluster for the tests: ZCL_TEST_PG_STATE is not set (ctest "
            "starts one with scripts/pgcluster)";
        return;
    }
    expected_ = true;
    std::ifstream file(state);
    if (!std::getline(file, folder_) || folder_.empty()) {
        why_ = std::string("the PostgreSQL cluster of the tests is not running: ") + state +
               " is missing (see the output of the test pg_cluster_start)";
        return;
    }
    static std::atomic<int> made{0};
    // The process id keeps parallel test programs apart and the counter the objects within one:
    // process 4711's second database is zt_4711_2.
    name_ = "zt_" + std::to_string(getpid()) + "_" + std::to_string(++made);
    // The statement runs on the database "postgres", as the new one is not there to connect to;
    // template0 accepts an encoding and locale of its own.
    if (!runOn(uriOf("postgres"),
               "CREATE DATABASE " + name_ +
                   " TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'",
               nullptr, &why_))
        return;
    // Set last: available() tests this text, so each early return above leaves the object
    // unavailable with why_ filled.
    uri_ = uriOf(name_);
}

PgDatabase::~PgDatabase() {
    std::string ignored;
    // Drops a database that was made; FORCE ends sessions still open on it, which would otherwise
    // make the drop fail.
    if (available())
        runOn(uriOf("postgres"), "DROP DATABASE " + name_ + " WITH (FORCE)", nullptr, &ignored);
}

std::string PgDatabase::uriOf(const std::string &database) const {
    return "postgresql:///" + database + "?host=" + folder_ + "&user=zcl";
}

bool PgDatabase::run(const std::string &sql, std::vector<std::string> *rows,
                     std::string *why) const {
    // Each call has its own connection, so session settings and temporary tables do not last to
    // the next.
    return runOn(uri_, sql, rows, why);
}

}  // namespace zcltest
