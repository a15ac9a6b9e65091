// agent_test.cpp - tokens, enrollment, revokes and the check-in's credential: what lets an
// agent in, and what keeps another one out.
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "agent_fixture.h"

namespace agenttest {
namespace {

using nlohmann::json;

TEST_F(AgentTest, TokenIsShownOnceStoredHashedAndEnrollsOnce) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    const std::string first = token("db1");
    // Fatal, because the searches below mean something only for a real token: an empty text would
    // be found at position 0 of anything.
    ASSERT_GT(first.size(), 30u);
    EXPECT_EQ(first.find('\n'), std::string::npos);
    EXPECT_EQ(storeBytes().find(first), std::string::npos) << "the token is stored in clear";
    EXPECT_EQ(serverBytes().find(first), std::string::npos);
    // A second token for the same host may be made while the first is still open, and it has to be
    // a different one.
    const json asJson = jsonOf({"agent", "token", "db1", "--json"});
    EXPECT_TRUE(asJson["token"].is_string());
    EXPECT_NE(asJson["token"], first);

    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a"));
    // The fixture never makes this folder, so the mode checked is the one zcl-agent gave it.
    EXPECT_EQ(modeOf(stateDir("a")), 0700u);
    for (const char *file : {"agent.json", "key", "applied.json"})
        EXPECT_EQ(modeOf(stateDir("a") + "/" + file), 0600u) << file;

    // The same token again (used up), and a new token of the enrolled host, are refused;
    // the enrolled agent goes on checking in.
    mkdir(path("agents/b").c_str(), 0700);
    for (const std::string &again : {first, asJson["token"].get<std::string>()}) {
        // The temporary stream is closed at the end of this statement, before the agent reads the
        // file. Each turn truncates the file, so it holds one token at a time.
        std::ofstream(path("agents/b/token")) << again << "\n";
        // Run directly and not through enrollAgent, which makes a token of its own and asserts
        // success.
        const ProcessResult r =
            e2e::run({ZCL_AGENT_BINARY, "enroll", "--server", url(), "--token-file",
                      path("agents/b/token"), "--state", stateDir("b")},
                     environment({}), "", e2e::kLimit);
        EXPECT_NE(r.exitCode, 0) << r.out;
        EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
    }
    const ProcessResult once = agent({"run", "--once"}, "a");
    EXPECT_EQ(once.exitCode, 0) << once.err;
}

TEST_F(AgentTest, AnExpiredTokenEnrollsNobody) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    mkdir(path("agents/x").c_str(), 0700);
    std::ofstream(path("agents/x/token")) << token("db1", {"--ttl", "1s"}) << "\n";
    // The wait is more than two whole seconds for a lifetime of one, so the token is past its end
    // even where times are cut to whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const ProcessResult r = e2e::run({ZCL_AGENT_BINARY, "enroll", "--server", url(), "--token-file",
                                      path("agents/x/token"), "--state", stateDir("x")},
                                     environment({}), "", e2e::kLimit);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("expired"), std::string::npos) << r.err;
    // A refused enrollment must leave no entry behind, not even an inactive one.
    EXPECT_TRUE(jsonOf({"agent", "list", "--json"}).empty());
}

TEST_F(AgentTest, TokenOptionsAreChecked) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    const struct {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{"--ttl", "30s"}, 0}, {{"--ttl", "10m"}, 0}, {{"--ttl", "1h"}, 0}, {{"--ttl", "7d"}, 0},
        {{"--uses", "3"}, 0},  {{"--ttl", "0s"}, 1},  {{"--ttl", "5"}, 1},  {{"--ttl", "1w"}, 1},
        {{"--ttl", ""}, 1},    {{"--uses", "0"}, 1},  {{"--uses", "x"}, 1}, {{"--bogus"}, 1},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"agent", "token", "db1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Each row needs at least one argument, as args[0] is read unchecked; the second is
        // optional, as "--bogus" has none.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const ProcessResult r = zcl(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        // Standard output is empty exactly when the command fails, so a script that captures it
        // never takes an error text for a token.
        EXPECT_EQ(r.out.empty(), c.exitCode != 0) << r.out;
    }
    const ProcessResult unknown = zcl({"agent", "token", "nohost"});
    EXPECT_NE(unknown.exitCode, 0);
    EXPECT_NE(unknown.err.find("no managed system"), std::string::npos) << unknown.err;
}

