// changes_test.cpp - safe changes end to end: merge per instance, dry run and the change
// shown before the question, diff, rollback, unset, history counts, system removal,
// roles, registration rules and the update of an older store, with the built zcl on a
// temporary store.
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include "qarcry.h"
#include "zcl_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;

// Runs the zcl command as a user would and judges it by exit code, printed text and JSON output,
// starting each test from a store into which a topology was imported. configure() creates versions
// through configuresystem, and history() and entries() read them back through zcl. Passwords come
// back masked there, so storedValue() and decrypt() go round the command, to the store file and
// the key. The version numbers and counts a test expects follow from the order of its earlier
// calls, so adding or moving a call that stores a version shifts what comes after it.
class ChangesTest : public ZclTest {
protected:
    void SetUp() override {
        ZclTest::SetUp();
        // A failed ASSERT inside importTopology() only leaves that function. The wrapper makes it
        // end SetUp as a fatal failure too, and GoogleTest then skips the test body instead of
        // running it without the systems.
        ASSERT_NO_FATAL_FAILURE(importTopology());
    }

    // The -f at the end answers the question in advance, so no input is needed. Without an
    // INSTANCE= property the entries land where config unset looks when it gets no --instance,
    // which the role test relies on.
    void configure(const std::vector<std::string> &properties) {
        std::vector<std::string> args{"configuresystem", "-m", "db1:UD", "-p"};
        args.insert(args.end(), properties.begin(), properties.end());
        args.push_back("-f");
        mustRun(args);
    }

    // The array runs from oldest to newest, so in a history that begins at version 1, index i
    // holds version i + 1. It can also be asked for a removed system whose history was kept.
    json history(const std::string &node = "db1:UD") {
        return jsonOf({"config", "history", node, "--json"});
    }

    // "INSTANCE/SECTION.ENTRY=VALUE" of each entry of the newest version (or of `version`).
    std::vector<std::string> entries(const std::string &version = "") {
        // Passwords are shown as ***, so two equal lists prove equal names and equal clear values
        // but not equal passwords. Compare storedValue() for those.
        std::vector<std::string> args{"config", "show", "db1:UD", "--json"};
        // An empty version means the option is left out, which makes config show choose the
        // newest.
        if (!version.empty()) args.insert(args.end(), {"--version", version});
        const json shown = jsonOf(args);
        std::vector<std::string> found;
        for (const json &e : shown["entries"])
            found.push_back(e["instance"].get<std::string>() + "/" +
                            e["section"].get<std::string>() + "." + e["entry"].get<std::string>() +
                            "=" + e["value"].get<std::string>());
        return found;
    }

