// conformance_test.cpp - what every store engine must give under the Registry: the outcome
// of each Registry operation, the node-status lookups, imports, and concurrent writers
// that lose and double no version. Each test runs on every engine of kEngines; a new
// engine joins by a row there.
#include <algorithm>
#include <functional>
#include <thread>

#include "memory_engine.h"
#include "server_support.h"
#include "zclregistry.h"
#include "zclserverint.h"

namespace servertest {
namespace {

using zclsrv::ChangeResult;
using zclsrv::ConfigEntry;
using zclsrv::ConfigVersion;
using zclsrv::ManagedSystem;
using zclsrv::Registry;
using zclsrv::Role;
using zclsrv::SystemImport;

// One store, and as many engines on it as a test opens.
class Engines {
public:
    virtual ~Engines() = default;
    virtual std::unique_ptr<zclsrv::StoreEngine> open() = 0;
};

class SqliteEngines : public Engines {
public:
    explicit SqliteEngines(const std::string &admin) : admin_(admin) {}
    std::unique_ptr<zclsrv::StoreEngine> open() override {
        std::string why;
        auto engine = zclsrv::openSqliteEngine(home_.storePath(), zclsrv::Access::kCreate,
                                               {admin_, nullptr}, &why);
        EXPECT_TRUE(engine) << why;
        return engine;
    }

private:
    TempHome home_;
    std::string admin_;
};

class MemoryEngines : public Engines {
public:
    explicit MemoryEngines(const std::string &admin) : store_(admin) {}
    std::unique_ptr<zclsrv::StoreEngine> open() override { return store_.open(); }

private:
    MemoryStore store_;
};

struct EngineFactory {
    const char *name;
    std::function<std::unique_ptr<Engines>(const std::string &admin)> make;
};

const EngineFactory kEngines[] = {
    {"sqlite", [](const std::string &admin) { return std::make_unique<SqliteEngines>(admin); }},
    {"memory", [](const std::string &admin) { return std::make_unique<MemoryEngines>(admin); }},
};

ConfigVersion streamChange(const std::string &user, const std::vector<ConfigEntry> &entries) {
    ConfigVersion change;
    change.kind = "stream";
    change.user = user;
    change.entries = entries;
    return change;
}

class Conformance : public ::testing::TestWithParam<EngineFactory> {
protected:
    void SetUp() override {
        engines_ = GetParam().make("alice");
        engine_ = engines_->open();
        ASSERT_TRUE(engine_);
        alice_ = std::make_unique<Registry>(*engine_, "alice");
    }
    // A Registry over the test's engine acting for `user`.
    Registry as(const std::string &user) { return Registry(*engine_, user); }
    void add(const std::vector<ManagedSystem> &systems) {
        std::string why;
        ASSERT_TRUE(alice_->addSystems(systems, {}, &why)) << why;
    }
    // Applies `entries` to `node` for `user`; the reason of a refusal, else "".
    std::string configure(const std::string &user, const std::string &node,
                          const std::vector<ConfigEntry> &entries, ChangeResult *result) {
        std::string why;
        return as(user).applyChange(node, streamChange(user, entries), false, result, &why) ? ""
                                                                                            : why;
    }