TEST_F(AgentTest, TokensNeedTheAdminRole) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    mustRun({"user", "grant", "someone"});
    // The store's only user besides the admin: made an admin, then the test's own login an
    // operator.
    mustRun({"user", "grant", "someone", "--role", "admin"});
    // zcl works as this login, so the commands below all run as an operator. The grants above have
    // to come first, while the login is still the admin.
    mustRun({"user", "grant", ZclTest::login(), "--role", "operator"});
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"agent", "token", "db1"},
          std::vector<std::string>{"agent", "token", "revoke", "db1"},
          std::vector<std::string>{"agent", "list"},
          std::vector<std::string>{"agent", "revoke", "db1"}}) {
        SCOPED_TRACE(args[1]);
        const ProcessResult r = zcl(args);
        // A missing role ends with 2, apart from the 1 that TokenOptionsAreChecked expects for bad
        // options.
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("admin"), std::string::npos) << r.err;
    }
}

TEST_F(AgentTest, RevokedTokensAndAgentsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    // Five uses, and a host not yet enrolled: neither a used-up token nor an existing agent can
    // explain the refusal below, which leaves the revoke as its cause.
    const std::string pending = token("db1", {"--uses", "5"});
    mustRun({"agent", "token", "revoke", "db1"});
    mkdir(path("agents/b").c_str(), 0700);
    std::ofstream(path("agents/b/token")) << pending << "\n";
    const ProcessResult refused =
        e2e::run({ZCL_AGENT_BINARY, "enroll", "--server", url(), "--token-file",
                  path("agents/b/token"), "--state", stateDir("b")},
                 environment({}), "", e2e::kLimit);
    EXPECT_NE(refused.exitCode, 0);

    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a"));
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=5432", "-f"});
    ASSERT_EQ(agent({"run", "--once"}, "a").exitCode, 0);
    const std::string file = configDir("a") + "/db1:UD/prod.ini";
    const std::string before = readFile(file);
    // Without this check the comparison after the revoke would also hold for two empty texts.
    ASSERT_FALSE(before.empty());

    // A run that waits in its long poll is refused at once when its agent is revoked.
    std::unique_ptr<Process> running = startAgent("a");
    // Gives the new process time to start, check in and reach its poll. A revoke that came earlier
    // would test the refusal of a first check-in instead of a waiting one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    mustRun({"agent", "revoke", "db1"});
    // Nothing in the test stops the process, so the exit code 3 and the message have to be the
    // agent's own reaction to the revoke.
    const ProcessResult ended = running->finish(std::chrono::seconds(30));
    EXPECT_EQ(ended.exitCode, 3) << ended.err;
    EXPECT_NE(ended.err.find("revoked"), std::string::npos) << ended.err;
    EXPECT_EQ(readFile(file), before) << "a revoked agent's files are kept";
    const json list = jsonOf({"agent", "list", "--json"});
    // A revoked agent stays in the list, marked by a text in "revoked", rather than disappearing.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0]["revoked"].is_string());

    // Once revoked, `system online` works for the host again, and a new token enrolls it.
    EXPECT_EQ(zcl({"system", "online", "db1:RD"}).exitCode, 0);
    // The new agent gets a name of its own, and so fresh state and configuration folders; "a"
    // keeps its revoked key, and nothing of it is reused.
    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "c"));
    EXPECT_EQ(agent({"run", "--once"}, "c").exitCode, 0);
}

