// conformance_test.cpp - what every store engine must give under the Registry: the outcome
// of each Registry operation, the node-status lookups, imports, and concurrent writers
// that lose and double no version. Each test runs on every engine of kEngines; a new
// engine joins by a row there.
#include <algorithm>
#include <functional>
#include <thread>

#include "memory_engine.h"
#include "pgcluster.h"
#include "server_support.h"
#include "zclagents.h"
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
    // Tests hold the store through a pointer to this base, so the virtual destructor is what lets
    // the derived store and its temporary home be cleaned up.
    virtual ~Engines() = default;
    // Each call gives the caller a further engine over the same store. The tests with threads rely
    // on this: they open one engine per thread and then read the outcome through the fixture's own
    // engine.
    virtual std::unique_ptr<zclsrv::StoreEngine> open() = 0;
    // Why the store cannot be had here ("" when it can); `*fail` when that is a fault.
    virtual std::string unavailable(bool *fail) const {
        *fail = false;
        return "";
    }
    // The store refuses to write a role of `user` from now on ("": it refuses none again).
    virtual void refuseRoleOf(const std::string &user) = 0;
};

// The engines share nothing in memory here: each open() goes to the same path under home_, so they
// meet only in the database file.
class SqliteEngines : public Engines {
public:
    explicit SqliteEngines(const std::string &admin) : admin_(admin) {}
    std::unique_ptr<zclsrv::StoreEngine> open() override {
        std::string why;
        auto engine = zclsrv::openSqliteEngine(home_.storePath(), zclsrv::Access::kCreate,
                                               {admin_, nullptr}, &why);
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed open is
        // recorded and the null engine is handed back. SetUp stops the test on that null.
        EXPECT_TRUE(engine) << why;
        return engine;
    }
    // RAISE(ABORT) fails only the inserting statement and leaves the surrounding transaction open.
    // Whatever was written before it in that transaction is therefore still there, and undoing it
    // is left to the code under test.
    void refuseRoleOf(const std::string &user) override {
        // The name goes into the trigger as an SQL literal (%Q): a trigger takes no parameter.
        char *sql = user.empty() ? sqlite3_mprintf("DROP TRIGGER REFUSEDROLE")
                                 : sqlite3_mprintf(
                                       "CREATE TRIGGER REFUSEDROLE BEFORE INSERT ON ZCLUSERS"
                                       " WHEN NEW.NAME = %Q BEGIN"
                                       " SELECT RAISE(ABORT, 'the role is refused'); END",
                                       user.c_str());
        // The trigger is made over a connection of its own, beside the engines. It becomes part of
        // the file's schema, so it also binds engines that were opened before this call.
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open(home_.storePath().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        // Text from sqlite3_mprintf must be released with sqlite3_free, and only after
        // sqlite3_exec has read it. The connection is closed last because the failure message
        // above still asks it for its error text.
        sqlite3_free(sql);
        sqlite3_close(db);
    }

private:
    TempHome home_;
    std::string admin_;
};

// All engines come from the one store_ object, so that object plays the part the database file
// plays for SQLite: what one engine commits, another opened from it can read.
class MemoryEngines : public Engines {
public:
    explicit MemoryEngines(const std::string &admin) : store_(admin) {}
    // The store's key (secret values are kept encrypted with it) is the test home's, made
    // as a file store's open makes its own.
    std::unique_ptr<zclsrv::StoreEngine> open() override {
        std::string why;
        EXPECT_TRUE(zclsrv::detail::ensureKey(&why)) << why;
        return store_.open();
    }
    void refuseRoleOf(const std::string &user) override { store_.refuseRoleOf(user); }

private:
    // The home is declared before the store, so it is set up first and removed last, and is there
    // for as long as the store is.
    TempHome home_;
    MemoryStore store_;
};

// A fresh database of the tests' PostgreSQL cluster.
class PostgresEngines : public Engines {
public:
    explicit PostgresEngines(const std::string &admin) : admin_(admin) {}
    std::unique_ptr<zclsrv::StoreEngine> open() override {
        std::string why;
        auto engine = zclsrv::openPostgresEngine(database_.uri(), zclsrv::Access::kCreate,
                                                 {admin_, nullptr}, &why);
        EXPECT_TRUE(engine) << why;
        return engine;
    }
    // A missing cluster has two meanings: where database_.expected() says there should be one, its
    // absence fails the test, and elsewhere the test is merely skipped. `*fail` is set even when
    // the database is there, so callers must look at the returned text first.
    std::string unavailable(bool *fail) const override {
        *fail = database_.expected();
        return database_.available() ? "" : database_.why();
    }
    // PostgreSQL needs a function behind a trigger, so two objects are made. They are dropped
    // trigger first, because a function still used by a trigger cannot be dropped. RETURN NEW lets
    // other names through; a BEFORE trigger that returned null would silently skip the row
    // instead.
    void refuseRoleOf(const std::string &user) override {
        // The name goes into the trigger's function as an SQL literal: a trigger takes no
        // parameter.
        const std::string sql =
            user.empty() ? "DROP TRIGGER REFUSEDROLE ON ZCLUSERS; DROP FUNCTION REFUSEROLE()"
                         : "CREATE FUNCTION REFUSEROLE() RETURNS trigger LANGUAGE plpgsql AS $f$"
                           " BEGIN IF NEW.NAME = " +
                               quoted(user) +
                               " THEN RAISE EXCEPTION 'the role is refused'; END IF;"
                               " RETURN NEW; END $f$;"
                               " CREATE TRIGGER REFUSEDROLE BEFORE INSERT ON ZCLUSERS"
                               " FOR EACH ROW EXECUTE FUNCTION REFUSEROLE()";
        std::vector<std::string> rows;
        std::string why;
        EXPECT_TRUE(database_.run(sql, &rows, &why)) << why;
    }

private:
    // `text` as an SQL string literal.
    static std::string quoted(const std::string &text) {
        // Each single quote is doubled, so o'b becomes 'o''b'. The function body around it is
        // quoted with $f$, so the literal needs no second round of quoting there.
        std::string literal = "'";
        for (char c : text) literal += c == '\'' ? std::string("''") : std::string(1, c);
        return literal + "'";
    }
    TempHome home_;
    zcltest::PgDatabase database_;
    std::string admin_;
};

// `make` is a function and not a ready store because each test must start from a store of its own.
// The admin's name is passed in so that the fixture decides whom the store begins with.
struct EngineFactory {
    const char *name;
    std::function<std::unique_ptr<Engines>(const std::string &admin)> make;
};

// The names become part of the test names, so GoogleTest wants them unique and made of letters,
// digits and underscores only. Each lambda's pointer to a derived store converts to the base
// pointer that `make` returns.
const EngineFactory kEngines[] = {
    {"sqlite", [](const std::string &admin) { return std::make_unique<SqliteEngines>(admin); }},
    {"memory", [](const std::string &admin) { return std::make_unique<MemoryEngines>(admin); }},
    {"postgresql",
     [](const std::string &admin) { return std::make_unique<PostgresEngines>(admin); }},
};

// Only the kind, the user and the entries are set; all else keeps its default and is for the
// Registry to fill in, such as the version number. In the entries the tests pass, the second text
// is the section, the third the entry's name and the fourth its value.
ConfigVersion streamChange(const std::string &user, const std::vector<ConfigEntry> &entries) {
    ConfigVersion change;
    change.kind = "stream";
    change.user = user;
    change.entries = entries;
    return change;
}

// GoogleTest builds a new fixture for each test and each engine, so no test sees rows another one
// left, and a count such as "one system listed" can be exact.
class Conformance : public ::testing::TestWithParam<EngineFactory> {
protected:
    // The order matters: availability is asked before open(), since opening a store that cannot be
    // had would show up as a failure where a skip is meant.
    void SetUp() override {
        engines_ = GetParam().make("alice");
        bool fail = false;
        const std::string unavailable = engines_->unavailable(&fail);
        if (!unavailable.empty()) {
            // Both macros return from SetUp, and GoogleTest then leaves out the test body, so no
            // test runs with a null engine_ or alice_.
            if (fail) FAIL() << unavailable;
            GTEST_SKIP() << unavailable;
        }
        engine_ = engines_->open();
        ASSERT_TRUE(engine_);
        alice_ = std::make_unique<Registry>(*engine_, "alice");
    }
    // A Registry over the test's engine acting for `user`.
    Registry as(const std::string &user) { return Registry(*engine_, user); }
    // An ASSERT in a helper returns from the helper only. If the systems cannot be added, the
    // failure is recorded but the calling test runs on without them, so further failures after
    // this one may just follow from it.
    void add(const std::vector<ManagedSystem> &systems) {
        std::string why;
        ASSERT_TRUE(alice_->addSystems(systems, {}, &why)) << why;
    }
    // Applies `entries` to `node` for `user`; the reason of a refusal, else "".
    std::string configure(const std::string &user, const std::string &node,
                          const std::vector<ConfigEntry> &entries, ChangeResult *result) {
        // The reason is returned only when the change is refused, so callers compare with "" for
        // success and search the text for a refusal. The user goes in twice: as the one the
        // Registry acts for and as the one named in the change.
        std::string why;
        return as(user).applyChange(node, streamChange(user, entries), false, result, &why) ? ""
                                                                                            : why;
    }