    std::unique_ptr<Engines> engines_;
    std::unique_ptr<zclsrv::StoreEngine> engine_;
    std::unique_ptr<Registry> alice_;
};

TEST_P(Conformance, SystemsAreCheckedAddedAndListed) {
    struct Case {
        const char *name;
        ManagedSystem system;
        const char *refusal;  // "" when it is added
    } cases[] = {
        {"plain", {"db1:UD", "UD", "ip:#10.0.0.1<NM>h1</NM>", "Y", "06.30", "", ""}, ""},
        {"offline by default", {"db2:UD", "UD", "", "", "", "", ""}, ""},
        {"no node", {"", "UD", "", "", "", "", ""}, "node name is empty"},
        {"comma in node", {"a,b", "UD", "", "", "", "", ""}, "holds a comma"},
        {"lower-case product", {"db3:UD", "ud", "", "", "", "", ""}, "product code"},
        {"quote", {"db4:UD", "UD", "it's", "", "", "", ""}, "single quote"},
        {"online state", {"db5:UD", "UD", "", "X", "", "", ""}, "neither Y nor N"},
        {"version", {"db6:UD", "UD", "", "", "6..3", "", ""}, "version"},
        {"registered", {"db1:UD", "UD", "", "", "", "", ""}, "already registered"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const bool added = alice_->addSystem(c.system, &why);
        EXPECT_EQ(added, !*c.refusal) << why;
        if (*c.refusal) {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
    }
    const std::vector<ManagedSystem> listed = alice_->listSystems();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].node, "db1:UD");
    EXPECT_EQ(listed[0].hostAddr, "ip:#10.0.0.1<NM>h1</NM>");
    EXPECT_EQ(listed[1].online, "N");
    std::string why;
    EXPECT_TRUE(alice_->setOnline("db2:UD", "Y", &why)) << why;
    EXPECT_EQ(alice_->findSystem("db2:UD")->online, "Y");
    EXPECT_FALSE(alice_->setOnline("nosuch", "Y", &why));
    EXPECT_NE(why.find("not registered"), std::string::npos) << why;
}

TEST_P(Conformance, EveryOperationNeedsItsRole) {
    add({{"db1:UD", "UD", "", "Y", "", "", ""}});
    std::string why;
    ASSERT_TRUE(alice_->grant("bob", Role::kOperator, &why)) << why;
    ChangeResult result;
    struct Case {
        const char *user;
        std::function<bool(Registry &, std::string *)> operation;
        const char *refusal;  // "" when allowed
    } cases[] = {
        {"bob",
         [](Registry &r, std::string *e) {
             return r.addSystem({"x:UD", "UD", "", "", "", "", ""}, e);
         },
         "needs the admin role"},
        {"bob", [](Registry &r, std::string *e) { return r.grant("carl", e); },
         "needs the admin role"},
        {"bob", [](Registry &r, std::string *e) { return r.setOnline("db1:UD", "N", e); },
         "needs the admin role"},
        {"bob", [](Registry &r, std::string *e) { return r.removeSystem("db1:UD", e); },
         "needs the admin role"},
        {"bob", [](Registry &r, std::string *e) { return !!r.beginImport(e); },
         "needs the admin role"},
        {"eve",
         [&](Registry &r, std::string *e) {
             return r.applyChange("db1:UD", streamChange("eve", {{"", "S", "k", "v"}}), false,
                                  &result, e);
         },
         "needs the operator role"},
        {"eve",
         [&](Registry &r, std::string *e) { return r.rollback("db1:UD", 1, false, &result, e); },
         "needs the operator role"},
        {"bob",
         [&](Registry &r, std::string *e) {
             return r.applyChange("db1:UD", streamChange("bob", {{"", "S", "k", "v"}}), false,
                                  &result, e);
         },
         ""},
        {"bob",
         [&](Registry &r, std::string *e) {
             return r.unset("db1:UD", "", {{"S", "k"}}, false, &result, e);
         },
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user + std::string(" ") + c.refusal);
        Registry registry = as(c.user);
        why.clear();
        EXPECT_EQ(c.operation(registry, &why), !*c.refusal) << why;
        if (*c.refusal) {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
    }
    EXPECT_EQ(alice_->listSystems().size(), 1u);
    EXPECT_EQ(alice_->history("db1:UD").size(), 2u);  // bob's configure and unset
}

TEST_P(Conformance, UsersKeepTheirRulesAndTheLastAdmin) {
    std::string why;
    EXPECT_FALSE(alice_->revoke("alice", &why));
    EXPECT_NE(why.find("last admin"), std::string::npos) << why;
    EXPECT_FALSE(alice_->grant("alice", Role::kOperator, &why));
    EXPECT_NE(why.find("last admin"), std::string::npos) << why;
    ASSERT_TRUE(alice_->grant("bob", Role::kAdmin, &why)) << why;
    EXPECT_FALSE(alice_->grant("BOB", &why));
    EXPECT_NE(why.find("differs only by case"), std::string::npos) << why;
    EXPECT_FALSE(alice_->grant("a b", &why));
    EXPECT_NE(why.find("is not valid"), std::string::npos) << why;
    ASSERT_TRUE(as("bob").revoke("alice", &why)) << why;
    EXPECT_FALSE(as("bob").revoke("alice", &why));
    EXPECT_NE(why.find("no role in this store already"), std::string::npos) << why;
    EXPECT_EQ(alice_->listUsers(), std::vector<std::string>{"bob"});
    EXPECT_EQ(alice_->roleOf("bob"), Role::kAdmin);
    EXPECT_FALSE(alice_->roleOf("alice"));
}

TEST_P(Conformance, ChangesRollbacksAndUnsetsAreVersions) {
    add({{"db1:UD", "UD", "", "Y", "", "", ""}});
    ChangeResult result;
    ASSERT_EQ(configure("alice", "db1:UD", {{"", "S", "a", "1"}, {"", "S", "b", "2"}}, &result),
              "");
    EXPECT_TRUE(result.stored);
    EXPECT_EQ(result.version.version, 1);
    EXPECT_EQ(result.version.added, 2);
    ASSERT_EQ(configure("alice", "db1:UD", {{"", "S", "a", "1"}}, &result), "");
    EXPECT_FALSE(result.stored);  // nothing changed
    ASSERT_EQ(configure("alice", "db1:UD", {{"", "S", "a", "9"}}, &result), "");
    EXPECT_EQ(result.version.version, 2);
    EXPECT_EQ(result.version.changed, 1);
    EXPECT_EQ(result.version.entries.size(), 2u);  // b kept
    std::string why;
    ASSERT_TRUE(alice_->rollback("db1:UD", 1, false, &result, &why)) << why;
    EXPECT_EQ(result.version.version, 3);
    EXPECT_EQ(result.version.action, "rollback");
    EXPECT_EQ(result.version.source, 1);
    ASSERT_TRUE(alice_->unset("db1:UD", "", {{"S", "b"}}, true, &result, &why)) << why;
    EXPECT_FALSE(result.stored);  // a dry run
    EXPECT_EQ(result.diff.count(zclsrv::EntryChange::Kind::kRemoved), 1);
    ASSERT_TRUE(alice_->unset("db1:UD", "", {{"S", "b"}}, false, &result, &why)) << why;
    EXPECT_EQ(result.version.version, 4);
    EXPECT_FALSE(alice_->unset("db1:UD", "", {{"S", "b"}}, false, &result, &why));
    EXPECT_NE(why.find("has no entry S.b"), std::string::npos) << why;
    EXPECT_FALSE(alice_->rollback("db1:UD", 9, false, &result, &why));
    EXPECT_NE(why.find("has no version 9"), std::string::npos) << why;
    EXPECT_NE(configure("alice", "nosuch", {{"", "S", "a", "1"}}, &result).find("not registered"),
              std::string::npos);
    const std::vector<ConfigVersion> history = alice_->history("db1:UD");
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[3].action, "unset");
    EXPECT_EQ(history[3].entries.size(), 1u);
    EXPECT_EQ(alice_->configVersion("db1:UD", 2)->entries[0].value, "9");
    EXPECT_EQ(alice_->currentConfig("db1:UD")->version, 4);
}

TEST_P(Conformance, AChangesHookSeesTheNewestVersionAndCanStopIt) {
    add({{"db1:UD", "UD", "", "Y", "", "", ""}});
    ChangeResult result;
    ASSERT_EQ(configure("alice", "db1:UD", {{"", "S", "a", "1"}}, &result), "");
    long long seen = 0;
    const auto mark = [&](const std::optional<ConfigVersion> &current, ConfigVersion *change,
                          std::string *) {
        seen = current ? current->version : -1;
        change->entries.push_back({"", "S", "added", "by the hook"});
        return true;
    };
    std::string why;
    ASSERT_TRUE(alice_->applyPreparedChange("db1:UD", streamChange("alice", {{"", "S", "a", "2"}}),
                                            mark, false, &result, &why))
        << why;
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(result.version.entries.size(), 2u);
    const auto refuse = [](const std::optional<ConfigVersion> &, ConfigVersion *, std::string *w) {
        *w = "refused by the hook";
        return false;
    };
    EXPECT_FALSE(alice_->applyPreparedChange("db1:UD", streamChange("alice", {{"", "S", "a", "3"}}),
                                             refuse, false, &result, &why));
    EXPECT_EQ(why, "refused by the hook");
    EXPECT_EQ(alice_->currentConfig("db1:UD")->version, 2);
}

TEST_P(Conformance, RemovalsKeepDetachOrPurgeTheHistory) {
    add({{"ms1", "YB", "", "Y", "", "", ""}, {"a1:UD", "UD", "", "Y", "", "", "ms1"}});
    ChangeResult result;
    ASSERT_EQ(configure("alice", "ms1", {{"", "S", "a", "1"}}, &result), "");
    std::string why;
    EXPECT_FALSE(alice_->removeSystem("ms1", &why));
    EXPECT_NE(why.find("reached through"), std::string::npos) << why;
    ASSERT_TRUE(alice_->removeSystem("ms1", false, true, &why)) << why;
    EXPECT_EQ(alice_->findSystem("a1:UD")->thruNode, "");
    ASSERT_EQ(alice_->clearedRoutes("a1:UD").size(), 1u);
    EXPECT_EQ(alice_->clearedRoutes("a1:UD")[0].thruNode, "ms1");
    ASSERT_TRUE(alice_->findRemoved("ms1"));
    EXPECT_EQ(alice_->findRemoved("ms1")->user, "alice");
    EXPECT_EQ(alice_->history("ms1").size(), 1u);
    EXPECT_FALSE(alice_->addSystem({"ms1", "ZN", "", "", "", "", ""}, &why));
    EXPECT_NE(why.find("removed"), std::string::npos) << why;
    ASSERT_TRUE(alice_->addSystem({"ms1", "YB", "", "Y", "", "", ""}, &why)) << why;
    EXPECT_FALSE(alice_->findRemoved("ms1"));
    ASSERT_EQ(configure("alice", "ms1", {{"", "S", "a", "2"}}, &result), "");
    EXPECT_EQ(result.version.version, 2);  // the kept history goes on
    ASSERT_TRUE(alice_->removeSystem("ms1", true, false, &why)) << why;
    EXPECT_TRUE(alice_->history("ms1").empty());
    EXPECT_FALSE(alice_->findRemoved("ms1"));
    EXPECT_FALSE(alice_->removeSystem("ms1", &why));
    EXPECT_NE(why.find("not registered"), std::string::npos) << why;
}

TEST_P(Conformance, ImportsAddAllOrNothing) {
    add({{"db1:UD", "UD", "", "Y", "", "", ""}});
    std::string why;
    {
        auto import = alice_->beginImport(&why);
        ASSERT_TRUE(import) << why;
        EXPECT_EQ(import->add({"a1:UD", "UD", "", "Y", "", "", "ms1"}, &why),
                  SystemImport::Outcome::kAdded);
        EXPECT_EQ(import->add({"db1:UD", "UD", "", "Y", "", "", ""}, &why),
                  SystemImport::Outcome::kUnchanged);
        EXPECT_EQ(import->add({"ms1", "YB", "", "Y", "", "", ""}, &why),
                  SystemImport::Outcome::kAdded);
        EXPECT_EQ(import->add({"ms1", "YB", "", "Y", "", "", ""}, &why),
                  SystemImport::Outcome::kNamedTwice);
    }  // ended without commit: nothing stored
    EXPECT_EQ(alice_->listSystems().size(), 1u);
    auto import = alice_->beginImport(&why);
    ASSERT_TRUE(import) << why;
    EXPECT_EQ(import->add({"a1:UD", "UD", "", "Y", "", "", "ms1"}, &why),
              SystemImport::Outcome::kAdded);
    EXPECT_EQ(import->add({"ms1", "YB", "", "Y", "", "", ""}, &why), SystemImport::Outcome::kAdded);
    ASSERT_TRUE(import->grant("dave", &why)) << why;
    std::vector<std::string> added;
    ASSERT_TRUE(import->commit([&](const ManagedSystem &s) { added.push_back(s.node); }, &why))
        << why;
    EXPECT_EQ(added, (std::vector<std::string>{"a1:UD", "ms1"}));
    EXPECT_EQ(alice_->roleOf("dave"), Role::kOperator);

    import = alice_->beginImport(&why);
    ASSERT_TRUE(import) << why;
    EXPECT_EQ(import->add({"b1:UD", "UD", "", "Y", "", "", "nosuch"}, &why),
              SystemImport::Outcome::kAdded);
    EXPECT_FALSE(import->commit([](const ManagedSystem &) {}, &why));
    EXPECT_EQ(import->refusal().reason, zclsrv::ImportRefusal::Reason::kThruUnknown);
    import.reset();
    EXPECT_FALSE(alice_->findSystem("b1:UD"));
    EXPECT_FALSE(alice_->addSystems({{"c1:UD", "UD", "", "", "", "", "db1:UD"}}, {}, &why));
    EXPECT_NE(why.find("db1:UD"), std::string::npos) << why;  // no management server
}

TEST_P(Conformance, NodeStatusLookupsMeanWhatTheStatementSays) {
    add({{"h1:QW", "QW", "ip:#9<NM>h1</NM>", "Y", "", "", ""},
         {"lower:QW", "QW", "ip:#9<nm>h1</nm>", "Y", "", "", ""},
         {"twice:QW", "QW", "ip:#9<NM>h9</NM><NM>h1</NM>", "Y", "", "", ""},
         {"reversed:QW", "QW", "ip:#9</NM>h1<NM>", "Y", "", "", ""},
         {"upper:HV", "HV", "ip:#9<NM>H1</NM>", "N", "", "", ""},
         {"wild", "UD", "ip:#9<NM>h_1%</NM>", "Y", "", "", "ms1"},
         {"ms1", "YB", "", "Y", "", "", ""},
         {"none", "UD", "", "Y", "", "", ""}});
    const char *requests[] = {
        "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;h1&lt;/NM&gt;*'"
        " AND (PRODUCT = 'QW' OR PRODUCT = 'HV' OR PRODUCT = 'RD')",
        "SELECT NODE, PRODUCT FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;nm&gt;H1&lt;/nm&gt;*'",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;h_1%&lt;/NM&gt;*'",
        "SELECT NODE, THRUNODE FROM Z9SRV.INODESTS WHERE THRUNODE = 'ms1' OR NODE LIKE '*:qw'",
        "SELECT PRODUCT, Z9ONLINE FROM Z9SRV.INODESTS WHERE NODE = 'upper:HV'",
        "SELECT NODE FROM Z9SRV.INODESTS",
    };
    const std::vector<ManagedSystem> all = alice_->listSystems();
    for (const char *request : requests) {
        SCOPED_TRACE(request);
        std::string why;
        const auto statement = zclsrv::detail::parseRequest(request, &why);
        ASSERT_TRUE(statement) << why;
        std::vector<std::vector<std::string>> got, expected;
        ASSERT_EQ(alice_->selectSystems(
                      *statement,
                      [&](const std::vector<std::string> &row) {
                          got.push_back(row);
                          return true;
                      },
                      &why),
                  0)
            << why;
        for (const ManagedSystem &s : all) {
            const std::map<std::string, std::string> row = {
                {"NODE", s.node},        {"PRODUCT", s.product}, {"HOSTADDR", s.hostAddr},
                {"Z9ONLINE", s.online},  {"VERSION", s.version}, {"RESERVED", s.reserved},
                {"THRUNODE", s.thruNode}};
            const auto valueOf = [&](const std::string &column) { return row.at(column); };
            if (!zclsrv::holds(statement->where, valueOf)) continue;
            std::vector<std::string> values;
            for (const std::string &column : statement->columns) values.push_back(row.at(column));
            expected.push_back(values);
        }
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(expected.empty());
    }
    std::vector<std::string> onH1;
    for (const ManagedSystem &s : alice_->systemsOnHost("h1")) onH1.push_back(s.node);
    for (const char *node : {"h1:QW", "lower:QW", "twice:QW", "upper:HV"}) {
        EXPECT_NE(std::find(onH1.begin(), onH1.end(), node), onH1.end()) << node;
    }
}

// The users' names the engine holds, in order.
std::vector<std::string> userNames(zclsrv::StoreEngine &engine) {
    std::vector<std::string> names;
    for (const zclsrv::UserRight &user : engine.users()) names.push_back(user.name);
    return names;
}

TEST_P(Conformance, ASavepointKeepsOrUndoesItsOwnWritesOnly) {
    const std::string time = "2026-01-02T03:04:05.678Z";
    std::string why;
    const auto put = [&](const char *user) {
        ASSERT_TRUE(engine_->putUser(user, Role::kOperator, time, &why)) << why;
    };
    const auto begin = [&] {
        auto transaction = engine_->begin(true, &why);
        EXPECT_TRUE(transaction) << why;
        return transaction;
    };
    {
        auto outer = begin();
        put("u1");
        {
            auto kept = begin();
            put("u2");
            EXPECT_EQ(userNames(*engine_), (std::vector<std::string>{"alice", "u1", "u2"}))
                << "a savepoint reads what its transaction wrote";
            ASSERT_TRUE(kept->commit(&why)) << why;
        }
        {
            auto dropped = begin();
            put("u3");
        }
        {
            auto dropped = begin();
            put("u4");
            auto deeper = begin();
            put("u5");
            ASSERT_TRUE(deeper->commit(&why)) << why;
            // dropped: u5 went into it and goes with it
        }
        put("u6");
        EXPECT_EQ(userNames(*engine_), (std::vector<std::string>{"alice", "u1", "u2", "u6"}));
        ASSERT_TRUE(outer->commit(&why)) << why;
    }
    EXPECT_EQ(userNames(*engine_), (std::vector<std::string>{"alice", "u1", "u2", "u6"}));

    // A savepoint committed inside a transaction that ends without commit keeps nothing.
    {
        auto outer = begin();
        auto kept = begin();
        put("u7");
        ASSERT_TRUE(kept->commit(&why)) << why;
    }
    EXPECT_EQ(userNames(*engine_), (std::vector<std::string>{"alice", "u1", "u2", "u6"}));
}

// Registry operations inside one transaction, as a group of writes: each takes a
// savepoint for its own transaction, so a refused one leaves the others to commit.
TEST_P(Conformance, RegistryWritesInOneTransactionFailAlone) {
    add({{"db1:UD", "UD", "", "Y", "", "", ""}});
    std::string why;
    {
        auto group = engine_->begin(true, &why);
        ASSERT_TRUE(group) << why;
        EXPECT_TRUE(alice_->grant("bob", Role::kOperator, &why)) << why;
        EXPECT_FALSE(alice_->addSystems(
            {{"db2:UD", "UD", "", "Y", "", "", ""}, {"db1:UD", "UD", "", "Y", "", "", ""}}, {},
            &why))
            << "db1:UD is registered";
        ChangeResult stored, refused;
        EXPECT_EQ(configure("bob", "db1:UD", {{"", "DB", "Port", "5000"}}, &stored), "");
        EXPECT_NE(configure("bob", "nowhere:UD", {{"", "DB", "Port", "1"}}, &refused), "");
        EXPECT_FALSE(as("bob").revoke("alice", &why)) << "an operator revokes nobody";
        ASSERT_TRUE(group->commit(&why)) << why;
    }
    EXPECT_EQ(alice_->roleOf("bob"), Role::kOperator);
    EXPECT_FALSE(alice_->findSystem("db2:UD")) << "the refused addition is undone whole";
    EXPECT_EQ(alice_->roleOf("alice"), Role::kAdmin);
    const std::vector<ConfigVersion> history = alice_->history("db1:UD");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].entries.at(0).value, "5000");
}