    // The stored (encrypted) text of db1:UD's entry `entry` in `version`, read from the
    // store file itself.
    std::string storedValue(long long version, const std::string &entry) {
        sqlite3 *db = nullptr;
        // EXPECT is used because a fatal ASSERT returns without a value and so cannot stand in a
        // function that returns a string. Opening read-only keeps this look at the file from
        // creating or altering it.
        EXPECT_EQ(
            sqlite3_open_v2(path("store/store.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
        sqlite3_stmt *stmt = nullptr;
        // ENTRY holds only the part after the dot, so callers pass Password and not DB.Password.
        // Neither section nor instance is in the condition, so the name has to be unique within
        // the version for the result to be definite.
        sqlite3_prepare_v2(db,
                           "SELECT VALUE FROM ZCLCONFIGENTRY WHERE NODE = 'db1:UD' AND VERSION = ?1"
                           " AND ENTRY = ?2",
                           -1, &stmt, nullptr);
        sqlite3_bind_int64(stmt, 1, version);
        sqlite3_bind_text(stmt, 2, entry.c_str(), -1, SQLITE_TRANSIENT);
        std::string value;
        // The column text belongs to the statement and is gone once it is finalized, so it is
        // copied into value first. When no row matches, value stays empty.
        if (sqlite3_step(stmt) == SQLITE_ROW)
            value = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return value;
    }

    // The clear text of an encrypted value, with the test's key.
    std::string decrypt(const std::string &value) {
        // The decryption runs in the test's own process and not in a zcl child, so the key path
        // has to be put into this process's environment. It is taken out again right after the
        // call.
        setenv("QAR_KEYFILE", path("key/key").c_str(), 1);
        // The call takes a pointer to writable characters, which the const parameter cannot give,
        // so it works on a copy.
        std::string input = value;
        char *plain = nullptr;
        int length = 0;
        const int rc = CRY_Decrypt(&input[0], static_cast<int>(input.size()), &plain, &length);
        unsetenv("QAR_KEYFILE");
        // A failure comes back as the error text in parentheses, so a failed comparison prints the
        // reason. The clear text is built from the returned length and copied before CRY_Free
        // releases the buffer.
        std::string clear = rc == CRY_OK ? std::string(plain, static_cast<std::size_t>(length))
                                         : "(" + std::string(CRY_ErrorText(rc)) + ")";
        CRY_Free(plain);
        return clear;
    }
};

TEST_F(ChangesTest, ConfigureMergesIntoItsInstanceAndKeepsTheRest) {
    configure({"INSTANCE=prod", "DB.Port=5432", "DB.User=mon", "DB.Password=pw-1"});
    configure({"INSTANCE=prod", "DB.Port=5433"});
    configure({"INSTANCE=test", "DB.Port=6000"});
    // The second call named only DB.Port, yet DB.User and DB.Password are still there: what a call
    // leaves out is kept. The third call works on test and leaves prod alone.
    EXPECT_EQ(entries(), (std::vector<std::string>{"prod/DB.Port=5433", "prod/DB.User=mon",
                                                   "prod/DB.Password=***", "test/DB.Port=6000"}));
    const json versions = history();
    ASSERT_EQ(versions.size(), 3u);
    // One row for each configure above: the first adds Port, User and Password, the second changes
    // Port from 5432 to 5433, and the third adds Port to test. INSTANCE selects where to write and
    // is not counted as an entry.
    const struct { int added, changed, removed; } counts[] = {{3, 0, 0}, {0, 1, 0}, {1, 0, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(versions[i]["added"], counts[i].added);
        EXPECT_EQ(versions[i]["changed"], counts[i].changed);
        EXPECT_EQ(versions[i]["removed"], counts[i].removed);
    }
    EXPECT_TRUE(Contains(zcl({"config", "history", "db1:UD"}).out, "+0 ~1 -0"));

    // Nothing new: only the instance, the values stored already, the same password.
    for (const std::vector<std::string> &again : {std::vector<std::string>{"INSTANCE=prod"},
                                                  {"INSTANCE=prod", "DB.User=mon"},
                                                  {"INSTANCE=prod", "DB.Password=pw-1"}}) {
        SCOPED_TRACE(again.back());
        // The call is spelled out here because configure() does not hand back the output, and the
        // message is what tells an unchanged run from one that stored something.
        std::vector<std::string> args{"configuresystem", "-m", "db1:UD", "-p"};
        args.insert(args.end(), again.begin(), again.end());
        args.push_back("-f");
        const ProcessResult r = zcl(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, "already held these values; no new version was stored"));
        // The count stays at the three versions from above. The repeated password has to be
        // recognised as the same value even though the store holds it encrypted.
        EXPECT_EQ(history().size(), 3u);
    }
}

// Runs at once each merge into the newest version: none loses another's entry.
TEST_F(ChangesTest, ConcurrentConfiguresKeepEveryEntry) {
    constexpr int kRuns = 8;
    std::vector<std::unique_ptr<Process>> children;
    // All children are started before the first one is waited for, so that their runs can overlap.
    // Each writes a key of its own, E.K0 to E.K7, so a merge based on an outdated version would
    // show up as a missing entry.
    for (int i = 0; i < kRuns; ++i)
        children.push_back(startZcl({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod",
                                     "E.K" + std::to_string(i) + "=" + std::to_string(i), "-f"}));
    for (auto &child : children) {
        const ProcessResult r = child->finish(kLimit);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    // Both counts are needed. Eight versions alone would not show that the newest one holds all
    // eight keys, and eight entries alone would not show that each run stored a version of its
    // own.
    EXPECT_EQ(entries().size(), static_cast<std::size_t>(kRuns));
    EXPECT_EQ(history().size(), static_cast<std::size_t>(kRuns));
}

TEST_F(ChangesTest, DryRunShowsTheChangeMaskedAndSendsNothing) {
    configure({"INSTANCE=prod", "DB.Port=5432", "DB.Password=old-Secret-1"});
    const ProcessResult r =
        zcl({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=5433",
             "DB.Password=new-Secret-2", "LOG.Level=x", "--dry-run"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // LOG.Level is the one added, and DB.Port and DB.Password are the two changed. Nothing is left
    // to count as unchanged, because both stored entries were given new values.
    EXPECT_TRUE(Contains(r.out, "Instance prod: 1 added, 2 changed, 0 removed, 0 unchanged"));
    // The name column is as wide as its longest name plus two spaces: DB.Password has 11
    // characters, so DB.Port with 7 is followed by six spaces. In the later table, where DB.Port
    // stands alone, only two follow.
    EXPECT_TRUE(Contains(r.out, "changed  DB.Port      5432 -> 5433"));
    EXPECT_TRUE(Contains(r.out, "changed  DB.Password  *** -> ***"));
    EXPECT_TRUE(Contains(r.out, "added    LOG.Level    x"));
    EXPECT_TRUE(Contains(r.out, "Dry run: nothing was sent."));
    // Secret- occurs in both the old and the new password, so one search covers both, in standard
    // output and standard error alike.
    EXPECT_TRUE(Lacks(r.out + r.err, "Secret-"));
    EXPECT_TRUE(Lacks(r.out, "ZCLCS008I"));
    EXPECT_EQ(history().size(), 1u) << "a dry run stores nothing";

    // A refusal, by the command or by the controller, has the status of a run that sends.
    EXPECT_EQ(zcl({"configuresystem", "-m", "hub:YB", "-p", "A.B=1", "--dry-run"}).exitCode, 9);
    const ProcessResult offline =
        zcl({"configuresystem", "-m", "web1:PG", "-p", "PG.CONFIG=c", "PG.RESTART=N", "--dry-run"});
    EXPECT_EQ(offline.exitCode, 9) << offline.out << offline.err;
    EXPECT_TRUE(Contains(offline.err, "ZCLCS017E"));
    // A registered system without versions answers with an empty array and not with an error.
    EXPECT_EQ(history("web1:PG"), json::array());

    // Without -f the same table comes before the question.
    const ProcessResult asked =
        zcl({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=7"}, "n\n");
    EXPECT_EQ(asked.exitCode, 10) << asked.out << asked.err;
    // The old value is still 5432, which also shows that the dry run before it did not store 5433.
    const std::size_t table = asked.out.find("changed  DB.Port  5432 -> 7");
    ASSERT_NE(table, std::string::npos) << asked.out;
    EXPECT_LT(table, asked.out.find("Enter Y or N"));
    EXPECT_EQ(history().size(), 1u);
}

TEST_F(ChangesTest, DiffComparesTwoStoredVersions) {
    configure({"INSTANCE=prod", "DB.Port=1", "DB.User=a"});
    configure({"INSTANCE=prod", "DB.Port=2"});
    configure({"INSTANCE=prod", "DB.Password=pw"});
    // Without version numbers the two newest versions are compared, here 2 and 3.
    const ProcessResult last = zcl({"config", "diff", "db1:UD"});
    EXPECT_EQ(last.exitCode, 0) << last.err;
    EXPECT_TRUE(Contains(last.out, "from version 2 to version 3"));
    EXPECT_TRUE(Contains(last.out, "added   DB.Password  ***"));
    // Between versions 1 and 2 only DB.Port differs, from 1 to 2, and DB.User is the one unchanged
    // entry.
    const json oneToTwo = jsonOf({"config", "diff", "db1:UD", "1", "2", "--json"});
    EXPECT_EQ(oneToTwo["changed"], 1);
    EXPECT_EQ(oneToTwo["unchanged"], 1);
    EXPECT_EQ(oneToTwo["changes"][0]["before"], "1");
    EXPECT_EQ(oneToTwo["changes"][0]["after"], "2");
    // A single number is the starting version and the newest is the end. The changes are then
    // DB.Port at index 0 and the added DB.Password at index 1; DB.User did not change and takes no
    // place between them.
    const json toNewest = jsonOf({"config", "diff", "db1:UD", "1", "--json"});
    EXPECT_EQ(toNewest["to"], 3);
    EXPECT_EQ(toNewest["changes"][1]["after"], "***");

    // Status 1 is for an argument that cannot be a version, such as x or 0, since versions count
    // from 1. Status 4 is for a well-formed number the store does not have, such as 4 or 9 when
    // there are three.
    const struct {
        std::vector<std::string> args;
        int exitCode;
    } refused[] = {
        {{"config", "diff", "db1:UD", "9"}, 4},
        {{"config", "diff", "db1:UD", "x"}, 1},
        {{"config", "show", "db1:UD", "--version", "0"}, 1},
        {{"config", "show", "db1:UD", "--version", "4"}, 4},
    };
    for (const auto &row : refused) {
        SCOPED_TRACE(row.args.back());
        EXPECT_EQ(zcl(row.args).exitCode, row.exitCode);
    }
}

TEST_F(ChangesTest, RollbackStoresTheOldVersionWithItsPasswordAsStored) {
    configure({"INSTANCE=prod", "DB.Port=1", "DB.Password=first-Pw"});
    configure({"INSTANCE=prod", "DB.Port=2", "DB.Password=second-Pw", "LOG.Level=x"});
    EXPECT_EQ(entries("1"), (std::vector<std::string>{"prod/DB.Port=1", "prod/DB.Password=***"}));

    const ProcessResult declined = zcl({"config", "rollback", "db1:UD", "1"}, "n\n");
    EXPECT_EQ(declined.exitCode, 10) << declined.out << declined.err;
    // The change is shown from the present state to the one being restored, so LOG.Level, which
    // only version 2 has, appears as removed.
    EXPECT_TRUE(Contains(declined.out, "removed  LOG.Level    x"));
    EXPECT_EQ(zcl({"config", "rollback", "db1:UD", "1", "--dry-run"}).exitCode, 0);
    // Neither the declined run nor the dry run has stored anything, so the rollback below becomes
    // version 3.
    EXPECT_EQ(history().size(), 2u);

    const ProcessResult r = zcl({"config", "rollback", "db1:UD", "1", "-f"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Stored version 3 of db1:UD."));
    // A rollback appends a copy of the old version and leaves versions 1 and 2 in place, so the
    // newest entries must match those of version 1.
    EXPECT_EQ(entries(), entries("1"));
    const json versions = history();
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_EQ(versions[2]["action"], "rollback");
    // The source is the number of the version that was restored, and the one removed entry is
    // LOG.Level.
    EXPECT_EQ(versions[2]["source"], 1);
    EXPECT_EQ(versions[2]["removed"], 1);
    // The stored text is reused, not encrypted again, and still decrypts.
    EXPECT_EQ(storedValue(3, "Password"), storedValue(1, "Password"));
    // Equal stored texts alone would not show that the password is still usable, so the copy is
    // also decrypted and compared with the value first given.
    EXPECT_EQ(decrypt(storedValue(3, "Password")), "first-Pw");
    EXPECT_TRUE(Lacks(storeBytes(), "first-Pw"));

    EXPECT_EQ(zcl({"config", "rollback", "db1:UD", "7", "-f"}).exitCode, 4);
    // Unlike config diff, rollback has no default version, so leaving it out is a usage error.
    EXPECT_EQ(zcl({"config", "rollback", "db1:UD"}).exitCode, 1);
}

TEST_F(ChangesTest, UnsetStoresAVersionWithoutTheEntries) {
    configure({"INSTANCE=prod", "DB.Port=1", "DB.User=a", "LOG.Level=x"});
    const ProcessResult r =
        zcl({"config", "unset", "db1:UD", "--instance", "prod", "DB.User", "LOG.Level", "-f"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Both names were given in one command and are gone in one new version, which is why the
    // history below shows a single unset with two removed.
    EXPECT_EQ(entries(), (std::vector<std::string>{"prod/DB.Port=1"}));
    EXPECT_EQ(history()[1]["action"], "unset");
    EXPECT_EQ(history()[1]["removed"], 2);

    // Status 4 means the named entry is not in the instance addressed, and 1 means the arguments
    // themselves are wrong. The first row repeats the unset that has just succeeded, so DB.User is
    // no longer there to find.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char *message;
    } refused[] = {
        {{"config", "unset", "db1:UD", "--instance", "prod", "DB.User", "-f"},
         4,
         "no entry DB.User"},
        {{"config", "unset", "db1:UD", "DB.Port", "-f"}, 4, "no entry DB.Port"},  // instance ""
        {{"config", "unset", "db1:UD", "Port", "-f"}, 1, "is not SECTION.ENTRY"},
        {{"config", "unset", "db1:UD", "-f"}, 1, "name the entries"},
    };
    for (const auto &row : refused) {
        SCOPED_TRACE(row.message);
        const ProcessResult refusal = zcl(row.args);
        EXPECT_EQ(refusal.exitCode, row.exitCode) << refusal.out << refusal.err;
        EXPECT_TRUE(Contains(refusal.err, row.message));
    }
    // Still the configure and the one successful unset: a refusal stores no version.
    EXPECT_EQ(history().size(), 2u);
}

// An entry that is only in another instance is named with that instance; with it, the
// unset goes through.
TEST_F(ChangesTest, UnsetOfAnEntryOfAnotherInstanceSaysWhichHoldsIt) {
    configure({"INSTANCE=prod", "DB.User=app", "DB.Port=5432"});
    const ProcessResult r = zcl({"config", "unset", "db1:UD", "DB.User", "-f"});
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err,
                         "zcl config unset: \"db1:UD\" has no entry DB.User; instance "
                         "prod holds it: give --instance prod. Nothing was changed."));
    EXPECT_EQ(history().size(), 1u);
    // Here --instance follows the entry name, while the test above gives it first; both orders
    // have to work.
    mustRun({"config", "unset", "db1:UD", "DB.User", "--instance", "prod", "-f"});
    EXPECT_EQ(entries(), std::vector<std::string>{"prod/DB.Port=5432"});
}

TEST_F(ChangesTest, RemoveAsksKeepsTheHistoryAndPurgeDeletesIt) {
    configure({"DB.Port=1"});
    EXPECT_EQ(zcl({"system", "remove", "db1:UD"}, "n\n").exitCode, 10);
    // Input that ends without an answer counts as a refusal, so a run with nobody to answer it
    // removes nothing.
    EXPECT_EQ(zcl({"system", "remove", "db1:UD"}, "").exitCode, 10) << "no answer is no";
    EXPECT_TRUE(jsonOf({"system", "show", "db1:UD", "--json"}).is_object());

    // Others are reached through hub:YB: refused unless --detach-dependents.
    const ProcessResult routed = zcl({"system", "remove", "hub:YB", "-f"});
    EXPECT_EQ(routed.exitCode, 4) << routed.out << routed.err;
    EXPECT_TRUE(Contains(routed.err, "other systems are reached through 'hub:YB'"));

    const ProcessResult removed = zcl({"system", "remove", "db1:UD"}, "y\n");
    EXPECT_EQ(removed.exitCode, 0) << removed.out << removed.err;
    EXPECT_TRUE(Contains(removed.out, "its 1 configuration versions are kept"));
    const ProcessResult kept = zcl({"config", "history", "db1:UD"});
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_TRUE(Contains(kept.out, "db1:UD was removed from the store"));
    // The history outlives the registration, so it can still be read after the removal.
    EXPECT_EQ(history().size(), 1u);
    EXPECT_EQ(zcl({"system", "add", "db1:UD", "--product", "PG"}).exitCode, 4)
        << "the name stays taken for its history's product";

    // The system is already removed at this point, so --purge also has to work on a name of which
    // only the history is left.
    mustRun({"system", "remove", "db1:UD", "--purge", "-f"});
    // With the history gone the name is unknown, which gives status 4. After the name is added
    // again, the same query succeeds with an empty array.
    EXPECT_EQ(zcl({"config", "history", "db1:UD"}).exitCode, 4);
    mustRun({"system", "add", "db1:UD", "--product", "UD"});
    EXPECT_EQ(history(), json::array()) << "a new system starts a history of its own";
    mustRun({"system", "remove", "hub:YB", "--detach-dependents", "-f"});
}

// -f and --force answer the question in advance, as on every command; the question names
// the systems reached through the one removed, and while there are any the removal is
// refused unless --detach-dependents, which clears their route and notes it with each.
TEST_F(ChangesTest, RemovalNamesTheSystemsReachedThroughItAndDetachesThemOnlyWhenAsked) {
    // The names stand in the order in which the messages list them, because the checks below
    // compare whole sentences.
    const std::string dependants = "db1:RD, db1:UD, web1:PG and web1:QW";
    const json before = jsonOf({"system", "list", "--json"});
    for (const char *force : {"-f", "--force"}) {
        SCOPED_TRACE(force);
        const ProcessResult r = zcl({"system", "remove", "hub:YB", force}, "y\n");
        // The y on standard input makes no difference, and no question may appear: the refusal
        // comes before the asking, and -f answers only the question.
        EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "other systems are reached through 'hub:YB' (" + dependants +
                                        "); remove them first, or give --detach-dependents"));
        EXPECT_TRUE(Lacks(r.out, "Enter Y or N"));
    }
    const ProcessResult declined =
        zcl({"system", "remove", "hub:YB", "--detach-dependents"}, "n\n");
    EXPECT_EQ(declined.exitCode, 10) << declined.out << declined.err;
    EXPECT_TRUE(Contains(declined.out,
                         "Remove the managed system hub:YB (its 0 configuration "
                         "versions are kept), and clear the route of " +
                             dependants + ", reached through it? Enter Y or N: "));
    // Compares the whole list and not just its length, so a route cleared in spite of the declined
    // question would be noticed.
    EXPECT_EQ(jsonOf({"system", "list", "--json"}), before) << "nothing changed";

    const ProcessResult removed =
        zcl({"system", "remove", "hub:YB", "--detach-dependents", "--json"}, "y\n");
    ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
    // All of standard output has to parse as one JSON document, so with --json the question must
    // not be printed there.
    const json result = json::parse(removed.out);
    EXPECT_EQ(result["action"], "remove");
    ASSERT_EQ(result["systems"].size(), 5u) << "the removed one, then those it was the route of";
    EXPECT_EQ(result["systems"][0]["node"], "hub:YB");
    const json after = jsonOf({"system", "list", "--json"});
    ASSERT_EQ(after.size(), 4u);
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(after[i]["node"].get<std::string>());
        EXPECT_TRUE(after[i]["thruNode"].is_null()) << "no system points at the removed one";
        // Index 0 of the result is the removed hub:YB, so the detached systems are shifted by one:
        // result entry 1 matches list entry 0. The remaining order is that of system list.
        EXPECT_EQ(result["systems"][i + 1], after[i]);
        // The note is read back through a separate command, which shows that it was stored with
        // each system and not merely printed by the removal.
        const json shown = jsonOf({"system", "show", after[i]["node"], "--json"});
        ASSERT_EQ(shown["clearedRoutes"].size(), 1u);
        EXPECT_EQ(shown["clearedRoutes"][0]["thruNode"], "hub:YB");
        EXPECT_EQ(shown["clearedRoutes"][0]["user"], login());
    }
    const ProcessResult shown = zcl({"system", "show", "db1:UD"});
    EXPECT_TRUE(
        Contains(shown.out, "Route cleared:  through hub:YB until " + login() + " removed it, "));
    const ProcessResult history = zcl({"config", "history", "db1:UD"});
    EXPECT_EQ(history.exitCode, 0) << history.err;
    EXPECT_TRUE(Contains(history.out,
                         "db1:UD was reached through hub:YB until " + login() + " removed it, "));
    // A system reached through nothing asks and is removed as before.
    mustRun({"system", "add", "x1:UD", "--product", "UD"});
    mustRun({"system", "add", "x2:UD", "--product", "UD"});
    for (const char *node : {"x1:UD", "x2:UD"}) {
        SCOPED_TRACE(node);
        // Nothing is reached through these two, so the question must go straight from the kept
        // versions to Enter, with no part about clearing routes.
        const ProcessResult asked = zcl({"system", "remove", node}, "");
        EXPECT_EQ(asked.exitCode, 10) << "no answer is no";
        EXPECT_TRUE(Contains(asked.out, "Remove the managed system " + std::string(node) +
                                            " (its 0 configuration versions are kept)? Enter"));
    }
    mustRun({"system", "remove", "x1:UD", "-f"});
    mustRun({"system", "remove", "x2:UD", "--force"});
    // The two extra systems are gone and the four detached ones remain, so -f and --force both
    // completed the removal.
    EXPECT_EQ(jsonOf({"system", "list", "--json"}).size(), 4u);
}

// A removed system registered again, as its history's product, goes on with that history;
// as another product it is refused while the history is kept.
TEST_F(ChangesTest, ARemovedSystemRegisteredAgainGoesOnWithItsHistory) {
    configure({"DB.Port=1"});
    configure({"DB.Port=2"});
    mustRun({"system", "remove", "db1:UD", "-f"});
    const ProcessResult other = zcl({"system", "add", "db1:UD", "--product", "PG"});
    EXPECT_EQ(other.exitCode, 4) << other.out << other.err;
    EXPECT_TRUE(Contains(other.err, "was removed and its history kept for product UD"));
    EXPECT_TRUE(Contains(other.err, "--purge"));

    // The registration went with the removal and only the history was kept, so host, address and
    // route are given again.
    const ProcessResult again = zcl({"system", "add", "db1:UD", "--product", "UD", "--host", "db1",
                                     "--address", "ip.pipe:#192.0.2.11[1918]", "--thru", "hub:YB"});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_TRUE(Contains(again.out, "Its configuration history, kept since its removal, goes on."));
    EXPECT_EQ(history().size(), 2u);
    EXPECT_TRUE(Lacks(zcl({"config", "history", "db1:UD"}).out, "was removed")) << "registered";
    configure({"DB.Port=3"});
    const json versions = history();
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_EQ(versions[2]["version"], 3) << "the next version follows the kept ones";
    // DB.Port goes from 2 to 3 and counts as changed. Had the comparison started from nothing, it
    // would have counted as added.
    EXPECT_EQ(versions[2]["changed"], 1) << "against the kept newest";
}

// The same topology imported again changes nothing and succeeds; a file that gives a
// registered system other fields is refused, naming the first such system and field.
TEST_F(ChangesTest, ImportingTheSameTopologyAgainChangesNothing) {
    const std::string topology = std::string(ZCL_SOURCE_DIR) + "/examples/topology.json";
    const json before = jsonOf({"system", "list", "--json"});
    const ProcessResult again = zcl({"system", "import", topology});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_TRUE(
        Contains(again.out, "Imported 0 managed systems from " + topology + "; 5 unchanged"));
    const json document = jsonOf({"system", "import", topology, "--json"});
    // Only newly imported systems are listed; those already present with the same fields appear
    // just as a number.
    EXPECT_EQ(document["systems"], json::array());
    EXPECT_EQ(document["unchanged"], 5);
    EXPECT_EQ(jsonOf({"system", "list", "--json"}), before);

    // The output of system list is itself used as an import file, so the two formats have to stay
    // compatible. Adding one system to the five known ones gives the expected 1 imported and 5
    // unchanged.
    json changed = before;
    changed.push_back({{"node", "new1:UD"}, {"product", "UD"}});
    std::ofstream(path("more.json")) << changed.dump();
    const ProcessResult more = zcl({"system", "import", path("more.json")});
    EXPECT_EQ(more.exitCode, 0) << more.out << more.err;
    EXPECT_TRUE(Contains(more.out,
                         "Imported 1 managed systems from " + path("more.json") + "; 5 unchanged"));

    // The value is a JSON value because the fields differ in type: product and version are
    // strings, while online is a boolean that the message shows as Y or N.
    const struct {
        const char *name, *field, *message;
        json value;
    } conflicts[] = {
        {"another product", "product", "product UD, not PG", "PG"},
        {"another version", "version", "version 06.30.00, not 07.00", "07.00"},
        {"offline", "online", "online state Y, not N", false},
    };
    const json now = jsonOf({"system", "list", "--json"});
    // The loop edits systems by index, so these two checks stop the test if the list order changes
    // and the wrong system would be altered.
    ASSERT_EQ(now[1]["node"], "db1:UD");
    ASSERT_EQ(now[2]["node"], "hub:YB");
    for (const auto &row : conflicts) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh copy, so exactly one field of db1:UD differs and the
        // message can name only that one.
        json file = now;
        file[1][row.field] = row.value;
        file[2]["version"] = "09.00";  // hub:YB differs too, later in the file
        std::ofstream(path("conflict.json")) << file.dump();
        const ProcessResult r = zcl({"system", "import", path("conflict.json")});
        EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "the managed system 'db1:UD' is already in the store " +
                                        path("store/store.db") +
                                        ", with other fields: " + row.message));
        EXPECT_TRUE(Contains(r.err, "Nothing was imported"));
        // The import is all or nothing: after the refusal the list equals the one taken before the
        // loop.
        EXPECT_EQ(jsonOf({"system", "list", "--json"}), now);
    }
}

TEST_F(ChangesTest, OnlyAnAdminManagesUsersAndSystemsAndTheLastAdminStays) {
    const std::string me = login();
    mustRun({"user", "grant", "zz-ops"});
    // The grant named no role, so operator is the default. That is also why the plain grant to the
    // test's own user below would take the admin role away, and is refused.
    EXPECT_EQ(jsonOf({"user", "list", "--json"})[1]["role"], "operator");

    // The last admin can be neither revoked nor made an operator.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"user", "revoke", me}, {"user", "grant", me}}) {
        SCOPED_TRACE(args[1]);
        const ProcessResult r = zcl(args);
        EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "is the last admin"));
    }