    // The order of these three is needed: members are destroyed in reverse, so the Registry goes
    // before the engine it works on, and the engine before the store it was opened from.
    std::unique_ptr<Engines> engines_;
    std::unique_ptr<zclsrv::StoreEngine> engine_;
    std::unique_ptr<Registry> alice_;
};

// The cases run in order on one store, and "registered" is refused only because "plain" has added
// db1:UD before it. Two of the nine cases are added, which is the count the listing must show.
TEST_P(Conformance, SystemsAreCheckedAddedAndListed) {
    struct Case {
        const char *name;
        // The seven texts are in order the node, product, host address, online state, version,
        // reserved field and the node it is reached through.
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
        // `!*c.refusal` is true when the refusal is the empty text, as its first character is then
        // the closing zero. So an empty refusal expects success, and any other text expects
        // failure.
        EXPECT_EQ(added, !*c.refusal) << why;
        if (*c.refusal) {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
    }
    const std::vector<ManagedSystem> listed = alice_->listSystems();
    // This is an ASSERT because the lines below index into the list; with fewer than two systems
    // they would read past its end.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].node, "db1:UD");
    EXPECT_EQ(listed[0].hostAddr, "ip:#10.0.0.1<NM>h1</NM>");
    // db2:UD was given an empty online state, and it must come back as N: the default is filled in
    // when the system is stored, not left blank for readers to interpret.
    EXPECT_EQ(listed[1].online, "N");
    std::string why;
    EXPECT_TRUE(alice_->setOnline("db2:UD", "Y", &why)) << why;
    EXPECT_EQ(alice_->findSystem("db2:UD")->online, "Y");
    EXPECT_FALSE(alice_->setOnline("nosuch", "Y", &why));
    EXPECT_NE(why.find("not registered"), std::string::npos) << why;
}

// alice is the admin, bob an operator, and eve has no role at all. The refused operations are
// tried before the allowed ones, so the final counts show both that the refusals wrote nothing and
// that bob's two changes did.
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
             // This takes away the entry S.k that the case before it stored, so the two cases must
             // stay in this order; without the entry the unset would be refused for a reason other
             // than the role.
             return r.unset("db1:UD", "", {{"S", "k"}}, false, &result, e);
         },
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user + std::string(" ") + c.refusal);
        Registry registry = as(c.user);
        // The reason is cleared for each case, so that a text left from the case before cannot
        // pass as this one's refusal.
        why.clear();
        EXPECT_EQ(c.operation(registry, &why), !*c.refusal) << why;
        if (*c.refusal) {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
    }
    // One system means that x:UD was not added and db1:UD was not removed by the refused calls.
    EXPECT_EQ(alice_->listSystems().size(), 1u);
    EXPECT_EQ(alice_->history("db1:UD").size(), 2u);  // bob's configure and unset
}