TEST_F(AgentTest, EnrollmentOverTlsNeedsTheCaFileAndPinsTheServersKey) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60, {}, true));
    mkdir(path("agents/x").c_str(), 0700);
    std::ofstream(path("agents/x/token")) << token("db1") << "\n";
    // No --ca-file is given, so the agent cannot verify the server. "cannot reach" instead of
    // "refused" shows that it stopped at the connection, before the server judged the token.
    const ProcessResult unverified =
        e2e::run({ZCL_AGENT_BINARY, "enroll", "--server", url(), "--token-file",
                  path("agents/x/token"), "--state", stateDir("x")},
                 environment({}), "", e2e::kLimit);
    EXPECT_NE(unverified.exitCode, 0);
    EXPECT_NE(unverified.err.find("cannot reach"), std::string::npos) << unverified.err;

    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a", {"--ca-file", caFile()}));
    // This run has to succeed first: it shows that the state works as enrolled, so the failure
    // below can only come from the changed key.
    ASSERT_EQ(agent({"run", "--once"}, "a").exitCode, 0);
    // Another key where the pinned one was: the agent refuses the server.
    json state = json::parse(readFile(stateDir("a") + "/agent.json"));
    state["serverKey"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    // Only serverKey differs; the rest of the state is written back as it was read, so the run
    // gets as far as comparing keys. The stream is closed before the agent starts.
    std::ofstream(stateDir("a") + "/agent.json") << state.dump();
    const ProcessResult changed = agent({"run", "--once"}, "a");
    EXPECT_EQ(changed.exitCode, 2);
    EXPECT_NE(changed.err.find("CHANGED"), std::string::npos) << changed.err;
}

TEST_F(AgentTest, AnAdminLoggedInToTheServerWorksThroughItsApi) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    ASSERT_NO_FATAL_FAILURE(loginAs(ZclTest::login(), e2e::kAdminPassword));
    // Nothing of the store file is used from here on: the session's server answers.
    const std::vector<std::string> remote{"ZCL_STORE=" + path("nowhere/store.db")};
    const ProcessResult made = zcl({"agent", "token", "db1"}, "", remote);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    mkdir(path("agents/a").c_str(), 0700);
    mkdir(configDir("a").c_str(), 0755);
    // Written just as printed, line end included. token() and enrollAgent cannot be used here,
    // because they run zcl without the override.
    std::ofstream(path("agents/a/token")) << made.out;
    ASSERT_EQ(e2e::run({ZCL_AGENT_BINARY, "enroll", "--server", url(), "--token-file",
                        path("agents/a/token"), "--state", stateDir("a")},
                       environment({}), "", e2e::kLimit)
                  .exitCode,
              0);
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=3", "-f"}, remote);
    ASSERT_EQ(agent({"run", "--once"}, "a").exitCode, 0);
    const json list = jsonOf({"agent", "list", "--json"}, remote);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["host"], "db1");
    EXPECT_EQ(list[0]["online"], true);
    const json versions = jsonOf({"config", "status", "db1:UD", "--json"}, remote);
    // Vectors compare by order and length, so version 1 must have gone through exactly these three
    // steps, in this order, after a single run.
    EXPECT_EQ(stepsOf(versions, 1), (std::vector<std::string>{"stored", "fetched", "written"}));
    const json shown = jsonOf({"system", "show", "db1:RD", "--json"}, remote);
    EXPECT_EQ(shown["onlineChanges"].size(), 1u) << shown.dump();
    // An unknown node has an exit code of its own, 4, which must come through the server's API as
    // well.
    EXPECT_EQ(zcl({"config", "status", "nosuch:UD"}, "", remote).exitCode, 4);
    mustRun({"config", "redeliver", "db1:UD"}, remote);
    mustRun({"agent", "revoke", "db1"}, remote);
    // The revoke went through the API, yet the agent ends with the same code 3 as after a revoke
    // made on the store file.
    EXPECT_EQ(agent({"run", "--once"}, "a").exitCode, 3);
}

