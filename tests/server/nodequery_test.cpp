// nodequery_test.cpp - node-status statements as the SQLite store runs them: the SQL they
// become, the index a host lookup takes, and the same rows as the statement's own meaning
// evaluated on every system (the Store's lookups for any engine).
#include <sqlite3.h>

#include <algorithm>

#include "server_support.h"
#include "zclserverint.h"
#include "zclsqlite.h"

namespace servertest {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// A refused request is recorded as a failure but does not end the test. The caller then gets a
// default statement, so an empty optional is never dereferenced.
zclsrv::SelectStatement statementOf(const std::string &request) {
    std::string why;
    const auto statement = zclsrv::detail::parseRequest(request, &why);
    EXPECT_TRUE(statement) << why;
    return statement.value_or(zclsrv::SelectStatement{});
}

// The query plan of `query` on the store file, one detail line each.
std::vector<std::string> planOf(const std::string &path,
                                const zclsrv::detail::CompiledQuery &query) {
    std::vector<std::string> plan;
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    // EXPLAIN QUERY PLAN makes SQLite report how it would read the tables without running the
    // query. The text is prepared on a read-only connection of its own. Parameters are numbered
    // from 1, so params[0] is bound as 1.
    const std::string sql = "EXPLAIN QUERY PLAN " + query.sql;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    for (std::size_t i = 0; i < query.params.size(); ++i) {
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), query.params[i].c_str(), -1,
                          SQLITE_TRANSIENT);
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        // A plan row holds id, parent, an unused value and then the readable detail, hence column
        // 3.
        plan.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 3)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return plan;
}

// The markers are spelt as XML references, which parseRequest decodes, so the pattern compared is
// *<NM>h1</NM>*.
const char kOsAgentsOfH1[] =
    "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;h1&lt;/NM&gt;*'"
    " AND (PRODUCT = 'QW' OR PRODUCT = 'HV' OR PRODUCT = 'RD')";

// The statement is built by hand, so the hostile text reaches the compiler without passing the
// request parser. NODE is asked for twice but selected once: resultColumn {0, 1, 0} says which SQL
// column fills each requested position.
TEST(NodeQuery, ValuesBecomeParametersNeverSql) {
    const std::string hostile = "x'); DELETE FROM INODESTS; --";
    zclsrv::detail::CompiledQuery query;
    std::string why;
    zclsrv::SelectStatement statement;
    statement.columns = {"NODE", "HOSTADDR", "NODE"};
    statement.where.kind = zclsrv::Condition::Kind::any;
    statement.where.parts.resize(2);
    for (auto &part : statement.where.parts) part.kind = zclsrv::Condition::Kind::comparison;
    statement.where.parts[0].comparison = {"NODE", zclsrv::Comparison::Op::equals, hostile};
    statement.where.parts[1].comparison = {"HOSTADDR", zclsrv::Comparison::Op::like,
                                           "*<NM>" + hostile + "</NM>*"};
    ASSERT_TRUE(zclsrv::detail::compileNodeQuery(statement, true, &query, &why)) << why;
    EXPECT_EQ(query.sql,
              "SELECT NODE, HOSTADDR FROM INODESTS WHERE (NODE = ? OR (HOSTKEY IN (lower(?), '*')"
              " AND HOSTADDR LIKE ? ESCAPE '\\')) ORDER BY rowid");
    // The order follows the question marks: the NODE value, the host name cut out of the pattern
    // for the HOSTKEY test, then the whole pattern with each * turned into %. The key only narrows
    // the rows; the LIKE beside it still decides which of them match.
    EXPECT_EQ(query.params, (std::vector<std::string>{hostile, hostile,
                                                      "%<NM>x'); DELETE FROM INODESTS; --</NM>%"}));
    EXPECT_EQ(query.resultColumn, (std::vector<int>{0, 1, 0}));
}

