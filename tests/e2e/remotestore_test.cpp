// remotestore_test.cpp - zcl's RemoteStore, over a real zcl-server on loopback, against the
// Registry over a local store: every operation of zclsrv::Store, run by an operator and by
// an admin on both, must give the same outcome (done, or refused in the same words), hand
// back the same records and leave the same rows in the two stores.
//
//   one table of operations, run in order as alice (admin), then as bob (operator), once
//   on each store; each step compares both outcomes and both stores' rows
#include <stdlib.h>

#include <functional>
#include <sstream>
#include <tuple>

#include "loopback_http.h"
#include "remote.h"
#include "server_fixture.h"
#include "zclregistry.h"
#include "zclstatement.h"

namespace e2e {
namespace {

using nlohmann::json;
using zclsrv::ConfigEntry;
using zclsrv::ConfigVersion;
using zclsrv::ManagedSystem;
using zclsrv::Role;
using zclsrv::Store;

// What an operation gave: done, or refused with the reason; and what it handed back.
struct Outcome {
    bool done = false;
    std::string why, answer;
};

std::ostream &operator<<(std::ostream &out, const Outcome &o) {
    return out << (o.done ? "done" : "refused: " + o.why) << " [" << o.answer << "]";
}

// ---- records as text ---------------------------------------------------------------
// What two stores must agree on: every field but the times of what was stored (each
// store takes its own) and the text of encrypted values (each encryption differs).

std::string textOf(const ManagedSystem &s) {
    return s.node + "|" + s.product + "|" + s.hostAddr + "|" + s.online + "|" + s.version + "|" +
           s.reserved + "|" + s.thruNode;
}

std::string textOf(const ConfigVersion &v) {
    std::ostringstream out;
    out << v.version << " " << v.user << " " << v.kind << " " << v.action << " " << v.source << " +"
        << v.added << " ~" << v.changed << " -" << v.removed << " " << v.pgConfig << "|"
        << v.pgScript << "|" << v.restart << " {";
    for (const ConfigEntry &e : v.entries)
        out << e.instance << ":" << e.section << "." << e.entry << "="
            << (e.encrypted ? std::string("(sealed)") : e.value) << (e.secret ? " secret" : "")
            << "; ";
    return out.str() + "}";
}

std::string textOf(const zclsrv::ChangeResult &r) {
    std::ostringstream out;
    out << (r.stored ? "stored " : "not stored ") << textOf(r.version) << " changes:";
    for (const zclsrv::EntryChange &c : r.diff.changes)
        out << " " << static_cast<int>(c.kind) << " " << c.instance << ":" << c.section << "."
            << c.entry << " " << c.before << "->" << c.after;
    return out.str() + " unchanged " + std::to_string(r.diff.unchanged);
}

// Every node the table names, for the rows kept of each.
const char *const kNodes[] = {"hub:YB", "db1:UD", "db1:RD",  "db2:UD",   "db3:UD",
                              "db4:UD", "db5:UD", "web1:PG", "nosuch:UD"};

// The rows of a store: its systems, users, and the kept history of every node.
std::string rowsOf(Store &store) {
    std::ostringstream out;
    for (const ManagedSystem &s : store.listSystems()) out << "system " << textOf(s) << "\n";
    for (const zclsrv::UserRight &u : store.users())
        out << "user " << u.name << " " << zclsrv::roleName(u.role) << "\n";
    for (const char *node : kNodes) {
        if (const auto removed = store.findRemoved(node))
            out << "removed " << removed->node << " " << removed->product << " by " << removed->user
                << "\n";
        for (const zclsrv::ClearedRoute &r : store.clearedRoutes(node))
            out << "cleared " << r.node << " from " << r.thruNode << " by " << r.user << "\n";
        for (const ConfigVersion &v : store.history(node))
            out << "version " << node << " " << textOf(v) << "\n";
    }
    return out.str();
}

// ---- the operations ------------------------------------------------------------------

using Operation = std::function<Outcome(Store &store)>;

Outcome done(bool ok, const std::string &why, const std::string &answer = "") {
    return Outcome{ok, ok ? "" : why, answer};
}

ConfigVersion stream(const std::string &user, const std::vector<ConfigEntry> &entries) {
    ConfigVersion v;
    v.kind = "stream";
    v.user = user;
    v.entries = entries;
    return v;
}

Operation addSystems(std::vector<ManagedSystem> systems, std::vector<std::string> users = {}) {
    return [=](Store &s) {
        std::string why;
        return done(s.addSystems(systems, users, &why), why);
    };
}

Operation import(std::vector<ManagedSystem> systems, std::vector<std::string> users = {}) {
    return [=](Store &s) {
        std::string why;
        const std::unique_ptr<zclsrv::SystemImport> import = s.beginImport(&why);
        if (!import) return done(false, why);
        // A system named twice is known at its add; whether one is unchanged or refused
        // an import may find only at the commit (SystemImport), which the answer compares.
        std::string twice;
        for (const ManagedSystem &system : systems) {
            why.clear();
            const auto outcome = import->add(system, &why);
            if (outcome == zclsrv::SystemImport::Outcome::kFailed) return done(false, why);
            if (outcome == zclsrv::SystemImport::Outcome::kNamedTwice) twice += why + "; ";
        }
        for (const std::string &user : users)
            if (!import->grant(user, &why)) return done(false, why);
        std::string added;
        why.clear();
        const bool stored =
            import->commit([&](const ManagedSystem &system) { added += system.node + " "; }, &why);
        return done(stored, why,
                    twice + "added " + added + "unchanged " + std::to_string(import->unchanged()));
    };
}

Operation removeSystem(std::string node, bool purge, bool detach) {
    return [=](Store &s) {
        std::string why;
        return done(s.removeSystem(node, purge, detach, &why), why);
    };
}

Operation setOnline(std::string node, std::string online) {
    return [=](Store &s) {
        std::string why;
        return done(s.setOnline(node, online, &why), why);
    };
}

Operation grant(std::string user, Role role) {
    return [=](Store &s) {
        std::string why;
        return done(s.grant(user, role, &why), why);
    };
}

Operation revoke(std::string user) {
    return [=](Store &s) {
        std::string why;
        return done(s.revoke(user, &why), why);
    };
}

Operation addConfigVersion(std::string node, std::vector<ConfigEntry> entries) {
    return [=](Store &s) {
        ConfigVersion version = stream(s.user(), entries);
        std::string why;
        const bool ok = s.addConfigVersion(node, &version, &why);
        return done(ok, why, ok ? textOf(version) : "");
    };
}

Operation applyChange(std::string node, std::vector<ConfigEntry> entries, bool dryRun) {
    return [=](Store &s) {
        zclsrv::ChangeResult result;
        std::string why;
        const bool ok = s.applyChange(node, stream(s.user(), entries), dryRun, &result, &why);
        return done(ok, why, ok ? textOf(result) : "");
    };
}

// A change prepared by a hook that sees the newest version: each value gets the number of
// that version behind it ("v@3"); with `refuse` the hook stops the change instead.
Operation preparedChange(std::string node, std::vector<ConfigEntry> entries, bool refuse) {
    return [=](Store &s) {
        const Store::ChangeHook hook = [refuse](const std::optional<ConfigVersion> &current,
                                                ConfigVersion *change, std::string *why) {
            if (refuse) {
                *why = "the hook stops it at version " + std::to_string(current->version);
                return false;
            }
            for (ConfigEntry &e : change->entries)
                e.value += "@" + std::to_string(current ? current->version : 0);
            return true;
        };
        zclsrv::ChangeResult result;
        std::string why;
        const bool ok =
            s.applyPreparedChange(node, stream(s.user(), entries), hook, false, &result, &why);
        return done(ok, why, ok ? textOf(result) : "");
    };
}

Operation rollback(std::string node, long long number, bool dryRun) {
    return [=](Store &s) {
        zclsrv::ChangeResult result;
        std::string why;
        const bool ok = s.rollback(node, number, dryRun, &result, &why);
        return done(ok, why, ok ? textOf(result) : "");
    };
}

Operation unset(std::string node, std::string instance,
                std::vector<std::pair<std::string, std::string>> keys, bool dryRun) {
    return [=](Store &s) {
        zclsrv::ChangeResult result;
        std::string why;
        const bool ok = s.unset(node, instance, keys, dryRun, &result, &why);
        return done(ok, why, ok ? textOf(result) : "");
    };
}

// The reads, which need no role, as one answer.
Operation reads(std::string node) {
    return [=](Store &s) {
        std::ostringstream out;
        const auto system = s.findSystem(node);
        out << "find " << (system ? textOf(*system) : "none") << "; current ";
        const auto current = s.currentConfig(node);
        out << (current ? textOf(*current) : "none") << "; v1 ";
        const auto first = s.configVersion(node, 1);
        out << (first ? textOf(*first) : "none") << "; role of bob ";
        const auto role = s.roleOf("bob");
        out << (role ? zclsrv::roleName(*role) : "none") << "; on host db1:";
        for (const ManagedSystem &m : s.systemsOnHost("db1")) out << " " << m.node;
        out << "; routed through hub:YB:";
        for (const std::string &n : s.routedThrough("hub:YB")) out << " " << n;
        out << "; summary:";
        s.forEachVersion(node, zclsrv::VersionParts::kSummary, [&](const ConfigVersion &v) {
            out << " " << v.version << " of " << v.entryCount();
            return true;
        });
        // SELECT NODE, PRODUCT FROM Z9SRV.INODESTS WHERE PRODUCT = 'UD' OR NODE LIKE 'web*'
        zclsrv::SelectStatement select;
        select.columns = {"NODE", "PRODUCT"};
        select.where.kind = zclsrv::Condition::Kind::any;
        for (const auto &[column, op, value] :
             {std::tuple{"PRODUCT", zclsrv::Comparison::Op::equals, "UD"},
              std::tuple{"NODE", zclsrv::Comparison::Op::like, "web*"}})
            select.where.parts.push_back(
                {zclsrv::Condition::Kind::comparison, {column, op, value}, {}});
        std::string why;
        out << "; selected:";
        const int status = s.selectSystems(
            select,
            [&](const std::vector<std::string> &row) {
                out << " " << row.at(0) << "/" << row.at(1);
                return true;
            },
            &why);
        out << " (" << status << why << ")";
        return Outcome{true, "", out.str()};
    };
}

struct Step {
    const char *what;
    Operation operation;
};

const ManagedSystem kHub{"hub:YB", "YB", "ip:#10.0.0.1<NM>hub</NM>", "Y", "06.30", "", ""};
const ManagedSystem kDb1{"db1:UD", "UD", "ip:#10.0.0.2<NM>db1</NM>", "Y", "06.30", "", "hub:YB"};
const ManagedSystem kDb1Os{"db1:RD", "RD", "ip:#10.0.0.2<NM>db1</NM>", "Y", "", "", ""};
const ManagedSystem kDb2{"db2:UD", "UD", "", "N", "", "", "hub:YB"};
const ManagedSystem kDb3{"db3:UD", "UD", "", "Y", "", "", ""};
const ManagedSystem kDb4{"db4:UD", "UD", "", "Y", "", "", "db3:UD"};
const ManagedSystem kDb5{"db5:UD", "UD", "", "Y", "", "", ""};
const ManagedSystem kWeb{"web1:PG", "PG", "", "Y", "", "", "hub:YB"};

// Every operation of a store, each way it is done or refused; run in order, so that each
// step finds what the steps before it left (an admin's run first registers the systems an
// operator's then configures).
std::vector<Step> steps() {
    const std::vector<ConfigEntry> port = {{"prod", "DB", "Port", "5432"},
                                           {"prod", "DB", "User", "app"}};
    return {
        {"add systems", addSystems({kHub, kDb1, kDb1Os, kWeb}, {"carl"})},
        {"add a registered system", addSystems({kDb1})},
        {"add a system of a bad product", addSystems({{"x:UD", "ud", "", "", "", "", ""}})},
        {"add through a system that is no server", addSystems({kDb3, kDb4})},
        {"import", import({kDb2, kDb3}, {"dave"})},
        {"import it again", import({kDb2, kDb3})},
        {"import a system named twice", import({kDb5, kDb5})},
        {"import a registered system changed", import({{"db2:UD", "UD", "", "Y", "", "", ""}})},
        {"set offline", setOnline("db3:UD", "N")},
        {"set online an unknown system", setOnline("nosuch:UD", "Y")},
        {"set a bad state", setOnline("db3:UD", "X")},
        {"grant an operator", grant("erin", Role::kOperator)},
        {"grant a name but for case", grant("Erin", Role::kAdmin)},
        {"make the last admin an operator", grant("alice", Role::kOperator)},
        {"revoke", revoke("carl")},
        {"revoke one without a role", revoke("nobody")},
        {"revoke the last admin", revoke("alice")},
        {"configure", applyChange("db1:UD", port, false)},
        {"configure again, no change", applyChange("db1:UD", port, false)},
        {"configure, dry run", applyChange("db1:UD", {{"prod", "LOG", "Level", "debug"}}, true)},
        {"configure an unknown system", applyChange("nosuch:UD", port, false)},
        {"configure through a hook",
         preparedChange("db1:UD", {{"prod", "LOG", "Level", "info"}}, false)},
        {"a hook that stops the change",
         preparedChange("db1:UD", {{"prod", "LOG", "Level", "off"}}, true)},
        {"add a version", addConfigVersion("db2:UD", {{"", "S", "k", "v"}})},
        {"add a version to an unknown system",
         addConfigVersion("nosuch:UD", {{"", "S", "k", "v"}})},
        {"unset", unset("db1:UD", "prod", {{"DB", "User"}}, false)},
        {"unset, dry run", unset("db1:UD", "prod", {{"DB", "Port"}}, true)},
        {"unset a missing entry", unset("db1:UD", "prod", {{"DB", "User"}}, false)},
        {"unset in the wrong instance", unset("db1:UD", "test", {{"DB", "Port"}}, false)},
        {"roll back", rollback("db1:UD", 1, false)},
        {"roll back, dry run", rollback("db1:UD", 2, true)},
        {"roll back to no version", rollback("db1:UD", 99, false)},
        {"read db1", reads("db1:UD")},
        {"remove a server others go through", removeSystem("hub:YB", false, false)},
        {"remove, history kept", removeSystem("db2:UD", false, false)},
        {"remove an unknown system", removeSystem("nosuch:UD", false, false)},
        {"read a removed system", reads("db2:UD")},
        {"register a removed system again", addSystems({kDb2})},
        {"remove, detaching dependents", removeSystem("hub:YB", false, true)},
        {"remove and purge", removeSystem("db3:UD", true, false)},
        {"read the server's dependents", reads("web1:PG")},
    };
}

class RemoteStoreTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(startServer());
        // The local store and its key, where zcl's embedded mode keeps them in this test.
        setenv("QAR_KEYFILE", path("key/key").c_str(), 1);
        std::string why;
        auto creator = Store::open(path("store/store.db"), "alice", &why);
        ASSERT_TRUE(creator) << why;
        ASSERT_TRUE(creator->grant("bob", Role::kOperator, &why)) << why;
        const std::string alice = tokenOf("alice", kAdminPassword);
        const ApiAnswer bob =
            callApi(port(), "addLogin",
                    {{"user", "bob"}, {"role", "operator"}, {"password", "Bob-pw-1"}}, alice);
        ASSERT_EQ(bob.status, 200) << bob.body.dump();
    }

