// agent_load.cpp - N simulated agents in one process, checking in to zcl-server over real
// HTTP (libcurl multi, keep-alive connections), each signing its check-ins as zcl-agent
// does (zclagentwire). Driven by bench/agent_fleet_bench: one command a line on standard
// input, one JSON line of results on standard output for each.
//
//   agent_load http://127.0.0.1:PORT ADMIN PASSWORD_FILE HOSTS_FILE   (a host a line)
//   enroll            an admin's login, then a token and an enrollment for every host
//   quick K           K check-ins with "once" (no change): latency p50 and p99
//   hold              every agent long-polls from now on; answered when all are sent
//   change            the clock of acknowledgements starts (the driver then stores one)
//   acks SECONDS      waits for every agent's acknowledgement: p99 and the last
//   rate SECONDS      check-ins sent per second over the next SECONDS: mean and peak
//   quit
// Between commands nothing runs: the driver sends the command that spans the time it
// acts (acks, rate) before it acts.
//
// Each agent connects from an address of its own in 127.1.0.0/16, as hosts of a fleet do.
// A held agent behaves as zcl-agent: a delivery is acknowledged at once (a check-in with
// "once" that reports its steps), then it long-polls again; a failure waits
// max(full jitter of 1 s * 2^n, Retry-After) before the next.
#include <curl/curl.h>
#include <poll.h>
#include <sodium.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "agent.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

struct Agent {
    std::string host, signSecret;
    std::string address;  // the loopback address it connects from, as its own host would
    long long counter = 0;
    std::map<std::string, long long> applied;  // by node
    json steps = json::array();                // receipts not yet reported
    int failures = 0;
    Clock::time_point nextAt;  // when it checks in again after a failure (else unset)
    bool acked = true;         // the last change's acknowledgement is in
};

// One POST in flight.
struct Transfer {
    enum Kind { kCall, kEnroll, kQuick, kPoll, kAck } kind = kCall;
    Agent *agent = nullptr;
    zclagent::SignKeys keys;  // of an enrollment
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    std::string body, answer;
    long retryAfter = -1;
    Clock::time_point started = Clock::now();
};

std::size_t onBody(char *data, std::size_t size, std::size_t count, void *user) {
    static_cast<Transfer *>(user)->answer.append(data, size * count);
    return size * count;
}

std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *user) {
    const std::string line(data, size * count);
    if (line.size() > 12 && strncasecmp(line.c_str(), "retry-after:", 12) == 0)
        static_cast<Transfer *>(user)->retryAfter = std::atol(line.c_str() + 12);
    return size * count;
}

void say(const json &line) { std::cout << line.dump() << std::endl; }

class Fleet {
public:
    explicit Fleet(std::string server) : server_(std::move(server)), multi_(curl_multi_init()) {
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 100000L);
    }
    ~Fleet() {
        for (Transfer *t : live_) release(t);
        curl_multi_cleanup(multi_);
    }

    void enroll(const std::string &admin, const std::string &password,
                const std::vector<std::string> &hosts);
    void quick(std::size_t count);
    void hold();
    void change();
    void acks(double seconds);
    void rate(double seconds);

private:
    Transfer *post(Transfer::Kind kind, Agent *agent, const std::string &path,
                   const std::string &body, const std::string &authorization);
    void checkIn(Agent &agent, Transfer::Kind kind);
    void turn(int ms);  // runs the transfers for at most `ms`
    void finish(Transfer *t, CURLcode code);
    void afterCheckIn(Transfer &t, long status, bool transferred);
    void runUntil(const std::function<bool()> &done, double seconds);
    void release(Transfer *t);

    std::string server_, adminToken_, serverKey_;
    CURLM *multi_;
    std::deque<Agent> agents_;
    std::vector<Transfer *> live_;
    bool holding_ = false;
    std::vector<json> answers_;  // of calls (kCall), as they come
    std::vector<double> quickMs_, ackMs_;
    std::vector<Clock::time_point> reached_;  // check-ins the server answered, when sent
    Clock::time_point changedAt_;
};