// These statements are also built by hand, since parseRequest would refuse such names first. The
// compiler must check column names itself because they go into the SQL as text, not as parameters.
// HOSTKEY is refused although the compiled SQL uses it: it is the store's own column, not one a
// request may name.
TEST(NodeQuery, StatementsTheStoreCannotReadAreRefused) {
    struct Row {
        const char *name;
        zclsrv::SelectStatement statement;
        const char *reason;
    } rows[] = {
        {"other table", {zclsrv::Table::deploy, {"RETVAL"}, {}}, "Z9SRV.INODESTS"},
        {"no column", {zclsrv::Table::nodeStatus, {}, {}}, "at least one column"},
        {"unknown column", {zclsrv::Table::nodeStatus, {"NODE", "1; DROP"}, {}}, "1; DROP"},
        {"lower-case column", {zclsrv::Table::nodeStatus, {"node"}, {}}, "node"},
        {"unknown column in the condition",
         {zclsrv::Table::nodeStatus,
          {"NODE"},
          {zclsrv::Condition::Kind::comparison, {"HOSTKEY", {}, "x"}, {}}},
         "HOSTKEY"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        zclsrv::detail::CompiledQuery query;
        std::string why;
        EXPECT_FALSE(zclsrv::detail::compileNodeQuery(row.statement, true, &query, &why));
        EXPECT_NE(why.find(row.reason), std::string::npos) << why;
    }
}

// The results would be the same with a full scan, so only the plan can show that an index is used.
// The sqlite_autoindex name is the one SQLite gives an index it creates itself for a PRIMARY KEY
// or UNIQUE constraint.
TEST_F(StoreTest, HostLookupsReadTheHostsRowsThroughTheIndex) {
    struct Row {
        const char *request, *index;
    } rows[] = {
        {kOsAgentsOfH1, "INODESTS_HOSTKEY"},
        {"SELECT NODE, Z9ONLINE, VERSION FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE"
         " '*&lt;NM&gt;h1&lt;/NM&gt;*' AND PRODUCT = 'UD'",
         "INODESTS_HOSTKEY"},
        {"SELECT PRODUCT FROM Z9SRV.INODESTS WHERE NODE='sys1'", "sqlite_autoindex_INODESTS_1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.request);
        zclsrv::detail::CompiledQuery query;
        std::string why;
        ASSERT_TRUE(zclsrv::detail::compileNodeQuery(statementOf(row.request), true, &query, &why));
        const std::vector<std::string> plan = planOf(store->path(), query);
        std::string all;
        for (const std::string &line : plan) all += line + "\n";
        // Both checks are needed: a plan may name the index in one step and still scan the table
        // in another.
        EXPECT_NE(all.find(std::string("USING INDEX ") + row.index), std::string::npos) << all;
        EXPECT_EQ(all.find("SCAN INODESTS"), std::string::npos) << all;
    }
}

// Host addresses that name a host oddly: markers in lower case, twice, out of order, or
// one of them missing.
class OddHosts : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        std::string why;
        // The fields are node, product, host address, online flag, version, reserved and the
        // managing node. Several addresses contain h1 without naming it plainly: twice:QW names h9
        // first, inner:QW has a second opening marker before h1, and unclosed:QW has no closing
        // marker.
        const zclsrv::ManagedSystem odd[] = {
            {"lower:QW", "QW", "ip:#9<nm>h1</nm>", "Y", "", "", ""},
            {"twice:QW", "QW", "ip:#9<NM>h9</NM><NM>h1</NM>", "Y", "", "", ""},
            {"inner:QW", "QW", "ip:#9<NM>x<NM>h1</NM>", "Y", "", "", ""},
            {"reversed:QW", "QW", "ip:#9</NM>h1<NM>", "Y", "", "", ""},
            {"unclosed:QW", "QW", "ip:#9<NM>h1", "Y", "", "", ""},
            {"upper:HV", "HV", "ip:#9<NM>H1</NM>", "N", "", "", ""},
            {"wild", "UD", "ip:#9<NM>h_1%</NM>", "Y", "", "", ""},
            {"empty", "UD", "ip:#9<NM></NM>", "Y", "", "", ""},
            {"none", "UD", "", "Y", "", "", ""},
        };
        for (const auto &system : odd) ASSERT_TRUE(store->addSystem(system, &why)) << why;
    }
    // The qualified call store->Store::selectSystems bypasses virtual dispatch and runs the base
    // class's evaluation, while the plain call runs the override of the opened store. Rows are
    // sorted, so the two may deliver them in different orders.
    Rows rowsOf(const zclsrv::SelectStatement &statement, bool anyEngine) {
        Rows rows;
        std::string why;
        auto take = [&](const std::vector<std::string> &values) {
            rows.push_back(values);
            return true;
        };
        const int status = anyEngine ? store->Store::selectSystems(statement, take, &why)
                                     : store->selectSystems(statement, take, &why);
        EXPECT_EQ(status, 0) << why;
        std::sort(rows.begin(), rows.end());
        return rows;
    }
};

