// pg_test.cpp - what the PostgreSQL engine must do beyond the conformance suite: its
// transactions and savepoints, PostgreSQL's ways made SQLite's (case of host and user
// names, byte order, the columns of both schemas), schema steps taken by several servers
// at once, the key's record, a lost connection, and the scheme of a store path. Each test
// has a fresh database of the tests' cluster (pgcluster.h).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <thread>
#include <type_traits>

#include "pgcluster.h"
#include "qarcry.h"
#include "server_support.h"
#include "zclpg.h"
#include "zclregistry.h"
#include "zclrollout.h"
#include "zclserverint.h"

namespace servertest {
namespace {

using zclsrv::Access;
using zclsrv::ConfigVersion;
using zclsrv::ManagedSystem;
using zclsrv::OpenFailure;
using zclsrv::Registry;
using zclsrv::Role;
using zclsrv::StoreEngine;

class Postgres : public ::testing::Test {
protected:
    void SetUp() override {
        if (!database_.available()) {
            if (database_.expected()) FAIL() << database_.why();
            GTEST_SKIP() << database_.why();
        }
    }
    std::unique_ptr<StoreEngine> open(Access access = Access::kCreate, std::string *why = nullptr,
                                      OpenFailure *failure = nullptr) {
        std::string reason;
        auto engine = zclsrv::openPostgresEngine(database_.uri(), access, {"alice", nullptr},
                                                 why ? why : &reason, failure);
        if (!why) {
            EXPECT_TRUE(engine) << reason;
        }
        return engine;
    }
    std::vector<std::string> query(const std::string &sql) {
        std::vector<std::string> rows;
        std::string why;
        EXPECT_TRUE(database_.run(sql, &rows, &why)) << why;
        return rows;
    }
    static std::vector<std::string> nodes(StoreEngine &engine) {
        std::vector<std::string> names;
        engine.forEachSystem([&](const ManagedSystem &s) {
            names.push_back(s.node);
            return true;
        });
        return names;
    }
    static bool insert(StoreEngine &engine, const std::string &node,
                       const std::string &hostAddr = "") {
        long long order = 0;
        std::string why;
        const auto done =
            engine.insertSystem({node, "UD", hostAddr, "N", "", "", ""}, &order, &why);
        EXPECT_EQ(done, StoreEngine::Insert::kInserted) << why;
        return done == StoreEngine::Insert::kInserted;
    }