Transfer *Fleet::post(Transfer::Kind kind, Agent *agent, const std::string &path,
                      const std::string &body, const std::string &authorization) {
    auto *t = new Transfer;
    t->kind = kind;
    t->agent = agent;
    t->body = body;
    t->easy = curl_easy_init();
    t->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!authorization.empty())
        t->headers = curl_slist_append(t->headers, ("Authorization: " + authorization).c_str());
    curl_easy_setopt(t->easy, CURLOPT_URL, (server_ + path).c_str());
    curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(t->easy, CURLOPT_POSTFIELDS, t->body.c_str());
    curl_easy_setopt(t->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(t->easy, CURLOPT_PROXY, "");
    curl_easy_setopt(t->easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t->easy, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(t->easy, CURLOPT_TIMEOUT, 600L);
    curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(t->easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(t->easy, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
    if (agent) curl_easy_setopt(t->easy, CURLOPT_INTERFACE, ("host!" + agent->address).c_str());
    curl_multi_add_handle(multi_, t->easy);
    live_.push_back(t);
    return t;
}

void Fleet::release(Transfer *t) {
    curl_multi_remove_handle(multi_, t->easy);
    curl_slist_free_all(t->headers);
    curl_easy_cleanup(t->easy);
    delete t;
}

void Fleet::checkIn(Agent &agent, Transfer::Kind kind) {
    json nodes = json::array();
    for (const auto &[node, version] : agent.applied) {
        json steps = json::array();
        for (const json &s : agent.steps)
            if (s["node"] == node) steps.push_back(s);
        nodes.push_back({{"node", node}, {"applied", version}, {"hash", ""}, {"steps", steps}});
    }
    agent.steps = json::array();
    const json body = {{"host", agent.host},
                       {"counter", ++agent.counter},
                       {"time", static_cast<long long>(std::time(nullptr))},
                       {"once", kind != Transfer::kPoll},
                       {"nodes", nodes}};
    const std::string text = body.dump();
    post(kind, &agent, "/agent/checkin", text, zclagent::checkInCredential(agent.signSecret, text));
}

void Fleet::turn(int ms) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer *t = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
        finish(t, message->data.result);
    }
    if (holding_) {
        const auto now = Clock::now();
        for (Agent &a : agents_)
            if (a.nextAt != Clock::time_point{} && a.nextAt <= now) {
                a.nextAt = {};
                checkIn(a, Transfer::kPoll);
            }
    }
    curl_multi_poll(multi_, nullptr, 0, ms, nullptr);
}

void Fleet::finish(Transfer *t, CURLcode code) {
    live_.erase(std::find(live_.begin(), live_.end(), t));
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool transferred = code == CURLE_OK;
    json answer;
    try {
        answer = json::parse(t->answer);
    } catch (const json::exception &) {
        answer = {{"error", transferred ? "HTTP " + std::to_string(status) : "no answer"}};
    }
    if (t->kind == Transfer::kQuick && transferred && status == 200)
        quickMs_.push_back(msSince(t->started, Clock::now()));
    if (t->kind == Transfer::kEnroll && status == 200 && answer.contains("result")) {
        agents_.push_back(Agent{});
        agents_.back().host = answer["result"].value("host", "");
        agents_.back().signSecret = t->keys.signSecret;
        const std::size_t n = agents_.size() - 1;  // 127.1.0.1 on, 250 agents a block
        agents_.back().address =
            "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
    }
    if (t->kind == Transfer::kCall) answers_.push_back(answer);
    if (t->kind == Transfer::kPoll || t->kind == Transfer::kAck)
        afterCheckIn(*t, status, transferred);
    release(t);
}

void Fleet::afterCheckIn(Transfer &t, long status, bool transferred) {
    Agent &a = *t.agent;
    if (transferred) reached_.push_back(t.started);
    if (!transferred || status != 200) {
        const long ceiling = std::min(300L, 1L << std::min(a.failures, 9));
        const long jitter = static_cast<long>(randombytes_uniform(static_cast<uint32_t>(ceiling)));
        ++a.failures;
        a.nextAt = Clock::now() + std::chrono::seconds(std::max(jitter + 1, t.retryAfter));
        return;
    }
    a.failures = 0;
    bool delivered = false;
    try {
        const json answer = json::parse(t.answer);
        for (const json &d : answer.at("result").at("deliveries")) {
            const std::string node = d.at("node").get<std::string>();
            const long long version = d.at("version").get<long long>();
            a.applied[node] = version;
            for (const char *step : {"fetched", "written"})
                a.steps.push_back({{"node", node},
                                   {"version", version},
                                   {"step", step},
                                   {"time", ""},
                                   {"detail", ""}});
            delivered = true;
        }
    } catch (const json::exception &) {
    }
    if (t.kind == Transfer::kAck && !a.acked) {
        a.acked = true;
        ackMs_.push_back(msSince(changedAt_, Clock::now()));
    }
    if (holding_) checkIn(a, delivered ? Transfer::kAck : Transfer::kPoll);
}

void Fleet::runUntil(const std::function<bool()> &done, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && Clock::now() < until) turn(50);
}