// With alice as the only admin, taking her role away and lowering it to operator both have to be
// refused, since either would leave the store without an admin. Once bob is an admin too, the same
// revoke succeeds.
TEST_P(Conformance, UsersKeepTheirRulesAndTheLastAdmin) {
    std::string why;
    EXPECT_FALSE(alice_->revoke("alice", &why));
    EXPECT_NE(why.find("last admin"), std::string::npos) << why;
    EXPECT_FALSE(alice_->grant("alice", Role::kOperator, &why));
    EXPECT_NE(why.find("last admin"), std::string::npos) << why;
    ASSERT_TRUE(alice_->grant("bob", Role::kAdmin, &why)) << why;
    // bob exists by now, so BOB would be a second user told apart by case alone. The refusal must
    // come from comparing names without case, not from an exact match.
    EXPECT_FALSE(alice_->grant("BOB", &why));
    EXPECT_NE(why.find("differs only by case"), std::string::npos) << why;
    EXPECT_FALSE(alice_->grant("a b", &why));
    EXPECT_NE(why.find("is not valid"), std::string::npos) << why;
    ASSERT_TRUE(as("bob").revoke("alice", &why)) << why;
    EXPECT_FALSE(as("bob").revoke("alice", &why));
    EXPECT_NE(why.find("no role in this store already"), std::string::npos) << why;
    // alice_ now acts for a user without a role, and the listing and role lookups still answer:
    // reading these is not bound to a role here.
    EXPECT_EQ(alice_->listUsers(), std::vector<std::string>{"bob"});
    EXPECT_EQ(alice_->roleOf("bob"), Role::kAdmin);
    EXPECT_FALSE(alice_->roleOf("alice"));
}

// The entries go through these states: version 1 is a=1 b=2, version 2 is a=9 b=2, version 3 is
// a=1 b=2 again by rollback, and version 4 is a=1 after the unset. The refused, unchanged and
// dry-run calls between them must use up no number.
TEST_P(Conformance, ChangesRollbacksAndUnsetsAreVersions) {
    add({{"db1:UD", "UD", "", "Y", "", "", ""}});
    ChangeResult result;
    ASSERT_EQ(configure("alice", "db1:UD", {{"", "S", "a", "1"}, {"", "S", "b", "2"}}, &result),
              "");
    EXPECT_TRUE(result.stored);
    EXPECT_EQ(result.version.version, 1);
    EXPECT_EQ(result.version.added, 2);
    // Only one of the two stored entries is sent, with the value it already has. A change is
    // merged over the current version, so b being absent is no removal, and the merged result
    // equals version 1.
    ASSERT_EQ(configure("alice", "db1:UD", {{"", "S", "a", "1"}}, &result), "");
    EXPECT_FALSE(result.stored);  // nothing changed
    ASSERT_EQ(configure("alice", "db1:UD", {{"", "S", "a", "9"}}, &result), "");
    EXPECT_EQ(result.version.version, 2);
    EXPECT_EQ(result.version.changed, 1);
    EXPECT_EQ(result.version.entries.size(), 2u);  // b kept
    std::string why;
    ASSERT_TRUE(alice_->rollback("db1:UD", 1, false, &result, &why)) << why;
    // A rollback goes forward: it stores the old entries as a new version 3 and records in
    // `source` the version they came from, so version 2 stays in the history.
    EXPECT_EQ(result.version.version, 3);
    EXPECT_EQ(result.version.action, "rollback");
    EXPECT_EQ(result.version.source, 1);
    ASSERT_TRUE(alice_->unset("db1:UD", "", {{"S", "b"}}, true, &result, &why)) << why;
    EXPECT_FALSE(result.stored);  // a dry run
    // A dry run still works out the full difference, here one removed entry, and only leaves out
    // the storing. The real unset below therefore still finds S.b to remove.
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
    // Version 2 must still read a=9 although two later versions have replaced it: stored versions
    // are not rewritten by later ones.
    EXPECT_EQ(alice_->configVersion("db1:UD", 2)->entries[0].value, "9");
    EXPECT_EQ(alice_->currentConfig("db1:UD")->version, 4);
}

// Whoever sends a change, a secret's value is stored encrypted: a password-like name or a
// flagged entry given in clear, and the same clear value again changes nothing.
TEST_P(Conformance, SecretsGivenInClearAreStoredEncrypted) {
    add({{"db1:UD", "UD", "", "Y", "", "", ""}});
    // The name is one the test does not count on being recognised as a password, so the flag set
    // on the next line is what marks this entry as secret. Password, below, carries no flag and
    // must be recognised by its name.
    ConfigEntry flagged{"", "S", "token", "t0ken"};
    flagged.secret = true;
    ChangeResult result;
    ASSERT_EQ(configure("alice", "db1:UD",
                        {{"", "DB", "Password", "s3cret"}, flagged, {"", "S", "a", "1"}}, &result),
              "");
    const auto stored = alice_->currentConfig("db1:UD");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->entries.size(), 3u);
    for (const ConfigEntry &e : stored->entries) {
        SCOPED_TRACE(e.section + "." + e.entry);
        // Two of the three entries are secret: Password by its name and token by its flag. The
        // plain entry a must stay unencrypted, so encrypting everything would fail this test as
        // well.
        const bool secret = e.entry != "a";
        EXPECT_EQ(e.secret, secret);
        EXPECT_EQ(e.encrypted, secret);
        EXPECT_EQ(e.value == "s3cret" || e.value == "t0ken", false);
    }
    ConfigEntry again = flagged;
    again.secret = false;  // sticky: secret in the stored version
    ASSERT_EQ(configure("alice", "db1:UD", {{"", "DB", "Password", "s3cret"}, again}, &result), "");
    // The stored values are encrypted and the sent ones are clear, so a plain comparison of the
    // two texts would see a change each time and store a needless version.
    EXPECT_FALSE(result.stored) << "the same clear values change nothing";
    ASSERT_EQ(configure("alice", "db1:UD", {{"", "DB", "Password", "n3w"}}, &result), "");
    EXPECT_TRUE(result.stored);
    // Reading index 0 counts on the DB entry standing before those of section S, as it did when
    // they were first sent.
    EXPECT_TRUE(alice_->currentConfig("db1:UD")->entries[0].encrypted);
}

