// main.cpp - zcl-server: one management store served over HTTP/1.1 (TLS, or plain HTTP
// on a loopback address only) to zcl clients that log in.
//
//   zcl-server init --store /var/lib/zcl/store.db --admin alice    (password asked)
//   zcl-server run --store /var/lib/zcl/store.db --listen 0.0.0.0:8443
//       --cert /etc/zcl/cert.pem --key /etc/zcl/key.pem
//   zcl-server run --store ./store.db --listen 127.0.0.1:0         (prints the port)
//   zcl-server run --store-file /etc/zcl/store.uri --store-key /etc/zcl/store.key
//       --seal-key /etc/zcl/seal.key --listen ...
//       (a PostgreSQL store: the file holds postgresql://..., which several servers share,
//       logins and all)
//   zcl-server copy --from /var/lib/zcl/store.db --to-file /etc/zcl/store.uri
//       --store-key /var/lib/zcl/store.db.key          (onto a new store, all or nothing)
//
// SIGTERM and SIGINT stop accepting, let the requests in flight finish and close the
// store; SIGHUP reopens the log file (--log). Exit statuses: 0 done, 1 usage, 3 failure.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "accounts.h"
#include "agentservice.h"
#include "hashingpool.h"
#include "httpd.h"
#include "qarcry.h"
#include "rolloutservice.h"
#include "service.h"
#include "zclengine.h"
#include "zclwire.h"

namespace {

constexpr int kExitOk = 0, kExitUsage = 1, kExitFailure = 3;
constexpr std::size_t kChangeQueue = 4096;  // changes waiting for a change thread

const char kUsage[] =
    "usage: zcl-server init --store PATH --admin NAME [--store-key FILE] [--seal-key FILE]\n"
    "       zcl-server run --store PATH --listen ADDR:PORT [--cert FILE --key FILE]\n"
    "                  [--store-key FILE] [--seal-key FILE] [--log FILE] [--threads N]\n"
    "                  [--max-connections N] [--max-per-address N]\n"
    "                  [--max-unauthenticated N]\n"
    "                  [--idle-timeout SECONDS] [--request-timeout SECONDS]\n"
    "                  [--session-idle SECONDS] [--session-lifetime SECONDS]\n"
    "                  [--login-threads N] [--login-queue N]\n"
    "                  [--clock-offset-file FILE]\n"
    "                  [--idle-engines N] [--change-threads N]\n"
    "                  [--group-writes N] [--group-bytes N]\n"
    "                  [--rollout-tick MS]\n"
    "                  [--agent-window SECONDS] [--max-agent-connections N]\n"
    "                  [--agent-reconnect-spread SECONDS]\n"
    "       zcl-server copy --from STORE|--from-file FILE --to STORE|--to-file FILE\n"
    "                  [--store-key FILE]\n"
    "The password of init is asked without echo, or read from standard input.\n"
    "Plain HTTP (no --cert) is served on a loopback address only. Port 0 picks a free\n"
    "port, printed on standard output. --store-key (the key of the store's password\n"
    "values) defaults to QAR_KEYFILE when that is set, else PATH.key; --seal-key to\n"
    "PATH.sealkey. init prints each file it made.\n"
    "The server drives the store's rollouts, a pass every --rollout-tick milliseconds\n"
    "(default 1000); of several servers on one store one drives them at a time.\n"
    "PATH may be a PostgreSQL database, postgresql://... (a libpq connection URI), which\n"
    "several servers share; --store-file FILE reads it from FILE (readable by its owner\n"
    "only), so that no password shows in the process list. Such a store needs\n"
    "--store-key (or QAR_KEYFILE) and --seal-key named: every server of the database names\n"
    "the same key files.\n"
    "copy copies every system, user, login, removed system, version and cleared route of\n"
    "one store onto a new one (a file or a database; --to-file reads a URI from a file), in\n"
    "one transaction; both use the key in force (--store-key, else QAR_KEYFILE), which\n"
    "the new store records.\n"
    "--change-threads: the threads on which changes wait for their commit (64);\n"
    "--idle-engines: the store connections kept open for requests while idle (one for each\n"
    "request and change thread); --group-writes and --group-bytes: the most changes, and\n"
    "request bytes, committed in one transaction (128, 8388608).\n";

// Prints the reason and then the whole usage text, and returns the exit status, so that a
// subcommand can end with `return usage(why)`.
int usage(const std::string &why) {
    std::fprintf(stderr, "zcl-server: %s\n%s", why.c_str(), kUsage);
    return kExitUsage;
}

// For what goes wrong although the command line was right: the reason alone, without the usage
// text, and the other exit status.
int failure(const std::string &why) {
    std::fprintf(stderr, "zcl-server: %s\n", why.c_str());
    return kExitFailure;
}

// "--name VALUE" pairs; false with `*why` for anything else or an unknown name.
bool readOptions(int argc, char **argv, const std::vector<std::string> &known,
                 std::map<std::string, std::string> *values, std::string *why) {
    // Starts at 2: argv[0] is the program and argv[1] the subcommand, which main has read already.
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        bool isKnown = false;
        for (const std::string &k : known) isKnown = isKnown || name == "--" + k;
        if (!isKnown) {
            *why = "unknown option '" + name + "'";
            return false;
        }
        // The argument after a name is its value whatever it looks like, even when it starts with
        // \"--\". A name given twice keeps the last value. The map's keys have no dashes:
        // \"--store x\" becomes values[\"store\"] = \"x\".
        if (i + 1 == argc) {
            *why = "'" + name + "' needs a value";
            return false;
        }
        (*values)[name.substr(2)] = argv[++i];
    }
    return true;
}

