// serversetup_test.cpp - zcl-server as it is set up: the TLS it offers (checked with
// openssl s_client, each refused hello shown to be one that a permissive server takes),
// the files `zcl-server init` makes and names, and the README's systemd unit run as
// written, with its settings and paths moved into the test's folder.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "server_fixture.h"

namespace e2e {
namespace {

// What `openssl s_client ARGS` negotiated with 127.0.0.1:`port`.
struct Handshake {
    bool helloSent = false;  // its ClientHello went out: the client offered it
    std::string protocol;    // "TLSv1.3", ...; "" when nothing was negotiated
    std::string output;
};

// The text of `text` after the first `marker`, up to the next of `stops` (or the end);
// "" when `marker` is not there.
std::string after(const std::string &text, const std::string &marker, const char *stops = " \r\n") {
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return "";
    const std::size_t from = at + marker.size();
    return text.substr(from, text.find_first_of(stops, from) - from);
}

class TlsTest : public ServerTest {
protected:
    Handshake handshake(unsigned tlsPort, const std::vector<std::string> &args) {
        std::vector<std::string> argv{"/usr/bin/openssl", "s_client", "-connect",
                                      "127.0.0.1:" + std::to_string(tlsPort)};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcessResult r = run(argv, opensslEnvironment(), "", kLimit);
        Handshake h;
        h.output = r.out + r.err;
        h.helloSent = std::strtoul(after(h.output, "and written ").c_str(), nullptr, 10) > 0;
        const std::string cipher = after(h.output, ", Cipher is ");
        if (cipher.empty() || cipher == "(NONE)") return h;
        h.protocol = after(h.output, "New, ", ",");
        // TLS 1.2 and older: the version of the session, not of the cipher suite.
        const std::string session = after(h.output, "Protocol  : ");
        if (!session.empty()) h.protocol = session;
        return h;
    }