void Fleet::enroll(const std::string &admin, const std::string &password,
                   const std::vector<std::string> &hosts) {
    const auto start = Clock::now();
    answers_.clear();
    post(Transfer::kCall, nullptr, "/api/login",
         json{{"user", admin}, {"password", password}}.dump(), "");
    post(Transfer::kCall, nullptr, "/api/serverKey", "{}", "");
    runUntil([&] { return live_.empty(); }, 60);
    for (const json &answer : answers_) {
        const json result = answer.value("result", json::object());
        if (result.contains("token")) adminToken_ = result["token"].get<std::string>();
        if (result.contains("serverKey"))
            zclagent::unbase64(result["serverKey"].get<std::string>(), &serverKey_);
    }
    if (adminToken_.empty() || serverKey_.size() != crypto_box_PUBLICKEYBYTES)
        return say({{"phase", "enroll"}, {"error", "no admin session or server key"}});
    const std::size_t kAtOnce = 64;
    std::size_t next = 0;
    while ((next < hosts.size() || !live_.empty()) && msSince(start, Clock::now()) < 3600e3) {
        while (next < hosts.size() && live_.size() < kAtOnce)
            post(Transfer::kCall, nullptr, "/api/agentToken",
                 json{{"host", hosts[next++]}, {"ttlSeconds", 3600}, {"uses", 1}}.dump(),
                 "Bearer " + adminToken_);
        answers_.clear();
        turn(20);
        for (const json &answer : answers_) {
            const json result = answer.value("result", json::object());
            if (!result.contains("token")) continue;
            const zclagent::SignKeys keys = zclagent::newSignKeys();
            Transfer *t =
                post(Transfer::kEnroll, nullptr, "/agent/enroll",
                     json{{"sealedToken",
                           zclagent::sealedToken(serverKey_, result["token"].get<std::string>())},
                          {"signKey", keys.signPublic}}
                         .dump(),
                     "");
            t->keys = keys;
        }
    }
    say({{"phase", "enroll"},
         {"agents", agents_.size()},
         {"seconds", msSince(start, Clock::now()) / 1000}});
}

void Fleet::quick(std::size_t count) {
    quickMs_.clear();
    const std::size_t kAtOnce = 16;
    std::size_t sent = 0;
    const auto until = Clock::now() + std::chrono::minutes(10);
    while (!agents_.empty() && (sent < count || !live_.empty()) && Clock::now() < until) {
        while (sent < count && live_.size() < kAtOnce)
            checkIn(agents_[sent++ % agents_.size()], Transfer::kQuick);
        turn(5);
    }
    say({{"phase", "quick"},
         {"answered", quickMs_.size()},
         {"p50ms", percentile(quickMs_, 0.50)},
         {"p99ms", percentile(quickMs_, 0.99)}});
}