TEST_P(Conformance, ConcurrentWritersLoseAndDoubleNoVersion) {
    add({{"db1:UD", "UD", "", "Y", "", "", ""}});
    constexpr int kWriters = 8, kChanges = 10;
    std::vector<std::unique_ptr<zclsrv::StoreEngine>> engines;
    for (int w = 0; w < kWriters; ++w) engines.push_back(engines_->open());
    std::vector<std::string> failures(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            Registry registry(*engines[w], "alice");
            for (int i = 0; i < kChanges; ++i) {
                ChangeResult result;
                const std::string value = std::to_string(w) + "." + std::to_string(i);
                if (!registry.applyChange(
                        "db1:UD",
                        streamChange("alice", {{"", "W", "w" + std::to_string(w), value}}), false,
                        &result, &failures[w]) ||
                    !result.stored)
                    return;
            }
        });
    }
    for (std::thread &writer : writers) writer.join();
    for (const std::string &failure : failures) EXPECT_EQ(failure, "");
    const std::vector<ConfigVersion> history = alice_->history("db1:UD");
    ASSERT_EQ(history.size(), static_cast<std::size_t>(kWriters * kChanges));
    for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i].version, i + 1);
    // Each writer's entry holds its last value: no change was merged over a stale version.
    const ConfigVersion newest = *alice_->currentConfig("db1:UD");
    ASSERT_EQ(newest.entries.size(), static_cast<std::size_t>(kWriters));
    for (const ConfigEntry &e : newest.entries)
        EXPECT_EQ(e.value, e.entry.substr(1) + "." + std::to_string(kChanges - 1));
}

INSTANTIATE_TEST_SUITE_P(Engines, Conformance, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<EngineFactory> &engine) {
                             return std::string(engine.param.name);
                         });

}  // namespace
}  // namespace servertest