// The base class's answer is the expected value, so a new pattern needs no hand-written rows. The
// patterns include ones that give no single host name to look up, such as a * between the markers
// or a missing closing marker.
TEST_F(OddHosts, TheStoreAnswersAsTheStatementMeans) {
    const char *rows[] = {
        kOsAgentsOfH1,
        "SELECT NODE, PRODUCT FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;nm&gt;H1&lt;/nm&gt;*'",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;h9&lt;/NM&gt;*'",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;h_1%&lt;/NM&gt;*'",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;h*&lt;/NM&gt;*'",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;&lt;/NM&gt;*'",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;h1*'",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE 'ip:#9&lt;NM&gt;h1&lt;/NM&gt;'",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE ''",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*' AND NOT_A = 'x'",
        "SELECT NODE, THRUNODE FROM Z9SRV.INODESTS WHERE THRUNODE = 'h1:QW' OR NODE LIKE '*:qw'",
        "SELECT HOSTADDR FROM Z9SRV.INODESTS WHERE (PRODUCT = 'QW' OR PRODUCT = 'HV')"
        " AND (Z9ONLINE = 'N' OR HOSTADDR LIKE '*9&lt;NM&gt;*')",
    };
    for (const char *request : rows) {
        SCOPED_TRACE(request);
        std::string why;
        const auto statement = zclsrv::detail::parseRequest(request, &why);
        if (!statement) {
            EXPECT_NE(why.find("NOT_A"), std::string::npos) << why;  // the one row meant to fail
            continue;
        }
        const Rows expected = rowsOf(*statement, true);
        EXPECT_EQ(rowsOf(*statement, false), expected);
    }
    // The command's OS-agent lookup finds every OS agent that names h1 in any case.
    EXPECT_EQ(rowsOf(statementOf(kOsAgentsOfH1), false),
              (Rows{{"h1:QW"}, {"inner:QW"}, {"lower:QW"}, {"twice:QW"}, {"upper:HV"}}));
}

// A lookup's statement is prepared once per shape and reused with other values; the
// shapes past those kept prepared are answered alike.
TEST_F(OddHosts, RepeatedAndManyShapedLookupsAnswerAsTheStatementMeans) {
    const char *nodes[] = {"h1:QW", "sys1", "lower:QW", "none", "nosuch"};
    for (int round = 0; round < 2; ++round) {
        for (int terms = 1; terms <= 80; ++terms) {
            std::string request = "SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = '" +
                                  std::string(nodes[(terms + round) % 5]) + "'";
            for (int t = 1; t < terms; ++t)
                request += " OR NODE = '" + std::string(nodes[(terms + round + t) % 5]) + "'";
            SCOPED_TRACE(request.substr(0, 120));
            const zclsrv::SelectStatement statement = statementOf(request);
            EXPECT_EQ(rowsOf(statement, false), rowsOf(statement, true));
        }
    }
}

// systemsOnHost may return more systems than asked for, so both results pass through the same
// filter before they are compared. Only the names left after it have to agree.
TEST_F(OddHosts, SystemsOnAHostAreFoundByTheIndexAsByAFullRead) {
    for (const char *host : {"h1", "H1", "h9", "h_1%", "", "h", "x<NM>h1", "nosuch"}) {
        SCOPED_TRACE(host);
        auto names = [host](const std::vector<zclsrv::ManagedSystem> &systems) {
            std::vector<std::string> found;
            for (const auto &s : systems) {
                const auto name = zclsrv::detail::hostNameOf(s.hostAddr);
                // Only what the caller keeps: the host name between the first markers.
                if (name && zclsrv::detail::equalsIgnoreCase(*name, host)) found.push_back(s.node);
            }
            std::sort(found.begin(), found.end());
            return found;
        };
        const auto kept = names(store->Store::systemsOnHost(host));
        EXPECT_EQ(names(store->systemsOnHost(host)), kept);
        // The fixed list guards against both lookups being wrong alike. It differs from the LIKE
        // answer for h1: twice:QW is out because its first name is h9, inner:QW because its name
        // is x<NM>h1, and lower:QW because its markers are in lower case. upper:HV stays, as host
        // names are compared without regard to case.
        if (std::string(host) == "h1") {
            EXPECT_EQ(kept,
                      (std::vector<std::string>{"h1:QW", "jx1", "ms1", "pg1", "sys1", "upper:HV"}));
        }
    }
}

}  // namespace
}  // namespace servertest