void Fleet::hold() {
    holding_ = true;
    const auto start = Clock::now();
    for (Agent &a : agents_) checkIn(a, Transfer::kPoll);
    // Sent when every connection has its request out and nothing comes back for a while.
    std::size_t answered = reached_.size();
    auto quietSince = Clock::now();
    runUntil(
        [&] {
            if (reached_.size() != answered) {
                answered = reached_.size();
                quietSince = Clock::now();
            }
            return msSince(quietSince, Clock::now()) > 3000;
        },
        600);
    say({{"phase", "hold"},
         {"held", live_.size()},
         {"seconds", msSince(start, Clock::now()) / 1000}});
}

void Fleet::change() {
    changedAt_ = Clock::now();
    ackMs_.clear();
    for (Agent &a : agents_) a.acked = false;
    say({{"phase", "change"}});
}

void Fleet::acks(double seconds) {
    runUntil([&] { return ackMs_.size() >= agents_.size(); }, seconds);
    say({{"phase", "acks"},
         {"acked", ackMs_.size()},
         {"agents", agents_.size()},
         {"p99ms", percentile(ackMs_, 0.99)},
         {"lastms", percentile(ackMs_, 1.0)}});
}

void Fleet::rate(double seconds) {
    const auto start = Clock::now();
    runUntil([] { return false; }, seconds);
    // Check-ins sent in the span that reached the server: answered, or still held.
    std::vector<Clock::time_point> sent;
    for (const auto &at : reached_)
        if (at >= start) sent.push_back(at);
    for (const Transfer *t : live_)
        if ((t->kind == Transfer::kPoll || t->kind == Transfer::kAck) && t->started >= start &&
            msSince(t->started, Clock::now()) > 1000)
            sent.push_back(t->started);
    std::map<long long, std::size_t> perSecond;
    for (const auto &at : sent) ++perSecond[static_cast<long long>(msSince(start, at) / 1000)];
    std::size_t peak = 0;
    for (const auto &[second, n] : perSecond) peak = std::max(peak, n);
    reached_.erase(std::remove_if(reached_.begin(), reached_.end(),
                                  [&](const Clock::time_point &at) { return at < start; }),
                   reached_.end());
    say({{"phase", "rate"},
         {"checkIns", sent.size()},
         {"perSecond", static_cast<double>(sent.size()) / seconds},
         {"peakPerSecond", peak}});
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: agent_load URL ADMIN PASSWORD_FILE HOSTS_FILE\n");
        return 1;
    }
    if (sodium_init() < 0) return 2;
    // One descriptor per agent's connection, and some.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string password;
    std::ifstream(argv[3]) >> password;
    std::vector<std::string> hosts;
    std::ifstream hostList(argv[4]);
    for (std::string host; std::getline(hostList, host);)
        if (!host.empty()) hosts.push_back(host);
    {
        Fleet fleet(argv[1]);
        for (std::string line; std::getline(std::cin, line);) {
            std::istringstream words(line);
            std::string command;
            double number = 0;
            words >> command >> number;
            if (command == "enroll")
                fleet.enroll(argv[2], password, hosts);
            else if (command == "quick")
                fleet.quick(static_cast<std::size_t>(number));
            else if (command == "hold")
                fleet.hold();
            else if (command == "change")
                fleet.change();
            else if (command == "acks")
                fleet.acks(number);
            else if (command == "rate")
                fleet.rate(number);
            else if (command == "quit")
                break;
            else
                say({{"error", "unknown command: " + command}});
        }
    }
    curl_global_cleanup();
    return 0;
}