    TempHome home_;
    zcltest::PgDatabase database_;
};

TEST_F(Postgres, SavepointsKeepOrDropTheirOwnRowsOnly) {
    struct Case {
        const char *name;
        bool commitInner, commitOuter;
        std::vector<std::string> kept;
    } cases[] = {
        {"both committed", true, true, {"inner:UD", "outer:UD"}},
        {"inner dropped", false, true, {"outer:UD"}},
        {"outer dropped", true, false, {}},
        {"neither", false, false, {}},
    };
    auto engine = open();
    ASSERT_TRUE(engine);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        {
            auto outer = engine->begin(true, &why);
            ASSERT_TRUE(outer) << why;
            insert(*engine, "outer:UD");
            {
                auto inner = engine->begin(true, &why);
                ASSERT_TRUE(inner) << why;
                insert(*engine, "inner:UD");
                if (c.commitInner) {
                    ASSERT_TRUE(inner->commit(&why)) << why;
                }
            }
            // The outer transaction goes on after its savepoint either way.
            EXPECT_TRUE(engine->findSystem("outer:UD"));
            if (c.commitOuter) {
                ASSERT_TRUE(outer->commit(&why)) << why;
            }
        }
        EXPECT_EQ(nodes(*engine), c.kept);
        for (const std::string &node : c.kept) ASSERT_TRUE(engine->deleteSystem(node, &why)) << why;
    }
}

TEST_F(Postgres, ASavepointRolledBackGivesUpTheLocksTakenInItOnly) {
    auto engine = open();
    ASSERT_TRUE(engine);
    const auto advisoryLocks = [&] {
        return query(
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"
            " AND pid <> pg_backend_pid() AND database ="
            " (SELECT oid FROM pg_database WHERE datname = current_database())");
    };
    std::string why;
    auto outer = engine->begin(true, &why);
    ASSERT_TRUE(outer) << why;
    {
        auto inner = engine->begin(true, &why);
        ASSERT_TRUE(inner) << why;
        EXPECT_EQ(engine->adminCount(), 1);  // reads the users under their lock
        EXPECT_EQ(advisoryLocks(), std::vector<std::string>{"1"});
    }
    EXPECT_EQ(advisoryLocks(), std::vector<std::string>{"0"});
    // The outer transaction reads the users again: under their lock again.
    EXPECT_EQ(engine->adminCount(), 1);
    EXPECT_EQ(advisoryLocks(), std::vector<std::string>{"1"});
    ASSERT_TRUE(outer->commit(&why)) << why;
    EXPECT_EQ(advisoryLocks(), std::vector<std::string>{"0"});
}

TEST_F(Postgres, AFailedStatementMakesTheCommitFailAndStoresNothing) {
    auto engine = open();
    ASSERT_TRUE(engine);
    std::string why;
    {
        auto transaction = engine->begin(true, &why);
        ASSERT_TRUE(transaction) << why;
        insert(*engine, "a:UD");
        zclsrv::ConfigVersion version;
        version.version = 1;
        version.kind = "neither";  // refused by the table's check
        version.time = "2026-01-02T03:04:05.678Z";
        version.user = "alice";
        EXPECT_FALSE(engine->insertVersion("a:UD", version, &why));
        EXPECT_NE(why.find("check"), std::string::npos) << why;
        why.clear();
        EXPECT_FALSE(transaction->commit(&why));
        EXPECT_NE(why.find("rolled back"), std::string::npos) << why;
    }
    EXPECT_TRUE(nodes(*engine).empty());
    // The engine is usable again.
    auto next = engine->begin(true, &why);
    ASSERT_TRUE(next) << why;
    insert(*engine, "b:UD");
    ASSERT_TRUE(next->commit(&why)) << why;
    EXPECT_EQ(nodes(*engine), std::vector<std::string>{"b:UD"});
}

TEST_F(Postgres, HostAndUserNamesMatchIgnoringAsciiCaseOnly) {
    auto engine = open();
    ASSERT_TRUE(engine);
    struct Row {
        const char *node, *hostAddr;
    } rows[] = {
        {"lower:QW", "ip:#10.0.0.1<nm>h1</nm>"},
        {"upper:QW", "ip:#10.0.0.2<NM>H1</NM>"},
        {"mixed:QW", "<Nm>h1</nM>"},
        {"twice:QW", "<NM>h1</NM><NM>h2</NM>"},
        {"other:QW", "<NM>h10</NM>"},
        {"none:QW", "ip:#10.0.0.3"},
        {"accent:QW", "<NM>\xc3\xa9h1</NM>"},
        {"ACCENT:QW", "<NM>\xc3\x89H1</NM>"},
    };
    for (const Row &row : rows) insert(*engine, row.node, row.hostAddr);
    struct Lookup {
        const char *host;
        std::vector<std::string> found;  // by name; '*' rows (twice) come with every host
    } lookups[] = {
        {"h1", {"lower:QW", "mixed:QW", "twice:QW", "upper:QW"}},
        {"H1", {"lower:QW", "mixed:QW", "twice:QW", "upper:QW"}},
        {"h10", {"other:QW", "twice:QW"}},
        // Only ASCII letters are folded: É and é stay two names.
        {"\xc3\xa9h1", {"accent:QW", "twice:QW"}},
        {"nowhere", {"twice:QW"}},
    };
    for (const Lookup &lookup : lookups) {
        SCOPED_TRACE(lookup.host);
        std::vector<std::string> found;
        for (const ManagedSystem &s : engine->systemsOnHost(lookup.host)) found.push_back(s.node);
        EXPECT_EQ(found, lookup.found);
    }
    std::string why;
    ASSERT_TRUE(engine->addUser("Bob", "2026-01-02T03:04:05.678Z", &why)) << why;
    EXPECT_EQ(engine->userDifferingInCase("bob").value_or(""), "Bob");
    EXPECT_EQ(engine->userDifferingInCase("BOB").value_or(""), "Bob");
    EXPECT_FALSE(engine->userDifferingInCase("Bob"));  // the same name is no twin
    ASSERT_TRUE(engine->addUser("\xc3\x89ve", "2026-01-02T03:04:05.678Z", &why)) << why;
    EXPECT_FALSE(engine->userDifferingInCase("\xc3\xa9ve"));
}

TEST_F(Postgres, NamesAreOrderedByTheirBytes) {
    auto engine = open();
    ASSERT_TRUE(engine);
    std::vector<std::string> names = {"b:UD",        "B:UD", "a:UD", "_:UD",
                                      "\xc3\xa9:UD", "Z:UD", "1:UD"};
    for (const std::string &name : names) insert(*engine, name);
    std::sort(names.begin(), names.end());  // std::string compares bytes, as SQLite does
    EXPECT_EQ(nodes(*engine), names);
}

TEST_F(Postgres, TablesAndColumnsAreThoseOfTheSqliteStore) {
    auto engine = open();
    ASSERT_TRUE(engine);
    std::string why;
    auto sqlite =
        zclsrv::openSqliteEngine(home_.storePath(), Access::kCreate, {"alice", nullptr}, &why);
    ASSERT_TRUE(sqlite) << why;
    // The SQLite store makes the agents' and the rollouts' tables at their first write.
    {
        auto transaction = sqlite->begin(true, &why);
        ASSERT_TRUE(transaction) << why;
        ASSERT_TRUE(sqlite->putAgentToken({"hash", "db1", "t0", "t1", "alice", 1}, &why)) << why;
        ASSERT_TRUE(sqlite->putLease({"rollouts", "a", 1}, &why)) << why;
        ASSERT_TRUE(transaction->commit(&why)) << why;
    }
    sqlite.reset();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(home_.storePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    std::vector<std::string> expected;
    sqlite3_stmt *list = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db,
                           "SELECT upper(m.name) || '.' || upper(c.name) FROM sqlite_master m,"
                           " pragma_table_xinfo(m.name) c WHERE m.type = 'table'",
                           -1, &list, nullptr),
        SQLITE_OK);
    while (sqlite3_step(list) == SQLITE_ROW)
        expected.push_back(reinterpret_cast<const char *>(sqlite3_column_text(list, 0)));
    sqlite3_finalize(list);
    sqlite3_close(db);
    // SQLite's rowid is a column of its own in PostgreSQL; the servers of a database share
    // the sealing key they record.
    for (const char *own : {"INODESTS.ORD", "ZCLDETACHED.SEQ", "ZCLRECEIPT.SEQ", "ZCLONLINE.SEQ",
                            "ZCLSERVERKEY.ONE", "ZCLSERVERKEY.FINGERPRINT"})
        expected.push_back(own);
    std::sort(expected.begin(), expected.end());
    zclsrv::detail::pg::Connection pg;
    ASSERT_TRUE(pg.open(database_.uri(), &why)) << why;
    // One column a line, so that a difference shows as the lines that differ.
    const auto lines = [](const std::vector<std::string> &columns) {
        std::string text;
        for (const std::string &column : columns) text += column + "\n";
        return text;
    };
    EXPECT_EQ(lines(zclsrv::detail::pg::schemaColumns(pg)), lines(expected));
}