// An empty file fails like a missing one: inserting a stream buffer that yields no characters sets
// the fail bit of `buffer`. `*text` is left as it was on failure.
bool readWhole(const std::string &path, std::string *text, std::string *why) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream buffer;
    if (!file || !(buffer << file.rdbuf())) {
        *why = "cannot read " + path;
        return false;
    }
    *text = buffer.str();
    return true;
}

// The password: asked on the terminal without echo, or the first line of standard input.
bool readPassword(std::string *password) {
    // Only a terminal has an echo to switch off and a person to prompt; with a pipe or a file on
    // standard input both steps are skipped.
    const bool terminal = isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        std::fprintf(stderr, "Password for the admin: ");
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also throws away what was typed before the prompt, so that stray keys do not
        // become part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool read = static_cast<bool>(std::getline(std::cin, *password));
    // The saved settings come back before the result is looked at, so that a failed read does not
    // leave the terminal without echo. The newline stands in for the Enter that was not shown.
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    // getline removes only the '\\n'; a line that ended in CR LF would otherwise give a password
    // with a '\\r' at its end.
    if (!password->empty() && password->back() == '\r') password->pop_back();
    // An empty line counts as no password, as does the end of the input before any character.
    return read && !password->empty();
}

// False for every failure of stat, not only for a missing file: a path below a folder that may not
// be searched, or a link to nothing, counts as absent too.
bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// ---- database stores ------------------------------------------------------------------

bool isDatabase(const std::string &store) { return !zclsrv::schemeOf(store).empty(); }

// What messages name for the store: its path, or the database (never its password).
std::string storeName(const std::string &store) {
    // A store without a scheme is a file path and is shown whole. For a scheme other than
    // PostgreSQL's only the scheme is shown, because the rest of the URI might hold a password.
    const std::string scheme = zclsrv::schemeOf(store);
    if (scheme.empty()) return store;
    return scheme == "postgresql" || scheme == "postgres" ? zclsrv::postgresStoreName(store)
                                                          : "a " + scheme + ":// store";
}

// --NAME-file FILE: the store's URI from FILE's first line, into o[NAME], unless --NAME
// is given too; FILE may hold a password, so no other user may read it.
bool storeFromFile(std::map<std::string, std::string> &o, const std::string &name,
                   std::string *why) {
    const std::string option = name + "-file";
    // Without the option there is nothing to do, and that is no error: whether a store was named
    // at all is for the subcommand to check.
    if (!o.count(option)) return true;
    if (o.count(name)) {
        *why = "--" + name + " and --" + option + " go alone";
        return false;
    }
    const std::string file = o[option];
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "--" + option + " " + file + " is not a readable file";
        return false;
    }
    // 077 covers the read, write and execute bits of the group and of others, so one of them is
    // enough to refuse: mode 0640 leaves 040 and fails, 0600 leaves 0 and passes.
    if (st.st_mode & 077) {
        *why = "--" + option + " " + file + " may be read by other users: run 'chmod 600 " + file +
               "'";
        return false;
    }
    std::string text;
    if (!readWhole(file, &text, why)) return false;
    // Cut at the first line break, so that the newline an editor adds does not end up in the URI.
    // Without one, find_first_of gives npos and substr takes the whole text.
    o[name] = text.substr(0, text.find_first_of("\r\n"));
    // Reached when the file starts with a line break; a file of no bytes has failed in readWhole
    // already.
    if (o[name].empty()) {
        *why = "--" + option + " " + file + " holds no store";
        return false;
    }
    return true;
}

