// store_test.cpp - the store: creation, settings, administration, configuration versions.
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include "server_support.h"
#include "zclregistry.h"
#include "zclserverint.h"

namespace servertest {
namespace {

using zclsrv::ImportRefusal;
using zclsrv::ManagedSystem;
using zclsrv::Store;

// The tests compare this number with ZCLSCHEMA.VERSION and with user_version in the file header,
// so both places have to move together. Raising it reaches further than this constant:
// writeVersion5Store makes its older store by undoing the last step alone (it drops ZCLLOGINS),
// and with a later version it would have to undo that version's step too.
constexpr long long kCurrentSchema = 6;  // the schema version of a store this zcl writes

// The times a store records: known instants, then a sweep of days and odd seconds from
// 1900 to 2400 read against the C library's calendar.
TEST(StoreTime, UtcTextFollowsTheCalendar) {
    // The fixed rows sit on the edges where calendar arithmetic goes wrong. Second -1 needs
    // division that rounds down, or it lands in 1970. 2000 is a leap year, being divisible by 400,
    // and 2100 is not: 4107542399 is the last second of 28 February 2100 and one second more is
    // already 1 March.
    const struct {
        long long seconds;
        long milliseconds;
        const char *text;
    } rows[] = {
        {0, 0, "1970-01-01T00:00:00.000Z"},          {-1, 999, "1969-12-31T23:59:59.999Z"},
        {951782400, 5, "2000-02-29T00:00:00.005Z"},  {4107542399, 123, "2100-02-28T23:59:59.123Z"},
        {4107542400, 0, "2100-03-01T00:00:00.000Z"}, {1798070808, 42, "2026-12-24T00:06:48.042Z"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(zclsrv::detail::utcTimeText(row.seconds, row.milliseconds), row.text);
    }
    // The step is a week plus 3607 seconds, one hour and seven seconds, so the hour, minute and
    // second shift along with the date instead of repeating. From the start of 1900 up to but not
    // including 2400 this gives about 26,000 instants, across the leap year 2000 and the common
    // years 1900, 2100, 2200 and 2300.
    for (long long t = -2208988800LL; t < 13569465600LL; t += 86400 * 7 + 3607) {
        const std::time_t instant = static_cast<std::time_t>(t);
        std::tm tm{};
        ASSERT_TRUE(gmtime_r(&instant, &tm));
        char expected[40];
        // strftime has no field for milliseconds, so the format carries 777 as plain text, and the
        // same number is passed to utcTimeText below.
        std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S.777Z", &tm);
        // A fatal assertion here ends the sweep at the first wrong instant; a calendar error would
        // otherwise be reported for thousands of them. The failing second is printed with it.
        ASSERT_EQ(zclsrv::detail::utcTimeText(t, 777), expected) << t;
    }
}

TEST(StoreCreate, FoldersFileAndKeyGetPrivateModes) {
    TempHome home;
    // 0xFFFFFFFF is no mode a file can have, so this asserts that the key file is not there yet.
    // The 0600 mode and the 32 bytes checked further down are then the work of the open itself and
    // not left over from the fixture.
    ASSERT_EQ(modeOf(home.keyPath()), 0xFFFFFFFFu);
    const mode_t old = umask(0);  // the modes must not depend on the caller's umask
    std::string why;
    auto store = Store::open(Store::defaultPath(), "alice", &why);
    // The side files of the WAL journal come with the first write.
    const bool written = store && store->grant("bob", &why);
    // The umask belongs to the whole process, so it is put back before the first ASSERT. A fatal
    // assertion returns from the test body, and every test run later in the process would then
    // create its files with umask 0. For the same reason the grant above is guarded by `store &&`
    // and not by an assertion.
    umask(old);
    ASSERT_TRUE(store) << why;
    ASSERT_TRUE(written) << why;
    EXPECT_EQ(store->path(), home.storePath());
    EXPECT_EQ(modeOf(home.root() + "/store"), 0700u);
    EXPECT_EQ(modeOf(home.root() + "/store/zcl"), 0700u);
    EXPECT_EQ(modeOf(home.storePath()), 0600u);
    // The side files are looked at while the store is still open and has written once, so their
    // modes are those of files in use.
    EXPECT_EQ(modeOf(home.storePath() + "-wal"), 0600u);
    EXPECT_EQ(modeOf(home.storePath() + "-shm"), 0600u);
    EXPECT_EQ(modeOf(home.keyPath()), 0600u);
    EXPECT_EQ(fileBytes(home.keyPath()).size(), 32u);
    // The SQLite header string is 16 bytes long, the last of them a zero byte, so the first 15 are
    // the readable part.
    EXPECT_EQ(fileBytes(home.storePath()).substr(0, 15), "SQLite format 3");
}

TEST(StoreCreate, CreatorMayConfigureAndLaterOpenersDoNot) {
    TempHome home;
    std::string why;
    {
        // The inner scope closes alice's store before bob opens it. His open therefore meets a
        // finished store on disk, and takes the path of an existing store and not that of a
        // creation.
        auto store = Store::open(home.storePath(), "alice", &why);
        ASSERT_TRUE(store) << why;
    }
    const std::string key = fileBytes(home.keyPath());
    auto store = Store::open(home.storePath(), "bob", &why);
    ASSERT_TRUE(store) << why;
    // Opening an existing store gives the opener no role: bob can open it but is not in the user
    // list. The name is compared exactly, so "Alice" does not get what "alice" was given.
    EXPECT_TRUE(store->mayConfigure("alice"));
    EXPECT_FALSE(store->mayConfigure("bob"));
    EXPECT_FALSE(store->mayConfigure("Alice"));
    EXPECT_EQ(store->listUsers(), std::vector<std::string>{"alice"});
    EXPECT_EQ(fileBytes(home.keyPath()), key) << "an existing key is never replaced";
}

TEST(StoreCreate, NewStoreNeedsItsCreator) {
    TempHome home;
    std::string why;
    // The refused open and the good one below use the same path on purpose. Whatever the first
    // attempt left on disk must not look like a finished store without an admin, or alice could
    // not become its creator.
    EXPECT_FALSE(Store::open(home.storePath(), "", &why));
    EXPECT_NE(why.find("needs the login name of the user who creates it"), std::string::npos)
        << why;
    auto store = Store::open(home.storePath(), "alice", &why);
    EXPECT_TRUE(store) << "a failed first open leaves a store that can still be created: " << why;
}

TEST(StoreCreate, DefaultPathFollowsTheSettings) {
    TempHome home;
    // The rows fix the order of precedence: a ZCL_STORE that is not empty, then XDG_DATA_HOME if
    // it is an absolute path, then .local/share under HOME. An empty variable counts as unset and
    // the value "relative" is passed over. With none of them usable the path is empty, and
    // Store::open refuses that below.
    struct Row {
        const char *store, *xdg, *homeDir, *expected;
    } rows[] = {
        {"/s/store.db", "/x", "/h", "/s/store.db"},
        {nullptr, "/x", "/h", "/x/zcl/store.db"},
        {"", "/x", "/h", "/x/zcl/store.db"},
        {nullptr, "relative", "/h", "/h/.local/share/zcl/store.db"},
        {nullptr, nullptr, "/h", "/h/.local/share/zcl/store.db"},
        {nullptr, nullptr, nullptr, ""},
    };
    // A null pointer means that the variable is not set, which the rows must tell apart from an
    // empty value. setenv needs a real string, so null has to go to unsetenv.
    auto put = [](const char *name, const char *value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.expected);
        put("ZCL_STORE", row.store);
        put("XDG_DATA_HOME", row.xdg);
        put("HOME", row.homeDir);
        EXPECT_EQ(Store::defaultPath(), row.expected);
    }
    std::string why;
    // An empty path is what defaultPath gives when it finds no place, as in the last row. The open
    // refuses it and names the variable the user can set, instead of handing SQLite an empty name,
    // which it would take as a private temporary database.
    EXPECT_FALSE(Store::open("", "alice", &why));
    EXPECT_NE(why.find("ZCL_STORE"), std::string::npos) << why;
}

TEST(StoreCreate, UnusablePathsFailWithAReason) {
    TempHome home;
    const std::string plainFile = home.root() + "/plain";
    std::ofstream(plainFile) << "not a folder";
    const std::string notDb = home.root() + "/notdb";
    // The file must have content. SQLite takes an empty file as a new, empty database, so an empty
    // one would not bring out the "not a database" answer.
    std::ofstream(notDb) << std::string(4096, 'x');
    fs::create_directories(home.root() + "/adir");
    struct Row {
        // Each row fails at a different stage: the path itself is a folder, a parent of the path
        // is a plain file so that the folders cannot be made, or the file opens but its bytes are
        // no SQLite header.
        std::string path, reason;
    } rows[] = {
        {home.root() + "/adir", "not a regular file"},
        {plainFile + "/zcl/store.db", "Not a directory"},
        {notDb, "not a database"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        std::string why;
        EXPECT_FALSE(Store::open(row.path, "alice", &why));
        EXPECT_NE(why.find(row.reason), std::string::npos) << why;
        // For the row below the plain file the reason may name just the part that is in the way,
        // so the path is cut at "/zcl/" and leaves ".../plain". The other paths do not end in such
        // a part; find returns npos there and substr keeps the path whole.
        EXPECT_NE(why.find(row.path.substr(0, row.path.find("/zcl/"))), std::string::npos)
            << "the reason names the path: " << why;
    }
}

TEST(StoreCreate, KeyThatCannotBeCreatedFailsTheOpen) {
    TempHome home;
    const std::string plainFile = home.root() + "/plain";
    std::ofstream(plainFile) << "x";
    // A path below a plain file cannot be created by anyone, root included, so the key fails to be
    // written whatever user runs the tests. Removing permissions from a folder would not stop
    // root.
    setenv("QAR_KEYFILE", (plainFile + "/key").c_str(), 1);
    std::string why;
    EXPECT_FALSE(Store::open(home.storePath(), "alice", &why));
    EXPECT_NE(why.find("encryption key"), std::string::npos) << why;
}

// ZCL_STORE naming another program's database by mistake changes nothing in it: no
// schema is added and its journal mode stays.
// One whose header holds the store's schema version as its own user_version is refused too.
TEST(StoreCreate, ForeignDatabaseIsRefusedAndLeftAsItWas) {
    // The two rounds separate two ways to recognise a store. Without the header line the database
    // has user_version 0; with it user_version equals kCurrentSchema, so a check that trusted this
    // number alone would take the notes database for a current store.
    for (const std::string &header :
         {std::string(), "PRAGMA user_version = " + std::to_string(kCurrentSchema) + ";"}) {
        SCOPED_TRACE(header);
        TempHome home;
        fs::create_directories(fs::path(home.storePath()).parent_path());
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(home.storePath().c_str(), &db), SQLITE_OK);
        const std::string sql =
            std::string(header) + "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('keep')";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        // The bytes are read after sqlite3_close, when the insert is in the file, and the whole
        // file is compared again after the refused open. That catches a changed header as well as
        // an added table.
        const std::string before = fileBytes(home.storePath());
        std::string why;
        EXPECT_FALSE(Store::open(home.storePath(), "alice", &why));
        EXPECT_NE(why.find("is an SQLite database but not a zcl store"), std::string::npos) << why;
        EXPECT_EQ(fileBytes(home.storePath()), before);
        // A -wal file would show that the open had switched the journal mode before it found out
        // what the database was.
        EXPECT_FALSE(fs::exists(home.storePath() + "-wal"));
    }
}

TEST(StoreCreate, NewerSchemaIsRefused) {
    TempHome home;
    std::string why;
    ASSERT_TRUE(Store::open(home.storePath(), "alice", &why)) << why;
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(home.storePath().c_str(), &db), SQLITE_OK);
    // As a later zcl would leave it: the table and the header's mark.
    EXPECT_EQ(sqlite3_exec(db, "UPDATE ZCLSCHEMA SET VERSION = 99; PRAGMA user_version = 99",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // The version found is named in the refusal. A store from a later zcl may hold rows or rules
    // this one does not know, so it is turned away whole and not opened for part of the work.
    EXPECT_FALSE(Store::open(home.storePath(), "alice", &why));
    EXPECT_NE(why.find("schema version 99"), std::string::npos) << why;
}

// Only what encrypts needs the key: a reader opens with the key missing or another
// store's; a preview (a dry run) with it missing, since it then cannot encrypt, but not
// with another store's key; a writer with neither.
TEST(StoreOpen, TheKeyIsCheckedWhereValuesAreEncrypted) {
    TempHome home;
    std::string why;
    ASSERT_TRUE(Store::open(home.storePath(), "alice", &why)) << why;
    const std::string other = home.root() + "/other-key";
    // This key file is a valid one with another key in it, so the third row tests the comparison
    // with the key the store was made with, and not the handling of a damaged file.
    ASSERT_EQ(CRY_CreateKeyFile(other.c_str()), CRY_OK);
    using zclsrv::Access;
    // Three keys and three kinds of access make nine opens, six of which succeed. The refused ones
    // are a writer without the key, and a preview and a writer with another store's key. A reader
    // passes in each row, since it encrypts nothing.
    const struct {
        const char *key;
        std::string keyFile;
        bool read, preview, write;
    } rows[] = {
        {"the store's", home.keyPath(), true, true, true},
        {"missing", home.root() + "/no-key", true, true, false},
        {"another store's", other, true, false, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.key);
        // The key path is taken from the environment, so each row points QAR_KEYFILE at its own
        // file before it opens the store.
        setenv("QAR_KEYFILE", row.keyFile.c_str(), 1);
        for (const auto &[access, opens] :
             {std::pair{Access::kRead, row.read}, std::pair{Access::kPreview, row.preview},
              std::pair{Access::kWrite, row.write}}) {
            SCOPED_TRACE(static_cast<int>(access));
            zclsrv::OpenFailure failure = zclsrv::OpenFailure::kNone;
            why.clear();
            const auto store = Store::open(home.storePath(), "alice", access, &why, &failure);
            EXPECT_EQ(store != nullptr, opens) << why;
            // The caller learns from OpenFailure, and not from the wording of the reason, that the
            // key was the cause. On success the value must still be kNone, which is why it is set
            // afresh for each open.
            EXPECT_EQ(failure, opens ? zclsrv::OpenFailure::kNone : zclsrv::OpenFailure::kKey);
            if (opens) {
                EXPECT_EQ(store->listUsers(), std::vector<std::string>{"alice"});
            } else {
                EXPECT_NE(why.find(row.keyFile), std::string::npos) << why;
            }
        }
    }
}

// Writers keep the side files, the WAL emptied at the last close, and every open gives
// them the store file's mode: the owner's next open after a chmod of the store.
TEST(StoreOpen, SideFilesStayWithTheStoreFilesMode) {
    TempHome home;
    std::string why;
    {
        auto store = Store::open(home.storePath(), "alice", &why);
        ASSERT_TRUE(store) << why;
        // The side files come with the first write, so the store is given one system before it is
        // closed. Without a write there might be nothing for the checks below to look at.
        ASSERT_TRUE(store->addSystem({"sys1", "UD", "", "Y", "", "", ""}, &why)) << why;
    }
    for (const char *suffix : {"-wal", "-shm"})
        EXPECT_EQ(modeOf(home.storePath() + suffix), 0600u) << suffix;
    EXPECT_EQ(fileBytes(home.storePath() + "-wal"), "") << "emptied at the last close";
    // The reader and the writer get different modes, 0640 and 0604, and neither is the 0600 the
    // files start with. The second round can therefore not pass on what the first one left: each
    // kind of access has to apply the mode itself.
    for (const auto access : {zclsrv::Access::kRead, zclsrv::Access::kWrite}) {
        const mode_t mode = access == zclsrv::Access::kRead ? 0640 : 0604;
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(home.storePath().c_str(), mode), 0);
        // The opened store is a temporary and is closed at the end of this statement, so the modes
        // below are those of side files that stayed behind after the close.
        ASSERT_TRUE(Store::open(home.storePath(), "alice", access, &why)) << why;
        for (const char *suffix : {"-wal", "-shm"})
            EXPECT_EQ(modeOf(home.storePath() + suffix), mode) << suffix;
    }
}

// A dry run decides on a store opened read-only and stores nothing; a change that would be
// stored is refused there.
TEST(StoreOpen, ADryRunDecidesOnAReadOnlyStore) {
    TempHome home;
    std::string why;
    {
        auto store = Store::open(home.storePath(), "alice", &why);
        // The system is added through a writing store, closed at the end of this scope. The
        // preview below then needs nothing but reading to make its decision.
        ASSERT_TRUE(store && store->addSystem({"sys1", "UD", "", "Y", "", "", ""}, &why)) << why;
    }
    auto store = Store::open(home.storePath(), "alice", zclsrv::Access::kPreview, &why);
    ASSERT_TRUE(store) << why;
    zclsrv::ConfigVersion change;
    change.kind = "stream";
    change.user = "alice";
    change.entries = {{"", "DB", "Port", "1"}};
    zclsrv::ChangeResult result;
    // The third argument asks for a dry run. The change is merged and compared in full, so the
    // result holds its diff, here one added entry because sys1 has no configuration yet, while
    // `stored` stays false.
    ASSERT_TRUE(store->applyChange("sys1", change, true, &result, &why)) << why;
    EXPECT_FALSE(result.stored);
    EXPECT_EQ(result.diff.count(zclsrv::EntryChange::Kind::kAdded), 1);
    // The same change without the dry run gets as far as the write and fails there, with a reason
    // the user can read. The read-only database is what stops it, and the history stays empty.
    EXPECT_FALSE(store->applyChange("sys1", change, false, &result, &why));
    EXPECT_NE(why.find("cannot store the configuration"), std::string::npos) << why;
    EXPECT_TRUE(store->history("sys1").empty());
}

// A store as the first schema version made it: its tables, one user, two systems and a
// configuration version.
const char kVersion1Store[] =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE ZCLSCHEMA (VERSION INTEGER NOT NULL);"
    "CREATE TABLE INODESTS (NODE TEXT PRIMARY KEY NOT NULL, PRODUCT TEXT, HOSTADDR TEXT,"
    " Z9ONLINE TEXT, VERSION TEXT, RESERVED TEXT, THRUNODE TEXT);"
    "CREATE TABLE ZCLUSERS (NAME TEXT PRIMARY KEY NOT NULL, GRANTED TEXT NOT NULL);"
    "CREATE TABLE ZCLCONFIG (NODE TEXT NOT NULL REFERENCES INODESTS (NODE),"
    " VERSION INTEGER NOT NULL, TIME TEXT NOT NULL, USERNAME TEXT NOT NULL,"
    " KIND TEXT NOT NULL CHECK (KIND IN ('stream', 'tessel')),"
    " PGCONFIG TEXT, PGSCRIPT TEXT, RESTART TEXT, PRIMARY KEY (NODE, VERSION));"
    "CREATE TABLE ZCLCONFIGENTRY (NODE TEXT NOT NULL, VERSION INTEGER NOT NULL,"
    " SEQ INTEGER NOT NULL, INSTANCE TEXT NOT NULL, SECTION TEXT NOT NULL,"
    " ENTRY TEXT NOT NULL, VALUE TEXT NOT NULL, PRIMARY KEY (NODE, VERSION, SEQ),"
    " FOREIGN KEY (NODE, VERSION) REFERENCES ZCLCONFIG (NODE, VERSION));"
    "INSERT INTO ZCLSCHEMA VALUES (1);"
    "INSERT INTO ZCLUSERS VALUES ('alice', '2026-01-01T00:00:00Z');"
    "INSERT INTO INODESTS VALUES ('h1:QW', 'QW', 'ip:#1<NM>h1</NM>', 'Y', '06.30', '', '');"
    "INSERT INTO INODESTS VALUES ('sys1', 'UD', 'ip:#1[2]<NM>h1</NM>', 'Y', '06.10', '', 'h1:QW');"
    "INSERT INTO ZCLCONFIG VALUES ('sys1', 1, '2026-01-01T00:00:00Z', 'alice', 'stream', NULL,"
    " NULL, NULL);"
    "INSERT INTO ZCLCONFIGENTRY VALUES ('sys1', 1, 1, '', 'DB', 'Port', '5432');";

// Writes a version 1 store at the home's store path, with the key it was made with.
void writeVersion1Store(const TempHome &home) {
    // The store and the key may lie in different folders, and neither sqlite3_open nor this
    // helper's key call is relied on to make them, so both parents are created first.
    fs::create_directories(fs::path(home.storePath()).parent_path());
    fs::create_directories(fs::path(home.keyPath()).parent_path());
    // The first schema did not record which key belongs to the store, so the key has to be in
    // place before an open for writing. An ASSERT leaves just this function, which is also why it
    // returns void: GoogleTest's fatal assertions need that.
    ASSERT_EQ(CRY_CreateKeyFile(home.keyPath().c_str()), CRY_OK);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(home.storePath().c_str(), &db), SQLITE_OK);
    // sqlite3_exec runs the statements of the script one after another and stops at the first that
    // fails. The order in the script matters for the reader: a system comes before the
    // configuration that refers to it.
    EXPECT_EQ(sqlite3_exec(db, kVersion1Store, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// The schema version and whether the host index is there.
std::pair<long long, bool> schemaOf(const std::string &path) {
    // The probe opens the file read-only on a connection of its own, so looking at a store cannot
    // update it. That matters to the tests which assert that an older store is still at its old
    // version.
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT (SELECT VERSION FROM ZCLSCHEMA), (SELECT count(*) FROM"
                                 " sqlite_master WHERE name = 'INODESTS_HOSTKEY')",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    // If the query gives no row, the version stays 0, which equals none of the versions the tests
    // expect. The second member asks for exactly one object of the index's name.
    std::pair<long long, bool> found{0, false};
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        found = {sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1) == 1};
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return found;
}

// The header's application_id and user_version.
std::pair<long long, long long> headerOf(const std::string &path) {
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM pragma_application_id, pragma_user_version", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    // SQLite gives 0 for a header field that was not set, and one test expects {0, 0}. The
    // fallback is -1 so that a failed query cannot pass for an unmarked store.
    std::pair<long long, long long> found{-1, -1};
    if (sqlite3_step(stmt) == SQLITE_ROW)
        found = {sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1)};
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return found;
}
// The application_id is the same for every schema version, while user_version follows
// kCurrentSchema. The two together mark a store; the foreign database test shows that user_version
// by itself is not enough.
constexpr std::pair<long long, long long> kCurrentHeader{0x5A434C53, kCurrentSchema};

// The OS agents on host h1, as the command asks for them.
std::vector<std::vector<std::string>> osAgentsOfH1(Store &store) {
    // The query goes through the embedded server and not through a Store method, so it also covers
    // how the request is parsed. The markers around the host name are written as entities because
    // the statement travels as XML text, and the stars let any address stand before or after them.
    // sys1 is on h1 too but is a UD, so the product test leaves it out.
    zclsrv::EmbeddedServer server(store, "alice");
    const zclsrv::Reply reply = server.send(
        "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;h1&lt;/NM&gt;*'"
        " AND (PRODUCT = 'QW' OR PRODUCT = 'HV' OR PRODUCT = 'RD')");
    EXPECT_EQ(reply.status, 0) << reply.text;
    return parse(reply.text, 1).rows;
}

std::vector<std::string> namesOnHost(Store &store, const std::string &host) {
    std::vector<std::string> names;
    // Nothing here relies on the order in which the store gives the systems of a host; the names
    // are sorted so that the tests can compare whole lists.
    for (const auto &system : store.systemsOnHost(host)) names.push_back(system.node);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StoreCreate, StoreOfTheFirstSchemaVersionIsUpdatedWhenOpenedForWriting) {
    TempHome home;
    writeVersion1Store(home);
    std::string why;
    // alice, its only user, becomes its admin.
    auto store = Store::open(home.storePath(), "alice", zclsrv::Access::kWrite, &why);
    ASSERT_TRUE(store) << why;
    // The index must be there after the update, not just the new number: a store that was marked
    // current without it would never be offered that step again.
    EXPECT_EQ(schemaOf(home.storePath()), (std::pair<long long, bool>{kCurrentSchema, true}));
    EXPECT_EQ(headerOf(home.storePath()), kCurrentHeader) << "marked as current";
    EXPECT_EQ(store->listUsers(), (std::vector<std::string>{"alice"}));
    ASSERT_EQ(store->listSystems().size(), 2u);
    const auto version = store->currentConfig("sys1");
    ASSERT_TRUE(version);
    ASSERT_EQ(version->entries.size(), 1u);
    EXPECT_EQ(version->entries[0].value, "5432");
    // The host lookups find the systems that were there and new ones alike.
    ASSERT_TRUE(store->addSystem({"h2:RD", "RD", "ip:#2<NM>H1</NM>", "Y", "", "", ""}, &why))
        << why;
    // h2:RD was added with the host name written H1 and is found under h1 together with the two
    // older rows. The update must therefore have given the old rows a host key as well, not only
    // those inserted later.
    EXPECT_EQ(namesOnHost(*store, "h1"), (std::vector<std::string>{"h1:QW", "h2:RD", "sys1"}));
    EXPECT_EQ(osAgentsOfH1(*store), (std::vector<std::vector<std::string>>{{"h1:QW"}, {"h2:RD"}}));
    // The store is closed before it is opened again, so the second open has to work from what is
    // on disk. It must not run the update steps a second time; the versions and the three systems
    // are checked for that.
    store.reset();
    // The next open takes the updated store as it is.
    store = Store::open(home.storePath(), "alice", zclsrv::Access::kWrite, &why);
    ASSERT_TRUE(store) << why;
    EXPECT_EQ(store->listSystems().size(), 3u);
    EXPECT_EQ(schemaOf(home.storePath()), (std::pair<long long, bool>{kCurrentSchema, true}));
}

TEST(StoreCreate, StoreOfTheFirstSchemaVersionIsReadAsItIs) {
    TempHome home;
    writeVersion1Store(home);
    std::string why;
    auto store = Store::open(home.storePath(), "alice", zclsrv::Access::kRead, &why);
    ASSERT_TRUE(store) << why;
    // The lookup asks for H1 although the rows say h1, and this store has no host index. A reader
    // of an old store must give the same answers as after an update, by folding the case itself.
    EXPECT_EQ(namesOnHost(*store, "H1"), (std::vector<std::string>{"h1:QW", "sys1"}));
    EXPECT_EQ(osAgentsOfH1(*store), (std::vector<std::vector<std::string>>{{"h1:QW"}}));
    EXPECT_EQ(schemaOf(home.storePath()), (std::pair<long long, bool>{1, false}));
    // The first schema put no marks in the file header, and a reader has to leave it so. Opening
    // for reading must accept an unmarked file whose tables show that it is a store.
    EXPECT_EQ(headerOf(home.storePath()), (std::pair<long long, long long>{0, 0}));
}

// Every table, index and definition of a store, by name.
std::vector<std::string> schemaTextOf(const std::string &path) {
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    // SQLite keeps no SQL text for the indexes it makes itself for keys, and joining a NULL to the
    // rest would turn the whole row into NULL. coalesce prevents that, as sqlite3_column_text
    // would then return a null pointer for the string below. Sorting by name removes the order of
    // creation, which differs between a new and an updated store.
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT type || ' ' || name || ' ' || tbl_name || ': ' ||"
                                 " coalesce(sql, '') FROM sqlite_master ORDER BY name",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    std::vector<std::string> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        rows.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// A clear value of a password-like entry that an older zcl stored is encrypted when the
// store is updated; every entry gets its flags, and a value stored encrypted keeps its text.
TEST(StoreCreate, UpdatedStoreKeepsEveryMaskedValueEncrypted) {
    TempHome home;
    writeVersion1Store(home);
    char clear[] = "pw-1";
    char *sealed = nullptr;
    int sealedLength = 0;
    // The length 4 counts the characters of "pw-1" without the closing zero byte. The result comes
    // back in a buffer with its own length, so it is copied into `password` before CRY_Free gives
    // it back.
    ASSERT_EQ(CRY_Encrypt(clear, 4, &sealed, &sealedLength, "default", "default"), CRY_OK);
    const std::string password(sealed, static_cast<std::size_t>(sealedLength));
    CRY_Free(sealed);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(home.storePath().c_str(), &db), SQLITE_OK);
    // The two rows differ in one point: the community is stored in clear and the password already
    // sealed. The sealed text is put straight into the SQL literal, which rests on it holding no
    // single quote.
    const std::string rows =
        "INSERT INTO ZCLCONFIGENTRY VALUES ('sys1', 1, 2, '', 'SNMP', 'snmp_community', "
        "'Clear77');"
        "INSERT INTO ZCLCONFIGENTRY VALUES ('sys1', 1, 3, '', 'DB', 'Password', '" +
        password + "');";
    ASSERT_EQ(sqlite3_exec(db, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    std::string why;
    // The rows are in the order of SEQ, 1 to 3, as the entries come back. The port shows that an
    // entry which is not secret stays in clear; the other two must both end up encrypted,
    // whichever way they were stored.
    const struct {
        const char *entry;
        bool secret, encrypted;
        const char *clearText;
    } expected[] = {
        {"Port", false, false, "5432"},
        {"snmp_community", true, true, "Clear77"},
        {"Password", true, true, "pw-1"},
    };
    auto store = Store::open(home.storePath(), "alice", zclsrv::Access::kWrite, &why);
    ASSERT_TRUE(store) << why;
    const auto version = store->currentConfig("sys1");
    ASSERT_TRUE(version);
    ASSERT_EQ(version->entries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const zclsrv::ConfigEntry &entry = version->entries[i];
        SCOPED_TRACE(entry.entry);
        EXPECT_EQ(entry.entry, expected[i].entry);
        EXPECT_EQ(entry.secret, expected[i].secret);
        EXPECT_EQ(entry.encrypted, expected[i].encrypted);
        std::string value = entry.value;
        // Encrypted values are compared after decryption, since their stored text cannot be
        // predicted here. CRY_Decrypt takes the length of the text, so no closing zero is needed,
        // and its buffer is freed after the copy.
        if (entry.encrypted) {
            char *plain = nullptr;
            int length = 0;
            ASSERT_EQ(CRY_Decrypt(&value[0], static_cast<int>(value.size()), &plain, &length),
                      CRY_OK);
            value.assign(plain, static_cast<std::size_t>(length));
            CRY_Free(plain);
        }
        EXPECT_EQ(value, expected[i].clearText);
    }
    // Decrypting to the same password is not proof enough, for a value sealed a second time could
    // pass that too. Comparing the stored text shows that the update left it alone.
    EXPECT_EQ(version->entries[2].value, password) << "kept as it was stored";
    // The store is closed first, so that what the WAL still holds has been moved to the database
    // and the files are at rest when they are read.
    store.reset();
    std::string files;
    // All files in the store's folder are searched as raw bytes, the side files included. This
    // finds a clear value that no query would show any more, such as one left in a freed page or
    // in unused space after the row was rewritten.
    for (const auto &file : fs::directory_iterator(fs::path(home.storePath()).parent_path()))
        files += fileBytes(file.path());
    EXPECT_EQ(files.find("Clear77"), std::string::npos);
}

// A new store is made at once as a store of the first version is left by every step.
TEST(StoreCreate, NewStoreHasTheSchemaAnUpdatedStoreHas) {
    TempHome home;
    writeVersion1Store(home);
    std::string why;
    ASSERT_TRUE(Store::open(home.storePath(), "alice", zclsrv::Access::kWrite, &why)) << why;
    const std::string created = home.root() + "/created/store.db";
    auto store = Store::open(created, "alice", &why);
    ASSERT_TRUE(store) << why;
    EXPECT_EQ(store->roleOf("alice"), zclsrv::Role::kAdmin) << "the creator";
    const std::vector<std::string> schema = schemaTextOf(created);
    // The count guards the comparison below: two empty lists, or two that lack the same table,
    // would be equal as well. Nine tables, one host index and six key indexes make 16. A schema
    // step that adds a table or an index has to change this number.
    EXPECT_EQ(schema.size(), 16u) << "9 tables, the host index and 6 key indexes";
    // sqlite_master holds the text of each definition, so the statements must agree in their
    // wording and spacing, not just in their meaning. Someone who adds a column by a step has to
    // write the CREATE statement for new stores to match what the step leaves behind.
    EXPECT_EQ(schema, schemaTextOf(home.storePath()));
    EXPECT_EQ(schemaOf(created), (std::pair<long long, bool>{kCurrentSchema, true}));
    EXPECT_EQ(headerOf(created), kCurrentHeader);
}

// The HOSTKEY of a row with HOSTADDR `hostAddr` (nullptr: NULL) in the store at `path`,
// "NULL" when it has none.
std::string hostKeyOf(const std::string &path, const char *hostAddr) {
    // The row is written on a plain SQLite connection and the INSERT does not mention HOSTKEY.
    // Whatever comes back was worked out by the table's own definition, with no zcl code running,
    // so it holds for any program that writes to the store.
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *insert = nullptr, *read = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "INSERT INTO INODESTS (NODE, HOSTADDR) VALUES ('key:UD', ?1)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    // A parameter that is not bound is NULL in SQLite, so leaving out the call is how the NULL
    // address is inserted. The caller's string outlives the step, which is what SQLITE_STATIC
    // requires.
    if (hostAddr) sqlite3_bind_text(insert, 1, hostAddr, -1, SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(insert);
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT coalesce(HOSTKEY, 'NULL') FROM INODESTS"
                                 " WHERE NODE = 'key:UD'",
                                 -1, &read, nullptr),
              SQLITE_OK);
    // A missing row must not look like a key that is NULL, since the query turns the latter into
    // the text "NULL".
    std::string key = "(no row)";
    if (sqlite3_step(read) == SQLITE_ROW)
        key = reinterpret_cast<const char *>(sqlite3_column_text(read, 0));
    sqlite3_finalize(read);
    // NODE is the primary key and each call uses the same one, so the row has to go before the
    // next call can insert it again.
    EXPECT_EQ(
        sqlite3_exec(db, "DELETE FROM INODESTS WHERE NODE = 'key:UD'", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    return key;
}

// HOSTKEY, in a new store and in an updated one: the host name between the one pair of
// markers (in any case) in lower case, '*' for more markers or out of order, NULL without
// both.
TEST(StoreCreate, HostKeyIsTheHostNameInLowerCase) {
    TempHome home;
    writeVersion1Store(home);
    std::string why;
    ASSERT_TRUE(Store::open(home.storePath(), "alice", zclsrv::Access::kWrite, &why)) << why;
    const std::string created = home.root() + "/created/store.db";
    ASSERT_TRUE(Store::open(created, "alice", &why)) << why;
    // One opening and one closing marker in the right order give the name between them, so
    // "<NM></NM>" gives an empty key, not NULL. A second marker of either kind gives '*', as in
    // "<NM>h9</NM><NM>h1</NM>", where the host would be ambiguous. A NULL address gives '*' too,
    // but an empty one gives NULL: it plainly lacks the markers.
    struct Row {
        const char *hostAddr, *key;
    } rows[] = {
        {"ip.pipe:#10.0.0.1[1918]<NM>Host1</NM>", "host1"},
        {"ip:#1<nm>h1</nm>", "h1"},
        {"ip:#1<Nm>aB</nM>", "ab"},
        {"<NM>h1</nm>", "h1"},
        {"<nm>h1</NM>", "h1"},
        {"\xc3\x89<NM>\xc3\x89"
         "1_%</NM>",
         "\xc3\x89"
         "1_%"},  // only ASCII is folded
        {"<NM></NM>", ""},
        {"<NM>h9</NM><NM>h1</NM>", "*"},
        {"<NM>x<NM>h1</NM>", "*"},
        {"<NM>h1</NM>x</nm>", "*"},
        {"</NM>h1<NM>", "*"},
        {nullptr, "*"},
        {"<NM>h1", "NULL"},
        {"h1</NM>", "NULL"},
        {"<NM h1</NM>", "NULL"},
        {"", "NULL"},
    };
    // The same rows run against a store made new and one updated from version 1, because the
    // column reaches them by different ways and must follow one rule.
    for (const std::string &path : {created, home.storePath()}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(path + ": " + (row.hostAddr ? row.hostAddr : "NULL"));
            EXPECT_EQ(hostKeyOf(path, row.hostAddr), row.key);
        }
    }
}

// ---- administration ------------------------------------------------------------------

using StoreAdmin = StoreTest;

// The fixture gives each of these tests a store with eight systems, opened as its admin alice. The
// fields of sys1 are checked one by one so that two columns swapped in the reading would show.
TEST_F(StoreAdmin, SystemsAreListedFoundAndRemoved) {
    const auto systems = store->listSystems();
    ASSERT_EQ(systems.size(), 8u);
    EXPECT_EQ(systems.front().node, "h1:QW") << "ordered by node name";
    const auto sys1 = store->findSystem("sys1");
    ASSERT_TRUE(sys1);
    EXPECT_EQ(sys1->product, "UD");
    EXPECT_EQ(sys1->hostAddr, "ip:#10.0.0.1[1920]<NM>h1</NM>");
    EXPECT_EQ(sys1->online, "Y");
    EXPECT_EQ(sys1->version, "06.10.00");
    EXPECT_EQ(sys1->reserved, "r1");
    EXPECT_EQ(sys1->thruNode, "ms1");
    EXPECT_FALSE(store->findSystem("SYS1")) << "node names are exact";

    std::string why;
    EXPECT_TRUE(store->removeSystem("sys1", &why)) << why;
    EXPECT_FALSE(store->findSystem("sys1"));
    // Removing the same name twice is an error and not a silent success: after the first removal
    // the system is no longer registered, even though its history may be kept.
    EXPECT_FALSE(store->removeSystem("sys1", &why));
    EXPECT_NE(why.find("not registered"), std::string::npos) << why;
}

TEST_F(StoreAdmin, OnlineStateChanges) {
    std::string why;
    EXPECT_TRUE(store->setOnline("sys1", "N", &why)) << why;
    EXPECT_EQ(store->findSystem("sys1")->online, "N");
    // The state is one exact letter, so a lower-case y is refused and not folded. The last check
    // in this test shows that neither refusal touched the N stored before.
    EXPECT_FALSE(store->setOnline("sys1", "y", &why));
    EXPECT_NE(why.find("neither Y nor N"), std::string::npos) << why;
    EXPECT_FALSE(store->setOnline("nosuch", "Y", &why));
    EXPECT_NE(why.find("not registered"), std::string::npos) << why;
    EXPECT_EQ(store->findSystem("sys1")->online, "N");
}

TEST_F(StoreAdmin, EmptyOnlineStateMeansOffline) {
    std::string why;
    // The third empty-looking field from the front is the host address, and the fourth is the
    // online state. Left empty, the state is stored as N, so a later read gives a definite answer
    // and not an empty one.
    ASSERT_TRUE(store->addSystem({"new1", "UD", "", "", "", "", ""}, &why)) << why;
    EXPECT_EQ(store->findSystem("new1")->online, "N");
}

TEST_F(StoreAdmin, BadSystemsAreRefusedWithTheReason) {
    const ManagedSystem good{"n1", "UD", "ip:#1<NM>h</NM>", "Y", "06.10.00", "", ""};
    struct Row {
        const char *name;
        ManagedSystem system;
        const char *reason;
    };
    // Each row starts from the same valid system and changes one field. If a row is refused, it is
    // for that field, and the test on the reason makes sure of it.
    auto with = [&](auto change) {
        ManagedSystem s = good;
        change(s);
        return s;
    };
    // Limits are tested one past the end: 65 characters for a node of at most 64, 13 for a version
    // of at most 12. "a\xC3" is a two-byte sequence cut short, and "\xC0\xAF" spells a slash in
    // two bytes where one is enough, which UTF-8 forbids. The commas, quotes and control
    // characters are refused for the node name in rows of their own.
    const Row rows[] = {
        {"empty node", with([](auto &s) { s.node = ""; }), "node name is empty"},
        {"long node", with([](auto &s) { s.node = std::string(65, 'n'); }), "longer than 64"},
        {"quote in node", with([](auto &s) { s.node = "a'b"; }), "single quote"},
        {"comma in node", with([](auto &s) { s.node = "a,b"; }), "comma"},
        {"control in node", with([](auto &s) { s.node = "a\nb"; }), "control character"},
        {"bad utf-8", with([](auto &s) { s.node = "a\xC3"; }), "UTF-8"},
        {"overlong utf-8", with([](auto &s) { s.node = "a\xC0\xAF"; }), "UTF-8"},
        // U+FFFF is UTF-8, but no answer can carry it.
        {"noncharacter", with([](auto &s) { s.reserved = "a\xEF\xBF\xBF"; }), "noncharacter"},
        {"empty product", with([](auto &s) { s.product = ""; }), "product code is empty"},
        {"long product", with([](auto &s) { s.product = "UDX"; }), "longer than 2"},
        {"one-letter product", with([](auto &s) { s.product = "B"; }), "not two characters"},
        {"lower-case product", with([](auto &s) { s.product = "yb"; }), "upper-case"},
        {"version not dotted digits", with([](auto &s) { s.version = "v1"; }), "single dots"},
        {"version with empty group", with([](auto &s) { s.version = "06..30"; }), "single dots"},
        {"online", with([](auto &s) { s.online = "yes"; }), "neither Y nor N"},
        {"version", with([](auto &s) { s.version = "1234567890123"; }), "longer than 12"},
        {"long host name",
         with([](auto &s) { s.hostAddr = "<NM>" + std::string(33, 'h') + "</NM>"; }), "host name"},
        {"quote in host", with([](auto &s) { s.hostAddr = "<NM>h'1</NM>"; }), "single quote"},
        {"thru node", with([](auto &s) { s.thruNode = "x'y"; }), "single quote"},
        {"reserved", with([](auto &s) { s.reserved = std::string(65, 'r'); }), "longer than 64"},
        {"taken", with([](auto &s) { s.node = "sys1"; }), "already registered"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        EXPECT_FALSE(store->addSystem(row.system, &why));
        EXPECT_NE(why.find(row.reason), std::string::npos) << why;
    }
    EXPECT_EQ(store->listSystems().size(), 8u) << "nothing was added";
    EXPECT_EQ(store->findSystem("sys1")->product, "UD");
    std::string why;
    // The unchanged system is accepted at the end. This proves that the base of all the rows was
    // valid, so each refusal came from the row's change.
    EXPECT_TRUE(store->addSystem(good, &why)) << why;
}

TEST_F(StoreAdmin, SystemsAndUsersAreAddedAllOrNothing) {
    const ManagedSystem a{"a1", "UD", "", "Y", "", "", ""};
    const ManagedSystem b{"b1", "RD", "", "N", "", "", ""};
    ManagedSystem taken = a;
    taken.node = "sys1";
    ManagedSystem quoted = b;
    quoted.version = "v'1";
    struct Row {
        // In each row something valid stands before the entry that fails, so the store has already
        // accepted part of the call when it has to give up. In the last row both systems and bob
        // are good and just the empty user name is not; the systems must go as well.
        const char *name;
        std::vector<ManagedSystem> systems;
        std::vector<std::string> users;
        const char *reason;
    } rows[] = {
        {"one registered already", {a, taken}, {"bob"}, "\"sys1\" is already registered"},
        {"one named twice", {a, b, a}, {}, "\"a1\" is already registered"},
        {"one invalid", {a, quoted}, {}, "single quote"},
        {"an invalid user", {a, b}, {"bob", ""}, "user name is empty"},
    };
    const std::string before = snapshot();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        EXPECT_FALSE(store->addSystems(row.systems, row.users, &why));
        EXPECT_NE(why.find(row.reason), std::string::npos) << why;
        EXPECT_EQ(snapshot(), before) << "nothing was added";
    }
    std::string why;
    // alice is already a user here, and naming her again is no error, unlike naming a system
    // again. The list below holds her once.
    ASSERT_TRUE(store->addSystems({a, b}, {"bob", "alice"}, &why)) << why;
    EXPECT_EQ(store->findSystem("b1")->online, "N");
    EXPECT_TRUE(store->findSystem("a1"));
    EXPECT_EQ(store->listUsers(), (std::vector<std::string>{"alice", "bob"}));
}

// ---- imports -----------------------------------------------------------------------------

using Outcome = zclsrv::SystemImport::Outcome;
using Reason = zclsrv::ImportRefusal::Reason;

// Systems added one at a time: a thruNode may name a management server added later, and
// commit() hands each back as it was stored, in order.
TEST_F(StoreAdmin, AnImportAddsSystemsAsTheyComeAndHandsThemBack) {
    std::string why;
    const ManagedSystem a{"a1", "UD", "ip:#1<NM>h9</NM>", "", "", "", "hub2"};
    const ManagedSystem hub{"hub2", "ZN", "", "Y", "06.30", "", ""};
    {
        // The scope ends the import by destroying it. An import that goes out of scope without
        // commit() must take its systems back, so an early return in a caller cannot leave half a
        // topology.
        auto import = store->beginImport(&why);
        ASSERT_TRUE(import) << why;
        EXPECT_EQ(import->add(a, &why), Outcome::kAdded) << why;
        EXPECT_EQ(import->add(hub, &why), Outcome::kAdded) << why;
        // Ended without commit(): nothing stays.
    }
    EXPECT_FALSE(store->findSystem("a1"));

    auto import = store->beginImport(&why);
    ASSERT_TRUE(import) << why;
    ASSERT_EQ(import->add(a, &why), Outcome::kAdded) << why;
    // The system a1 was accepted above although hub2 did not exist yet. The route can be judged
    // only when all systems are known, so that check waits for commit().
    ASSERT_EQ(import->add(hub, &why), Outcome::kAdded) << why;
    ASSERT_TRUE(import->grant("bob", &why)) << why;
    std::vector<std::string> handed;
    ASSERT_TRUE(import->commit(
        [&](const ManagedSystem &s) {
            handed.push_back(s.node + " " + s.online + " " + s.thruNode);
        },
        &why))
        << why;
    // a1 was given with an empty online state and comes back with N, so the callback gets the
    // stored row and not the argument. The blank at the end of "hub2 Y " is the separator before
    // an empty thruNode.
    EXPECT_EQ(handed, (std::vector<std::string>{"a1 N hub2", "hub2 Y "}))
        << "as stored: no online state is offline";
    EXPECT_EQ(store->findSystem("a1")->hostAddr, "ip:#1<NM>h9</NM>");
    EXPECT_EQ(store->roleOf("bob"), zclsrv::Role::kOperator);
}

// The refusal an import reports is the first system refused in the order added, whether
// the store knew it at once or only at the end; a name given again is named twice. The
// store adding as they come and the one collecting them for addSystems agree.
TEST_F(StoreAdmin, AnImportNamesTheFirstSystemRefused) {
    std::string why;
    // Removing sys3 without purging leaves its name tied to the product UD. The row below that
    // brings it back as PG is refused for that reason, although no system of this name is
    // registered.
    ASSERT_TRUE(store->removeSystem("sys3", &why)) << why;  // its history kept
    const ManagedSystem a{"a1", "UD", "", "Y", "", "", ""};
    auto through = [&](const char *node, const char *thru) {
        ManagedSystem s = a;
        s.node = node;
        s.thruNode = thru;
        return s;
    };
    ManagedSystem registered = a, removed = a;
    registered.node = "sys1";
    removed.node = "sys3";
    removed.product = "PG";  // its history was kept for UD
    // The difference tells what the store holds and what the import gave: sys1 has this host
    // address, while the copy of a1 has none. It is empty where there is nothing stored to compare
    // with.
    const std::string otherHost = "host address ip:#10.0.0.1[1920]<NM>h1</NM>, not none";
    // A refusal is known at different times. A registered name shows at add(), a route to nothing
    // or to an agent may show only at commit(). With {a2 through nosuch, sys1} the store meets
    // sys1's fault first, yet a2 has to be reported because it was added first; with the order
    // turned round it is sys1.
    const struct {
        const char *name;
        std::vector<ManagedSystem> systems;
        ImportRefusal expected;
        std::size_t namedTwice;  // the place of a system named twice, from 1; 0 for none
    } rows[] = {
        {"registered", {a, registered}, {Reason::kRegistered, "sys1", "", "", otherHost}, 0},
        {"removed as another product", {removed}, {Reason::kRemoved, "sys3", "", "", "", "UD"}, 0},
        {"through nothing",
         {through("a2", "nosuch")},
         {Reason::kThruUnknown, "a2", "nosuch", ""},
         0},
        {"through an agent",
         {through("a2", "sys2")},
         {Reason::kThruNotServer, "a2", "sys2", "UD"},
         0},
        {"through an agent added later",
         {through("a2", "a1"), a},
         {Reason::kThruNotServer, "a2", "a1", "UD"},
         0},
        {"through nothing, before one registered",
         {through("a2", "nosuch"), registered},
         {Reason::kThruUnknown, "a2", "nosuch", ""},
         0},
        {"registered, before one through nothing",
         {registered, through("a2", "nosuch")},
         {Reason::kRegistered, "sys1", "", "", otherHost},
         0},
        {"named twice", {a, a}, {Reason::kRegistered, "a1", "", ""}, 2},
        {"registered and named twice",
         {registered, registered},
         {Reason::kRegistered, "sys1", "", "", otherHost},
         2},
    };
    ForwardingStore collecting(*store);  // the import every store gets
    const std::string before = snapshot();
    // The same rows run on both imports, so that a change to one of them cannot make them report
    // different refusals for the same input.
    for (Store *target : {static_cast<Store *>(store.get()), static_cast<Store *>(&collecting)}) {
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(row.name) + (target == store.get() ? "" : ", collected"));
            auto import = target->beginImport(&why);
            ASSERT_TRUE(import) << why;
            std::size_t twice = 0;
            for (std::size_t i = 0; i < row.systems.size(); ++i) {
                const Outcome outcome = import->add(row.systems[i], &why);
                // A system that is refused does not end the import: add() gives another outcome
                // than kFailed and the loop goes on. That is how a duplicate after the first
                // refusal is still noticed. The verdict comes at commit().
                EXPECT_NE(outcome, Outcome::kFailed) << why;
                // The place is kept from the first duplicate on, counted from 1, so that 0 can
                // stand for none.
                if (outcome == Outcome::kNamedTwice && !twice) twice = i + 1;
            }
            EXPECT_EQ(twice, row.namedTwice);
            // The callback must not run for a refused import. A caller that prints each system it
            // is handed would otherwise report additions that are then taken back.
            EXPECT_FALSE(import->commit([](const ManagedSystem &) { ADD_FAILURE(); }, &why));
            const zclsrv::ImportRefusal &refusal = import->refusal();
            EXPECT_EQ(refusal.reason, row.expected.reason);
            EXPECT_EQ(refusal.node, row.expected.node);
            // These fields are compared just for the two reasons that concern a route; for the
            // others the rows make no statement about them.
            if (row.expected.reason == Reason::kThruUnknown ||
                row.expected.reason == Reason::kThruNotServer) {
                EXPECT_EQ(refusal.thruNode, row.expected.thruNode);
                EXPECT_EQ(refusal.thruProduct, row.expected.thruProduct);
            }
            EXPECT_EQ(refusal.difference, row.expected.difference);
            EXPECT_EQ(refusal.keptProduct, row.expected.keptProduct);
            EXPECT_NE(why.find("\"" + row.expected.node + "\""), std::string::npos) << why;
            import.reset();
            // The snapshot is taken after the import object is gone, so it shows what remains once
            // whatever the import held open has been given up.
            EXPECT_EQ(snapshot(), before) << "nothing was added";
        }
    }
}

// A system registered already with the same fields is left as it is, in an import: the
// same topology imported again changes nothing and succeeds. addSystems still refuses it.
// The store adding as they come and the one collecting them agree.
TEST_F(StoreAdmin, AnImportLeavesSystemsRegisteredAsGivenUnchanged) {
    std::string why;
    const std::vector<ManagedSystem> all = store->listSystems();
    // a1 is new and goes through ms1, which is already registered, so the mixed import below has
    // one system to add beside one that stays as it is.
    const ManagedSystem a{"a1", "UD", "", "N", "", "", "ms1"};
    ForwardingStore collecting(*store);
    for (Store *target : {static_cast<Store *>(store.get()), static_cast<Store *>(&collecting)}) {
        SCOPED_TRACE(target == store.get() ? "as they come" : "collected");
        const std::string before = snapshot();
        auto again = target->beginImport(&why);
        ASSERT_TRUE(again) << why;
        for (const ManagedSystem &system : all) {
            // Two outcomes are accepted because the import that collects its systems cannot
            // compare them before the end. What counts for both is unchanged(), read after
            // commit(): it must equal the number of systems given.
            const Outcome outcome = again->add(system, &why);
            EXPECT_TRUE(outcome == Outcome::kUnchanged || outcome == Outcome::kAdded) << why;
        }
        // Nothing is stored, so nothing is handed back. The callback fails the test if a system
        // left as it was is reported as added.
        ASSERT_TRUE(again->commit([](const ManagedSystem &) { ADD_FAILURE(); }, &why)) << why;
        EXPECT_EQ(again->unchanged(), all.size());
        EXPECT_EQ(snapshot(), before);
        again.reset();

        // New ones beside them are added; one given twice is still named twice.
        auto more = target->beginImport(&why);
        ASSERT_TRUE(more) << why;
        more->add(all[1], &why);
        more->add(a, &why);
        std::vector<std::string> handed;
        ASSERT_TRUE(
            more->commit([&](const ManagedSystem &added) { handed.push_back(added.node); }, &why))
            << why;
        EXPECT_EQ(handed, std::vector<std::string>{"a1"});
        EXPECT_EQ(more->unchanged(), 1u);
        more.reset();
        auto twice = target->beginImport(&why);
        ASSERT_TRUE(twice) << why;
        twice->add(all[1], &why);
        // Being equal to the stored system does not excuse a second mention. The first add counts
        // as a repetition of what is there, the second as a name given twice within one import,
        // and the commit fails.
        EXPECT_EQ(twice->add(all[1], &why), Outcome::kNamedTwice);
        EXPECT_FALSE(twice->commit([](const ManagedSystem &) {}, &why));
        twice.reset();
        // The first flag purges, so that no kept history of a1 remains. The second round, on the
        // other kind of import, then starts from the same systems and must again hand back a1 as
        // new.
        ASSERT_TRUE(store->removeSystem("a1", true, false, &why)) << why;
    }
    // The leniency belongs to imports alone. A single add of the very same system is refused, and
    // the reason must not speak of other fields because there are none that differ.
    EXPECT_FALSE(store->addSystem(all[1], &why)) << "an add is refused";
    EXPECT_NE(why.find("is already registered"), std::string::npos) << why;
    EXPECT_EQ(why.find("other fields"), std::string::npos) << why;
}

// A system that is not valid ends the import; nothing of it is stored.
TEST_F(StoreAdmin, AnImportEndsAtASystemThatIsNotValid) {
    std::string why;
    const std::string before = snapshot();
    auto import = store->beginImport(&why);
    ASSERT_TRUE(import) << why;
    ASSERT_EQ(import->add({"a1", "UD", "", "Y", "", "", ""}, &why), Outcome::kAdded) << why;
    // A system that breaks a rule gives kFailed at once, unlike the refusals of the earlier test.
    // The failure sticks: the valid a3 after it also gets kFailed, and commit() returns false, so
    // a caller that overlooks one result still stores nothing.
    EXPECT_EQ(import->add({"a'2", "UD", "", "Y", "", "", ""}, &why), Outcome::kFailed);
    EXPECT_NE(why.find("single quote"), std::string::npos) << why;
    EXPECT_EQ(import->add({"a3", "UD", "", "Y", "", "", ""}, &why), Outcome::kFailed);
    EXPECT_FALSE(import->commit([](const ManagedSystem &) { ADD_FAILURE(); }, &why));
    import.reset();
    EXPECT_EQ(snapshot(), before);
}

TEST_F(StoreAdmin, UsersAreGrantedAndRevokedButTheLastAdminStays) {
    using zclsrv::Role;
    std::string why;
    EXPECT_EQ(store->roleOf("alice"), Role::kAdmin) << "the creator is the first admin";
    EXPECT_TRUE(store->grant("bob", &why)) << why;
    EXPECT_TRUE(store->grant("bob", &why)) << "granting twice changes nothing: " << why;
    EXPECT_EQ(store->listUsers(), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(store->roleOf("bob"), Role::kOperator) << "grant gives the operator role";
    EXPECT_TRUE(store->mayConfigure("bob"));
    EXPECT_FALSE(store->revoke("alice", &why)) << "the last admin stays";
    EXPECT_NE(why.find("last admin"), std::string::npos) << why;
    // Making the last admin an operator would lock everyone out just as a revoke would, so both
    // ways are closed. The rule counts admins, not users: bob is there, but as an operator.
    EXPECT_FALSE(store->grant("alice", Role::kOperator, &why)) << "nor becomes an operator";
    EXPECT_NE(why.find("last admin"), std::string::npos) << why;
    EXPECT_FALSE(store->revoke("carol", &why));
    EXPECT_NE(why.find("carol"), std::string::npos) << why;
    EXPECT_FALSE(store->grant("", &why));
    EXPECT_FALSE(store->grant(std::string(65, 'u'), &why));
    EXPECT_FALSE(store->mayConfigure(""));
    // A grant with a role changes the role of a user who is there. Once bob is an admin the rule
    // on the last admin is met, and alice can be revoked although she opened this store.
    EXPECT_TRUE(store->grant("bob", Role::kAdmin, &why)) << why;
    EXPECT_TRUE(store->revoke("alice", &why)) << "another admin is there: " << why;
    EXPECT_FALSE(store->mayConfigure("alice"));
    EXPECT_EQ(store->listUsers(), std::vector<std::string>{"bob"});
}

// A user given a role, by a grant or an import, follows the user name rule; a name that
// differs from a user's only by case is refused, so that one name is one user. Names an
// older store holds beyond the rule can still be revoked.
TEST_F(StoreAdmin, GrantedNamesFollowTheRuleAndOneNameIsOneUser) {
    std::string why;
    ASSERT_TRUE(store->grant("bob", &why)) << why;
    // The first rows break the rule on what a name may contain. The last two are well-formed names
    // and are refused because of the users bob and alice: roles are looked up with exact case, so
    // "Bob" would be a second user who looks like the first.
    const struct {
        std::string name;
        const char *reason;
    } refused[] = {
        {" carol", "blank"},
        {"carol ", "blank"},
        {"\xd0\xb0lice", "non-ASCII"},  // a Cyrillic a
        {"car\tol", "control"},
        {"-carol", "starts with '-'"},
        {"Bob", "differs only by case from the user \"bob\""},
        {"ALICE", "differs only by case from the user \"alice\""},
    };
    const std::string before = snapshot();
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        why.clear();
        EXPECT_FALSE(store->grant(c.name, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        auto import = store->beginImport(&why);
        ASSERT_TRUE(import) << why;
        // The reason is emptied before the second attempt. Without that, the text left by the
        // refused grant could satisfy the check on the import.
        why.clear();
        EXPECT_FALSE(import->grant(c.name, &why)) << "an import's users alike";
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    EXPECT_EQ(snapshot(), before) << "nothing was granted";
    for (const char *name : {"carol.d@example.org", "svc_1-x", "host$"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(store->grant(name, &why)) << why;
    }

    // No grant would accept a name with a leading blank, so the row is put in on a separate
    // connection, as a store from before the rule may hold it. Revoking must not apply the rule
    // for new names, or such a user could not be removed.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(store->path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(
                  db, "INSERT INTO ZCLUSERS (NAME, GRANTED, ROLE) VALUES (' old', 'x', 'operator')",
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_TRUE(store->revoke(" old", &why)) << why;
    EXPECT_FALSE(store->roleOf(" old"));
}

// Every change of users and systems needs the store's user to be an admin; the refusal
// names the role, and nothing changes.
TEST_F(StoreAdmin, OnlyAnAdminChangesUsersAndSystems) {
    using zclsrv::Role;
    std::string why;
    ASSERT_TRUE(store->grant("bob", &why)) << why;
    ASSERT_TRUE(store->grant("carol", Role::kAdmin, &why)) << why;
    // Opening the store asks for no role, so bob and even dave, who has none, get one to work
    // with. The check comes with each change, and against the user the store was opened for.
    auto asBob = Store::open(home.storePath(), "bob", &why);
    auto asDave = Store::open(home.storePath(), "dave", &why);
    ASSERT_TRUE(asBob && asDave) << why;
    const std::string before = snapshot();
    // The new system is a copy of a registered one under another name, so nothing but the role can
    // be the reason for refusing it.
    ManagedSystem extra = *store->findSystem("sys3");
    extra.node = "sys4";
    // One of the changes captures `extra` and the others capture nothing, so the lambdas have
    // different types; std::function lets them stand in one table.
    const struct {
        const char *name;
        std::function<bool(Store &, std::string *)> change;
    } changes[] = {
        {"grant", [](Store &s, std::string *e) { return s.grant("erin", e); }},
        {"grant admin", [](Store &s, std::string *e) { return s.grant("bob", Role::kAdmin, e); }},
        {"revoke", [](Store &s, std::string *e) { return s.revoke("carol", e); }},
        {"add", [&](Store &s, std::string *e) { return s.addSystem(extra, e); }},
        {"remove", [](Store &s, std::string *e) { return s.removeSystem("sys3", e); }},
        {"online", [](Store &s, std::string *e) { return s.setOnline("sys3", "N", e); }},
    };
    for (const auto &row : changes) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(row.change(*asBob, &why));
        EXPECT_NE(why.find("needs the admin role; user \"bob\" is an operator"), std::string::npos)
            << why;
        EXPECT_FALSE(row.change(*asDave, &why));
        EXPECT_NE(why.find("\"dave\" has no role"), std::string::npos) << why;
    }
    EXPECT_EQ(snapshot(), before);
    // carol was named in the refused revoke above. That she can still grant shows that it had no
    // effect, and that the right goes with the role and not with having created the store.
    auto asCarol = Store::open(home.storePath(), "carol", &why);
    ASSERT_TRUE(asCarol) << why;
    EXPECT_TRUE(asCarol->grant("erin", &why)) << "another admin may: " << why;
}

TEST_F(StoreAdmin, VersionsAreNumberedPerSystemAndListedOldestFirst) {
    std::string why;
    for (int i = 1; i <= 3; ++i) {
        zclsrv::ConfigVersion v;
        v.kind = "stream";
        v.user = "alice";
        v.entries = {{"", "S", "E", "v" + std::to_string(i)}, {"", "S", "F", "w"}};
        ASSERT_TRUE(store->addConfigVersion("sys1", &v, &why)) << why;
        // The version number and the time are written back into the caller's record, which is why
        // the call takes a pointer. Numbers start at 1 and have no gaps here.
        EXPECT_EQ(v.version, i);
        EXPECT_EQ(v.time.size(), 24u) << v.time;  // 2025-01-02T03:04:05.678Z
        // The date and time without a fraction take 19 characters, so the point stands at index
        // 19. Three digits and the Z after it make 24.
        EXPECT_EQ(v.time[19], '.') << v.time;
        EXPECT_EQ(v.time.back(), 'Z');
    }
    zclsrv::ConfigVersion other;
    other.kind = "tessel";
    other.user = "alice";
    other.pgConfig = "c";
    other.restart = "N";
    ASSERT_TRUE(store->addConfigVersion("pg1", &other, &why)) << why;
    EXPECT_EQ(other.version, 1) << "each system counts its own versions";

    const auto history = store->history("sys1");
    ASSERT_EQ(history.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(history[i].version, i + 1);
        ASSERT_EQ(history[i].entries.size(), 2u);
        EXPECT_EQ(history[i].entries[0].value, "v" + std::to_string(i + 1));
        EXPECT_EQ(history[i].entries[1].entry, "F");
    }
    EXPECT_EQ(store->currentConfig("sys1")->version, 3);
    // A system without any configuration gives an empty result and not a version with no entries.
    // Callers have to test for it before they look inside.
    EXPECT_FALSE(store->currentConfig("sys2"));
    const auto tessel = store->currentConfig("pg1");
    ASSERT_TRUE(tessel);
    EXPECT_EQ(tessel->kind, "tessel");
    EXPECT_EQ(tessel->pgConfig, "c");
    EXPECT_FALSE(tessel->hasScript);
    EXPECT_EQ(tessel->restart, "N");
}

// One record is filled again for each row read: nothing of a row stays in the next.
TEST_F(StoreAdmin, ListingsAreHandedAsReadUntilTheSinkStops) {
    std::vector<std::string> names;
    // The sink returns true after the first and second name and false after the third, so the
    // reading ends with three of the eight. Being stopped is not a failure: the call still returns
    // true.
    EXPECT_TRUE(store->forEachSystem([&](const zclsrv::ManagedSystem &system) {
        names.push_back(system.node + "|" + system.thruNode);
        return names.size() < 3;
    }));
    EXPECT_EQ(names, (std::vector<std::string>{"h1:QW|", "h2:RD|", "jx1|ms1"}));

    std::string why;
    // The version in the middle has no entries, and its neighbours have two and one. Since the
    // same record is filled for each row, entries left from the first version would turn up in the
    // second.
    const std::vector<std::vector<zclsrv::ConfigEntry>> entries = {
        {{"", "S", "E", "1"}, {"i", "S", "F", "2"}}, {}, {{"", "T", "G", "3"}}};
    for (const auto &these : entries) {
        zclsrv::ConfigVersion v;
        v.kind = "stream";
        v.user = "alice";
        v.entries = these;
        ASSERT_TRUE(store->addConfigVersion("sys1", &v, &why)) << why;
    }
    for (const zclsrv::VersionParts parts :
         {zclsrv::VersionParts::kWhole, zclsrv::VersionParts::kSummary}) {
        const bool whole = parts == zclsrv::VersionParts::kWhole;
        SCOPED_TRACE(whole ? "whole" : "summary");
        std::vector<zclsrv::ConfigVersion> seen;
        EXPECT_TRUE(store->forEachVersion("sys1", parts, [&](const zclsrv::ConfigVersion &v) {
            seen.push_back(v);
            return true;
        }));
        ASSERT_EQ(seen.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(seen[i].version, static_cast<long long>(i + 1));
            EXPECT_EQ(seen[i].entryCount(), entries[i].size());
            // A summary leaves the entries out but still knows how many there are, so entryCount()
            // must not be taken from the size of the list. For the first version that is a count
            // of 2 beside an empty list.
            ASSERT_EQ(seen[i].entries.size(), whole ? entries[i].size() : 0u);
            for (std::size_t e = 0; e < seen[i].entries.size(); ++e) {
                EXPECT_EQ(seen[i].entries[e].instance, entries[i][e].instance);
                EXPECT_EQ(seen[i].entries[e].entry, entries[i][e].entry);
                EXPECT_EQ(seen[i].entries[e].value, entries[i][e].value);
            }
        }
        std::size_t handed = 0;
        // The sink asks to go on after the first version and to stop after the second, so the
        // third is not handed out.
        store->forEachVersion("sys1", parts,
                              [&](const zclsrv::ConfigVersion &) { return ++handed < 2; });
        EXPECT_EQ(handed, 2u) << "the sink stops the reading";
    }
    // One version read alone holds its own entries, none of the next one's.
    for (long long number = 1; number <= 3; ++number) {
        SCOPED_TRACE(number);
        const auto one = store->configVersion("sys1", number);
        ASSERT_TRUE(one);
        EXPECT_EQ(one->entries.size(), entries[number - 1].size());
    }
    EXPECT_EQ(store->currentConfig("sys1")->entries.size(), 1u);
}

// A removed system keeps its history, and goes on with it when it is registered again as
// the same product; purged, its name is free for anything.
TEST_F(StoreAdmin, RemovingASystemKeepsItsHistoryUntilPurged) {
    std::string why;
    zclsrv::ConfigVersion v;
    v.kind = "stream";
    v.user = "alice";
    v.entries = {{"", "S", "E", "v"}};
    ASSERT_TRUE(store->addConfigVersion("sys1", &v, &why)) << why;
    const ManagedSystem sys1 = *store->findSystem("sys1");
    ASSERT_TRUE(store->removeSystem("sys1", &why)) << why;
    EXPECT_FALSE(store->findSystem("sys1"));
    const auto removed = store->findRemoved("sys1");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->product, "UD");
    EXPECT_EQ(removed->user, "alice");
    ASSERT_EQ(store->history("sys1").size(), 1u) << "the history stays readable";
    // The kept history was written for a UD system. Going on with it as a PG would mix two
    // products under one name, so the add is refused and the reason names the option that drops
    // the history.
    ManagedSystem other = sys1;
    other.product = "PG";
    EXPECT_FALSE(store->addSystem(other, &why)) << "not as another product";
    EXPECT_NE(why.find("kept for product UD"), std::string::npos) << why;
    EXPECT_NE(why.find("--purge"), std::string::npos) << why;
    EXPECT_TRUE(store->findRemoved("sys1"));

    ASSERT_TRUE(store->addSystem(sys1, &why)) << why;
    EXPECT_FALSE(store->findRemoved("sys1")) << "registered again";
    EXPECT_EQ(store->currentConfig("sys1")->version, 1);
    // The record v still holds version 1 from its first use. The store sets the next number itself
    // and ignores the one in the record: 2 here, and 1 again after the purge.
    ASSERT_TRUE(store->addConfigVersion("sys1", &v, &why)) << why;
    EXPECT_EQ(v.version, 2) << "its history goes on";

    // The first flag purges the history and the second, detach, stays off. The record of the
    // removal goes with it, so that nothing ties the name to UD any more.
    ASSERT_TRUE(store->removeSystem("sys1", true, false, &why)) << why;
    EXPECT_TRUE(store->history("sys1").empty());
    EXPECT_FALSE(store->findRemoved("sys1"));
    ASSERT_TRUE(store->addSystem(other, &why)) << "once purged, as any product: " << why;
    ASSERT_TRUE(store->addConfigVersion("sys1", &v, &why)) << why;
    EXPECT_EQ(v.version, 1) << "the system added again starts its own history";
}

// A system others are reached through is removed only with `detach`, which clears their
// route in the same change and notes it with each, a note kept as their history is; a THRU
// node must be a registered management server.
TEST_F(StoreAdmin, ThruNodesAreManagementServersAndKeepTheirDependants) {
    std::string why;
    // Four systems are reached through ms1, and the refusal lists them all in order, so the user
    // can see what a removal would cut off.
    EXPECT_FALSE(store->removeSystem("ms1", &why));
    EXPECT_NE(why.find("jx1, pg1, sys1, sys2"), std::string::npos) << why;
    EXPECT_TRUE(store->findSystem("ms1"));
    ManagedSystem extra = *store->findSystem("sys3");
    extra.node = "sys4";
    // The three names fail in different ways: nosuch is not registered, sys1 is an ordinary agent,
    // and h1:QW is registered but is no management server either.
    for (const char *thru : {"nosuch", "sys1", "h1:QW"}) {
        SCOPED_TRACE(thru);
        extra.thruNode = thru;
        EXPECT_FALSE(store->addSystem(extra, &why));
        EXPECT_NE(why.find(std::string("through \"") + thru), std::string::npos) << why;
    }
    ManagedSystem hub = extra;
    hub.node = "hub2";
    hub.product = "ZN";
    hub.thruNode = "";
    extra.thruNode = "hub2";
    // The list names sys4 before the hub it goes through. Routes are therefore checked against the
    // stored systems and all those of the call together, whatever their order.
    EXPECT_TRUE(store->addSystems({extra, hub}, {}, &why)) << "in the same call: " << why;
    // Here purge is off and detach is on: ms1 goes and its history stays, while its four
    // dependants stay registered with an empty route.
    EXPECT_TRUE(store->removeSystem("ms1", false, true, &why)) << why;
    EXPECT_FALSE(store->findSystem("ms1"));
    EXPECT_TRUE(store->findRemoved("ms1"));
    for (const char *node : {"jx1", "pg1", "sys1", "sys2"}) {
        SCOPED_TRACE(node);
        EXPECT_EQ(store->findSystem(node)->thruNode, "");
        const std::vector<zclsrv::ClearedRoute> routes = store->clearedRoutes(node);
        ASSERT_EQ(routes.size(), 1u);
        EXPECT_EQ(routes[0].node, node);
        EXPECT_EQ(routes[0].thruNode, "ms1");
        EXPECT_EQ(routes[0].user, "alice");
        // Each note has the same time as the removal, down to the millisecond. The two belong to
        // one change, and a reader of the history can match them by it.
        EXPECT_EQ(routes[0].time, store->findRemoved("ms1")->time) << "one change";
    }
    EXPECT_EQ(store->findSystem("sys4")->thruNode, "hub2") << "others keep their route";
    EXPECT_TRUE(store->clearedRoutes("sys4").empty());
    EXPECT_TRUE(store->clearedRoutes("ms1").empty());

    ASSERT_TRUE(store->removeSystem("sys2", &why)) << why;
    EXPECT_EQ(store->clearedRoutes("sys2").size(), 1u) << "kept with the history";
    ASSERT_TRUE(store->removeSystem("sys1", true, false, &why)) << why;
    EXPECT_TRUE(store->clearedRoutes("sys1").empty()) << "purged with the history";
}

TEST_F(StoreAdmin, VersionsNeedARegisteredSystemAKindAndAUser) {
    zclsrv::ConfigVersion v;
    v.kind = "stream";
    v.user = "alice";
    std::string why;
    // The record is valid here, so the missing system is the cause. In the cases that follow, one
    // field at a time is broken and the kind is set right again before the user is emptied.
    EXPECT_FALSE(store->addConfigVersion("nosuch", &v, &why));
    EXPECT_NE(why.find("not registered"), std::string::npos) << why;
    v.kind = "other";
    EXPECT_FALSE(store->addConfigVersion("sys1", &v, &why));
    EXPECT_NE(why.find("kind"), std::string::npos) << why;
    v.kind = "stream";
    v.user = "";
    EXPECT_FALSE(store->addConfigVersion("sys1", &v, &why));
    EXPECT_TRUE(store->history("sys1").empty());
}

// A version is written whole or not at all: an entry that cannot be written (here a
// trigger refuses the second) leaves neither the version nor its first entry.
TEST_F(StoreAdmin, VersionThatFailsHalfwayLeavesNothing) {
    sqlite3 *db = nullptr;
    // The trigger is created on another connection but is stored in the schema, so it also acts on
    // the inserts of the open store. RAISE with ABORT undoes the failed statement alone; taking
    // back the version row and the first entry is left to the store's own transaction.
    ASSERT_EQ(sqlite3_open(home.storePath().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON ZCLCONFIGENTRY WHEN NEW.SEQ = 2"
                           " BEGIN SELECT RAISE(ABORT, 'no room for entry 2'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    zclsrv::ConfigVersion v;
    v.kind = "stream";
    v.user = "alice";
    v.entries = {{"i", "A", "one", "1"}, {"i", "A", "two", "2"}, {"i", "A", "three", "3"}};
    std::string why;
    EXPECT_FALSE(store->addConfigVersion("sys1", &v, &why));
    EXPECT_NE(why.find("no room for entry 2"), std::string::npos) << why;
    EXPECT_TRUE(store->history("sys1").empty());
    sqlite3_stmt *count = nullptr;
    // The history would not show entries without a version, so the table itself is counted. No
    // other test data has entries here, so 0 means that the first of the three was taken back too.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM ZCLCONFIGENTRY", -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 0);
    sqlite3_finalize(count);

    EXPECT_EQ(sqlite3_exec(db, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_TRUE(store->addConfigVersion("sys1", &v, &why)) << why;
    EXPECT_EQ(v.version, 1) << "the failed attempt took no version number";
    EXPECT_EQ(store->currentConfig("sys1")->entries.size(), 3u);
}

}  // namespace
}  // namespace servertest

namespace servertest {
namespace {

// A store of schema version 5 (the current one less ZCLLOGINS) whose zcl-server made
// ZCLLOGINS on a connection of its own, as that server did: `logins` its rows (NAME, HASH).
void writeVersion5Store(const TempHome &home,
                        const std::vector<std::pair<std::string, std::string>> &logins) {
    std::string why;
    // The store is made at the current version and closed at the end of this statement. The
    // changes below then go to a complete file, and take it back one step by dropping the table
    // and setting both version marks.
    ASSERT_TRUE(Store::open(home.storePath(), "alice", &why)) << why;
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(home.storePath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP TABLE ZCLLOGINS; UPDATE ZCLSCHEMA SET VERSION = 5;"
                           " PRAGMA user_version = 5",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    // Without logins the table is not created at all, since the server made it when it was first
    // needed. The update thus has two cases to handle: a table that is there with rows, and none.
    if (!logins.empty()) {
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE IF NOT EXISTS ZCLLOGINS (NAME TEXT PRIMARY KEY NOT"
                               " NULL, HASH TEXT NOT NULL, CHANGED TEXT NOT NULL)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_stmt *insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO ZCLLOGINS (NAME, HASH, CHANGED) VALUES"
                                     " (?1, ?2, '2026-12-01T10:00:00.000Z')",
                                     -1, &insert, nullptr),
                  SQLITE_OK);
        for (const auto &[name, hash] : logins) {
            sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, hash.c_str(), -1, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
            // sqlite3_step cannot take new bindings until the statement is reset. The next round
            // then binds both values again before it runs.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
    }
    sqlite3_close(db);
}

// The logins a zcl-server kept in a store of schema version 5 are read as they are, and
// kept when the store is updated to the logins' rows of schema version 6; a store of
// version 5 that had none gets an empty table.
TEST(StoreMigration, SchemaFiveLoginsAreKeptAsTheStoresLoginRows) {
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"alice", "$argon2id$v=19$m=8,t=1,p=1$alice"}, {"bob", "$argon2id$v=19$m=8,t=1,p=1$bob"}};
    for (const bool withLogins : {true, false}) {
        SCOPED_TRACE(withLogins ? "with logins" : "without");
        TempHome home;
        // A fatal failure inside the helper would end the helper alone. This macro passes it on
        // and ends the test, which would otherwise go on with a half-made store.
        ASSERT_NO_FATAL_FAILURE(writeVersion5Store(home, withLogins ? kept : decltype(kept){}));
        ASSERT_EQ(schemaOf(home.storePath()).first, 5);
        std::string why;
        // The reader comes first, while the store is still at version 5; the open for writing then
        // updates it. In the other order the old form would not be read at all. The answers must
        // be the same both times, also for a store in which the table is missing.
        for (const zclsrv::Access access : {zclsrv::Access::kRead, zclsrv::Access::kWrite}) {
            SCOPED_TRACE(access == zclsrv::Access::kRead ? "read" : "write");
            auto engine = zclsrv::openSqliteEngine(home.storePath(), access, {}, &why);
            ASSERT_TRUE(engine) << why;
            zclsrv::Registry registry(*engine, "alice");
            for (const auto &[name, hash] : kept) {
                SCOPED_TRACE(name);
                EXPECT_EQ(registry.loginHash(name),
                          withLogins ? std::optional<std::string>(hash) : std::nullopt);
            }
            // loginHash wants the exact name, while loginLike finds a login whatever the case and
            // returns the name as stored, so BOB leads to bob.
            EXPECT_EQ(registry.loginLike("BOB"),
                      withLogins ? std::optional<std::string>("bob") : std::nullopt);
        }
        EXPECT_EQ(schemaOf(home.storePath()).first, kCurrentSchema);
        EXPECT_EQ(headerOf(home.storePath()), kCurrentHeader);
        // The updated store is a store of this zcl: its logins change as any other's.
        auto store = Store::open(home.storePath(), "alice", zclsrv::Access::kWrite, &why);
        ASSERT_TRUE(store) << why;
        // The login methods are on Registry and not on Store. The cast to a reference throws if
        // the store is of another kind, so the test cannot go on with a null pointer.
        auto &registry = dynamic_cast<zclsrv::Registry &>(*store);
        bool taken = false;
        // Where bob's login was kept, adding it again fails with `taken` set, and his hash stays
        // as it was. In the store without logins the same call succeeds. `taken` lets a caller
        // tell a name in use from another failure.
        EXPECT_EQ(registry.addLogin("bob", "new-hash", zclsrv::Role::kOperator, &taken, &why),
                  !withLogins)
            << why;
        EXPECT_EQ(taken, withLogins) << "a kept login is a login";
        EXPECT_EQ(registry.loginHash("bob"), withLogins ? kept[1].second : "new-hash");
        ASSERT_TRUE(registry.setLogin("alice", "alice-2", &why)) << why;
        EXPECT_EQ(registry.loginHash("alice"), std::optional<std::string>("alice-2"));
        const std::string created = home.root() + "/created/store.db";
        ASSERT_TRUE(Store::open(created, "alice", &why)) << why;
        // The server made the table with a statement of its own, and the definition after the
        // update must still read exactly like that of a new store.
        EXPECT_EQ(schemaTextOf(home.storePath()), schemaTextOf(created));
    }
}

// A store written by zcl with schema version 1 (tests/fixtures/store-v1.sql), opened by
// this zcl: its history is kept and counted, its first user is the admin.
TEST(StoreMigration, SchemaOneStoreKeepsItsHistoryAndGetsRoles) {
    TempHome home;
    fs::create_directories(fs::path(home.storePath()).parent_path());
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(home.storePath().c_str(), &db), SQLITE_OK);
        const std::string sql =
            fileBytes(std::string(ZCL_SOURCE_DIR) + "/tests/fixtures/store-v1.sql");
        ASSERT_FALSE(sql.empty());
        char *message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
        sqlite3_free(message);
        sqlite3_close(db);
    }
    // The store's key, which schema version 1 did not record: the first open records it.
    fs::create_directories(fs::path(home.keyPath()).parent_path());
    // The key is created after the tables, as nothing in the script is tied to it. It has to exist
    // before the open for writing in the second round below.
    ASSERT_EQ(CRY_CreateKeyFile(home.keyPath().c_str()), CRY_OK);
    std::string why;
    // Read as it is, and updated when opened for writing: both give the same answers.
    for (const zclsrv::Access access : {zclsrv::Access::kRead, zclsrv::Access::kWrite}) {
        SCOPED_TRACE(access == zclsrv::Access::kRead ? "read" : "write");
        // bob opens the store, but the roles asked for below do not depend on him: the first
        // schema had none, and they are worked out from the users it lists.
        auto store = Store::open(home.storePath(), "bob", access, &why);
        ASSERT_TRUE(store) << why;
        EXPECT_EQ(store->roleOf("alice"), zclsrv::Role::kAdmin) << "the earliest grant";
        EXPECT_EQ(store->roleOf("bob"), zclsrv::Role::kOperator);
        EXPECT_FALSE(store->findRemoved("db1:UD"));

        const auto history = store->history("db1:UD");
        ASSERT_EQ(history.size(), 2u);
        EXPECT_EQ(history[0].time, "2026-12-23T18:04:38Z") << "times are kept as they were";
        EXPECT_EQ(history[0].action, "configure");
        EXPECT_EQ(history[0].entries.size(), 2u);
        // The counts were not part of the first schema, so they are derived by comparing each
        // version with the one before. The first has nothing before it, so its 2 entries are
        // added. The second changes one and drops one, which leaves 2 - 1 = 1 entry.
        const struct { int added, changed, removed; } counts[] = {{2, 0, 0}, {0, 1, 1}};
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(history[i].added, counts[i].added);
            EXPECT_EQ(history[i].changed, counts[i].changed);
            EXPECT_EQ(history[i].removed, counts[i].removed);
        }
        const auto newest = store->currentConfig("db1:UD");
        ASSERT_TRUE(newest);
        EXPECT_EQ(newest->changed, 1) << "a single version has its counts as well";
        std::vector<zclsrv::ConfigVersion> summary;
        store->forEachVersion("db1:UD", zclsrv::VersionParts::kSummary,
                              [&](const zclsrv::ConfigVersion &v) {
                                  summary.push_back(v);
                                  return true;
                              });
        ASSERT_EQ(summary.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(summary[i].entryCount(), history[i].entries.size());
            EXPECT_EQ(summary[i].changed, counts[i].changed) << "a summary has the counts too";
            EXPECT_EQ(summary[i].removed, counts[i].removed);
        }
    }
    auto store = Store::open(home.storePath(), "bob", zclsrv::Access::kWrite, &why);
    ASSERT_TRUE(store) << why;
    const auto tessel = store->currentConfig("web1:PG");
    ASSERT_TRUE(tessel);
    EXPECT_EQ(tessel->pgScript, "r.sh");
    EXPECT_EQ(tessel->added, 3);

    // The migrated store works as a new one: a merge on version 2, a kept history.
    zclsrv::ConfigVersion change;
    change.kind = "stream";
    change.user = "bob";
    change.entries = {{"prod", "LOG", "Level", "debug"}};
    zclsrv::ChangeResult result;
    ASSERT_TRUE(store->applyChange("db1:UD", change, false, &result, &why)) << why;
    // The second version was left with one entry, and the change names one that it does not hold.
    // The merge keeps the old one and adds LOG.Level, so version 3 has 1 + 1 = 2.
    EXPECT_EQ(result.version.version, 3);
    EXPECT_EQ(result.version.entries.size(), 2u);
    // bob is an operator and may change the configuration, but removing a system needs an admin,
    // so the store is opened again as alice.
    auto admin = Store::open(home.storePath(), "alice", &why);
    ASSERT_TRUE(admin) << why;
    ASSERT_TRUE(admin->removeSystem("db1:UD", &why)) << why;
    EXPECT_EQ(admin->history("db1:UD").size(), 3u);
    auto again = Store::open(home.storePath(), "alice", &why);
    EXPECT_TRUE(again) << "a migrated store opens as it is: " << why;
}

using StoreChanges = StoreTest;

// The fields of each entry are instance, section, entry and value, in this order. The list holds
// just what is to be set: applyChange merges it into the newest version, and entries not named in
// it stay.
zclsrv::ConfigVersion streamChange(std::vector<zclsrv::ConfigEntry> entries) {
    zclsrv::ConfigVersion change;
    change.kind = "stream";
    change.user = "alice";
    change.entries = std::move(entries);
    return change;
}

// Rollback stores version N again, its stored texts as they are; unset drops entries.
TEST_F(StoreChanges, RollbackAndUnsetStoreWholeVersions) {
    std::string why;
    zclsrv::ChangeResult r;
    // Version 1 has a password and a port, and version 2 sets the password alone, taking the port
    // over. The rollback to version 1 then has exactly one entry to change back.
    ASSERT_TRUE(store->applyChange(
        "sys1", streamChange({{"i", "DB", "Password", "enc-1"}, {"i", "DB", "Port", "1"}}), false,
        &r, &why))
        << why;
    ASSERT_TRUE(store->applyChange("sys1", streamChange({{"i", "DB", "Password", "enc-2"}}), false,
                                   &r, &why))
        << why;

    // The dry run gives its answer in the result, and the history still has two versions. The next
    // call, with the flag off, is the one that makes version 3.
    ASSERT_TRUE(store->rollback("sys1", 1, true, &r, &why)) << why;
    EXPECT_FALSE(r.stored) << "a dry run";
    EXPECT_EQ(store->history("sys1").size(), 2u);
    ASSERT_TRUE(store->rollback("sys1", 1, false, &r, &why)) << why;
    EXPECT_TRUE(r.stored);
    const auto v3 = store->currentConfig("sys1");
    EXPECT_EQ(v3->version, 3);
    EXPECT_EQ(v3->action, "rollback");
    EXPECT_EQ(v3->source, 1);
    const auto v1 = store->configVersion("sys1", 1);
    ASSERT_TRUE(v1);
    EXPECT_TRUE(v1->entries[0].encrypted) << "a password given in clear is stored encrypted";
    EXPECT_NE(v1->entries[0].value, "enc-1");
    // A rollback copies the sealed text and does not decrypt it and seal it again. Equal text also
    // means that a comparison of versions 1 and 3 finds no change.
    EXPECT_EQ(v3->entries[0].value, v1->entries[0].value) << "the stored text itself";
    EXPECT_EQ(v3->changed, 1);
    // Version 3 is the newest, so going back to it would store a copy without a difference. The
    // call succeeds but takes no number, and the unset below makes version 4.
    ASSERT_TRUE(store->rollback("sys1", 3, false, &r, &why)) << why;
    EXPECT_FALSE(r.stored) << "the newest version again changes nothing";
    EXPECT_FALSE(store->rollback("sys1", 9, false, &r, &why));
    EXPECT_NE(why.find("no version 9"), std::string::npos) << why;

    ASSERT_TRUE(store->unset("sys1", "i", {{"DB", "Port"}}, false, &r, &why)) << why;
    const auto v4 = store->currentConfig("sys1");
    EXPECT_EQ(v4->action, "unset");
    ASSERT_EQ(v4->entries.size(), 1u);
    EXPECT_EQ(v4->entries[0].entry, "Password");
    EXPECT_EQ(v4->removed, 1);
    const std::string before = snapshot();
    // The second list has one key that exists and one that does not. The whole call is refused, so
    // the password is not dropped on the way to finding that Nope is missing.
    for (const auto &keys : {std::vector<std::pair<std::string, std::string>>{{"DB", "Port"}},
                             {{"DB", "Password"}, {"DB", "Nope"}}}) {
        EXPECT_FALSE(store->unset("sys1", "i", keys, false, &r, &why));
        EXPECT_NE(why.find("has no entry DB."), std::string::npos) << why;
    }
    EXPECT_FALSE(store->unset("sys1", "", {{"DB", "Password"}}, false, &r, &why))
        << "entries belong to their instance";
    EXPECT_EQ(snapshot(), before) << "a refused unset changes nothing";
}

// An entry unset where it is not names the instances that hold it, and how to name them.
TEST_F(StoreChanges, UnsetOfAMissingEntryNamesTheInstancesThatHoldIt) {
    std::string why;
    zclsrv::ChangeResult r;
    ASSERT_TRUE(store->applyChange("sys1",
                                   streamChange({{"prod", "DB", "User", "u"},
                                                 {"prod", "DB", "Port", "1"},
                                                 {"test", "DB", "Port", "2"},
                                                 {"", "LOG", "Level", "x"}}),
                                   false, &r, &why))
        << why;
    // With one holder the reason gives the option to type; with several it lists them and leaves
    // the choice. Entries without an instance need the opposite advice, to give no option. When no
    // instance holds the entry there is nothing to suggest, so the reason points to the command
    // that lists what is there.
    const struct {
        const char *instance, *section, *entry, *reason;
    } rows[] = {
        {"", "DB", "User",
         "\"sys1\" has no entry DB.User; instance prod holds it: give --instance prod"},
        {"test", "DB", "User",
         "\"sys1\" has no entry DB.User in instance test; instance prod holds it: give "
         "--instance prod"},
        {"", "DB", "Port", "instances prod and test hold it: give --instance with one of them"},
        {"prod", "LOG", "Level", "the entries without an instance hold it: give no --instance"},
        {"prod", "DB", "Nope",
         "has no entry DB.Nope in instance prod; 'zcl config show sys1' lists"},
    };
    const std::string before = snapshot();
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.instance) + "/" + row.section + "." + row.entry);
        EXPECT_FALSE(
            store->unset("sys1", row.instance, {{row.section, row.entry}}, false, &r, &why));
        EXPECT_NE(why.find(row.reason), std::string::npos) << why;
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(StoreChanges, OperatorsRollBackAndUnsetOthersMayNot) {
    std::string why;
    zclsrv::ChangeResult r;
    // Version 1 holds A.B. The second change names A.C alone and merges, so version 2 holds both.
    ASSERT_TRUE(store->applyChange("sys1", streamChange({{"", "A", "B", "1"}}), false, &r, &why));
    ASSERT_TRUE(store->applyChange("sys1", streamChange({{"", "A", "C", "2"}}), false, &r, &why));
    ASSERT_TRUE(store->grant("bob", &why)) << why;
    auto asBob = Store::open(home.storePath(), "bob", &why);
    auto asDave = Store::open(home.storePath(), "dave", &why);
    ASSERT_TRUE(asBob && asDave) << why;
    EXPECT_FALSE(asDave->rollback("sys1", 1, false, &r, &why));
    EXPECT_NE(why.find("needs the operator role"), std::string::npos) << why;
    EXPECT_FALSE(asDave->unset("sys1", "", {{"A", "B"}}, false, &r, &why));
    // bob's rollback brings back version 1 with A.B as its single entry, and it is recorded under
    // his name, not under that of the user who wrote the version.
    ASSERT_TRUE(asBob->rollback("sys1", 1, false, &r, &why)) << why;
    EXPECT_EQ(store->currentConfig("sys1")->user, "bob");
    ASSERT_TRUE(asBob->unset("sys1", "", {{"A", "B"}}, false, &r, &why)) << why;
    // Unsetting the last entry leaves a version that has none, which is not the same as a system
    // without a configuration: currentConfig still returns a record here.
    EXPECT_TRUE(store->currentConfig("sys1")->entries.empty());
}

}  // namespace
}  // namespace servertest
