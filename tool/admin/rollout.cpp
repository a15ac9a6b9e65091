// rollout.cpp - "zcl rollout": the rollouts a zcl-server drives ('zcl configuresystem
// --systems FILE --batch N ...' starts one), each batch's systems and how far they got.
//
//   zcl rollout list [--json]        zcl rollout show R1 [--json]
//   zcl rollout pause R1             zcl rollout resume R1          zcl rollout abort R1
//   zcl rollout history db1:UD [--json]   (what rollouts did to one system)
//
// Pausing, resuming and aborting need the operator role, which the server checks.
#include <cstdio>
#include <map>

#include "admin.h"
#include "connection.h"
#include "group.h"
#include "remote.h"
#include "sessionfile.h"
#include "table.h"
#include "tool.h"

namespace zcltool {
namespace {

using nlohmann::json;

// The server's API: -1 with `*api` set, else the exit status after a message.
int openApi(const std::string &command, std::unique_ptr<RemoteApi> *api) {
    *api = serverApi(command);
    if (*api) return -1;
    if (!chooseServer().remote())
        std::fprintf(stderr,
                     "%s: rollouts are kept and driven by zcl-server: log in to one (zcl login) "
                     "or give --server.\n",
                     command.c_str());
    return kExitToolFailure;
}

// Calls `operation`: -1 with `*result` set, else the exit status after a message.
int callApi(const std::string &command, const RemoteApi &api, const std::string &operation,
            const json &arguments, json *result) {
    const ApiResult answer = api.call(operation, arguments);
    if (answer.ok) {
        *result = answer.result;
        return -1;
    }
    std::fprintf(stderr, "%s: %s\n", command.c_str(), describeFailure(answer, api.url()).c_str());
    if (answer.status == 403) return kExitNotAuthorized;
    if (answer.status == 404) return kExitNoSuchEntry;
    return kExitToolFailure;
}

// Parses the options, opens the API and calls `operation` with the rollout ID if the
// subcommand takes one: -1 with `*result` set, else the exit status.
int run(const std::string &command, const Args &args, const std::string &operation, bool takesId,
        Options *options, json *result) {
    const int early = prepare(*options, args, takesId ? 1 : 0, "the rollout's ID");
    if (early >= 0) return early;
    std::unique_ptr<RemoteApi> api;
    const int opened = openApi(command, &api);
    if (opened >= 0) return opened;
    json arguments = json::object();
    if (takesId) arguments["id"] = options->positional()[0];
    return callApi(command, *api, operation, arguments, result);
}

std::string text(const json &value) {
    if (value.is_null()) return "-";
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

// "2 reached, 1 failed, 2 pending": the non-zero counts of a rollout's totals.
std::string totalsText(const json &totals) {
    std::string line;
    for (const char *state :
         {"reached", "waiting", "sending", "pending", "failed", "rolled back"}) {
        const int count = totals.value(state, 0);
        if (count == 0) continue;
        line += (line.empty() ? "" : ", ") + std::to_string(count) + " " + state;
    }
    const int systems = totals.value("systems", 0);
    return std::to_string(systems) + (systems == 1 ? " system" : " systems") +
           (line.empty() ? "" : ": " + line);
}

int rolloutList(const std::string &command, const Args &args) {
    Options options(command);
    json list;
    const int status = run(command, args, "rolloutList", false, &options, &list);
    if (status >= 0) return status;
    if (options.has("json")) {
        printJson(list);
        return kExitOk;
    }
    if (list.empty()) {
        std::printf("No rollout was started on this server.\n");
        return kExitOk;
    }
    Table table({"ID", "STATE", "USER", "STARTED", "SYSTEMS", "REASON"});
    for (const json &r : list)
        table.add({text(r["id"]), text(r["state"]), text(r["user"]), text(r["created"]),
                   totalsText(r["totals"]), text(r["reason"])});
    std::fputs(table.render().c_str(), stdout);
    return kExitOk;
}

// The rollout, its systems by batch, and its totals.
void printRollout(const json &r) {
    std::printf("Rollout %s: %s, started by %s at %s; %d batch%s", text(r["id"]).c_str(),
                text(r["state"]).c_str(), text(r["user"]).c_str(), text(r["created"]).c_str(),
                r.value("batches", 0), r.value("batches", 0) == 1 ? "" : "es");
    std::printf(
        ", waiting for %s, at most %d failure%s%s%s.\n",
        r.value("wait", "").empty() ? "each system's default step" : r.value("wait", "").c_str(),
        r.value("maxFailures", 0), r.value("maxFailures", 0) == 1 ? "" : "s",
        r.value("rollbackFailed", false) ? ", failed systems rolled back" : "",
        r.value("canary", false) ? ", a canary batch first" : "");
    if (!r.value("reason", "").empty()) std::printf("%s.\n", r.value("reason", "").c_str());
    Table table({"BATCH", "SYSTEM", "STATE", "STEP", "VERSION", "REASON"});
    for (const json &s : r["systems"]) {
        std::string version = text(s["version"]);
        if (!s["rollbackVersion"].is_null())
            version += " (rolled back as " + text(s["rollbackVersion"]) + ")";
        table.add({text(s["batch"]), text(s["node"]), text(s["state"]),
                   s.value("step", "").empty() ? "-" : text(s["step"]), version,
                   text(s["reason"])});
    }
    std::fputs(table.render().c_str(), stdout);
    std::printf("Totals: %s.\n", totalsText(r["totals"]).c_str());
}

int rolloutShow(const std::string &command, const Args &args) {
    Options options(command);
    json rollout;
    const int status = run(command, args, "rolloutShow", true, &options, &rollout);
    if (status >= 0) return status;
    if (options.has("json"))
        printJson(rollout);
    else
        printRollout(rollout);
    return kExitOk;
}

int rolloutHistory(const std::string &command, const Args &args) {
    Options options(command);
    const int early = prepare(options, args, 1, "the managed system (NODE)");
    if (early >= 0) return early;
    std::unique_ptr<RemoteApi> api;
    const int opened = openApi(command, &api);
    if (opened >= 0) return opened;
    json events;
    const int status =
        callApi(command, *api, "rolloutHistory", {{"node", options.positional()[0]}}, &events);
    if (status >= 0) return status;
    if (options.has("json")) {
        printJson(events);
        return kExitOk;
    }
    if (events.empty()) {
        std::printf("No rollout touched %s.\n", options.positional()[0].c_str());
        return kExitOk;
    }
    Table table({"ROLLOUT", "TIME", "USER", "ACTION", "VERSION", "DETAIL"});
    for (const json &e : events)
        table.add({text(e["rollout"]), text(e["time"]), text(e["user"]), text(e["action"]),
                   text(e["version"]), text(e["detail"])});
    std::fputs(table.render().c_str(), stdout);
    return kExitOk;
}

// pause, resume or abort: the rollout as it is afterwards.
int control(const std::string &command, const Args &args, const char *operation) {
    Options options(command);
    json rollout;
    const int status = run(command, args, operation, true, &options, &rollout);
    if (status >= 0) return status;
    if (options.has("json"))
        printJson(rollout);
    else
        std::printf("Rollout %s is %s.\n", text(rollout["id"]).c_str(),
                    text(rollout["state"]).c_str());
    return kExitOk;
}

int rolloutPause(const std::string &command, const Args &args) {
    return control(command, args, "rolloutPause");
}
int rolloutResume(const std::string &command, const Args &args) {
    return control(command, args, "rolloutResume");
}
int rolloutAbort(const std::string &command, const Args &args) {
    return control(command, args, "rolloutAbort");
}

const Subcommand kSubcommands[] = {
    {"list", rolloutList},     {"show", rolloutShow},   {"pause", rolloutPause},
    {"resume", rolloutResume}, {"abort", rolloutAbort}, {"history", rolloutHistory},
};

}  // namespace

int runRollout(const Args &args) { return runGroup("rollout", kSubcommands, args); }

}  // namespace zcltool