    // An admin hands over; the operator left configures, rolls back and unsets only.
    mustRun({"user", "grant", "zz-admin", "--role", "admin"});
    // This succeeds only because zz-admin was made admin just before; in the opposite order it
    // would be refused as a change to the last admin.
    mustRun({"user", "grant", me, "--role", "operator"});
    configure({"DB.Port=1"});
    configure({"DB.Port=2"});
    mustRun({"config", "rollback", "db1:UD", "1", "-f"});
    mustRun({"config", "unset", "db1:UD", "DB.Port", "-f"});
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"user", "grant", "zz-other"},
          {"user", "revoke", "zz-ops"},
          {"system", "add", "db9:UD", "--product", "UD"},
          {"system", "remove", "db1:UD", "-f"},
          {"system", "online", "web1:QW"},
          {"system", "import", std::string(ZCL_SOURCE_DIR) + "/examples/topology.json"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const ProcessResult r = zcl(args);
        // Status 2 stands for a missing role, distinct from the 4 of a refused change. The -f on
        // the removal does not get round it.
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "this needs the admin role"));
    }
    // The user list holds the test's own user, zz-ops and zz-admin: zz-other was not added and
    // zz-ops was not revoked.
    EXPECT_EQ(jsonOf({"user", "list", "--json"}).size(), 3u);
}