// The hook runs between reading the newest version and storing the change. It may edit the change,
// or return false to stop it, and then its own text is the reason the caller gets.
TEST_P(Conformance, AChangesHookSeesTheNewestVersionAndCanStopIt) {
    add({{"db1:UD", "UD", "", "Y", "", "", ""}});
    ChangeResult result;
    ASSERT_EQ(configure("alice", "db1:UD", {{"", "S", "a", "1"}}, &result), "");
    long long seen = 0;
    const auto mark = [&](const std::optional<ConfigVersion> &current, ConfigVersion *change,
                          std::string *) {
        // The -1 stands for no current version, so the check for 1 below fails both when the hook
        // is not called (0) and when it is called without the stored version.
        seen = current ? current->version : -1;
        change->entries.push_back({"", "S", "added", "by the hook"});
        return true;
    };
    std::string why;
    ASSERT_TRUE(alice_->applyPreparedChange("db1:UD", streamChange("alice", {{"", "S", "a", "2"}}),
                                            mark, false, &result, &why))
        << why;
    EXPECT_EQ(seen, 1);
    // The two entries are a, now 2, and the one the hook pushed: what the hook adds is merged and
    // stored like the sender's own entries.
    EXPECT_EQ(result.version.entries.size(), 2u);
    const auto refuse = [](const std::optional<ConfigVersion> &, ConfigVersion *, std::string *w) {
        *w = "refused by the hook";
        return false;
    };
    EXPECT_FALSE(alice_->applyPreparedChange("db1:UD", streamChange("alice", {{"", "S", "a", "3"}}),
                                             refuse, false, &result, &why));
    EXPECT_EQ(why, "refused by the hook");
    // The version is 2 from the first hook's change; the refused change left no version 3.
    EXPECT_EQ(alice_->currentConfig("db1:UD")->version, 2);
}

// a1:UD is reached through ms1, which ties the two removals together: ms1 cannot simply go while
// another system's route names it. The test then follows ms1 through removal, return and a second
// removal that purges.
TEST_P(Conformance, RemovalsKeepDetachOrPurgeTheHistory) {
    add({{"ms1", "YB", "", "Y", "", "", ""}, {"a1:UD", "UD", "", "Y", "", "", "ms1"}});
    ChangeResult result;
    ASSERT_EQ(configure("alice", "ms1", {{"", "S", "a", "1"}}, &result), "");
    std::string why;
    EXPECT_FALSE(alice_->removeSystem("ms1", &why));
    EXPECT_NE(why.find("reached through"), std::string::npos) << why;
    // The first flag asks for the history to be purged, the second for the routes through this
    // node to be cleared. Here the history is kept and the route is cleared, and the cleared route
    // is remembered for a1:UD.
    ASSERT_TRUE(alice_->removeSystem("ms1", false, true, &why)) << why;
    EXPECT_EQ(alice_->findSystem("a1:UD")->thruNode, "");
    ASSERT_EQ(alice_->clearedRoutes("a1:UD").size(), 1u);
    EXPECT_EQ(alice_->clearedRoutes("a1:UD")[0].thruNode, "ms1");
    ASSERT_TRUE(alice_->findRemoved("ms1"));
    EXPECT_EQ(alice_->findRemoved("ms1")->user, "alice");
    EXPECT_EQ(alice_->history("ms1").size(), 1u);
    // While ms1's history is kept, its name may come back only as the product it was: ZN is
    // refused, and YB on the next lines is accepted.
    EXPECT_FALSE(alice_->addSystem({"ms1", "ZN", "", "", "", "", ""}, &why));
    EXPECT_NE(why.find("removed"), std::string::npos) << why;
    ASSERT_TRUE(alice_->addSystem({"ms1", "YB", "", "Y", "", "", ""}, &why)) << why;
    EXPECT_FALSE(alice_->findRemoved("ms1"));
    ASSERT_EQ(configure("alice", "ms1", {{"", "S", "a", "2"}}, &result), "");
    // The version kept from before the removal was 1, so the first change after the return is 2
    // and not 1 again.
    EXPECT_EQ(result.version.version, 2);  // the kept history goes on
    // This removal needs no clearing of routes, as a1:UD no longer goes through ms1 since the
    // first one. Purging takes the history and also leaves no record of the removal.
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
        // a1:UD names ms1 as its route before ms1 is added. This must be accepted, since routes
        // are checked at commit, when the whole import is known; a check in add() would make the
        // result depend on the order of the rows.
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
    // Only db1:UD from the start is there, so the destructor of an uncommitted import undoes the
    // systems that add() had already reported as added.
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
    // The callback is told of the added systems in the order they were given. The grant made
    // through the import is stored by the same commit.
    EXPECT_EQ(added, (std::vector<std::string>{"a1:UD", "ms1"}));
    EXPECT_EQ(alice_->roleOf("dave"), Role::kOperator);

    import = alice_->beginImport(&why);
    ASSERT_TRUE(import) << why;
    EXPECT_EQ(import->add({"b1:UD", "UD", "", "Y", "", "", "nosuch"}, &why),
              SystemImport::Outcome::kAdded);
    // The unknown route is found only here, as add() accepted the row above. The import then holds
    // the reason as a value, so a caller can tell this refusal from others without reading the
    // text.
    EXPECT_FALSE(import->commit([](const ManagedSystem &) {}, &why));
    EXPECT_EQ(import->refusal().reason, zclsrv::ImportRefusal::Reason::kThruUnknown);
    import.reset();
    // The import has been dropped just before, so this looks at the store after its transaction
    // has ended and not from inside it.
    EXPECT_FALSE(alice_->findSystem("b1:UD"));
    // db1:UD is registered, so here the route is refused because of what that system is, not
    // because it is unknown.
    EXPECT_FALSE(alice_->addSystems({{"c1:UD", "UD", "", "", "", "", "db1:UD"}}, {}, &why));
    EXPECT_NE(why.find("db1:UD"), std::string::npos) << why;  // no management server
}

