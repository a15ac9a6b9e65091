// checkin.cpp - enrollment and the check-in loop of zcl-agent (agent.h).
//
//   zclagent::enroll("http://127.0.0.1:8080", "token.txt", "/var/lib/zcl-agent", "");
//   zclagent::run(state, settings);   // until revoked (kExitRevoked) or, with once, one round
//
// Each check-in posts what each node has (version applied, hash on disk, steps reached
// since the last one), signed with the agent's key over the body with a counter that only
// grows; the server holds it until it has something newer or its wait ends. Deliveries are
// written whole, restarted and checked with the commands of the local configuration, and
// rolled back when that fails. Failures back off exponentially with full jitter, 1 s to
// 300 s, and a Retry-After is honoured. A drifted file (its hash no longer the delivered
// one) is seen through inotify and reported at once.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "agent.h"
#include "zcltime.h"

namespace zclagent {

using nlohmann::json;

namespace {

constexpr long kBackoffFirst = 1, kBackoffCap = 300;
constexpr long kFirstLimit = 600;  // seconds a check-in may take before the window is known

long long epochNow() { return static_cast<long long>(std::time(nullptr)); }

// The default status suits the errors that end the program, so a caller can print and return in
// one expression; run() passes kExitRevoked instead when the server refuses the agent.
int complain(const std::string &why, int status = kExitFailure) {
    std::fprintf(stderr, "zcl-agent: %s\n", why.c_str());
    return status;
}

// A body that is not JSON, is not an object or has an "error" that is no string makes nlohmann
// throw, and the status stands in: an HTML page sent with status 502 becomes "HTTP 502".
std::string errorOf(const Answer &answer) {
    try {
        return json::parse(answer.body).value("error", "HTTP " + std::to_string(answer.status));
    } catch (const json::exception &) {
        return "HTTP " + std::to_string(answer.status);
    }
}

// ---- commands of the local configuration ------------------------------------------------

// Runs `command` (split into words, no shell) within `seconds`; "" when it exited 0, else
// why not.
std::string runCommand(const std::string &command, long seconds) {
    const std::vector<std::string> words = splitCommand(command);
    if (words.empty()) return "the command is empty";
    std::vector<char *> argv;
    // The pointers lead into `words`, which must therefore stay alive and unchanged until the
    // child has called execvp.
    for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return "cannot start " + words[0];
    if (pid == 0) {
        execvp(argv[0], argv.data());
        // Reached only when execvp failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and the parent reports the command as exited with status 127.
        _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        // Polled without blocking so that the deadline below can be checked between looks; a
        // command that has ended is seen at most about 20 ms late.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends soon; it also reaps the child,
            // which would otherwise stay a zombie of this long-running process.
            waitpid(pid, &status, 0);
            return "'" + words[0] + "' did not end within " + std::to_string(seconds) + " s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFEXITED(status))
        return "'" + words[0] + "' exited with status " + std::to_string(WEXITSTATUS(status));
    return "'" + words[0] + "' was ended by signal " + std::to_string(WTERMSIG(status));
}

// ---- what a delivery writes -------------------------------------------------------------

struct File {
    std::string path, content;
    bool secret = false;
};

// A value of a delivery: in clear, or sealed to the agent's key and opened here.
bool valueOf(const State &state, const json &entry, std::string *value, bool *secret) {
    // A clear value leaves `*secret` as the caller set it, so the caller must start it at false.
    if (!entry.contains("sealed")) {
        *value = entry.value("value", "");
        return true;
    }
    *secret = true;
    std::string sealed, signSecret, signPublic;
    // The length check has to come before the subtraction below: for a text shorter than the seal
    // overhead the unsigned difference would wrap to a huge size.
    if (!unbase64(entry["sealed"].get<std::string>(), &sealed) ||
        sealed.size() < crypto_box_SEALBYTES || !unbase64(state.signSecret, &signSecret) ||
        !unbase64(state.signPublic, &signPublic))
        return false;
    unsigned char boxPublic[crypto_box_PUBLICKEYBYTES], boxSecret[crypto_box_SECRETKEYBYTES];
    // The agent has just one key pair, the Ed25519 one it signs with; its X25519 form is derived
    // here to open sealed boxes. The sizes are checked first because the conversions read
    // fixed-size arrays.
    const bool converted =
        signPublic.size() == crypto_sign_PUBLICKEYBYTES &&
        signSecret.size() == crypto_sign_SECRETKEYBYTES &&
        crypto_sign_ed25519_pk_to_curve25519(
            boxPublic, reinterpret_cast<const unsigned char *>(signPublic.data())) == 0 &&
        crypto_sign_ed25519_sk_to_curve25519(
            boxSecret, reinterpret_cast<const unsigned char *>(signSecret.data())) == 0;
    // A sealed box is crypto_box_SEALBYTES (48) longer than its content, so 60 sealed bytes give a
    // value of 12.
    value->assign(sealed.size() - crypto_box_SEALBYTES, '\0');
    const bool opened =
        converted && crypto_box_seal_open(reinterpret_cast<unsigned char *>(&(*value)[0]),
                                          reinterpret_cast<const unsigned char *>(sealed.data()),
                                          sealed.size(), boxPublic, boxSecret) == 0;
    // Both private keys are wiped whether the box opened or not.
    sodium_memzero(boxSecret, sizeof boxSecret);
    sodium_memzero(&signSecret[0], signSecret.size());
    return opened;
}

// The files of a delivery under `folder`: INSTANCE.ini per instance ("default" for none),
// or tessel.ini. "" or why they cannot be made.
std::string filesOf(const State &state, const json &delivery, const std::string &folder,
                    std::vector<File> *files) {
    if (delivery.value("kind", "") == "tessel") {
        files->push_back({folder + "/tessel.ini",
                          "[tessel]\nconfig = " + delivery.value("pgConfig", "") +
                              "\nscript = " + delivery.value("pgScript", "") +
                              "\nrestart = " + delivery.value("restart", "") + "\n",
                          false});
        return "";
    }
    // `order` and `sectionOrder` keep the order in which the server named things, since the maps
    // alone would sort them by key.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
    std::map<std::string, std::vector<std::string>> sectionOrder;
    std::map<std::string, bool> secret;
    for (const json &entry : delivery.value("entries", json::array())) {
        std::string instance = entry.value("instance", "");
        // Entries with no instance and entries of an instance called "default" end up in the same
        // default.ini.
        if (instance.empty()) instance = "default";
        // The name becomes a file name under the node's folder, so a '/' or a leading '.' must not
        // get through. Refusing here comes before any write, as apply() touches no file until this
        // function has returned "".
        if (!isSafeName(instance)) return "the instance name '" + instance + "' is no file name";
        std::string value;
        bool isSecret = false;
        if (!valueOf(state, entry, &value, &isSecret))
            return "a sealed value cannot be opened with this agent's key";
        // This test must run before the emplace_back below creates the key. Entries of sections A,
        // B, A give the order A, B, and the third entry joins the first under a single [A] header.
        if (!sections.count(instance + "\n" + entry.value("section", "")))
            sectionOrder[instance].push_back(entry.value("section", ""));
        if (std::find(order.begin(), order.end(), instance) == order.end())
            order.push_back(instance);
        sections[instance + "\n" + entry.value("section", "")].emplace_back(
            entry.value("entry", ""), value);
        // One sealed value makes the whole file secret, and later clear entries cannot undo that.
        secret[instance] = secret[instance] || isSecret;
    }
    for (const std::string &instance : order) {
        std::string text;
        for (const std::string &section : sectionOrder[instance]) {
            text += "[" + section + "]\n";
            for (const auto &[name, value] : sections[instance + "\n" + section])
                text += name + " = " + value + "\n";
        }
        files->push_back({folder + "/" + instance + ".ini", text, secret[instance]});
    }
    return "";
}

// "PATH HASH" lines of `files` as they are on disk, and one hash of them all.
std::string diskHash(const json &paths, std::string *lines = nullptr) {
    std::string all;
    for (const json &p : paths) {
        std::string content;
        const std::string path = p.get<std::string>();
        // A file that cannot be read counts as "missing" instead of failing, so deleting a
        // delivered file changes the total hash and shows up as drift.
        const std::string hash = readWhole(path, &content) ? sha256Hex(content) : "missing";
        all += path + " " + hash + "\n";
    }
    if (lines) *lines = all;
    // The total depends on the order of the paths as well as on the contents, so hashes are
    // comparable only for the same list in the same order.
    return sha256Hex(all);
}

// The time is taken when the step happens, so a receipt that waits through several failed
// check-ins still carries the moment of the step.
void addStep(json &node, long long version, const std::string &step, const std::string &detail) {
    node["steps"].push_back(
        {{"version", version}, {"step", step}, {"time", zcltime::utcNow()}, {"detail", detail}});
}

// Puts back what was there before a failed delivery: the old content, or no file.
void restore(const std::vector<File> &files, const std::map<std::string, std::string> &before) {
    std::string ignored;
    // All files are put back, also those the delivery had not reached: when the second of three
    // writes fails, the third just gets its old content again. Errors are dropped because the
    // caller already reports the first failure.
    for (const File &f : files) {
        const auto old = before.find(f.path);
        if (old == before.end())
            ::unlink(f.path.c_str());
        else
            writeWhole(f.path, old->second, f.secret, &ignored);
    }
}

// Applies one delivery; its steps go into the node's record for the next check-in.
void apply(State &state, const RunSettings &settings, const json &delivery) {
    const std::string node = delivery.value("node", "");
    // The node name becomes a folder name and a key of the state, so an unsafe one is dropped
    // before either exists; no step is recorded for it.
    if (!isSafeName(node)) return;
    json &record = state.applied[node];
    // For a new node operator[] gave a null value, and this assignment turns it into an object.
    // The value() calls below need that, as they throw on null.
    if (!record.contains("steps")) record["steps"] = json::array();
    const long long version = delivery.value("version", 0LL);
    const long long had = record.value("version", 0LL);
    // A lower version is still applied, only marked: with 7 applied and 3 delivered, the step says
    // "reset" and names 7.
    addStep(record, version, "fetched",
            version < had ? "reset: the server's version is below the one applied (" +
                                std::to_string(had) + ")"
                          : "");
    // The failed version is recorded as the node's version, so the next check-in names it together
    // with the "failed" step. The hash is taken from the disk as it is now, so callers must
    // restore files first; otherwise noteDrift() would take the restored files for drift.
    auto failed = [&](const std::string &why) {
        addStep(record, version, "failed", why);
        record["version"] = version;
        record["outcome"] = "failed: " + why;
        record["hash"] = diskHash(record.value("files", json::array()));
    };
    const std::string folder = settings.configDir + "/" + node;
    // Only the last folder is made, so the configuration folder itself must exist. A node folder
    // left from an earlier delivery is fine.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return failed("cannot make the folder " + folder);
    std::vector<File> files;
    const std::string refused = filesOf(state, delivery, folder, &files);
    if (!refused.empty()) return failed(refused);
    // All old contents are read before the first write, so that a failure at any later step can
    // undo the delivery as a whole. A path with no entry here is removed by restore().
    std::map<std::string, std::string> before;
    json paths = json::array();
    for (const File &f : files) {
        std::string old;
        if (readWhole(f.path, &old)) before[f.path] = old;
        paths.push_back(f.path);
    }
    for (const File &f : files) {
        std::string why;
        if (!writeWhole(f.path, f.content, f.secret, &why)) {
            restore(files, before);
            return failed("written: " + why);
        }
    }
    std::string lines;
    // Hashed from the disk after writing, not from the delivered text, since noteDrift() later
    // compares against the same kind of reading.
    const std::string hash = diskHash(paths, &lines);
    record["files"] = paths;
    // A new set of files starts with no reported drift, so a later change is reported even if its
    // hash equals one reported before.
    record.erase("drifted");
    addStep(record, version, "written", lines);
    const NodeCommands &commands = settings.local.forNode(node);
    const bool restart = delivery.value("restart", "") == "Y" || commands.alwaysRestart;
    // The order matters: files go back first, then the restart lets the service read them again,
    // then failed() hashes what is on disk. The result of this second restart is not looked at;
    // the reason reported stays the first one.
    auto rollback = [&](const std::string &why) {
        restore(files, before);
        if (restart && !commands.restartCommand.empty())
            runCommand(commands.restartCommand, commands.restartTimeout);
        failed(why + "; the previous files were restored");
    };
    if (restart) {
        // This is found only after the files were written, so it takes the rollback path; with no
        // command to run, rollback() restores the files without a restart.
        if (commands.restartCommand.empty())
            return rollback(
                "a restart is asked for but the local configuration has no "
                "restart_command");
        const std::string why = runCommand(commands.restartCommand, commands.restartTimeout);
        if (!why.empty()) return rollback("restart failed: " + why);
        addStep(record, version, "restarted", "");
    }
    // The check runs even when no restart was asked for, and shares the restart's time limit.
    if (!commands.checkCommand.empty()) {
        const std::string why = runCommand(commands.checkCommand, commands.restartTimeout);
        if (!why.empty()) return rollback("check failed: " + why);
    }
    // "healthy" needs a restart or a check that succeeded. With neither, the delivery ends at
    // "written", in the steps and in the outcome alike.
    if (restart || !commands.checkCommand.empty()) addStep(record, version, "healthy", "");
    record["version"] = version;
    record["hash"] = hash;
    record["outcome"] = restart || !commands.checkCommand.empty() ? "healthy" : "written";
}

// Drift: a node whose files no longer hash as delivered gets one "drift" step per version.
bool noteDrift(State &state) {
    bool any = false;
    for (auto &[node, record] : state.applied.items()) {
        // A node whose first delivery failed before its files were written has no list to compare,
        // so it is passed over.
        if (!record.contains("files")) continue;
        const std::string now = diskHash(record["files"]);
        // `drifted` holds the last hash reported. With h0 delivered, an edit to h1 adds a step,
        // later looks at h1 add none, an edit to h2 adds another, and going back to h0 adds none.
        if (now == record.value("hash", "") || now == record.value("drifted", "")) continue;
        if (!record.contains("steps")) record["steps"] = json::array();
        addStep(record, record.value("version", 0LL), "drift", now);
        record["drifted"] = now;
        any = true;
    }
    return any;
}

// Watches the nodes' folders: changed() is true once something was written there since
// the last look.
class FolderWatch {
public:
    explicit FolderWatch(const State &state, const std::string &configDir)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Without inotify changed() stays false, and drift is found only by the noteDrift() call
        // at the start of each round.
        if (fd_ < 0) return;
        // Only nodes known now are watched, so run() builds a new watch each round to include
        // those just delivered. IN_MOVED_TO catches files replaced by a rename, which
        // IN_CLOSE_WRITE on the old name would miss.
        for (auto &[node, record] : state.applied.items())
            inotify_add_watch(fd_, (configDir + "/" + node).c_str(),
                              IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB);
    }
    ~FolderWatch() {
        if (fd_ >= 0) close(fd_);
    }
    // Reads until the non-blocking queue is empty, so one burst of events counts once. The events
    // are not decoded; noteDrift() decides by hash whether anything really differs.
    bool changed() {
        char buffer[4096];
        bool any = false;
        while (fd_ >= 0 && read(fd_, buffer, sizeof buffer) > 0) any = true;
        return any;
    }

private:
    // Owned by this object and closed by its destructor, which also drops the watches; negative
    // when inotify could not start.
    int fd_;
};

// Every known node is listed, changed or not, with all steps not yet acknowledged. The counter
// must be raised and saved before this is called.
json checkInBody(State &state, bool once) {
    json nodes = json::array();
    for (auto &[node, record] : state.applied.items())
        nodes.push_back({{"node", node},
                         {"applied", record.value("version", 0LL)},
                         {"hash", record.value("hash", "")},
                         {"steps", record.value("steps", json::array())}});
    return {{"host", state.host},
            {"counter", state.counter},
            {"time", epochNow()},
            {"once", once},
            {"nodes", nodes}};
}

void forgetReported(State &state) {
    for (auto &[node, record] : state.applied.items()) record["steps"] = json::array();
}

// Seconds to wait after `failures` failures in a row: full jitter up to 1 s * 2^n, at most
// 300 s, and never less than the server's Retry-After.
long backoff(int failures, long retryAfter) {
    // The shift stops at 9, so a long row of failures cannot overflow it: 1 << 9 is 512, which the
    // cap turns into 300. With 3 earlier failures the ceiling is 8 and the wait falls between 1
    // and 8 s.
    const long ceiling = std::min(kBackoffCap, kBackoffFirst << std::min(failures, 9));
    const long jittered =
        static_cast<long>(randombytes_uniform(static_cast<uint32_t>(ceiling))) + 1;
    // With no Retry-After the value is -1 and the jittered wait, at least 1, wins; a Retry-After
    // of 120 beats a jitter of 8.
    return std::max(jittered, retryAfter);
}

}  // namespace

int enroll(const std::string &server, const std::string &tokenFile, const std::string &stateDir,
           const std::string &caFile) {
    std::string why, token;
    if (!readWhole(tokenFile, &token)) return complain("cannot read the token file " + tokenFile);
    // Editors and echo leave a line end in the file, and it would be sealed as part of the token.
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    if (token.empty()) return complain("the token file " + tokenFile + " is empty");
    if (!preparePrivateFolder(stateDir, &why)) return complain(why);
    // Tested before anything is asked of the server, so that a second enrollment does not replace
    // the key pair the first one registered.
    if (stateExists(stateDir))
        return complain("this state folder holds an enrolled agent already: " + stateDir);
    const HttpOptions options{caFile, 30, {}};
    const Answer key = post(server + "/api/serverKey", "{}", "", options);
    if (!key.transferred || key.status != 200)
        return complain("cannot reach " + server + ": " +
                        (key.transferred ? errorOf(key) : key.error));
    State state;
    state.folder = stateDir;
    state.server = server;
    state.caFile = caFile;
    std::string serverKey;
    try {
        // This key is pinned from here on: the token is sealed to it, and run() stops when a
        // check-in answer names another.
        state.serverKey = json::parse(key.body).at("result").at("serverKey").get<std::string>();
    } catch (const json::exception &) {
        return complain(server + " gave no server key");
    }
    // sealedToken() hands these bytes to libsodium, which reads exactly crypto_box_PUBLICKEYBYTES
    // of them whatever the string's length.
    if (!unbase64(state.serverKey, &serverKey) || serverKey.size() != crypto_box_PUBLICKEYBYTES)
        return complain(server + " gave no usable server key");
    const SignKeys keys = newSignKeys();
    state.signPublic = keys.signPublic;
    state.signSecret = keys.signSecret;
    const std::string sealed = sealedToken(serverKey, token);
    sodium_memzero(&token[0], token.size());
    // Only the public half of the key pair leaves the host.
    const json request = {{"sealedToken", sealed}, {"signKey", state.signPublic}};
    const Answer answer = post(server + "/agent/enroll", request.dump(), "", options);
    if (!answer.transferred) return complain("cannot reach " + server + ": " + answer.error);
    if (answer.status != 200) return complain("enrollment refused: " + errorOf(answer));
    try {
        state.host = json::parse(answer.body).at("result").at("host").get<std::string>();
    } catch (const json::exception &) {
        return complain(server + " gave no host");
    }
    // The state is first saved here, after the server accepted the enrollment, so a refusal leaves
    // no half-enrolled state behind.
    if (!saveState(state, &why)) return complain(why);
    std::printf("zcl-agent: enrolled as the agent of host %s at %s\n", state.host.c_str(),
                server.c_str());
    return kExitOk;
}

int run(State &state, const RunSettings &settings) {
    std::string why;
    int failures = 0;
    bool reportOnly = false;  // --once: the round that reports what the first one applied
    // A check-in is held at most for the server's window; past it (and a margin) the
    // connection is taken for lost.
    long limit = kFirstLimit;
    for (;;) {
        // Catches changes made while no watch was looking: during a sleep, or while the agent was
        // not running.
        noteDrift(state);
        ++state.counter;  // saved before it is used, so that it is never used twice
        if (!saveState(state, &why)) return complain(why);
        const json body = checkInBody(state, settings.once);
        FolderWatch watch(state, settings.configDir);
        HttpOptions options{state.caFile, limit, {}};
        // The hashes are computed only after an inotify event. True is returned only for newly
        // recorded drift, so a touched but unchanged file does not cut the held check-in short.
        options.stop = [&] { return watch.changed() && noteDrift(state); };
        // Serialized once, because the signature covers these exact bytes and the same string must
        // be posted.
        const std::string text = body.dump();
        const Answer answer = post(state.server + "/agent/checkin", text,
                                   checkInCredential(state.signSecret, text), options);
        // No backoff and no failure counted; the next round takes a new counter and carries the
        // drift step.
        if (!answer.transferred && answer.error == "stopped") continue;  // drift: at once
        if (answer.transferred && answer.status == 403)
            return complain("the agent of host " + state.host + " is refused: " + errorOf(answer) +
                                "; its files are kept",
                            kExitRevoked);
        // The recorded steps stay in the state on this path, so the next successful check-in still
        // reports them.
        if (!answer.transferred || answer.status != 200) {
            const std::string reason = answer.transferred ? errorOf(answer) : answer.error;
            if (settings.once) return complain("the check-in failed: " + reason);
            const long wait = backoff(failures++, answer.retryAfter);
            std::fprintf(stderr, "zcl-agent: the check-in failed (%s); next in %ld s\n",
                         reason.c_str(), wait);
            std::this_thread::sleep_for(std::chrono::seconds(wait));
            continue;
        }
        failures = 0;
        json result;
        try {
            result = json::parse(answer.body).at("result");
        } catch (const json::exception &) {
            return complain("the server's answer is no check-in answer");
        }
        // Compared before anything else in the answer is used: on a mismatch no step is forgotten
        // and no delivery applied.
        if (result.value("serverKey", "") != state.serverKey)
            return complain("the server's key has CHANGED since the enrollment; refusing it");
        // Must come before apply(), which adds steps for the next report. Nothing unreported is
        // lost, since drift recorded during the transfer would have stopped it.
        forgetReported(state);
        // A window of 120 gives 150 s, one of 5 gives 35 and is raised to 40, and an answer
        // without a window gives 630.
        limit = std::clamp(result.value("window", kFirstLimit) + 30, 40L, 86400L);
        const json deliveries = result.value("deliveries", json::array());
        for (const json &delivery : deliveries) apply(state, settings, delivery);
        // Saved before the sleep below, so that the applied versions and their steps survive if
        // the agent ends meanwhile.
        if (!saveState(state, &why)) return complain(why);
        // With `once`, a first round without deliveries is enough; otherwise a second round
        // reports the steps of the first and ends the run, whatever it received.
        if (settings.once && (reportOnly || deliveries.empty())) return kExitOk;
        reportOnly = settings.once;
        const long next = result.value("next", 0L);
        if (next > 0) std::this_thread::sleep_for(std::chrono::seconds(std::min(next, 3600L)));
    }
}

int printStatus(const State &state) {
    std::printf("Host: %s\nServer: %s\n", state.host.c_str(), state.server.c_str());
    for (auto &[node, record] : state.applied.items())
        std::printf("%s: version %lld, %s, hash %s\n", node.c_str(), record.value("version", 0LL),
                    record.value("outcome", "none").c_str(), record.value("hash", "").c_str());
    return kExitOk;
}

}  // namespace zclagent