TEST_F(ChangesTest, RegistrationRulesHoldForAddAndImport) {
    // Malformed values give status 1, and well-formed ones that do not fit the store give 4. All
    // rows register the same name, so the accepted one has to stay last, or the rows after it
    // would meet a system that already exists.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char *message;
    } rows[] = {
        {{"--product", "ud"}, 1, "upper-case letters and digits"},
        {{"--product", "B"}, 1, "shorter than two characters"},
        {{"--product", "UDX"}, 1, "longer than 2"},
        {{"--product", "UD", "--version", "6..30"}, 1, "groups separated by single dots"},
        {{"--product", "UD", "--version", "v6"}, 1, "digits and dots"},
        {{"--product", "UD", "--thru", "db1:RD"}, 4, "not a management server (product RD)"},
        {{"--product", "UD", "--thru", "nosuch:YB"}, 4, "not registered"},
        {{"--product", "UD", "--thru", "hub:YB", "--version", "06.30"}, 0, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        std::vector<std::string> args{"system", "add", "db9:UD"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ProcessResult r = zcl(args);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, row.message));
    }

    // The first text repeats a key, which an ordinary JSON parse accepts by keeping one of the
    // values. The second puts a zero character inside a name, and the message has to show it as a
    // visible escape. The third names a route to a system that comes later in the same file.
    const struct {
        const char *json;
        const char *message;
    } files[] = {
        {R"({"systems": [{"node": "a:UD", "product": "UD", "node": "b:UD"}]})",
         "the key \"node\" is given twice"},
        {R"({"systems": [{"node": "a\u0000b", "product": "UD"}]})", "a\\x00b"},
        {R"({"systems": [{"node": "a:UD", "product": "UD", "thruNode": "m:YB"},
                         {"node": "m:YB", "product": "YB"}]})",
         ""},
    };
    for (const auto &file : files) {
        SCOPED_TRACE(file.message);
        std::ofstream(path("t.json")) << file.json;
        const ProcessResult r = zcl({"system", "import", path("t.json")});
        EXPECT_EQ(r.exitCode, *file.message ? 1 : 0) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, file.message));
    }
    // The file lists a:UD before the m:YB it is reached through, so the order within an import
    // must not matter. That a:UD could be imported at all also shows that the refused first file
    // left nothing behind.
    EXPECT_EQ(jsonOf({"system", "show", "a:UD", "--json"})["thruNode"], "m:YB")
        << "a management server imported with its systems";
}