// Each request is answered twice: by the engine's own selectSystems, and by testing every listed
// system with zclsrv::holds. The two must agree, so an engine that turns conditions into its own
// queries cannot drift from what the statement means.
TEST_P(Conformance, NodeStatusLookupsMeanWhatTheStatementSays) {
    add({{"h1:QW", "QW", "ip:#9<NM>h1</NM>", "Y", "", "", ""},
         {"lower:QW", "QW", "ip:#9<nm>h1</nm>", "Y", "", "", ""},
         {"twice:QW", "QW", "ip:#9<NM>h9</NM><NM>h1</NM>", "Y", "", "", ""},
         {"reversed:QW", "QW", "ip:#9</NM>h1<NM>", "Y", "", "", ""},
         {"upper:HV", "HV", "ip:#9<NM>H1</NM>", "N", "", "", ""},
         {"wild", "UD", "ip:#9<NM>h_1%</NM>", "Y", "", "", "ms1"},
         {"ms1", "YB", "", "Y", "", "", ""},
         {"none", "UD", "", "Y", "", "", ""}});
    // The patterns are paired with rows that differ in small ways: tags in lower case, two host
    // tags, tags in reverse order, and a name holding _ and %, which are wildcards in SQL's LIKE
    // while these requests write theirs as *.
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
        // A result of 0 means success. The callback returns true to ask for the next row, so all
        // matching rows are collected.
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
            // The lookup uses at(), which throws for a column missing from the map, so an unknown
            // name ends the test with an error instead of comparing against an empty value.
            const auto valueOf = [&](const std::string &column) { return row.at(column); };
            if (!zclsrv::holds(statement->where, valueOf)) continue;
            std::vector<std::string> values;
            // The values follow the statement's column order, so an engine that picks the right
            // rows but swaps NODE and PRODUCT fails too.
            for (const std::string &column : statement->columns) values.push_back(row.at(column));
            expected.push_back(values);
        }
        // The requests ask for no order, so engines may return rows in different ones; both sides
        // are sorted before they are compared.
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
        // Two empty results would be equal and prove nothing, so each request must match at least
        // one row.
        EXPECT_FALSE(expected.empty());
    }
    // This checks that none of the four nodes is missing, whatever the case of tag or host name
    // and even when h1 is the second host tag. Further systems in the answer are not counted as an
    // error.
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