    std::string tokenOf(const std::string &user, const std::string &password) {
        const ApiAnswer a = callApi(port(), "login", {{"user", user}, {"password", password}});
        EXPECT_EQ(a.status, 200) << a.body.dump();
        return a.status == 200 ? a.body["result"].value("token", "") : "";
    }
    std::unique_ptr<Store> localAs(const std::string &user) {
        std::string why;
        auto store = Store::open(path("store/store.db"), user, zclsrv::Access::kWrite, &why);
        EXPECT_TRUE(store) << why;
        return store;
    }
    std::unique_ptr<Store> remoteAs(const std::string &user, const std::string &password) {
        auto api = std::make_unique<zcltool::RemoteApi>(
            url(), tokenOf(user, password), zcltool::HttpClient::Settings::fromEnvironment());
        return std::make_unique<zcltool::RemoteStore>(std::move(api), user);
    }
    // The rows of the server's store, read from its file.
    std::string serverRows() {
        std::string why;
        auto store = Store::open(serverStore(), "alice", zclsrv::Access::kRead, &why);
        EXPECT_TRUE(store) << why;
        return store ? rowsOf(*store) : why;
    }
};

TEST_F(RemoteStoreTest, EveryOperationGivesWhatTheLocalRegistryGives) {
    const struct {
        const char *user, *password;
    } actors[] = {{"alice", kAdminPassword}, {"bob", "Bob-pw-1"}};
    int refusals = 0, dones = 0;
    for (const auto &actor : actors) {
        SCOPED_TRACE(actor.user);
        std::unique_ptr<Store> local = localAs(actor.user);
        std::unique_ptr<Store> remote = remoteAs(actor.user, actor.password);
        ASSERT_TRUE(local && remote);
        for (const Step &step : steps()) {
            SCOPED_TRACE(step.what);
            const Outcome here = step.operation(*local);
            const Outcome there = step.operation(*remote);
            EXPECT_EQ(here.done, there.done) << "local " << here << "\nremote " << there;
            EXPECT_EQ(here.why, there.why);
            EXPECT_EQ(here.answer, there.answer);
            EXPECT_EQ(rowsOf(*local), serverRows());
            (here.done ? dones : refusals) += 1;
        }
    }
    // The table reaches both ends of every operation: some done, some refused, each way.
    EXPECT_GT(dones, 20);
    EXPECT_GT(refusals, 20);
    const std::string rows = rowsOf(*localAs("alice"));
    for (const char *kept : {"system db2:UD|UD||N|||", "user erin operator",
                             "removed hub:YB YB by alice", "cleared web1:PG from hub:YB by alice",
                             "version db1:UD 5 bob stream configure 0 +1 ~0 -0 || "
                             "{prod:DB.Port=5432; prod:DB.User=app; prod:LOG.Level=info@4; }",
                             "version db1:UD 7 bob stream rollback 1", "version db2:UD 2 bob"})
        EXPECT_NE(rows.find(kept), std::string::npos) << kept << " in\n" << rows;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// What a client sends in another user's name is stored in its session user's: a change
// and a version through the server are the session's, whatever user they name.
TEST_F(RemoteStoreTest, ChangesAreStoredInTheSessionUsersName) {
    std::unique_ptr<Store> alice = remoteAs("alice", kAdminPassword);
    std::string why;
    ASSERT_TRUE(alice->addSystems({kDb3}, {}, &why)) << why;
    std::unique_ptr<Store> bob = remoteAs("bob", "Bob-pw-1");
    zclsrv::ChangeResult result;
    ASSERT_TRUE(
        bob->applyChange("db3:UD", stream("alice", {{"", "S", "a", "1"}}), false, &result, &why))
        << why;
    EXPECT_EQ(result.version.user, "bob");
    ConfigVersion version = stream("alice", {{"", "S", "b", "2"}});
    ASSERT_TRUE(bob->addConfigVersion("db3:UD", &version, &why)) << why;
    EXPECT_EQ(version.user, "bob");
    std::vector<std::string> users;
    for (const ConfigVersion &v : alice->history("db3:UD")) users.push_back(v.user);
    EXPECT_EQ(users, (std::vector<std::string>{"bob", "bob"}));
}

}  // namespace
}  // namespace e2e