// --store-file into o["store"]; then what a database store needs named: its key files,
// which every server of the database shares.
bool resolveStore(std::map<std::string, std::string> &o, std::string *why) {
    // Comes first, so that a URI read from a file meets the same demands below as one given with
    // --store.
    if (!storeFromFile(o, "store", why)) return false;
    // A missing store passes here, and the subcommand reports it. A store file needs no named
    // keys, since useStoreKey and sealKeyPath can place them beside it; a URI has no such place.
    if (!o.count("store") || !isDatabase(o["store"])) return true;
    const char *keyFile = std::getenv("QAR_KEYFILE");
    for (const char *named : {"store-key", "seal-key"}) {
        // QAR_KEYFILE can stand in for --store-key only, and not when it is set to nothing;
        // --seal-key has to be an option.
        if (o.count(named) || (std::string(named) == "store-key" && keyFile && *keyFile)) continue;
        *why = std::string("a database store needs --") + named +
               " (every server of the database names the same file)";
        return false;
    }
    return true;
}

// The servers of a database store share one sealing key: its public half's BLAKE2b is
// recorded by the first and checked by every later one. A store file's server has its
// own.
bool checkSealKey(const std::string &store, const unsigned char *publicKey, std::string *why) {
    if (!isDatabase(store)) return true;
    // The digest goes to the store as hex text: two digits for each byte, and one place more for
    // the closing NUL.
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash(digest, sizeof digest, publicKey, CRY_PUBLIC_KEY_BYTES, nullptr, 0);
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    // Opened for writing because the first server of a database records its digest here. This
    // engine serves for the check alone and is closed on return.
    auto engine = zclsrv::openStoreEngine(store, zclsrv::Access::kWrite, {}, why);
    return engine && engine->checkServerKey(hex, why);
}

// The store must be known by now: o.at throws when there is none. A database store does not reach
// the default, because resolveStore has insisted on --seal-key.
std::string sealKeyPath(const std::map<std::string, std::string> &o) {
    const auto it = o.find("seal-key");
    return it != o.end() ? it->second : o.at("store") + ".sealkey";
}

// The key of the store's password values, and what named it.
struct StoreKey {
    // `source` is the option or variable that named the path, and empty for the default beside the
    // store; the messages of init and run choose their wording by it.
    std::string path, source;
};

// --store-key, else QAR_KEYFILE, else beside the store (never the home folder, which a
// service may not see); made the key in force for the store's code (QAR_KEYFILE).
StoreKey useStoreKey(const std::map<std::string, std::string> &o) {
    // Must run before the store is opened, as the store's code finds its key through the variable
    // set at the end. Needs o[\"store\"] for the default path.
    StoreKey key;
    const auto it = o.find("store-key");
    const char *setting = std::getenv("QAR_KEYFILE");
    if (it != o.end()) {
        key = {it->second, "--store-key"};
    } else if (setting && *setting) {
        // The path is copied into `key` here; the setenv below may replace the text that `setting`
        // points to.
        key = {setting, "QAR_KEYFILE"};
    } else {
        key = {o.at("store") + ".key", ""};
    }
    // The 1 overwrites a value already there, so that --store-key wins over the environment for
    // the rest of the process.
    setenv("QAR_KEYFILE", key.path.c_str(), 1);
    return key;
}

// "PATH (made)" or "PATH (there already)", with what named it when not the default.
std::string fileLine(const std::string &path, bool made, const std::string &source = "") {
    return path + " (" + (made ? "made" : "there already") +
           (source.empty() ? "" : "; named by " + source) + ")";
}