using OldStoreTest = ZclTest;

// A store written by the zcl of schema version 1, with this test's user as its first:
// read as it is, then updated by the first command that writes.
TEST_F(OldStoreTest, StoreOfSchemaVersionOneIsReadAndUpdated) {
    // The key the old store was made with (store init makes it beside another store).
    mustRun({"store", "init"}, {"ZCL_STORE=" + path("other/store.db")});
    std::ifstream in(std::string(ZCL_SOURCE_DIR) + "/tests/fixtures/store-v1.sql");
    std::stringstream sql;
    sql << in.rdbuf();
    std::string text = sql.str();
    // The search text includes the SQL quotes, seven characters in all, so only the complete
    // literal is replaced and not the same letters inside a longer value.
    for (std::size_t at; (at = text.find("'alice'")) != std::string::npos;)
        text.replace(at, 7, "'" + login() + "'");
    sqlite3 *db = nullptr;
    // The plain open creates the database file when there is none, and the script then builds the
    // old tables and rows in it.
    ASSERT_EQ(sqlite3_open(path("store/store.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // The connection is closed before the first zcl run, so that the test's own handle does not
    // hold the file while the command uses it.
    sqlite3_close(db);

    // This reads through a command that writes nothing, so the counts have to be available from
    // the old tables before any update takes place.
    const json read = jsonOf({"config", "history", "db1:UD", "--json"});
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1]["changed"], 1);
    EXPECT_EQ(read[1]["removed"], 1);
    EXPECT_TRUE(Contains(zcl({"config", "history", "db1:UD"}).out, "  1        +0 ~1 -1\n"))
        << "the table's entries and counts of an older store";
    // The test's own user, written into the script in place of the fixture's name, has to come out
    // as admin, and each other user as operator.
    for (const json &user : jsonOf({"user", "list", "--json"}))
        EXPECT_EQ(user["role"], user["name"] == login() ? "admin" : "operator") << user.dump();

    // This is the first command that writes to the old store, so it has to update the schema and
    // store version 3 in the same run.
    mustRun({"config", "rollback", "db1:UD", "1", "-f"});
    const json updated = jsonOf({"config", "history", "db1:UD", "--json"});
    ASSERT_EQ(updated.size(), 3u);
    EXPECT_EQ(updated[1]["changed"], 1) << "the counts were kept by the update";
    EXPECT_EQ(updated[2]["source"], 1);
    // Removing with the history kept has to work on an updated store as well, and the three
    // versions stay readable afterwards.
    mustRun({"system", "remove", "db1:UD", "-f"});
    EXPECT_EQ(jsonOf({"config", "history", "db1:UD", "--json"}).size(), 3u);
}

}  // namespace
}  // namespace e2e