// This test goes below the Registry to the engine itself. A begin() while a transaction is open on
// the same engine gives a savepoint; commit() hands its writes to the level around it, and
// destruction without commit undoes them.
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
            // The object is never used by name: its destructor at the closing brace is what undoes
            // u3, so it must live exactly as long as this block.
            auto dropped = begin();
            put("u3");
        }
        {
            auto dropped = begin();
            put("u4");
            // `deeper` is declared after `dropped` and so ends first, as nested savepoints must.
            // Its commit moves u5 only into `dropped`, not into the store.
            auto deeper = begin();
            put("u5");
            ASSERT_TRUE(deeper->commit(&why)) << why;
            // dropped: u5 went into it and goes with it
        }
        put("u6");
        // u2 was kept by its savepoint, u3 was dropped, u4 and u5 went together, and u1 and u6
        // belong to the outer transaction. The same list is checked again after the commit.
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
        // The group is begun on engine_, the engine that alice_ and as() also work on; that is
        // what makes the transactions of the Registry calls below nest inside it.
        auto group = engine_->begin(true, &why);
        ASSERT_TRUE(group) << why;
        EXPECT_TRUE(alice_->grant("bob", Role::kOperator, &why)) << why;
        // db2:UD comes first in the list and is fine in itself, and the refusal is due to db1:UD
        // after it. Its savepoint has to take back db2:UD without touching bob's grant from the
        // line before.
        EXPECT_FALSE(alice_->addSystems(
            {{"db2:UD", "UD", "", "Y", "", "", ""}, {"db1:UD", "UD", "", "Y", "", "", ""}}, {},
            &why))
            << "db1:UD is registered";
        ChangeResult stored, refused;
        // bob got his role in this same uncommitted group, so the role check must read the
        // transaction's own writes for this change to be allowed.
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
    // All engines are opened here, before a thread starts, so opening is not part of the race.
    // Each thread then has an engine to itself, and the writers meet only in the store.
    for (int w = 0; w < kWriters; ++w) engines.push_back(engines_->open());
    std::vector<std::string> failures(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // `w` is captured by value because the loop goes on counting while the threads run. The
        // rest is by reference, which holds because all threads are joined before those objects
        // go, and each writes only its own failures[w].
        writers.emplace_back([&, w] {
            Registry registry(*engines[w], "alice");
            for (int i = 0; i < kChanges; ++i) {
                ChangeResult result;
                // The value differs for each change, as 3.0, 3.1 and so on for writer 3, so none
                // can be taken for "nothing changed" and each has to give a version.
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
    // Eight writers with ten changes each make 80 versions. A writer that stopped because a change
    // was not stored leaves no failure text, and it is this count that shows it.
    ASSERT_EQ(history.size(), static_cast<std::size_t>(kWriters * kChanges));
    // The numbers must run from 1 to 80 without a gap or a repeat, so two writers that both read
    // version n cannot both have stored n + 1.
    for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i].version, i + 1);
    // Each writer's entry holds its last value: no change was merged over a stale version.
    const ConfigVersion newest = *alice_->currentConfig("db1:UD");
    ASSERT_EQ(newest.entries.size(), static_cast<std::size_t>(kWriters));
    // The writer's number is read back from the entry's name: for w3, substr(1) gives 3 and the
    // last of ten changes is 9, so the value must be 3.9.
    for (const ConfigEntry &e : newest.entries)
        EXPECT_EQ(e.value, e.entry.substr(1) + "." + std::to_string(kChanges - 1));
}

// A login is a row the Registry keeps with the rules of a grant: added by an admin with
// its role, found by its exact name and by its name but for case, changed by its own
// user or an admin, deleted with its role; the last admin keeps a login.
TEST_P(Conformance, LoginsAreRowsWithTheRulesOfTheirUsers) {
    std::string why;
    bool taken = false;
    // carl is given a role but no login, so that a login can be refused for clashing with a user's
    // name and not with another login.
    ASSERT_TRUE(alice_->grant("carl", Role::kOperator, &why)) << why;
    // The rows build on each other: bob's first row makes the login that the next two bob rows
    // clash with, and lets bob act as an operator in the last one. `taken` is expected only for a
    // clash with a login, not for the clash with the user carl.
    struct Case {
        const char *what, *user, *login;
        Role role;
        const char *refusal;  // "" when added
        bool taken;
    } adds[] = {
        {"an operator", "alice", "bob", Role::kOperator, "", false},
        {"the last admin made an operator", "alice", "alice", Role::kOperator, "last admin", false},
        {"an admin", "alice", "dora", Role::kAdmin, "", false},
        {"the same name", "alice", "bob", Role::kAdmin, "has a login already", true},
        {"but for case", "alice", "BOB", Role::kOperator, "differs only by case from the login",
         true},
        {"a user's name but for case", "alice", "Carl", Role::kOperator,
         "differs only by case from the user", false},
        {"a name beside the rule", "alice", "a b", Role::kOperator, "is not valid", false},
        {"by an operator", "bob", "erin", Role::kOperator, "needs the admin role", false},
    };
    for (const Case &c : adds) {
        SCOPED_TRACE(c.what);
        why.clear();
        // The flag starts as the opposite of what is expected, so a call that forgets to set it is
        // noticed.
        taken = !c.taken;
        EXPECT_EQ(
            as(c.user).addLogin(c.login, std::string("hash-of-") + c.login, c.role, &taken, &why),
            !*c.refusal)
            << why;
        // An added row has an empty refusal, which is found in any text, so this line tests only
        // the refused rows.
        EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        EXPECT_EQ(taken, c.taken);
    }
    EXPECT_EQ(alice_->loginHash("bob"), std::optional<std::string>("hash-of-bob"));
    EXPECT_EQ(alice_->roleOf("bob"), Role::kOperator);
    EXPECT_EQ(alice_->roleOf("dora"), Role::kAdmin);
    for (const char *refused : {"BOB", "Carl", "erin", "a b"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(alice_->loginHash(refused).has_value());
        EXPECT_FALSE(alice_->roleOf(refused).has_value());
    }
    EXPECT_FALSE(alice_->loginHash("alice").has_value()) << "a refused add stores no login";
    // The answer is the name as it was stored, bob for bOb, and the whole name has to match: bo
    // finds nothing.
    EXPECT_EQ(alice_->loginLike("bOb"), std::optional<std::string>("bob"));
    EXPECT_EQ(alice_->loginLike("bob"), std::optional<std::string>("bob"));
    EXPECT_FALSE(alice_->loginLike("bo").has_value());

    EXPECT_TRUE(as("bob").setLogin("bob", "bob-2", &why)) << why;
    EXPECT_FALSE(as("bob").setLogin("dora", "dora-2", &why));
    EXPECT_NE(why.find("needs the admin role"), std::string::npos) << why;
    // alice had a role but no login, as her add was refused above. Setting one creates it and
    // leaves her role alone; the last line of the test still finds her an admin.
    EXPECT_TRUE(alice_->setLogin("alice", "alice-1", &why)) << "added when there is none: " << why;
    EXPECT_EQ(alice_->loginHash("bob"), std::optional<std::string>("bob-2"));
    EXPECT_EQ(alice_->loginHash("dora"), std::optional<std::string>("hash-of-dora"));
    EXPECT_EQ(alice_->loginHash("alice"), std::optional<std::string>("alice-1"));

    EXPECT_FALSE(as("bob").deleteLogin("dora", &why));
    EXPECT_NE(why.find("needs the admin role"), std::string::npos) << why;
    ASSERT_TRUE(alice_->deleteLogin("bob", &why)) << why;
    EXPECT_FALSE(alice_->loginHash("bob").has_value());
    EXPECT_FALSE(alice_->roleOf("bob").has_value()) << "the role goes with the login";
    // With dora gone alice is the last admin again, which is what the refusal on the next line
    // depends on.
    ASSERT_TRUE(alice_->deleteLogin("dora", &why)) << why;
    EXPECT_FALSE(alice_->deleteLogin("alice", &why));
    EXPECT_NE(why.find("last admin"), std::string::npos) << why;
    EXPECT_EQ(alice_->loginHash("alice"), std::optional<std::string>("alice-1"));
    EXPECT_EQ(alice_->roleOf("alice"), Role::kAdmin);
}

// A login and its role are stored together or not at all: when the role cannot be
// written, the login added before it in the transaction is gone too.
TEST_P(Conformance, ALoginIsNeverKeptWithoutItsRole) {
    std::string why;
    bool taken = false;
    engines_->refuseRoleOf("bob");
    EXPECT_FALSE(alice_->addLogin("bob", "hash-1", Role::kOperator, &taken, &why));
    // The words come from the store's own error, so this also shows that the role's write was the
    // step that failed and that its text reaches the caller.
    EXPECT_NE(why.find("is refused"), std::string::npos) << why;
    EXPECT_FALSE(taken);
    EXPECT_FALSE(alice_->loginHash("bob").has_value());
    EXPECT_FALSE(alice_->loginLike("bob").has_value());
    EXPECT_FALSE(alice_->roleOf("bob").has_value());
    engines_->refuseRoleOf("");
    // That the same name can be added now shows that the failed try left nothing behind, and
    // hash-2 shows that the login is the new one.
    ASSERT_TRUE(alice_->addLogin("bob", "hash-2", Role::kOperator, &taken, &why)) << why;
    EXPECT_EQ(alice_->loginHash("bob"), std::optional<std::string>("hash-2"));
    EXPECT_EQ(alice_->roleOf("bob"), Role::kOperator);
}

// Adds of one login at once, each on an engine of its own: exactly one wins, and every
// other is refused as taken and replaces neither the winner's password nor its role.
TEST_P(Conformance, OfTwoAddsOfOneLoginAtOnceOneWins) {
    constexpr int kAdders = 4, kRounds = 5;
    std::vector<std::unique_ptr<zclsrv::StoreEngine>> engines;
    for (int a = 0; a < kAdders; ++a) engines.push_back(engines_->open());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Each round uses a new name, so every race starts with no login there, and the engines
        // are used again without being reopened.
        const std::string user = "user" + std::to_string(round);
        // These are vectors of int and not of bool on purpose: vector<bool> packs its elements
        // into shared bits, and threads setting neighbouring ones would race. Separate int
        // elements may be written at the same time.
        std::vector<int> added(kAdders, 0), taken(kAdders, 0);
        std::vector<std::string> failures(kAdders);
        std::vector<std::thread> adders;
        for (int a = 0; a < kAdders; ++a) {
            adders.emplace_back([&, a] {
                Registry registry(*engines[a], "alice");
                bool wasTaken = false;
                added[a] = registry.addLogin(user, "hash-" + std::to_string(a),
                                             a % 2 ? Role::kAdmin : Role::kOperator, &wasTaken,
                                             &failures[a]);
                taken[a] = wasTaken;
            });
        }
        for (std::thread &adder : adders) adder.join();
        int winners = 0, winner = -1;
        for (int a = 0; a < kAdders; ++a) {
            SCOPED_TRACE(a);
            // Each adder must have exactly one of the two: neither would be a failure of the
            // store, such as a lock not waited for, and both would contradict each other.
            EXPECT_NE(added[a], taken[a]) << "added, or refused as taken: " << failures[a];
            if (added[a]) winner = a, ++winners;
        }
        ASSERT_EQ(winners, 1);
        EXPECT_EQ(alice_->loginHash(user), "hash-" + std::to_string(winner));
        // The role asked for depends on the adder's number, so if adder 3 wins the hash must be
        // hash-3 and the role admin. A loser that overwrote either one would leave a pair that
        // does not fit the winner.
        EXPECT_EQ(alice_->roleOf(user), winner % 2 ? Role::kAdmin : Role::kOperator);
    }
}

// The engine's own add of a login is one step: of adds of one name at once, on engines of
// their own and outside any transaction, one is inserted and every other finds it there.
TEST_P(Conformance, AnEnginesAddOfALoginIsOneStep) {
    constexpr int kAdders = 4;
    std::vector<std::unique_ptr<zclsrv::StoreEngine>> engines;
    for (int a = 0; a < kAdders; ++a) engines.push_back(engines_->open());
    std::vector<zclsrv::StoreEngine::Insert> outcomes(kAdders);
    std::vector<std::string> failures(kAdders);
    std::vector<std::thread> adders;
    for (int a = 0; a < kAdders; ++a)
        adders.emplace_back([&, a] {
            // The Registry is left out here, so its transaction cannot hide an add that first
            // looks and then inserts. That would let two adders both find the name free.
            outcomes[a] = engines[a]->insertLogin(
                {"bob", "hash-" + std::to_string(a), "2026-01-02T03:04:05.678Z"}, &failures[a]);
        });
    for (std::thread &adder : adders) adder.join();
    int winner = -1;
    for (int a = 0; a < kAdders; ++a) {
        SCOPED_TRACE(a);
        // Losing must be reported as finding the login there, not as a failure, so an engine has
        // to wait out or retry a clash between connections.
        ASSERT_NE(outcomes[a], zclsrv::StoreEngine::Insert::kFailed) << failures[a];
        if (outcomes[a] != zclsrv::StoreEngine::Insert::kInserted) continue;
        EXPECT_EQ(winner, -1) << "two adds of one login were inserted";
        winner = a;
    }
    ASSERT_NE(winner, -1);
    const auto login = engine_->findLogin("bob");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->hash, "hash-" + std::to_string(winner));
    EXPECT_EQ(login->changed, "2026-01-02T03:04:05.678Z");
}