TEST_F(Postgres, FourServersOnAnOlderSchemaUpdateItOnce) {
    {
        zclsrv::detail::pg::Connection pg;
        std::string why;
        ASSERT_TRUE(pg.open(database_.uri(), &why)) << why;
        zclsrv::detail::pg::SchemaState state;
        const zclsrv::NewStore creation{"alice", nullptr};
        ASSERT_TRUE(zclsrv::detail::pg::migrate(pg, "test", &creation, &state, &why, 1)) << why;
        ASSERT_TRUE(state.created);
    }
    EXPECT_EQ(query("SELECT VERSION FROM ZCLSCHEMA"), std::vector<std::string>{"1"});
    EXPECT_TRUE(
        query("SELECT 1 FROM information_schema.columns WHERE column_name = 'hostkey'").empty());
    // A reader leaves an older schema alone, and says how to update it.
    std::string why;
    EXPECT_FALSE(open(Access::kRead, &why));
    EXPECT_NE(why.find("open it once for writing"), std::string::npos) << why;

    constexpr int kServers = 4;
    std::vector<std::unique_ptr<StoreEngine>> engines(kServers);
    std::vector<std::string> reasons(kServers);
    std::vector<std::thread> servers;
    for (int s = 0; s < kServers; ++s) {
        servers.emplace_back([&, s] {
            engines[s] =
                zclsrv::openPostgresEngine(database_.uri(), Access::kWrite, {}, &reasons[s]);
        });
    }
    for (std::thread &server : servers) server.join();
    for (int s = 0; s < kServers; ++s) {
        SCOPED_TRACE(s);
        ASSERT_TRUE(engines[s]) << reasons[s];
        EXPECT_FALSE(engines[s]->created());
    }
    EXPECT_EQ(query("SELECT VERSION FROM ZCLSCHEMA"),
              std::vector<std::string>{std::to_string(zclsrv::detail::pg::schemaVersion())});
    EXPECT_EQ(query("SELECT NAME FROM ZCLUSERS"), std::vector<std::string>{"alice"});
    insert(*engines[0], "h:QW", "<NM>H</NM>");
    ASSERT_EQ(engines[3]->systemsOnHost("h").size(), 1u);
}

TEST_F(Postgres, FourServersCreatingOneStoreAtOnceMakeItOnce) {
    constexpr int kServers = 4;
    std::vector<std::unique_ptr<StoreEngine>> engines(kServers);
    std::vector<std::string> reasons(kServers);
    std::vector<std::thread> servers;
    for (int s = 0; s < kServers; ++s) {
        servers.emplace_back([&, s] {
            engines[s] =
                zclsrv::openPostgresEngine(database_.uri(), Access::kCreate,
                                           {"admin" + std::to_string(s), nullptr}, &reasons[s]);
        });
    }
    for (std::thread &server : servers) server.join();
    int created = 0;
    std::string creator;
    for (int s = 0; s < kServers; ++s) {
        SCOPED_TRACE(s);
        ASSERT_TRUE(engines[s]) << reasons[s];
        if (engines[s]->created()) {
            ++created;
            creator = "admin" + std::to_string(s);
        }
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(query("SELECT NAME FROM ZCLUSERS"), std::vector<std::string>{creator});
    EXPECT_EQ(query("SELECT count(*) FROM ZCLKEY"), std::vector<std::string>{"1"});
}

TEST_F(Postgres, StoreOpenServesTheSchemeOnceAProgramServesIt) {
    zclsrv::servePostgres();
    std::string why;
    auto store = zclsrv::Store::open(database_.uri(), "alice", Access::kCreate, &why);
    ASSERT_TRUE(store) << why;
    EXPECT_TRUE(store->created());
    ASSERT_TRUE(store->addSystems({{"db1:UD", "UD", "", "Y", "", "", ""}}, {}, &why)) << why;
    EXPECT_EQ(query("SELECT NODE FROM INODESTS"), std::vector<std::string>{"db1:UD"});
    auto again = zclsrv::Store::open(database_.uri(), "alice", Access::kRead, &why);
    ASSERT_TRUE(again) << why;
    EXPECT_TRUE(again->findSystem("db1:UD"));
    EXPECT_FALSE(again->addSystems({{"db2:UD", "UD", "", "Y", "", "", ""}}, {}, &why))
        << "a reader writes nothing";
    EXPECT_NE(why.find("read-only"), std::string::npos) << why;
}

TEST_F(Postgres, LookupsOfEveryShapeLeaveNoPreparedStatementBehind) {
    auto engine = open();
    ASSERT_TRUE(engine);
    insert(*engine, "db1:UD", "<NM>h1</NM>");
    auto &connection = static_cast<zclsrv::detail::PostgresEngine &>(*engine).connection();
    const auto prepared = [&] {
        return connection.exec("SELECT count(*) FROM pg_prepared_statements").integer(0, 0);
    };
    const long long before = prepared();
    std::string request = "SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 'x0'";
    for (int shape = 1; shape <= 20; ++shape) {
        request += " OR NODE = 'x" + std::to_string(shape) + "'";
        std::string why;
        const auto statement = zclsrv::detail::parseRequest(request + " OR NODE LIKE 'db*'", &why);
        ASSERT_TRUE(statement) << why;
        std::vector<std::string> found;
        EXPECT_EQ(engine->selectSystems(
                      *statement,
                      [&](const std::vector<std::string> &row) {
                          found.push_back(row.at(0));
                          return true;
                      },
                      &why),
                  0)
            << why;
        EXPECT_EQ(found, std::vector<std::string>{"db1:UD"});
    }
    EXPECT_EQ(prepared(), before);
}

TEST_F(Postgres, OpensNeedTheSchemaAndTheRecordedKey) {
    std::string why;
    OpenFailure failure = OpenFailure::kNone;
    EXPECT_FALSE(open(Access::kWrite, &why, &failure));
    EXPECT_EQ(failure, OpenFailure::kNoStore);
    EXPECT_NE(why.find("run zcl-server init"), std::string::npos) << why;
    EXPECT_TRUE(query("SELECT table_name FROM information_schema.tables"
                      " WHERE table_schema = 'public'")
                    .empty())
        << "an open without kCreate made tables";

    ASSERT_TRUE(open(Access::kCreate));
    const std::vector<std::string> recorded = query("SELECT FINGERPRINT FROM ZCLKEY");
    ASSERT_EQ(recorded.size(), 1u);
    char fingerprint[CRY_FINGERPRINT_SIZE];
    ASSERT_EQ(CRY_KeyFingerprint(fingerprint, sizeof fingerprint), CRY_OK);
    EXPECT_EQ(recorded[0], fingerprint);
    const std::string key = fileBytes(home_.keyPath());
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(recorded[0].find(key), std::string::npos) << "the key itself is not stored";

    const std::string otherKey = home_.root() + "/other.key";
    ASSERT_EQ(CRY_CreateKeyFile(otherKey.c_str()), CRY_OK);
    setenv("QAR_KEYFILE", otherKey.c_str(), 1);
    for (Access access : {Access::kWrite, Access::kCreate, Access::kPreview}) {
        SCOPED_TRACE(static_cast<int>(access));
        failure = OpenFailure::kNone;
        EXPECT_FALSE(open(access, &why, &failure));
        EXPECT_EQ(failure, OpenFailure::kKey);
        EXPECT_NE(why.find("is not the key of the store"), std::string::npos) << why;
        EXPECT_NE(why.find(otherKey), std::string::npos) << why;
    }
    EXPECT_TRUE(open(Access::kRead, &why)) << "a reader decrypts nothing: " << why;
    setenv("QAR_KEYFILE", home_.keyPath().c_str(), 1);
    EXPECT_TRUE(open(Access::kWrite, &why)) << why;
}

TEST_F(Postgres, TheFirstServersSealingKeyIsTheOneOfEveryServer) {
    auto first = open();
    auto second = open(Access::kWrite);
    ASSERT_TRUE(first && second);
    std::string why;
    EXPECT_TRUE(first->checkServerKey("aa11", &why)) << why;
    EXPECT_TRUE(second->checkServerKey("aa11", &why)) << why;
    EXPECT_FALSE(second->checkServerKey("bb22", &why));
    EXPECT_NE(why.find("--seal-key"), std::string::npos) << why;
    EXPECT_EQ(query("SELECT FINGERPRINT FROM ZCLSERVERKEY"), std::vector<std::string>{"aa11"});
}

TEST_F(Postgres, ADatabaseOfOtherTablesIsLeftAlone) {
    query("CREATE TABLE theirs (x INTEGER)");
    std::string why;
    EXPECT_FALSE(open(Access::kCreate, &why));
    EXPECT_NE(why.find("holds tables but no zcl store"), std::string::npos) << why;
    EXPECT_EQ(query("SELECT table_name FROM information_schema.tables WHERE table_schema ="
                    " 'public' ORDER BY 1"),
              std::vector<std::string>{"theirs"});
}

TEST_F(Postgres, ALostConnectionIsOpenedAgainBetweenTransactions) {
    auto engine = open();
    ASSERT_TRUE(engine);
    insert(*engine, "a:UD");
    const auto cut = [&] {
        query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
              database_.name() + "' AND pid <> pg_backend_pid()");
    };
    cut();
    std::string why;
    {
        auto transaction = engine->begin(true, &why);
        ASSERT_TRUE(transaction) << why;
        insert(*engine, "b:UD");
        ASSERT_TRUE(transaction->commit(&why)) << why;
    }
    // Cut inside a transaction: it fails, and nothing of it is stored.
    {
        auto transaction = engine->begin(true, &why);
        ASSERT_TRUE(transaction) << why;
        long long order = 0;
        EXPECT_EQ(engine->insertSystem({"c:UD", "UD", "", "N", "", "", ""}, &order, &why),
                  StoreEngine::Insert::kInserted)
            << why;
        cut();
        EXPECT_FALSE(transaction->commit(&why));
    }
    cut();
    EXPECT_EQ(nodes(*engine), (std::vector<std::string>{"a:UD", "b:UD"}));
}

