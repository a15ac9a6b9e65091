// server_support.h - shared pieces of the embedded server's tests: a temporary home
// with the settings pointing into it, a store with a few systems, the request texts of
// the command library, and the host's parsers applied to the answers.
#ifndef SERVER_SUPPORT_H
#define SERVER_SUPPORT_H

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qarconfig.h"
#include "qarcry.h"
#include "zclhost.h"
#include "zclresponse.h"
#include "zclserver.h"

namespace servertest {

namespace fs = std::filesystem;

// A fresh folder with ZCL_STORE, QAR_KEYFILE, HOME and the XDG folders pointing into it.
class TempHome {
public:
    // Only root_ itself is created here. The home, data, config, store and key paths are just
    // names below it, so a test that needs one of those folders to exist has to have it made
    // first.
    TempHome() {
        // mkdtemp writes the chosen name over the six X characters, so it needs the writable
        // buffer of a named string and not a temporary. The new folder is open to its owner only.
        std::string pattern = (fs::temp_directory_path() / "zclsrv-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        setenv("HOME", (root_ + "/home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        // storePath() and keyPath() build on root_, so these calls must come after mkdtemp. The
        // final 1 replaces a value inherited from the shell or set by an earlier TempHome; setenv
        // copies the text, so the temporary strings may go.
        setenv("ZCL_STORE", storePath().c_str(), 1);
        setenv("QAR_KEYFILE", keyPath().c_str(), 1);
    }
    ~TempHome() {
        // The overload with an error code reports a failed removal through it instead of throwing,
        // which in a destructor would end the test program.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const std::string &root() const { return root_; }
    std::string storePath() const { return root_ + "/store/zcl/store.db"; }
    std::string keyPath() const { return root_ + "/keys/zcl/key"; }

private:
    std::string root_;
};

// Keeps the permission, set-id and sticky bits and drops the file type: a regular file with
// st_mode 0100600 gives 0600. A failed stat gives 0xFFFFFFFF, which no masked mode can equal,
// since the mask ends at 07777. Symbolic links are followed.
inline unsigned modeOf(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
    return st.st_mode & 07777u;
}

// Reads in binary mode, so line ends and zero bytes arrive unchanged. A file that can't be opened
// gives an empty string, the same as an empty file; check for existence separately where that
// matters.
inline std::string fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- the parsed answer ----------------------------------------------------------------

struct Parsed {
    // Holds the parser's return code. Compare it with ZCL_PARSE_OK before looking at rows, which
    // stays empty both after a failed parse and after an answer with no rows.
    int rc = -1;
    std::vector<std::vector<std::string>> rows;
};

// The answer through the host's parseSoapResponseIntoArray with `columns` columns.
inline Parsed parse(const std::string &response, int columns) {
    Parsed parsed;
    int rowCount = 0;
    char **values = nullptr;
    parsed.rc = parseSoapResponseIntoArray(response.c_str(), &rowCount, columns, &values);
    if (parsed.rc != ZCL_PARSE_OK) return parsed;
    // The cells lie in one flat array, row after row: with 3 columns, row 1 column 2 is values[1 *
    // 3 + 2], the sixth cell. The columns argument must therefore match the columns the request
    // selected.
    for (int r = 0; r < rowCount; ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < columns; ++c) {
            // The string takes its copy before the cell is freed. Each cell is an allocation of
            // its own, and the array that holds the pointers is freed last, after the loop has
            // read them all.
            row.emplace_back(values[r * columns + c]);
            std::free(values[r * columns + c]);
        }
        parsed.rows.push_back(row);
    }
    std::free(values);
    return parsed;
}

// ---- configuration streams and secrets --------------------------------------------

struct Property {
    std::string section, entry, value;
};

// Builds a configuration with a single instance, unnamed by default, and returns its written form.
// The properties are entered in the order given, with one addSection call for each, even when
// neighbours share a section.
inline std::string streamOf(const std::vector<Property> &properties,
                            const std::string &instance = "") {
    QAR::AgentConfig config;
    QAR::InstanceConfig *inst = config.createInstance(instance.c_str());
    for (const Property &p : properties) {
        inst->addSection(p.section.c_str())->writeEntry(p.entry.c_str(), p.value.c_str());
    }
    QAR::String stream;
    QAR::ConfigWriter(true).writeStream(&config, stream);
    // Passing the length keeps the whole stream even if it holds a zero byte.
    return std::string(stream.data(), stream.length());
}

inline std::string encrypt(const std::string &clear) {
    // A local copy gives CRY_Encrypt a buffer of its own, so the caller's clear text can't be
    // altered.
    std::string input = clear;
    char *out = nullptr;
    int outLength = 0;
    const int rc = CRY_Encrypt(input.data(), static_cast<int>(input.size()), &out, &outLength,
                               "default", "default");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used
    // in a function that returns a string. After a failure the function goes on and returns
    // whatever out holds, or an empty string if it is null.
    EXPECT_EQ(rc, CRY_OK) << CRY_ErrorText(rc);
    std::string text = out ? std::string(out, static_cast<std::size_t>(outLength)) : "";
    CRY_Free(out);
    return text;
}

// ---- the requests of the command library ----------------------------------------------

inline std::string productLookup(const std::string &name) {
    // The name goes between the quotes unchanged, as do the arguments of the builders below. A
    // test that wants a quote inside a literal must pass it as it should stand in the request.
    return "SELECT PRODUCT FROM Z9SRV.INODESTS WHERE NODE='" + name + "'";
}

inline std::string standardConfig(const std::string &name, const std::string &stream) {
    return "SELECT RETVAL, RETMSGID, RETMSGPARM FROM QAR.QARDPLY WHERE TARGETMSN = '" + name +
           "' AND COMMAND = 'SETCONFIG' AND CONTEXT = '" + stream + "'";
}

inline std::string tesselConfig(const std::string &name, const std::string &config,
                                const std::string *script, const std::string &restart) {
    std::string request =
        "SELECT RETVAL, RETMSGID, RETMSGPARM FROM QAR.QARDPLY WHERE TARGETMSN = '" + name +
        "' AND COMMAND = 'SETCONFIG' AND PGCONFIG = '" + config;
    // Each piece leaves its literal open and the next one closes it, which is why both this text
    // and the last one begin with a quote. A null script leaves PGSCRIPT out, giving PGCONFIG =
    // 'c' AND CONTEXT = 'RESTART=...'; an empty script still sends PGSCRIPT = ''.
    if (script) request += "' AND PGSCRIPT = '" + *script;
    return request + "' AND CONTEXT = 'RESTART=" + restart + "'";
}

// ---- a store that forwards ----------------------------------------------------------

// Hands every call to a real store; a test overrides the calls it makes fail.
class ForwardingStore : public zclsrv::Store {
public:
    explicit ForwardingStore(Store &real) : real_(real) {}
    bool addSystems(const std::vector<zclsrv::ManagedSystem> &s, const std::vector<std::string> &u,
                    std::string *e) override {
        return real_.addSystems(s, u, e);
    }
    bool removeSystem(const std::string &n, bool purge, bool detach, std::string *e) override {
        return real_.removeSystem(n, purge, detach, e);
    }
    bool setOnline(const std::string &n, const std::string &o, std::string *e) override {
        return real_.setOnline(n, o, e);
    }
    bool forEachSystem(const SystemSink &s) override { return real_.forEachSystem(s); }
    std::optional<zclsrv::ManagedSystem> findSystem(const std::string &n) override {
        return real_.findSystem(n);
    }
    std::vector<zclsrv::ManagedSystem> systemsOnHost(const std::string &h) override {
        return real_.systemsOnHost(h);
    }
    int selectSystems(const zclsrv::SelectStatement &s, const RowSink &r, std::string *e) override {
        return real_.selectSystems(s, r, e);
    }
    std::optional<zclsrv::RemovedSystem> findRemoved(const std::string &n) override {
        return real_.findRemoved(n);
    }
    std::vector<zclsrv::ClearedRoute> clearedRoutes(const std::string &n) override {
        return real_.clearedRoutes(n);
    }
    bool grant(const std::string &u, zclsrv::Role r, std::string *e) override {
        return real_.grant(u, r, e);
    }
    bool revoke(const std::string &u, std::string *e) override { return real_.revoke(u, e); }
    std::vector<zclsrv::UserRight> users() override { return real_.users(); }
    std::optional<zclsrv::ConfigVersion> currentConfig(const std::string &n) override {
        return real_.currentConfig(n);
    }
    bool forEachVersion(const std::string &n, zclsrv::VersionParts p,
                        const VersionSink &s) override {
        return real_.forEachVersion(n, p, s);
    }
    std::optional<zclsrv::ConfigVersion> configVersion(const std::string &n, long long v) override {
        return real_.configVersion(n, v);
    }
    bool addConfigVersion(const std::string &n, zclsrv::ConfigVersion *v, std::string *e) override {
        return real_.addConfigVersion(n, v, e);
    }
    bool applyChange(const std::string &n, const zclsrv::ConfigVersion &c, bool d,
                     zclsrv::ChangeResult *r, std::string *e) override {
        return real_.applyChange(n, c, d, r, e);
    }
    bool rollback(const std::string &n, long long v, bool d, zclsrv::ChangeResult *r,
                  std::string *e) override {
        return real_.rollback(n, v, d, r, e);
    }
    bool unset(const std::string &n, const std::string &i,
               const std::vector<std::pair<std::string, std::string>> &k, bool d,
               zclsrv::ChangeResult *r, std::string *e) override {
        return real_.unset(n, i, k, d, r, e);
    }
    const std::string &user() const override { return real_.user(); }
    const std::string &path() const override { return real_.path(); }

private:
    Store &real_;
};

// Writes into the store's file behind the store's back, as another program could.
inline void writeBehindTheStore(const std::string &path, const std::string &sql) {
    // Opens a second connection, separate from the store's own. The ASSERT below leaves only this
    // helper, so the calling test carries on after a failed open.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Waits up to 5000 ms for a lock held by another connection before the statement fails as
    // busy.
    sqlite3_busy_timeout(db, 5000);
    char *error = nullptr;
    // EXPECT lets the function go on to free the message and close the connection after a failed
    // statement. The message is read only on failure, once sqlite3_exec has had the chance to set
    // it.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// ---- a store with systems ---------------------------------------------------------

// Host h1: OS agent h1:QW online, standard agent sys1 (UD), Tessel agent pg1, JX agent
// jx1, management server ms1 (YB). Host h2: sys2 with its OS agent h2:RD offline. Host
// h3: sys3 without OS agent. sys1, pg1, jx1 and sys2 are reached through ms1. "alice"
// created the store.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The home member is built before SetUp runs, so the environment already points into the
        // temporary folder when defaultPath() is asked. A fatal failure in SetUp keeps the test
        // body from running.
        std::string why;
        store = zclsrv::Store::open(zclsrv::Store::defaultPath(), "alice", &why);
        ASSERT_TRUE(store) << why;
        // Besides the layout described above, sys1 is the only entry with its sixth field filled,
        // and h2:RD the only one whose address has no port in brackets. Tests may count on these
        // rows, so change them with care.
        const zclsrv::ManagedSystem systems[] = {
            {"h1:QW", "QW", "ip:#10.0.0.1[1918]<NM>h1</NM>", "Y", "06.30.00", "", ""},
            {"sys1", "UD", "ip:#10.0.0.1[1920]<NM>h1</NM>", "Y", "06.10.00", "r1", "ms1"},
            {"pg1", "PG", "ip:#10.0.0.1[1921]<NM>h1</NM>", "Y", "07.00", "", "ms1"},
            {"jx1", "JX", "ip:#10.0.0.1[1922]<NM>h1</NM>", "Y", "07.00", "", "ms1"},
            {"ms1", "YB", "ip:#10.0.0.1[1923]<NM>h1</NM>", "Y", "06.30", "", ""},
            {"h2:RD", "RD", "ip:#10.0.0.2<NM>h2</NM>", "N", "06.30.00", "", ""},
            {"sys2", "UD", "ip:#10.0.0.2[1920]<NM>h2</NM>", "Y", "06.10.00", "", "ms1"},
            {"sys3", "UD", "ip:#10.0.0.3[1920]<NM>h3</NM>", "Y", "06.10.00", "", ""},
        };
        // One call: ms1, which the others are reached through, is registered with them.
        ASSERT_TRUE(store->addSystems({std::begin(systems), std::end(systems)}, {}, &why)) << why;
    }

    // Everything the administration API can see, as one text.
    std::string snapshot() {
        // Meant for comparing the state before and after a call. For each version only the number
        // of entries is written, so two versions that differ just in their values look alike;
        // compare the entries themselves where that matters.
        std::string text;
        for (const auto &s : store->listSystems()) {
            text += s.node + "|" + s.product + "|" + s.hostAddr + "|" + s.online + "|" + s.version +
                    "|" + s.reserved + "|" + s.thruNode + "\n";
            for (const auto &v : store->history(s.node)) {
                text += "  v" + std::to_string(v.version) + " " + v.kind + " " + v.user + " " +
                        std::to_string(v.entries.size()) + "\n";
            }
        }
        for (const auto &u : store->listUsers()) text += "user " + u + "\n";
        return text;
    }

    // Must stay declared before store: members are destroyed in reverse order, so the store goes
    // first and its folder is removed afterwards.
    TempHome home;
    std::unique_ptr<zclsrv::Store> store;
};

}  // namespace servertest

#endif