// ---- agents: tokens, one enrollment per host, check-ins and what they are owed ----------

TEST_P(Conformance, AgentsEnrollCheckInAndAreOwedTheNewestVersions) {
    // Two systems share the host db1, and web1 has its own. What the agent of db1 does must reach
    // both db1 systems where it concerns the host, and web1:QW never.
    add({{"db1:RD", "RD", "ip:#1<NM>db1</NM>", "N", "", "", ""},
         {"db1:UD", "UD", "ip:#1<NM>db1</NM>", "Y", "", "", ""},
         {"web1:QW", "QW", "ip:#2<NM>web1</NM>", "N", "", "", ""}});
    std::string why, token, host;
    ASSERT_TRUE(alice_->grant("bob", &why)) << why;
    Registry bob = as("bob");
    EXPECT_FALSE(zclsrv::AgentRegistry(bob).issueToken("db1", 60, 1, &token, &why));
    EXPECT_NE(why.find("admin"), std::string::npos) << why;
    zclsrv::AgentRegistry admin(*alice_);
    EXPECT_FALSE(admin.issueToken("nohost", 60, 1, &token, &why));
    ASSERT_TRUE(admin.issueToken("db1", 60, 1, &token, &why)) << why;
    // The lookup goes by what the store holds for a token, so asking with the clear token must
    // find nothing.
    EXPECT_EQ(engine_->findAgentToken(token), std::nullopt) << "kept only as its hash";

    // The agent's calls run for a user with no role: enrolling is allowed by the token, and
    // checking in by the enrollment, not by any role in the store.
    Registry nobody = as("");
    zclsrv::AgentRegistry agents(nobody);
    int status = 0;
    EXPECT_FALSE(agents.enroll(token + "x", "KEY", &host, &status, &why));
    EXPECT_EQ(status, 401);
    ASSERT_TRUE(agents.enroll(token, "KEY", &host, &status, &why)) << why;
    EXPECT_EQ(host, "db1");
    EXPECT_FALSE(agents.enroll(token, "KEY2", &host, &status, &why));
    EXPECT_EQ(status, 401) << "used up";
    // The first token is used up and would give 401 again. A fresh one gets past that check, so
    // the refusal can only be due to the host having an agent already.
    std::string second;
    ASSERT_TRUE(admin.issueToken("db1", 60, 1, &second, &why)) << why;
    EXPECT_FALSE(agents.enroll(second, "KEY2", &host, &status, &why));
    EXPECT_EQ(status, 409) << "enrolled already";
    EXPECT_EQ(agents.agentOf("db1")->signKey, "KEY");

    // The first check-in: the host goes online, and nothing is owed before a version.
    std::vector<zclsrv::Delivery> owed;
    ASSERT_TRUE(agents.checkIn("db1", 1, {}, &owed, &status, &why)) << why;
    EXPECT_TRUE(owed.empty());
    EXPECT_EQ(alice_->findSystem("db1:RD")->online, "Y");
    EXPECT_EQ(alice_->findSystem("web1:QW")->online, "N");
    // Even an admin cannot type the state of a system whose host has an enrolled agent, since that
    // state now follows the check-ins.
    EXPECT_FALSE(alice_->setOnline("db1:RD", "N", &why));
    EXPECT_NE(why.find("enrolled agent"), std::string::npos) << why;
    ChangeResult result;
    ASSERT_EQ(configure("alice", "db1:UD", {{"", "DB", "Port", "1"}}, &result), "");
    ASSERT_TRUE(agents.checkIn("db1", 2, {}, &owed, &status, &why)) << why;
    // Only db1:UD has a configuration version, so db1:RD on the same host is owed nothing.
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_EQ(owed[0].system.node, "db1:UD");
    EXPECT_EQ(owed[0].version.version, 1);
    // The second argument is a counter that has to be new for each check-in. 2 was used just
    // above, so the repeat is refused with 409 although all else about it is in order.
    EXPECT_FALSE(agents.checkIn("db1", 2, {}, &owed, &status, &why));
    EXPECT_EQ(status, 409) << "a counter used before";
    // The report says which version the node has, 1, and lists the steps taken with their times.
    // Having version 1 is what ends the debt for db1:UD.
    zclsrv::NodeReport applied{"db1:UD", 1, "h", {{"", 1, "fetched", "t1", ""}}};
    ASSERT_TRUE(agents.checkIn("db1", 3, {applied}, &owed, &status, &why)) << why;
    EXPECT_TRUE(owed.empty());
    ASSERT_TRUE(agents.checkIn("db1", 4, {applied}, &owed, &status, &why)) << why;
    EXPECT_EQ(engine_->receipts("db1:UD").size(), 1u) << "a step reported twice is kept once";
    // web1:QW belongs to another host, so the agent of db1 may not report for it and the whole
    // check-in is refused with 403.
    zclsrv::NodeReport foreign{"web1:QW", 0, "", {}};
    EXPECT_FALSE(agents.checkIn("db1", 5, {foreign}, &owed, &status, &why));
    EXPECT_EQ(status, 403);

    // A redelivery is owed once, until it is fetched again.
    ASSERT_TRUE(zclsrv::AgentRegistry(bob).redeliver("db1:UD", &why)) << why;
    // The node still reports version 1 as applied, so without the redelivery nothing would be
    // owed; the request outweighs the report.
    EXPECT_EQ(agents.owedTo("db1", {applied}).size(), 1u);
    // The time t2 makes this a second fetch; the step of t1 is already stored and would count as a
    // repeat. After it, the older report alone again leaves nothing owed.
    zclsrv::NodeReport refetched{"db1:UD", 1, "h", {{"", 1, "fetched", "t2", ""}}};
    ASSERT_TRUE(agents.checkIn("db1", 6, {refetched}, &owed, &status, &why)) << why;
    EXPECT_TRUE(agents.owedTo("db1", {applied}).empty());
    const std::vector<zclsrv::VersionStatus> versions = agents.configStatus("db1:UD");
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].steps.front().step, "stored");

    // Silent: offline with the reason; revoked: refused, and typed states work again.
    ASSERT_TRUE(agents.markSilentOffline(zclsrv::epochSecondsOf("2999-01-01T00:00:00.000Z"),
                                         "silent", &why))
        << why;
    EXPECT_EQ(alice_->findSystem("db1:RD")->online, "N");
    // The two changes are going online at the first check-in and offline now. The later check-ins
    // added none, as the host was online already.
    const std::vector<zclsrv::OnlineChange> changes = agents.onlineChanges("db1");
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_FALSE(changes[1].online);
    EXPECT_EQ(changes[1].reason, "silent");
    EXPECT_FALSE(zclsrv::AgentRegistry(bob).revokeAgent("db1", &why));
    ASSERT_TRUE(admin.revokeAgent("db1", &why)) << why;
    // The counter 7 is new, so the 403 comes from the revocation and not from a repeated counter.
    EXPECT_FALSE(agents.checkIn("db1", 7, {}, &owed, &status, &why));
    EXPECT_EQ(status, 403);
    EXPECT_TRUE(alice_->setOnline("db1:RD", "Y", &why)) << why;
}

TEST(AgentTimes, EpochSecondsReadTheStoresTimeTexts) {
    for (const long long seconds : {0LL, 86399LL, 951782400LL, 1798675200LL, 4102444800LL}) {
        SCOPED_TRACE(seconds);
        // The text is written with 123 milliseconds, and reading it back must give the whole
        // seconds. 86399 is the last second of the first day, 24 * 60 * 60 - 1, where an error in
        // splitting days from hours would show.
        EXPECT_EQ(zclsrv::epochSecondsOf(zclsrv::detail::utcTimeText(seconds, 123)), seconds);
    }
    // A text that is no time gives -1, which cannot be mistaken for the valid time 0 tested above.
    EXPECT_EQ(zclsrv::epochSecondsOf("soon"), -1);
}

INSTANTIATE_TEST_SUITE_P(Engines, Conformance, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<EngineFactory> &engine) {
                             return std::string(engine.param.name);
                         });

}  // namespace
}  // namespace servertest