TEST_F(Postgres, RegistryChangesOnTwoServersNumberOneHistory) {
    auto first = open();
    auto second = open(Access::kWrite);
    ASSERT_TRUE(first && second);
    std::string why;
    ASSERT_TRUE(
        Registry(*first, "alice").addSystems({{"db1:UD", "UD", "", "Y", "", "", ""}}, {}, &why))
        << why;
    // A change begun on one server holds the system until it commits: the other's waits,
    // then numbers its version after it.
    zclsrv::ChangeResult result;
    zclsrv::ConfigVersion change;
    change.kind = "stream";
    change.user = "alice";
    change.entries = {{"", "S", "e", "1"}};
    auto held = first->begin(true, &why);
    ASSERT_TRUE(held) << why;
    ASSERT_TRUE(first->findSystem("db1:UD"));
    std::thread other([&] {
        zclsrv::ChangeResult theirs;
        zclsrv::ConfigVersion next = change;
        next.entries = {{"", "S", "e", "2"}};
        std::string reason;
        EXPECT_TRUE(Registry(*second, "alice").applyChange("db1:UD", next, false, &theirs, &reason))
            << reason;
        EXPECT_EQ(theirs.version.version, 2);
    });
    ConfigVersion mine = change;
    mine.version = 1;
    mine.time = "2026-01-02T03:04:05.678Z";
    ASSERT_TRUE(first->insertVersion("db1:UD", mine, &why)) << why;
    ASSERT_TRUE(held->commit(&why)) << why;
    other.join();
    const std::vector<ConfigVersion> history = Registry(*first, "alice").history("db1:UD");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].entries.at(0).value, "1");
    EXPECT_EQ(history[1].entries.at(0).value, "2");
}