    // openssl without the system's configuration, so that only the test's options count.
    std::vector<std::string> opensslEnvironment() const {
        return environment({"OPENSSL_CONF=/dev/null"});
    }
};

TEST_F(TlsTest, OnlyTls13AndTls12WithForwardSecrecyAndAeadCiphers) {
    ASSERT_NO_FATAL_FAILURE(startServer({}, true));
    const std::string any = "DEFAULT:@SECLEVEL=0";  // what openssl itself allows least
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *protocol;  // "" for refused
    };
    const Case cases[] = {
        {"TLS 1.3", {"-tls1_3"}, "TLSv1.3"},
        {"TLS 1.2, ECDHE, AES-128-GCM",
         {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
         "TLSv1.2"},
        {"TLS 1.2, ECDHE, AES-256-GCM",
         {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
         "TLSv1.2"},
        {"TLS 1.2, ECDHE, ChaCha20-Poly1305",
         {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
         "TLSv1.2"},
        {"TLS 1.1", {"-tls1_1", "-cipher", any}, ""},
        {"TLS 1.0", {"-tls1", "-cipher", any}, ""},
        {"TLS 1.2, RSA key exchange, AES-GCM", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, ""},
        {"TLS 1.2, RSA key exchange, CBC-SHA1",
         {"-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"},
         ""},
        {"TLS 1.2, ECDHE, CBC-SHA1",
         {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"},
         ""},
        {"TLS 1.2, SHA-1 signatures only",
         {"-tls1_2", "-sigalgs", "RSA+SHA1", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0"},
         ""},
    };
    // A server that takes all of them, with the same certificate: each refused hello is
    // one a server can take, so zcl-server refuses it for its own reasons.
    Process permissive({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", caFile(),
                        "-key", path("server/tls.key"), "-cipher", any},
                       opensslEnvironment());
    std::string why;
    ASSERT_TRUE(permissive.start(&why)) << why;
    ASSERT_TRUE(permissive.waitForOutput("ACCEPT", std::chrono::seconds(60)));
    ASSERT_TRUE(permissive.waitForOutput("\n", std::chrono::seconds(60)));
    const std::string accepting = after(permissive.outSoFar(), "ACCEPT ");
    const unsigned permissivePort = static_cast<unsigned>(
        std::strtoul(accepting.substr(accepting.rfind(':') + 1).c_str(), nullptr, 10));
    ASSERT_GT(permissivePort, 0u) << permissive.outSoFar();

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Handshake h = handshake(port(), c.args);
        EXPECT_TRUE(h.helloSent) << h.output;
        EXPECT_EQ(h.protocol, c.protocol) << h.output;
        if (*c.protocol != '\0') continue;
        const Handshake control = handshake(permissivePort, c.args);
        EXPECT_NE(control.protocol, "") << "the client offers it\n" << control.output;
    }
    permissive.sendSignal(SIGTERM);
    permissive.finish(std::chrono::seconds(30));
}

// The lines of `zcl-server init` that name its files: "Store", "Store key", "Sealing
// key", each "PATH (made)" or "PATH (there already)", maybe with what named it.
std::map<std::string, std::string> filesNamed(const std::string &out) {
    std::map<std::string, std::string> files;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos && line.find(" (") != std::string::npos)
            files[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return files;
}

mode_t modeOf(const std::string &file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class InitTest : public ServerTest {
protected:
    // zcl-server ARGS in the fixture's environment changed by `env`.
    ProcessResult serverWith(const std::vector<std::string> &args,
                             const std::vector<std::string> &env, const std::string &input = "") {
        std::vector<std::string> argv{ZCL_SERVER_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, environment(env), input, kLimit);
    }
};

// Without QAR_KEYFILE, init puts the store's key beside the store; --store-key or
// QAR_KEYFILE name another place; it says which files it made and which were there, and
// `run` with the same settings finds them all. The home folder is never written.
TEST_F(InitTest, NamesEveryFileItMakesAndPutsTheStoreKeyBesideTheStore) {
    struct Row {
        const char *name;
        std::string store;
        std::vector<std::string> args, env;
        std::string key, keyNote, seal, sealNote;
    };
    const std::string first = path("stores/1/store.db"), second = path("stores/2/store.db"),
                      third = path("stores/3/store.db"), fourth = path("stores/4/store.db");
    const std::string named = path("keys/named.key"), fromSetting = path("keys/setting.key");
    const Row rows[] = {
        {"the defaults",
         first,
         {},
         {"QAR_KEYFILE="},
         first + ".key",
         "(made)",
         first + ".sealkey",
         "(made)"},
        {"--store-key",
         second,
         {"--store-key", named},
         {"QAR_KEYFILE="},
         named,
         "(made; named by --store-key)",
         second + ".sealkey",
         "(made)"},
        {"QAR_KEYFILE",
         third,
         {},
         {"QAR_KEYFILE=" + fromSetting},
         fromSetting,
         "(made; named by QAR_KEYFILE)",
         third + ".sealkey",
         "(made)"},
        {"keys there already",
         fourth,
         {"--store-key", named, "--seal-key", first + ".sealkey"},
         {"QAR_KEYFILE=" + fromSetting},
         named,
         "(there already; named by --store-key)",
         first + ".sealkey",
         "(there already)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> init{"init", "--store", row.store, "--admin", "alice"};
        init.insert(init.end(), row.args.begin(), row.args.end());
        const ProcessResult made = serverWith(init, row.env, "Init-pw-1\n");
        ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
        const std::map<std::string, std::string> files = filesNamed(made.out);
        EXPECT_EQ(files.at("Store"), row.store + " (made)");
        EXPECT_EQ(files.at("Store key"), row.key + " " + row.keyNote);
        EXPECT_EQ(files.at("Sealing key"), row.seal + " " + row.sealNote);
        for (const std::string &file : {row.store, row.key, row.seal})
            EXPECT_EQ(modeOf(file), 0600u) << file;

        std::vector<std::string> argv{ZCL_SERVER_BINARY, "run",      "--store",
                                      row.store,         "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        ASSERT_NO_FATAL_FAILURE(launchServer(argv, environment(row.env)));
        unlink(path("config/zcl/known_servers").c_str());  // each row is a server of its own
        const ProcessResult in = login("alice", "Init-pw-1");
        EXPECT_EQ(in.exitCode, 0) << in.out << in.err;
        stopServer();
    }
    EXPECT_EQ(modeOf(path("config/zcl/key")), 0u) << "no key in the home folder";

    // Started without the option that named its key, the server says where it looked.
    const ProcessResult lost =
        serverWith({"run", "--store", second, "--listen", "127.0.0.1:0"}, {"QAR_KEYFILE="});
    EXPECT_EQ(lost.exitCode, 3);
    EXPECT_TRUE(Contains(lost.err, "its key: " + second +
                                       ".key, beside the store; --store-key "
                                       "names another"))
        << lost.err;
}

// netserver/zcl-server.service: each "KEY=VALUE" of its sections (continued lines
// joined), and the `zcl-server init` command of its opening comment.
struct Unit {
    std::multimap<std::string, std::string> settings;
    std::string init;
    std::string one(const std::string &key) const {
        const auto it = settings.find(key);
        return it == settings.end() ? "" : it->second;
    }
};

Unit readUnit(const std::string &file) {
    Unit unit;
    std::ifstream in(file);
    std::string line, pending;
    while (std::getline(in, line)) {
        const std::size_t init = line.find("zcl-server init ");
        if (line.compare(0, 1, "#") == 0 && init != std::string::npos) {
            unit.init = line.substr(init);
            continue;
        }
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        pending += line;
        if (!pending.empty() && pending.back() == '\\') {
            pending.back() = ' ';
            continue;
        }
        const std::size_t equals = pending.find('=');
        if (equals != std::string::npos)
            unit.settings.emplace(pending.substr(0, equals), pending.substr(equals + 1));
        pending.clear();
    }
    return unit;
}

std::vector<std::string> wordsOf(const std::string &text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The README's unit as written, moved into the test's folder: the paths it names under
// the test's root, the server on 127.0.0.1 and a free port. init runs as the unit's
// comment says, in the environment sudo leaves (the search path, a home folder); the
// service gets the unit's Environment= settings as well. Neither reaches the home folder
// (ProtectHome=yes).
TEST_F(InitTest, TheReadmesSystemdUnitRunsAsWritten) {
    const Unit unit = readUnit(std::string(ZCL_SOURCE_DIR) + "/netserver/zcl-server.service");
    ASSERT_FALSE(unit.init.empty()) << "the unit's comment says how to make the store";
    EXPECT_EQ(unit.one("ProtectHome"), "yes");
    EXPECT_GT(std::stoi(unit.one("TimeoutStopSec")), 30) << "stop waits out the 30 s drain";
    EXPECT_EQ(unit.one("KillSignal"), "SIGTERM");

    const std::string state = "/var/lib/" + unit.one("StateDirectory");
    const std::string logs = "/var/log/" + unit.one("LogsDirectory");
    const std::pair<std::string, std::string> moved[] = {
        {"zcl-server", ZCL_SERVER_BINARY},  {"/usr/local/bin/zcl-server", ZCL_SERVER_BINARY},
        {state, path("root") + state},      {logs, path("root") + logs},
        {"/etc/zcl", path("root/etc/zcl")}, {"0.0.0.0:8443", "127.0.0.1:0"},
    };
    const auto move = [&](const std::string &text) {
        std::vector<std::string> words = wordsOf(text);
        for (std::string &word : words)
            for (const auto &[from, to] : moved)
                if (word.compare(0, from.size(), from) == 0) word = to + word.substr(from.size());
        return words;
    };
    for (const std::string &folder : {path("root"), path("root/var"), path("root/var/lib"),
                                      path("root/var/log"), path("root/etc"), path("root/etc/zcl")})
        mkdir(folder.c_str(), 0755);
    mkdir((path("root") + state).c_str(), 0700);  // StateDirectoryMode
    mkdir((path("root") + logs).c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(
        makeCertificate(path("root/etc/zcl/cert.pem"), path("root/etc/zcl/key.pem")));

    // The user's environment as sudo leaves it, and the service's: that and the unit's.
    std::vector<std::string> user{"HOME=/proc/zcl-home-out-of-reach"};
    for (const char *name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = std::getenv(name)) user.push_back(std::string(name) + "=" + value);
    std::vector<std::string> service = user;
    for (auto [it, end] = unit.settings.equal_range("Environment"); it != end; ++it) {
        for (const std::string &assignment : wordsOf(it->second)) {
            const std::size_t equals = assignment.find('=') + 1;
            const std::vector<std::string> value = move(assignment.substr(equals));
            service.push_back(assignment.substr(0, equals) + (value.empty() ? "" : value[0]));
        }
    }

    // init, as the comment says: the service's user, not the service.
    const ProcessResult init = run(move(unit.init), user, "Unit-pw-1\n", kLimit);
    ASSERT_EQ(init.exitCode, 0) << init.out << init.err;
    const std::vector<std::string> writable = move(unit.one("ReadWritePaths"));
    std::set<std::string> printed;
    for (const auto &[what, line] : filesNamed(init.out)) {
        const std::string file = line.substr(0, line.find(" ("));
        printed.insert(file);
        EXPECT_EQ(modeOf(file), 0600u) << what << ": " << file;
        bool inWritable = false;
        for (const std::string &folder : writable)
            inWritable = inWritable || file.compare(0, folder.size() + 1, folder + "/") == 0;
        EXPECT_TRUE(inWritable) << what << " " << file << " is outside ReadWritePaths";
    }
    EXPECT_EQ(printed.size(), 3u) << init.out;
    std::set<std::string> inState;
    if (DIR *dir = opendir((path("root") + state).c_str())) {
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // The store's side files (-wal, -shm) stay with it, named by the store's line.
            const bool side = name.size() > 4 && (name.compare(name.size() - 4, 4, "-wal") == 0 ||
                                                  name.compare(name.size() - 4, 4, "-shm") == 0);
            if (name[0] != '.' && !side) inState.insert(path("root") + state + "/" + name);
        }
        closedir(dir);
    }
    EXPECT_EQ(inState, printed) << "init names every file it made";

    // The service, started as systemd would start it; a configure run stores a password.
    ASSERT_NO_FATAL_FAILURE(launchServer(move(unit.one("ExecStart")), service));
    ASSERT_EQ(url().compare(0, 8, "https://"), 0) << url();
    const ProcessResult in =
        login("alice", "Unit-pw-1", {"--ca-file", path("root/etc/zcl/cert.pem")});
    ASSERT_EQ(in.exitCode, 0) << in.out << in.err;
    ASSERT_NO_FATAL_FAILURE(importTopology());
    const ProcessResult r =
        zcl({"configuresystem", "-m", "db1:UD", "-p", "DB.Password=Unit-secret-1", "-f"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    stopServer();
    EXPECT_TRUE(Contains(readFile(path("root") + logs + "/access.log"), "\"api/login\""));
}

}  // namespace
}  // namespace e2e