// A check-in made by the test with an agent's own key, as zcl-agent signs one.
class SignedCheckIn : public AgentTest {
protected:
    // Read from the agent's state folder on each call, so the agent must be enrolled before
    // anything is signed for it.
    json keyOf(const std::string &name) { return json::parse(readFile(stateDir(name) + "/key")); }
    static std::string unbase64(const std::string &text) {
        // Decoded bytes are never more than the base64 characters, so the text's own size is room
        // enough. A 64-byte secret comes as 88 characters: the buffer starts at 88 and is cut to
        // the 64 that libsodium reports.
        std::string bytes(text.size(), '\0');
        std::size_t length = 0;
        sodium_base642bin(reinterpret_cast<unsigned char *>(&bytes[0]), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
        bytes.resize(length);
        return bytes;
    }
    // The status line of POST /agent/checkin of `body`, signed with agent `name`'s key.
    std::string post(const json &body, const std::string &name) {
        return e2e::statusLine(exchangeOf(body, name));
    }
    // The whole answer to it.
    std::string exchangeOf(const json &body, const std::string &name) {
        return e2e::exchange(port(), signedRequest(body, name), std::chrono::seconds(30));
    }
    // POST /agent/checkin of `body` signed with agent `name`'s key, "Connection: close".
    std::string signedRequest(const json &body, const std::string &name) {
        // Dumped once, and the same text is both signed and sent. The signature covers exact
        // bytes, so another spacing or key order in the body would make it invalid.
        const std::string text = body.dump();
        // crypto_sign_detached takes no length for the secret and reads crypto_sign_SECRETKEYBYTES
        // from it, so the decoded text has to be that long.
        const std::string secret = unbase64(keyOf(name)["secret"].get<std::string>());
        // The method and path are signed in front of the body, which ties the signature to this
        // endpoint. The other headers are not covered and may be changed after signing.
        const std::string message = "POST /agent/checkin\n" + text;
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(
            signature, nullptr, reinterpret_cast<const unsigned char *>(message.data()),
            message.size(), reinterpret_cast<const unsigned char *>(secret.data()));
        // The macro counts the terminating zero: a 64-byte signature takes 88 characters, so the
        // array has 89.
        char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, signature, sizeof signature,
                          sodium_base64_VARIANT_ORIGINAL);
        return e2e::post("/agent/checkin", "application/json", std::string("zcla1.") + b64, text);
    }
    static json body(const std::string &host, long long counter, const std::string &node) {
        // nlohmann turns a braced list of pairs that start with a string into an object;
        // json::array keeps "nodes" an array even with its single entry. The time is the current
        // one, as a check-in with a time far off is refused.
        return {{"host", host},
                {"counter", counter},
                {"time", static_cast<long long>(std::time(nullptr))},
                {"once", true},
                {"nodes",
                 json::array(
                     {{{"node", node}, {"applied", 0}, {"hash", ""}, {"steps", json::array()}}})}};
    }
};