// ENCODED_LEN counts the closing NUL, which the last step cuts off again. For 32 bytes the buffer
// has 45 places and the text ends up with 44 characters, padding included.
std::string base64(const unsigned char *bytes, std::size_t length) {
    std::string text(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

// Makes a new store with its first admin and its keys. What can be refused without a change is
// checked first: the options, a store file that exists, a missing password. From Store::open on, a
// failure can leave behind what was made up to then.
int init(int argc, char **argv) {
    std::map<std::string, std::string> o;
    std::string why;
    if (!readOptions(argc, argv, {"store", "store-file", "admin", "store-key", "seal-key"}, &o,
                     &why) ||
        !resolveStore(o, &why))
        return usage(why);
    if (!o.count("store") || !o.count("admin")) return usage("init needs --store and --admin");
    const std::string path = o["store"], admin = o["admin"], sealPath = sealKeyPath(o);
    const bool database = isDatabase(path);
    // Only a file can be looked for beforehand. Whether a database holds a store already shows
    // once it is open, from created() below.
    if (!database && exists(path))
        return failure("the store " + path + " exists already; nothing changed");
    std::string password;
    if (!readPassword(&password)) return failure("no password given; nothing changed");
    const StoreKey storeKey = useStoreKey(o);
    // Noted before the steps that may create these files, since the report at the end tells made
    // ones from those found.
    const bool keyMade = !exists(storeKey.path), sealMade = !exists(sealPath);
    std::unique_ptr<zclsrv::Store> store = zclsrv::Store::open(path, admin, &why);
    if (!store) return failure(why);  // it names the store
    // Opening succeeds on an existing store as well; stopping here keeps the logins of that store
    // from being changed by the step below.
    if (!store->created())
        return failure(storeName(path) + " holds a store already; nothing changed");
    std::unique_ptr<zclnet::Logins> logins = zclnet::Logins::make(&why);
    zclsrv::Registry *registry = zclnet::registryOf(*store);
    if (!logins || !registry || !logins->set(*registry, admin, password, &why)) return failure(why);
    sodium_memzero(&password[0], password.size());
    // A sealing key that is there already is used as it is. A second server of a database depends
    // on that, because it has to bring the same key as the first.
    if (sealMade) {
        const int rc = CRY_CreateKeyFile(sealPath.c_str());
        if (rc != CRY_OK)
            return failure("cannot create the sealing key " + sealPath + ": " + CRY_ErrorText(rc));
    }
    // Read back from the file whether it was just made or found: this is the public half that the
    // store checks and that is printed as the server key.
    unsigned char publicKey[CRY_PUBLIC_KEY_BYTES];
    const int rc = CRY_OpenSealedWith(sealPath.c_str(), publicKey);
    if (rc != CRY_OK)
        return failure("cannot read the sealing key " + sealPath + ": " + CRY_ErrorText(rc));
    if (!checkSealKey(path, publicKey, &why)) return failure(why);
    std::printf("Store: %s\nStore key: %s\nSealing key: %s\nAdmin: %s\nServer key: %s\n",
                fileLine(storeName(path), true).c_str(),
                fileLine(storeKey.path, keyMade, storeKey.source).c_str(),
                fileLine(sealPath, sealMade).c_str(), admin.c_str(),
                base64(publicKey, sizeof publicKey).c_str());
    // The variable belongs to the environment of this command only; a server started elsewhere, as
    // by a service manager, would look for the key beside the store instead.
    if (storeKey.source == "QAR_KEYFILE")
        std::printf("zcl-server run must see the same QAR_KEYFILE, or --store-key %s.\n",
                    storeKey.path.c_str());
    return kExitOk;
}

// Copies the store --from onto the new store --to (zclsrv::copyStore).
int copy(int argc, char **argv) {
    // useStoreKey is not used here: it builds its default from o[\"store\"], which this subcommand
    // does not have. Without --store-key the environment stays as it is.
    std::map<std::string, std::string> o;
    std::string why;
    if (!readOptions(argc, argv, {"from", "from-file", "to", "to-file", "store-key"}, &o, &why) ||
        !storeFromFile(o, "from", &why) || !storeFromFile(o, "to", &why))
        return usage(why);
    if (!o.count("from") || !o.count("to")) return usage("copy needs --from and --to");
    if (o.count("store-key")) setenv("QAR_KEYFILE", o["store-key"].c_str(), 1);
    const std::string from = o["from"], to = o["to"];
    auto source = zclsrv::openStoreEngine(from, zclsrv::Access::kWrite, {}, &why);
    if (!source) return failure(why);
    // The new store's creator is the source's first admin, whom the copy keeps.
    std::string creator;
    for (const zclsrv::UserRight &user : source->users()) {
        // The first admin in the order of users() wins, because `creator` is filled only while
        // empty. With no admin in the source it stays empty and goes to the target like that.
        if (creator.empty() && user.role == zclsrv::Role::kAdmin) creator = user.name;
    }
    // A new store, or one a failed copy left as new (copyStore checks).
    auto target = zclsrv::openStoreEngine(to, zclsrv::Access::kCreate, {creator, nullptr}, &why);
    if (!target) return failure(why);
    // The copy itself is all or nothing, so after a failure the same command can be given again
    // with the same target.
    if (!zclsrv::copyStore(*source, *target, &why)) return failure(why);
    std::printf("Copied %s to %s\n", storeName(from).c_str(), storeName(to).c_str());
    return kExitOk;
}

// ADDR:PORT, "[v6]:PORT" for IPv6.
bool splitListen(const std::string &text, std::string *address, unsigned *port) {
    // The last colon divides, since an IPv6 address has colons of its own: \"[::1]:8443\" gives
    // \"[::1]\" and \"8443\", and the brackets then go, leaving \"::1\".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return false;
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Checked as text first, because strtoul would also take blanks and a sign. Five digits cannot
    // overflow; \"99999\" passes this test and fails the one against 65535 below.
    const std::string digits = text.substr(colon + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5)
        return false;
    const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
    if (value > 65535) return false;
    *address = host;
    *port = static_cast<unsigned>(value);
    return true;
}

// An option not given is a success that leaves `*value` alone, so the caller puts the default
// there beforehand. Both bounds are allowed values.
bool number(const std::map<std::string, std::string> &o, const char *name, unsigned long low,
            unsigned long high, unsigned long *value, std::string *why) {
    const auto it = o.find(name);
    if (it == o.end()) return true;
    char *end = nullptr;
    const unsigned long v = std::strtoul(it->second.c_str(), &end, 10);
    // `*end` catches trailing text such as \"12x\". \"-1\" wraps round to the largest unsigned
    // long, and a number too large is cut to it; both then fail against `high`.
    if (it->second.empty() || *end != '\0' || v < low || v > high) {
        *why = std::string("--") + name + " must be a number from " + std::to_string(low) + " to " +
               std::to_string(high);
        return false;
    }
    *value = v;
    return true;
}

// The numbers are unsigned long because number() writes through such a pointer; those of `http`,
// `sessions` and `groups` pass through locals and are converted afterwards.
struct RunSettings {
    zclnet::HttpSettings http;
    zclnet::SessionSettings sessions;
    unsigned long loginThreads = zclnet::HashingPool::kThreads;
    unsigned long loginQueue = zclnet::HashingPool::kQueueCap;
    unsigned long idleEngines = 0;  // one for each thread that leases one, unless given
    unsigned long changeThreads = 64;
    zclnet::Writer::Limits groups;
};

// Needs the options as resolveStore left them, with a store read from a file already under
// \"store\". Certificate and key are read last, after the plain mistakes on the command line are
// ruled out. On false, `*s` may be partly filled.
bool readRunSettings(std::map<std::string, std::string> &o, RunSettings *s, std::string *why) {
    if (!o.count("store") || !o.count("listen")) {
        *why = "run needs --store and --listen";
        return false;
    }
    if (!splitListen(o["listen"], &s->http.address, &s->http.port)) {
        *why = "--listen takes ADDR:PORT, not '" + o["listen"] + "'";
        return false;
    }
    // count is 0 or 1 for a map, so the two differ exactly when one option came without the other.
    // The code below therefore asks for \"cert\" alone.
    if (o.count("cert") != o.count("key")) {
        *why = "--cert and --key go together";
        return false;
    }
    // Each local starts at the default from the settings, which number() keeps when the option is
    // absent. withoutSession starts at 0 to mean not given; the option itself cannot bring a 0,
    // its range begins at 1.
    unsigned long threads = s->http.threads, total = s->http.maxConnections,
                  perAddress = s->http.maxPerAddress, withoutSession = 0,
                  idle = s->http.idleSeconds, request = s->http.requestSeconds,
                  sessionIdle = static_cast<unsigned long>(s->sessions.idleSeconds),
                  lifetime = static_cast<unsigned long>(s->sessions.lifetimeSeconds);
    // The chain stops at the first option that is wrong, and `*why` names that one.
    if (!number(o, "threads", 1, 256, &threads, why) ||
        !number(o, "max-connections", 1, 100000, &total, why) ||
        !number(o, "max-per-address", 1, 100000, &perAddress, why) ||
        !number(o, "max-unauthenticated", 1, 100000, &withoutSession, why) ||
        !number(o, "idle-timeout", 1, 3600, &idle, why) ||
        !number(o, "request-timeout", 1, 3600, &request, why) ||
        !number(o, "session-idle", 1, 31 * 86400, &sessionIdle, why) ||
        !number(o, "session-lifetime", 1, 366 * 86400, &lifetime, why) ||
        !number(o, "login-threads", 1, 64, &s->loginThreads, why) ||
        !number(o, "login-queue", 1, 4096, &s->loginQueue, why))
        return false;
    unsigned long groupWrites = s->groups.maxWrites, groupBytes = s->groups.maxBytes;
    // 0 is a value a user may choose for --idle-engines, so the default is decided by whether the
    // option was given, not by the number. With 8 request threads and 64 change threads it becomes
    // 72.
    if (!number(o, "idle-engines", 0, 1024, &s->idleEngines, why) ||
        !number(o, "change-threads", 1, 1024, &s->changeThreads, why) ||
        !number(o, "group-writes", 1, 4096, &groupWrites, why) ||
        !number(o, "group-bytes", 1, 1ul << 30, &groupBytes, why))
        return false;
    s->groups.maxWrites = groupWrites;
    s->groups.maxBytes = groupBytes;
    // Fewer idle engines than threads that lease them would close and open engines at
    // each request under load.
    if (!o.count("idle-engines")) s->idleEngines = threads + s->changeThreads;
    s->http.threads = static_cast<unsigned>(threads);
    // The total also sets the default for connections without a session, half of it rounded up:
    // 512 gives 256, and 1 gives 1 rather than 0.
    s->http.maxConnections = static_cast<unsigned>(total);
    s->http.maxPerAddress = static_cast<unsigned>(perAddress);
    // By default half the connections may be without a session, the rest kept for
    // logged-in clients.
    s->http.maxWithoutSession =
        static_cast<unsigned>(withoutSession ? withoutSession : (total + 1) / 2);
    s->http.idleSeconds = static_cast<unsigned>(idle);
    s->http.requestSeconds = static_cast<unsigned>(request);
    s->sessions.idleSeconds = static_cast<std::int64_t>(sessionIdle);
    s->sessions.lifetimeSeconds = static_cast<std::int64_t>(lifetime);
    // Has to be set here: the default in HttpSettings is 0. The cap is the one the wire format
    // declares.
    s->http.maxBody = zclwire::kMaxRequestBody;
    // An empty certPem means plain HTTP to the server. As readWhole refuses an empty file, a
    // --cert that was given cannot turn into plain HTTP and pass by the loopback rule in the other
    // branch.
    if (o.count("cert")) {
        if (!readWhole(o["cert"], &s->http.certPem, why) ||
            !readWhole(o["key"], &s->http.keyPem, why))
            return false;
    } else if (!zclwire::isLoopbackHost(s->http.address)) {
        *why =
            "plain HTTP is served on a loopback address only; give --cert and --key to "
            "listen on " +
            s->http.address;
        return false;
    }
    return true;
}

// Sets everything up in the order in which the parts need each other, waits for signals, and then
// takes it down step by step. The objects are locals that refer to earlier ones, so their order
// matters: on each return they are destroyed in reverse, the HTTP server before the services and
// the log it uses.
int run(int argc, char **argv) {
    std::map<std::string, std::string> o;
    std::string why;
    if (!readOptions(argc, argv,
                     {"store",
                      "listen",
                      "cert",
                      "key",
                      "store-key",
                      "seal-key",
                      "log",
                      "threads",
                      "max-connections",
                      "max-per-address",
                      "max-unauthenticated",
                      "idle-timeout",
                      "request-timeout",
                      "session-idle",
                      "session-lifetime",
                      "clock-offset-file",
                      "login-threads",
                      "login-queue",
                      "store-file",
                      "rollout-tick",
                      "agent-window",
                      "max-agent-connections",
                      "agent-reconnect-spread",
                      "idle-engines",
                      "change-threads",
                      "group-writes",
                      "group-bytes"},
                     &o, &why) ||
        !resolveStore(o, &why))
        return usage(why);
    RunSettings settings;
    if (!readRunSettings(o, &settings, &why)) return usage(why);
    unsigned long rolloutTick = 1000;
    if (!number(o, "rollout-tick", 10, 60000, &rolloutTick, &why)) return usage(why);
    const std::string path = o["store"];
    // run does not make a store; a wrong path ends here with a hint to init. A database is tried
    // by the probe below.
    if (!isDatabase(path) && !exists(path))
        return failure("no store at " + path + "; create it with zcl-server init");

    zclnet::AccessLog log;
    // Done early, because reopen puts the file onto standard error: what failure() prints from
    // here on lands in the log as well.
    if (o.count("log") && !log.reopen(o["log"], &why)) return failure(why);
    // Before the pool, whose engines need the key in force when they open.
    const StoreKey storeKey = useStoreKey(o);
    zclnet::StorePool stores(path, settings.idleEngines, settings.groups);
    {
        // Opens one engine now, so that a wrong key or a broken store stops the start instead of
        // failing the first request. It then goes back to the pool for use.
        std::unique_ptr<zclsrv::StoreEngine> probe = stores.acquire(&why);
        if (!probe)
            return failure(
                "cannot open the store " + storeName(path) + " (its key: " + storeKey.path +
                (storeKey.source.empty() ? ", beside the store" : ", named by " + storeKey.source) +
                "; --store-key names another): " + why);
        stores.release(std::move(probe));
    }
    std::unique_ptr<zclnet::Logins> logins = zclnet::Logins::make(&why);
    if (!logins) return failure(why);
    const std::string sealPath = sealKeyPath(o);
    unsigned char publicKey[CRY_PUBLIC_KEY_BYTES];
    const int rc = CRY_OpenSealedWith(sealPath.c_str(), publicKey);
    if (rc != CRY_OK)
        return failure("cannot read the sealing key " + sealPath + ": " + CRY_ErrorText(rc));
    // For a database this ends the start of a server whose sealing key is not the one recorded
    // there.
    if (!checkSealKey(path, publicKey, &why)) return failure(why);

    // Without --clock-offset-file the clock gets an empty path. Sessions and the login throttle
    // share this one clock, so both see the same time.
    zclnet::SystemClock clock(o.count("clock-offset-file") ? o["clock-offset-file"] : "");
    zclnet::Sessions sessions(clock, settings.sessions);
    zclnet::Throttle throttle(clock);
    // Logins have a pool of their own, apart from the one for changes below, so that neither kind
    // of work fills the other's queue.
    zclnet::HashingPool hashing(static_cast<unsigned>(settings.loginThreads), settings.loginQueue);
    zclnet::Service service(stores, zclnet::Accounts{*logins, sessions, throttle, hashing},
                            base64(publicKey, sizeof publicKey));
    // The changes waiting for the writer's commit, off the request threads.
    zclnet::HashingPool changes(static_cast<unsigned>(settings.changeThreads), kChangeQueue);
    service.runChangesOn(changes);

    // The request threads inherit this mask: the signals reach sigwait below only.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection or pipe that the other end has closed then returns an error instead
    // of ending the whole process.
    signal(SIGPIPE, SIG_IGN);

    // The agents of managed hosts: a silent one is offline after --agent-window seconds; their
    // held check-ins count toward --max-agent-connections, apart from the other limits.
    unsigned long agentWindow = 180, agentConnections = settings.http.maxAgentConnections;
    if (!number(o, "agent-window", 3, 86400, &agentWindow, &why) ||
        !number(o, "max-agent-connections", 1, 100000, &agentConnections, &why))
        return usage(why);
    settings.http.maxAgentConnections = static_cast<unsigned>(agentConnections);
    // The check-ins held at a stop come back within this many seconds more, spread out.
    unsigned long reconnectSpread = 0;
    if (!number(o, "agent-reconnect-spread", 0, 86400, &reconnectSpread, &why)) return usage(why);
    // The first member of the settings is the window; the spread is assigned by name after it.
    zclnet::AgentService::Settings agentSettings{static_cast<unsigned>(agentWindow)};
    agentSettings.reconnectSpreadSeconds = static_cast<unsigned>(reconnectSpread);
    zclnet::AgentService agents(stores, base64(publicKey, sizeof publicKey), agentSettings);
    // Attached before the HTTP server starts, so that no request can arrive while the service is
    // still without it.
    service.attachAgents(&agents);

    zclnet::HttpServer http(settings.http, service, log);
    // Started before the rollouts: when the port is taken, the process ends without having begun
    // to drive any.
    if (!http.start(&why)) return failure(why);
    zclnet::RolloutThread rollouts(path, static_cast<long long>(rolloutTick));
    if (!rollouts.start(&why)) return failure("cannot drive the store's rollouts: " + why);
    const bool tls = !settings.http.certPem.empty();
    // A colon in the address means IPv6, and a URL needs the brackets that splitListen took off:
    // \"::1\" is printed as \"[::1]\".
    const std::string host = settings.http.address.find(':') != std::string::npos
                                 ? "[" + settings.http.address + "]"
                                 : settings.http.address;
    // The port comes from the server and not from the settings, which still say 0 when a free one
    // was to be picked.
    std::printf("zcl-server: listening on %s://%s:%u\n", tls ? "https" : "http", host.c_str(),
                http.port());
    // Standard output is buffered when it is a pipe or a file; without the flush a program waiting
    // for the port would not see this line while the server runs.
    std::fflush(stdout);

    for (;;) {
        int received = 0;
        // sigwait takes one blocked signal at a time and reports an error by its result;
        // `received` is then not to be used, so the wait begins again.
        if (sigwait(&signals, &received) != 0) continue;
        if (received == SIGHUP) {
            // Reported on standard output, since standard error is the log that could not be
            // reopened. The server goes on; without --log a SIGHUP does nothing.
            if (o.count("log") && !log.reopen(o["log"], &why))
                std::fprintf(stdout, "%s\n", why.c_str());
            continue;
        }
        break;
    }
    // The order counts from here on. New requests are turned away first, so that the work under
    // way can only shrink; then the sources of further work stop, and only then does the wait
    // begin.
    http.stopAccepting();
    rollouts.stop();
    agents.stop();  // the check-ins held are answered
    // Thirty seconds at most. Requests left over change the closing line but not the exit status,
    // which stays that of a normal stop.
    const bool drained = http.drain(30);
    // Every login still queued is answered, so that no connection stays suspended.
    hashing.stop();
    // Both pools end while the HTTP server still runs, because it has to send the answers their
    // last tasks give. Stopping the server first would leave those answers with nowhere to go.
    changes.stop();
    http.stop();
    std::printf("zcl-server: stopped%s\n", drained ? "" : " (requests still running were cut)");
    // Read after the change threads have ended, so the totals include the last changes.
    const zclnet::Writer::Counters written = stores.counters();
    std::printf(
        "zcl-server: %zu changes in %zu commits (at most %zu in one), %zu refused, %zu "
        "commits failed, %zu checkpoints\n",
        written.writes, written.groups, written.largestGroup, written.refused, written.failedGroups,
        written.checkpoints);
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    // Comes before the subcommands are told apart, since init, run and copy can each be given a
    // PostgreSQL store.
    zclsrv::servePostgres();
    if (argc < 2) return usage("no subcommand");
    const std::string command = argv[1];
    if (command == "init") return init(argc, argv);
    if (command == "run") return run(argc, argv);
    if (command == "copy") return copy(argc, argv);
    // Help that was asked for goes to standard output with status 0; the same text after a mistake
    // goes to standard error through usage(), with status 1.
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    return usage("unknown subcommand '" + command + "'");
}