// A decision of one server's write transaction (a lease taken, a check-in's counter, a
// token's use, an enrollment, the next rollout's number) read while another server's
// transaction decides on the same row: the second read waits for the first transaction and
// sees what it wrote, whether the row was there before or not.
TEST_F(Postgres, WhatATransactionDecidesOnWaitsForTheOtherServersDecision) {
    using zclsrv::AgentRecord;
    using zclsrv::RolloutLease;
    const AgentRecord agent{"db1", "key-old", "t0", "alice", "", "", 5};
    const struct Case {
        const char *name;
        std::function<bool(StoreEngine &, std::string *)> seed;
        std::function<std::string(StoreEngine &)> read;
        std::function<bool(StoreEngine &, std::string *)> write;
        const char *seenAfter;
    } cases[] = {
        {"a lease not there yet", nullptr,
         [](StoreEngine &e) { return e.findLease("rollouts").value_or(RolloutLease{}).holder; },
         [](StoreEngine &e, std::string *why) {
             return e.putLease({"rollouts", "first", 100}, why);
         },
         "first"},
        {"a lease that ran out",
         [](StoreEngine &e, std::string *why) {
             return e.putLease({"rollouts", "old", 1}, why);
         },
         [](StoreEngine &e) { return e.findLease("rollouts").value_or(RolloutLease{}).holder; },
         [](StoreEngine &e, std::string *why) {
             return e.putLease({"rollouts", "first", 100}, why);
         },
         "first"},
        {"a check-in's counter",
         [&](StoreEngine &e, std::string *why) { return e.putAgent(agent, why); },
         [](StoreEngine &e) {
             return std::to_string(e.findAgent("db1").value_or(AgentRecord{}).counter);
         },
         [&](StoreEngine &e, std::string *why) {
             AgentRecord next = agent;
             next.counter = 6;
             return e.putAgent(next, why);
         },
         "6"},
        {"an enrollment of a host without an agent", nullptr,
         [](StoreEngine &e) { return e.findAgent("db1").value_or(AgentRecord{}).signKey; },
         [&](StoreEngine &e, std::string *why) {
             AgentRecord mine = agent;
             mine.signKey = "key-first";
             return e.putAgent(mine, why);
         },
         "key-first"},
        {"a token's uses",
         [](StoreEngine &e, std::string *why) {
             return e.putAgentToken({"hash", "db1", "t0", "t9", "alice", 2}, why);
         },
         [](StoreEngine &e) {
             const auto token = e.findAgentToken("hash");
             return token ? std::to_string(token->usesLeft) : std::string("none");
         },
         [](StoreEngine &e, std::string *why) {
             return e.putAgentToken({"hash", "db1", "t0", "t9", "alice", 1}, why);
         },
         "1"},
        {"the next rollout's number", nullptr,
         [](StoreEngine &e) { return std::to_string(e.rollouts().size()); },
         [](StoreEngine &e, std::string *why) {
             zclsrv::Rollout rollout;
             rollout.id = "R1";
             rollout.state = "running";
             return e.insertRollout(rollout, {}, why);
         },
         "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zcltest::PgDatabase database;
        ASSERT_TRUE(database.available()) << database.why();
        std::string why;
        auto first =
            zclsrv::openPostgresEngine(database.uri(), Access::kCreate, {"alice", nullptr}, &why);
        ASSERT_TRUE(first) << why;
        auto second = zclsrv::openPostgresEngine(database.uri() + "&application_name=second",
                                                 Access::kWrite, {}, &why);
        ASSERT_TRUE(second) << why;
        if (c.seed) {
            ASSERT_TRUE(c.seed(*first, &why)) << why;
        }
        auto mine = first->begin(true, &why);
        ASSERT_TRUE(mine) << why;
        c.read(*first);
        ASSERT_TRUE(c.write(*first, &why)) << why;
        std::string seen = "not read";
        std::thread other([&] {
            std::string reason;
            auto theirs = second->begin(true, &reason);
            if (!theirs) return;
            seen = c.read(*second);
        });
        std::vector<std::string> waiting, rows;
        for (int i = 0; i < 1000 && waiting.empty(); ++i) {
            usleep(10000);
            ASSERT_TRUE(
                database.run("SELECT 1 FROM pg_stat_activity WHERE application_name ="
                             " 'second' AND wait_event_type = 'Lock'",
                             &waiting, &why))
                << why;
        }
        EXPECT_FALSE(waiting.empty()) << "the second server's read did not wait";
        ASSERT_TRUE(mine->commit(&why)) << why;
        other.join();
        EXPECT_EQ(seen, c.seenAfter);
    }
}

// Two servers' drivers stepping at once, each on its own connection, with a lease short
// enough to pass between them: the rollout ends, and each system is stored once.
TEST_F(Postgres, TwoServersDriversStoreEachSystemOfARolloutOnce) {
    auto first = open();
    auto second = open(Access::kWrite);
    ASSERT_TRUE(first && second);
    Registry alice(*first, "alice");
    std::string why;
    std::vector<ManagedSystem> systems;
    zclsrv::RolloutPlan plan;
    plan.batch = "2";
    for (int i = 1; i <= 6; ++i) {
        const std::string host = "db" + std::to_string(i), node = host + ":UD";
        systems.push_back({host + ":RD", "RD", "<NM>" + host + "</NM>", "Y", "", "", ""});
        systems.push_back({node, "UD", "<NM>" + host + "</NM>", "Y", "", "", ""});
        plan.systems.emplace_back(node, standardConfig(node, streamOf({{"LOG", "Level", "3"}})));
    }
    ASSERT_TRUE(alice.addSystems(systems, {}, &why)) << why;
    zclsrv::Rollout started;
    ASSERT_TRUE(alice.startRollout(plan, &started, &why)) << why;

    std::atomic<long long> clock{1'000'000};
    const auto drive = [&](StoreEngine &engine, const std::string &holder) {
        zclsrv::StoredReceipts receipts;
        zclsrv::RolloutDriver driver(engine, receipts, holder, 1000);
        for (int pass = 0; pass < 400; ++pass) {
            const auto now = engine.findRollout(started.id);
            if (!now || now->state != "running") return;
            std::string failure;  // a pass that failed is tried again, as a server does
            driver.step(clock += 300, &failure);
        }
    };
    std::thread other([&] { drive(*second, "second"); });
    drive(*first, "first");
    other.join();

    EXPECT_EQ(first->findRollout(started.id).value_or(zclsrv::Rollout{}).state, "done");
    for (const auto &[node, request] : plan.systems) {
        SCOPED_TRACE(node);
        EXPECT_EQ(alice.history(node).size(), 1u);
        int stored = 0;
        for (const zclsrv::RolloutEvent &event : alice.rolloutHistory(node))
            stored += event.action == "stored";
        EXPECT_EQ(stored, 1);
    }
}

// Two transactions that lock two systems' rows in opposite orders. The second server's
// connection finds the deadlock (the first one's waits 10 s before it looks), so its
// transaction is the one rolled back by PostgreSQL and run again by the engine.
class Deadlock : public Postgres {
protected:
    void SetUp() override {
        Postgres::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string why;
        first_ = zclsrv::openPostgresEngine(
            database_.uri() + "&options=-c%20deadlock_timeout%3D10s&application_name=first",
            Access::kCreate, {"alice", nullptr}, &why);
        ASSERT_TRUE(first_) << why;
        second_ = open(Access::kWrite);
        ASSERT_TRUE(second_);
        insert(*first_, "a:UD");
        insert(*first_, "b:UD");
    }
    // Until the first server's connection waits for a lock (10 s at most).
    void awaitFirstWaiting() {
        for (int i = 0; i < 1000; ++i) {
            if (!query("SELECT 1 FROM pg_stat_activity WHERE application_name = 'first'"
                       " AND wait_event_type = 'Lock' AND datname = current_database()")
                     .empty())
                return;
            usleep(10000);
        }
        FAIL() << "the first server never waited for the second";
    }
    std::string onlineOf(const std::string &node) {
        return first_->findSystem(node).value_or(ManagedSystem{}).online;
    }
    std::unique_ptr<StoreEngine> first_, second_;
};

TEST_F(Deadlock, ATransactionRolledBackByADeadlockIsRunAgainUnseen) {
    std::string why, firstWhy;
    auto mine = first_->begin(true, &why);
    ASSERT_TRUE(mine) << why;
    bool found = false;
    ASSERT_TRUE(first_->setOnline("a:UD", "Y", &found, &why)) << why;
    auto theirs = second_->begin(true, &why);
    ASSERT_TRUE(theirs) << why;
    ASSERT_TRUE(second_->setOnline("b:UD", "N", &found, &why)) << why;
    bool firstDone = false;
    std::thread firstServer([&] {
        bool seen = false;
        firstDone = first_->setOnline("b:UD", "Y", &seen, &firstWhy) && mine->commit(&firstWhy);
    });
    awaitFirstWaiting();
    // The deadlock: PostgreSQL rolls this transaction back, the engine runs it again
    // (waiting for the first one's commit), and the caller sees none of it.
    EXPECT_TRUE(second_->setOnline("a:UD", "N", &found, &why)) << why;
    EXPECT_TRUE(found);
    firstServer.join();
    EXPECT_TRUE(firstDone) << firstWhy;
    EXPECT_TRUE(theirs->commit(&why)) << why;
    EXPECT_EQ(onlineOf("a:UD"), "N");
    EXPECT_EQ(onlineOf("b:UD"), "N");
}

TEST_F(Deadlock, ARunAgainThatReadsOtherRowsFailsAndStoresNothing) {
    std::string why, firstWhy;
    auto mine = first_->begin(true, &why);
    ASSERT_TRUE(mine) << why;
    bool found = false;
    ASSERT_TRUE(first_->setOnline("a:UD", "Y", &found, &why)) << why;
    auto theirs = second_->begin(true, &why);
    ASSERT_TRUE(theirs) << why;
    ASSERT_EQ(second_->findSystem("b:UD").value_or(ManagedSystem{}).online, "N");  // locked
    bool firstDone = false;
    std::thread firstServer([&] {
        bool seen = false;
        firstDone = first_->setOnline("b:UD", "Y", &seen, &firstWhy) && mine->commit(&firstWhy);
    });
    awaitFirstWaiting();
    // Run again after the first one's commit, the read of b gives another row: what the
    // second transaction decided from it no longer holds.
    EXPECT_FALSE(second_->setOnline("a:UD", "N", &found, &why));
    firstServer.join();
    EXPECT_TRUE(firstDone) << firstWhy;
    EXPECT_FALSE(theirs->commit(&why));
    EXPECT_NE(why.find("changed meanwhile"), std::string::npos) << why;
    theirs.reset();
    EXPECT_EQ(onlineOf("a:UD"), "Y");
    EXPECT_EQ(onlineOf("b:UD"), "Y");
    // The engine goes on with new transactions.
    auto next = second_->begin(true, &why);
    ASSERT_TRUE(next) << why;
    ASSERT_TRUE(second_->setOnline("a:UD", "N", &found, &why)) << why;
    ASSERT_TRUE(next->commit(&why)) << why;
    EXPECT_EQ(onlineOf("a:UD"), "N");
}

TEST(PostgresOpen, ADatabaseThatCannotBeReachedIsNamedWithoutItsPassword) {
    TempHome home;
    struct Case {
        const char *uri, *named, *reason;
    } cases[] = {
        {"postgresql://zcl:s3cret@127.0.0.1:1/zcl",
         "postgresql database zcl (host 127.0.0.1, port 1, user zcl)", "refused"},
        {"postgresql:///zcl?host=/nonexistent&password=s3cret",
         "postgresql database zcl (host /nonexistent)", "/nonexistent"},
        {"postgresql://zcl:s3cret@[", "cannot be read", "not one libpq reads"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        std::string why;
        zclsrv::OpenFailure failure = zclsrv::OpenFailure::kNone;
        EXPECT_FALSE(zclsrv::openPostgresEngine(c.uri, Access::kWrite, {}, &why, &failure));
        EXPECT_EQ(failure, OpenFailure::kUnusable);
        EXPECT_NE(why.find(c.named), std::string::npos) << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
        EXPECT_EQ(zclsrv::postgresStoreName(c.uri).find("s3cret"), std::string::npos);
    }
}

// Every listing of a store in one text: systems by name and in their order of
// registration, users, removed systems, and each system's versions (entries, stored
// texts of secrets and all) and cleared routes.
std::string listingOf(StoreEngine &engine) {
    std::ostringstream out;
    std::vector<std::string> nodes;
    const auto system = [&](const ManagedSystem &s) {
        out << s.node << '|' << s.product << '|' << s.hostAddr << '|' << s.online << '|'
            << s.version << '|' << s.reserved << '|' << s.thruNode << '\n';
        return true;
    };
    engine.forEachSystem([&](const ManagedSystem &s) {
        nodes.push_back(s.node);
        return system(s);
    });
    long long last = 0;
    std::string why;
    EXPECT_TRUE(engine.lastOrder(&last, &why)) << why;
    out << "in order:\n";
    engine.forEachSystemAdded(0, last, system);
    for (const zclsrv::UserRight &user : engine.users())
        out << "user " << user.name << ' ' << zclsrv::roleName(user.role) << '\n';
    EXPECT_TRUE(engine.forEachLogin(
        [&](const StoreEngine::Login &login) {
            out << "login " << login.name << '|' << login.hash << '|' << login.changed << '\n';
            return true;
        },
        &why))
        << why;
    EXPECT_TRUE(engine.forEachRemoved(
        [&](const zclsrv::RemovedSystem &r) {
            out << "removed " << r.node << '|' << r.product << '|' << r.time << '|' << r.user
                << '\n';
            nodes.push_back(r.node);
            return true;
        },
        &why))
        << why;
    for (const std::string &node : nodes) {
        engine.forEachVersion(node, zclsrv::VersionParts::kWhole, [&](const ConfigVersion &v) {
            out << node << " v" << v.version << '|' << v.time << '|' << v.user << '|' << v.kind
                << '|' << v.action << '|' << v.source << '|' << v.added << v.changed << v.removed
                << '|' << v.pgConfig << '|' << v.hasScript << v.pgScript << '|' << v.restart
                << '\n';
            for (const zclsrv::ConfigEntry &e : v.entries)
                out << "  " << e.instance << '|' << e.section << '|' << e.entry << '|' << e.value
                    << '|' << e.secret << e.encrypted << '\n';
            return true;
        });
        for (const zclsrv::ClearedRoute &r : engine.clearedRoutes(node))
            out << "cleared " << r.node << '|' << r.thruNode << '|' << r.time << '|' << r.user
                << '\n';
    }
    return out.str();
}

class StoreCopy : public Postgres {
protected:
    // An SQLite store with a row of every kind.
    std::unique_ptr<StoreEngine> filledSqlite() {
        std::string why;
        auto engine =
            zclsrv::openSqliteEngine(home_.storePath(), Access::kCreate, {"alice", nullptr}, &why);
        EXPECT_TRUE(engine) << why;
        if (!engine) return nullptr;
        Registry alice(*engine, "alice");
        EXPECT_TRUE(alice.addSystems(
            {{"hub:YB", "YB", "", "Y", "", "", ""},
             {"db1:UD", "UD", "ip:#10.0.0.1<NM>h1</NM>", "Y", "06.30", "", "hub:YB"},
             {"web:QW", "QW", "<NM>H2</NM>", "N", "", "", "hub:YB"},
             {"gone:UD", "UD", "", "N", "", "", ""},
             {"tess:PG", "PG", "", "Y", "", "", ""}},
            {}, &why))
            << why;
        EXPECT_TRUE(alice.grant("bob", Role::kOperator, &why)) << why;
        EXPECT_TRUE(alice.grant("carol", Role::kAdmin, &why)) << why;
        EXPECT_TRUE(engine->putLogin({"carol", "$argon2id$fake", "2026-01-02T03:04:05.678Z"}, &why))
            << why;
        zclsrv::ChangeResult result;
        const std::string sealed = crypt("s3cret", CRY_Encrypt);
        for (const char *port : {"1", "2"}) {
            ConfigVersion change;
            change.kind = "stream";
            change.user = "alice";
            change.entries = {{"", "DB", "Port", port}, {"", "DB", "Password", sealed, true, true}};
            EXPECT_TRUE(alice.applyChange("db1:UD", change, false, &result, &why)) << why;
            EXPECT_TRUE(alice.applyChange("gone:UD", change, false, &result, &why)) << why;
        }
        ConfigVersion tessel;
        tessel.kind = "tessel";
        tessel.user = "alice";
        tessel.pgConfig = "cfg";
        tessel.restart = "Y";
        EXPECT_TRUE(alice.addConfigVersion("tess:PG", &tessel, &why)) << why;
        EXPECT_TRUE(alice.rollback("db1:UD", 1, false, &result, &why)) << why;
        EXPECT_TRUE(alice.removeSystem("gone:UD", false, false, &why)) << why;
        EXPECT_TRUE(alice.removeSystem("hub:YB", false, true, &why)) << why;
        return engine;
    }
    // `text` through CRY_Encrypt or CRY_Decrypt.
    template <typename Crypt>
    static std::string crypt(std::string text, Crypt how) {
        char *out = nullptr;
        int length = 0;
        int rc;
        if constexpr (std::is_same_v<Crypt, decltype(&CRY_Encrypt)>) {
            rc = how(&text[0], static_cast<int>(text.size()), &out, &length, "default", "default");
        } else {
            rc = how(&text[0], static_cast<int>(text.size()), &out, &length);
        }
        EXPECT_EQ(rc, CRY_OK);
        const std::string result = rc == CRY_OK ? std::string(out, length) : "";
        CRY_Free(out);
        return result;
    }
    std::unique_ptr<StoreEngine> newPostgres() {
        return open(Access::kCreate);  // its creator, alice, is its only user
    }
};

TEST_F(StoreCopy, SqliteToPostgresAndBackKeepsEveryListing) {
    auto sqlite = filledSqlite();
    ASSERT_TRUE(sqlite);
    const std::string listing = listingOf(*sqlite);
    for (const char *kind :
         {"removed gone:UD", "cleared db1:UD|hub:YB", "user carol admin",
          "login carol|$argon2id$fake|", "db1:UD v3", "tess:PG v1", "  |DB|Password|"}) {
        ASSERT_NE(listing.find(kind), std::string::npos) << kind << " in\n" << listing;
    }
    EXPECT_EQ(listing.find("s3cret"), std::string::npos) << "secrets are stored encrypted";
    auto pg = newPostgres();
    ASSERT_TRUE(pg);
    std::string why;
    ASSERT_TRUE(zclsrv::copyStore(*sqlite, *pg, &why)) << why;
    EXPECT_EQ(listingOf(*pg), listing);
    const auto copied = pg->currentConfig("db1:UD");
    ASSERT_TRUE(copied && copied->entries.size() == 2);
    EXPECT_TRUE(copied->entries[1].encrypted);
    EXPECT_EQ(crypt(copied->entries[1].value, CRY_Decrypt), "s3cret");
    // The copy goes on as the store did: its next registration comes after the copied ones,
    // and its next version of db1:UD follows the copied ones.
    Registry carol(*pg, "carol");
    long long last = 0, order = 0;
    ASSERT_TRUE(pg->lastOrder(&last, &why)) << why;
    EXPECT_GT(last, 0);
    ASSERT_TRUE(carol.addSystems({{"new:UD", "UD", "", "Y", "", "", ""}}, {}, &why)) << why;
    ASSERT_TRUE(pg->findSystem("new:UD", &order));
    EXPECT_GT(order, last);
    EXPECT_EQ(carol.history("db1:UD").size(), 3u);

    const std::string back = home_.root() + "/back/store.db";
    auto again = zclsrv::openSqliteEngine(back, Access::kCreate, {"someone", nullptr}, &why);
    ASSERT_TRUE(again) << why;
    ASSERT_TRUE(zclsrv::copyStore(*pg, *again, &why)) << why;
    EXPECT_EQ(listingOf(*again), listingOf(*pg));
    EXPECT_EQ(again->roleOf("someone"), std::nullopt) << "the new store's creator is dropped";
}

// Agents and rollouts are not carried by a copy: a store that keeps them is refused, and
// nothing reaches the target.
TEST_F(StoreCopy, AStoreWithAgentsIsRefusedWhole) {
    auto sqlite = filledSqlite();
    ASSERT_TRUE(sqlite);
    std::string why;
    zclsrv::AgentRecord agent;
    agent.host = "h1";
    agent.signKey = "KEY";
    agent.enrolled = "2026-01-02T03:04:05.678Z";
    ASSERT_TRUE(sqlite->putAgent(agent, &why)) << why;
    auto pg = newPostgres();
    ASSERT_TRUE(pg);
    const std::string before = listingOf(*pg);
    EXPECT_FALSE(zclsrv::copyStore(*sqlite, *pg, &why));
    EXPECT_NE(why.find("keeps agents"), std::string::npos) << why;
    EXPECT_EQ(listingOf(*pg), before);
}

TEST_F(StoreCopy, ACopyIsAllOrNothingOntoANewStoreOnly) {
    auto sqlite = filledSqlite();
    ASSERT_TRUE(sqlite);
    auto pg = newPostgres();
    ASSERT_TRUE(pg);
    std::string why;
    ASSERT_TRUE(insert(*pg, "there:UD"));
    EXPECT_FALSE(zclsrv::copyStore(*sqlite, *pg, &why));
    EXPECT_NE(why.find("not new"), std::string::npos) << why;
    ASSERT_TRUE(pg->deleteSystem("there:UD", &why)) << why;
    const std::string before = listingOf(*pg);
    // A text PostgreSQL refuses (not UTF-8), in the last system registered: the copy
    // fails after the others, and none of them stays.
    sqlite.reset();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(home_.storePath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(
                  db, "UPDATE INODESTS SET RESERVED = CAST(X'FF' AS TEXT) WHERE NODE = 'tess:PG'",
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    sqlite = zclsrv::openSqliteEngine(home_.storePath(), Access::kWrite, {}, &why);
    ASSERT_TRUE(sqlite) << why;
    EXPECT_FALSE(zclsrv::copyStore(*sqlite, *pg, &why));
    EXPECT_NE(why.find("UTF8"), std::string::npos) << why;
    EXPECT_EQ(listingOf(*pg), before);
}

TEST(StorePath, SchemesAreReadAndUnservedOnesRefused) {
    struct Case {
        const char *path, *scheme;
    } cases[] = {
        {"postgresql:///zcl?host=/run/postgresql", "postgresql"},
        {"PostgreSQL://db/zcl", "postgresql"},
        {"mysql://db/zcl", "mysql"},
        {"/var/lib/zcl/store.db", ""},
        {"relative/store.db", ""},
        {"odd:name.db", ""},
        {"://x", ""},
        {"1abc://x", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(zclsrv::schemeOf(c.path), c.scheme);
    }
    TempHome home;
    ASSERT_EQ(chdir(home.root().c_str()), 0);
    for (const char *path : {"mysql://db/zcl", "sqlite:///tmp/x.db"}) {
        SCOPED_TRACE(path);
        std::string why;
        zclsrv::OpenFailure failure = zclsrv::OpenFailure::kNone;
        EXPECT_FALSE(zclsrv::Store::open(path, "alice", Access::kCreate, &why, &failure));
        EXPECT_EQ(failure, zclsrv::OpenFailure::kUnusable);
        EXPECT_NE(why.find("does not serve"), std::string::npos) << why;
        const std::string folder = std::string(path).substr(0, std::string(path).find(':') + 1);
        EXPECT_FALSE(fs::exists(home.root() + "/" + folder)) << "no file was made";
    }
}

}  // namespace
}  // namespace servertest