TEST_F(SignedCheckIn, CounterReplayOtherHostsAndForgedSignaturesAreRefused) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a"));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("web1", "w"));
    // Neither agent has run yet, and the cases count from this number. Those not about the counter
    // use high + 1 to high + 3, above the accepted one, so a 409 cannot hide the status they are
    // after.
    const long long high = 1000000;
    EXPECT_EQ(post(body("db1", high, "db1:UD"), "a"), "HTTP/1.1 200 OK");
    // Agent "a" signs each case. Its valid signature over another host's node gives 403, while
    // naming web1 as the host gives 401, because the key is not web1's.
    const struct {
        const char *what;
        json body;
        const char *signer;
        const char *status;
    } cases[] = {
        {"the same counter again", body("db1", high, "db1:UD"), "a", "HTTP/1.1 409 Conflict"},
        {"a lower counter", body("db1", high - 1, "db1:UD"), "a", "HTTP/1.1 409 Conflict"},
        {"another host's node", body("db1", high + 1, "web1:PG"), "a", "HTTP/1.1 403 Forbidden"},
        {"another host's name", body("web1", high + 2, "web1:PG"), "a",
         "HTTP/1.1 401 Unauthorized"},
        {"a time far off",
         [] {
             // The lambda changes one field of an otherwise good body: 1000 seconds after the
             // epoch is still the first of January 1970.
             json b = body("db1", high + 3, "db1:UD");
             b["time"] = 1000;
             return b;
         }(),
         "a", "HTTP/1.1 401 Unauthorized"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(post(c.body, c.signer), c.status);
    }
    // Unsigned and badly signed check-ins.
    const std::string text = body("db1", high + 10, "db1:UD").dump();
    // The body is one that would pass if signed, with a fresh counter, so the missing credential
    // alone earns the 401. The next check sends the same text with a signature that is too short.
    EXPECT_EQ(e2e::statusLine(
                  e2e::exchange(port(), e2e::post("/agent/checkin", "application/json", "", text),
                                std::chrono::seconds(30))),
              "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(e2e::statusLine(e2e::exchange(
                  port(), e2e::post("/agent/checkin", "application/json", "zcla1.AAAA", text),
                  std::chrono::seconds(30))),
              "HTTP/1.1 401 Unauthorized");
    // The real agent goes on: its counter is its own, above what it used.
    EXPECT_EQ(post(body("db1", high + 20, "db1:UD"), "a"), "HTTP/1.1 200 OK");
}

TEST_F(SignedCheckIn, SecretsTravelSealedToTheAgentsKey) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a"));
    // One secret and one ordinary setting go into the same change, so that a single answer can
    // show how each of them travels.
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Password=in-clear-99",
             "DB.Port=5432", "-f"});
    // The test checks in by itself in order to see the raw answer; zcl-agent would show only what
    // it made of it.
    const std::string answer = exchangeOf(body("db1", 1000000, "db1:UD"), "a");
    EXPECT_EQ(e2e::statusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.find("in-clear-99"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"sealed\""), std::string::npos) << answer;
    // The port in clear proves that the settings are in this answer. Without it, the missing
    // password could simply mean that nothing was delivered.
    EXPECT_NE(answer.find("\"value\":\"5432\""), std::string::npos) << answer;
    EXPECT_EQ(serverLog().find("in-clear-99"), std::string::npos);
}

}  // namespace
}  // namespace agenttest

namespace agenttest {
namespace {

bool sendAll(int fd, const std::string &bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // send may take only a part, so the loop goes on from what was accepted. MSG_NOSIGNAL
        // turns a connection closed by the server into an error return; otherwise SIGPIPE would
        // end the whole test process.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// What the server sent on `fd` until it closed it, reading for at most 30 s.
std::string answerOn(int fd) {
    std::string answer;
    // 300 turns of at most 100 ms make the 30 seconds. A turn that reads data counts too, so an
    // answer is also limited to 300 reads of 4096 bytes.
    for (int turn = 0; turn < 300; ++turn) {
        pollfd p{fd, POLLIN, 0};
        // A timeout and a failed poll both just use up a turn.
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // 0 is the server's orderly close and a negative value an error; either way what came
        // before is kept and returned.
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

// A burst of new agents' connections, more than the server takes without a session, each
// with its check-in's headers sent and its body not yet whole: none of them is cut for the
// next, and each is answered once whole.
TEST_F(SignedCheckIn, NewAgentsConnectionsOutnumberingTheRoomWithoutASessionAreAllAnswered) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(
        60, {"--max-connections", "4", "--max-unauthenticated", "2", "--request-timeout", "30"}));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a"));
    // Six is above both limits set above, 4 connections and 2 unauthenticated ones, and all six
    // are open before the first is completed.
    const int count = 6;
    std::vector<int> sockets;
    std::vector<std::string> requests;
    for (int i = 0; i < count; ++i) {
        // The whole request is kept, since its last byte must belong to the text that was signed;
        // a new body could carry another time. The counters run from 1000 to 1005 and are
        // completed in that order, so each is above the one before.
        requests.push_back(signedRequest(body("db1", 1000 + i, "db1:UD"), "a"));
        const int fd = e2e::connectFrom("127.0.0.1", port());
        ASSERT_GE(fd, 0) << i;
        sockets.push_back(fd);
        // All but the last byte, the closing brace of the JSON body: the server has the headers
        // with the credential but cannot verify a signature over a body it does not have yet.
        ASSERT_TRUE(sendAll(fd, requests.back().substr(0, requests.back().size() - 1))) << i;
        // The server reads these headers before the next connection comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        // This byte completes the request. As signedRequest asks for "Connection: close", answerOn
        // ends when the server closes and does not wait out its 30 seconds.
        ASSERT_TRUE(sendAll(sockets[i], requests[i].substr(requests[i].size() - 1)));
        EXPECT_EQ(e2e::statusLine(answerOn(sockets[i])), "HTTP/1.1 200 OK");
        close(sockets[i]);
    }
    // The log is checked as well as the answers, so that a connection cut or refused along the way
    // shows up by its message.
    const std::string log = serverLog();
    EXPECT_EQ(log.find("connection cut"), std::string::npos) << log;
    EXPECT_EQ(log.find("connection refused"), std::string::npos) << log;
}

// A request to the agents' endpoints that is no signed agent's is answered, and its
// connection closed, though it asked to be kept: it holds no room of the agents'.
TEST_F(SignedCheckIn, AnUnsignedRequestOnTheAgentsEndpointsLosesItsConnection) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a"));
    const std::string text = body("db1", 5, "db1:UD").dump();
    const struct {
        const char *what;
        std::string authorization;
    } cases[] = {{"no credential", ""},
                 {"a forged signature", "Authorization: Bearer zcla1.AAAA\r\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Written out by hand because it has to ask for keep-alive: with "Connection: close" the
        // server would close anyway and the check would prove nothing.
        const std::string request =
            "POST /agent/checkin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
            "Content-Type: application/json\r\n" +
            c.authorization + "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
        // Set by exchange; false at the start, so the check below passes only if the close was
        // really reported.
        bool closed = false;
        const std::string answer =
            e2e::exchange(port(), request, std::chrono::seconds(20), &closed);
        EXPECT_EQ(e2e::statusLine(answer), "HTTP/1.1 401 Unauthorized");
        EXPECT_TRUE(closed);
    }
    // A signed one keeps its connection: a second check-in follows on it.
    const int fd = e2e::connectFrom("127.0.0.1", port());
    ASSERT_GE(fd, 0);
    std::string first = signedRequest(body("db1", 10, "db1:UD"), "a");
    // 17 is the length of "Connection: close". The header may be changed after signing, as the
    // signature covers only the method, the path and the body.
    first.replace(first.find("Connection: close"), 17, "Connection: keep-alive");
    ASSERT_TRUE(sendAll(fd, first));
    // Sent without waiting for the first answer, with the next higher counter. This request still
    // says "Connection: close", so the server closes after it and answerOn returns both answers
    // together.
    ASSERT_TRUE(sendAll(fd, signedRequest(body("db1", 11, "db1:UD"), "a")));
    const std::string both = answerOn(fd);
    close(fd);
    // The first answer has to start at position 0; the search from 1 then skips it and finds the
    // status line of the second.
    EXPECT_EQ(both.find("HTTP/1.1 200 OK"), 0u) << both;
    EXPECT_NE(both.find("HTTP/1.1 200 OK", 1), std::string::npos) << both;
}

}  // namespace
}  // namespace agenttest
