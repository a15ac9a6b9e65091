// runcommand.cpp - one run of a command library's command: the session, the embedded
// server as transport, the confirmation before a configuration is sent, and the outcome
// shown to the operator.
//
//   zcl configuresystem -m db1:UD -p INSTANCE=prod DB.Password=s3cret -f
//
// The command's messages reach standard output; the tool's own notes ("zcl: ...") reach
// standard error. The exit status is the command's result.
#include <strings.h>
#include <unistd.h>

#include <cstdio>

#include "connection.h"
#include "cycle.h"
#include "loader.h"
#include "qarcry.h"
#include "tool.h"
#include "zclhostext.h"

namespace zcltool {
namespace {

// The query type of a SETCONFIG request, the one request the operator confirms.
constexpr int kSetConfigQueryType = 13;

// What the tool reads of a configuration command's arguments, scanned as the command
// scans them: the last -m/--system names the system; -f/--force anywhere forces; the
// properties are the arguments after the first -p/--property up to the next option.
struct ArgumentSummary {
    std::string system;
    bool force = false;
    // Why the command would read the arguments otherwise than they were meant (an
    // unknown option, a property it would ignore), or "".
    std::string problem;
};

bool isOption(const std::string &arg, const char *shortName, const char *longName) {
    return strcasecmp(arg.c_str(), shortName) == 0 || strcasecmp(arg.c_str(), longName) == 0;
}

ArgumentSummary summarize(const Args &args) {
    ArgumentSummary summary;
    auto refuse = [&](const std::string &why) {
        if (summary.problem.empty()) summary.problem = why;
    };
    bool inProperties = false, propertiesGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg.empty() || arg[0] != '-') {
            if (!inProperties)
                refuse("unexpected argument '" + arg +
                       "': the properties follow -p, the system name follows -m");
            continue;
        }
        inProperties = false;
        if (isOption(arg, "-m", "--system")) {
            if (i + 1 == args.size()) continue;
            summary.system = args[i + 1];
            // A name that looks like an option is examined as one as well.
            if (summary.system.empty() || summary.system[0] != '-') ++i;
        } else if (isOption(arg, "-f", "--force")) {
            summary.force = true;
        } else if (isOption(arg, "-p", "--property")) {
            if (propertiesGiven)
                refuse("'" + arg + "' is given twice; give every property after one -p");
            propertiesGiven = inProperties = true;
        } else {
            refuse("unknown option '" + arg + "'");
        }
    }
    return summary;
}

// Asks the operator, through the command's own confirmRequestExecution, before a
// SETCONFIG request goes out. The command honours -f and answers no at end of input.
class ConfirmGate : public RequestGate {
public:
    ConfirmGate(int (*confirm)(void), bool force) : confirm_(confirm), force_(force) {}

    bool allow(const PendingRequest &request) override {
        if (!confirm_ || request.queryType != kSetConfigQueryType) return true;
        std::fflush(stdout);
        const bool yes = confirm_() != 0;
        // The prompt has no line end; a terminal echoes the operator's, a pipe does not.
        if (!force_ && (!isatty(STDIN_FILENO) || std::feof(stdin))) std::fputc('\n', stdout);
        std::fflush(stdout);
        return yes;
    }

private:
    int (*confirm_)(void);
    bool force_;
};

std::string hex(int status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

// One line on stderr for a request the transport could not complete.
void reportTransportFailure(const TransportFailure &failure) {
    std::string what;
    switch (failure.status) {
        case ZCL_STATUS_SESSION_REFUSED:
            what = "the management server refused the session";
            break;
        case zclsrv::STATUS_REFUSED:
            what = "the management server refused the request";
            break;
        case zclsrv::STATUS_STATEMENT_FAILED:
            what = "the request failed on the management server";
            break;
        case zclsrv::STATUS_STORE_UNUSABLE:
            what = "the management server's store cannot be used";
            break;
        case kStatusNoMemory:
            what = "zcl ran out of memory for the request";
            break;
        default:
            what = "the request failed with status " + hex(failure.status);
            break;
    }
    complain(what + (failure.reason.empty() ? "" : ": " + failure.reason));
}

// The message code a command leaves is shown from its catalog, zcl<command>Err.xml; any
// other text is shown as it stands.
void showFinalText(const std::string &command, const std::string &text) {
    if (text.empty()) return;
    const std::string catalog = "zcl" + command + "Err.xml";
    if (zclRenderMessageCode(text.c_str(), catalog.c_str()) != 0) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
}

// A "099E" that no failed request explains most likely comes from the encryption of a
// password value: says on stderr why the encryption service cannot work, if it cannot.
void explainUnexpectedError(const CycleOutcome &outcome, std::size_t argumentBytes) {
    if (outcome.finalText.compare(0, 4, "099E") != 0 || !outcome.transportFailures.empty()) return;
    // Every argument's text goes into the request; beyond the buffer it cannot fit.
    if (argumentBytes >= ZCL_REQUEST_BUFFER_SIZE) {
        complain("the request does not fit the request buffer: its arguments alone take " +
                 std::to_string(argumentBytes) + " bytes, the buffer holds " +
                 std::to_string(ZCL_REQUEST_BUFFER_SIZE) +
                 " bytes. Configure the system in several smaller runs.");
        return;
    }
    char probe[] = "probe";
    char *encrypted = nullptr;
    int length = 0;
    const int rc = CRY_Encrypt(probe, 5, &encrypted, &length, "default", "default");
    CRY_Free(encrypted);
    if (rc == CRY_OK) return;
    const std::string key = CRY_KeyFilePath();
    std::string why =
        "password values cannot be encrypted with the key " + key + ": " + CRY_ErrorText(rc) + ".";
    if (rc == CRY_ERR_KEY_MODE) why += " Run 'chmod 600 " + key + "' and retry.";
    complain(why);
}

// An exit status for a command result: the result itself when it fits.
int exitStatusFor(int result) { return result >= 0 && result <= 255 ? result : kExitToolFailure; }

int report(const std::string &name, const LoadedCommand &command, const CycleOutcome &outcome,
           const ArgumentSummary &summary, std::size_t argumentBytes) {
    for (const TransportFailure &failure : outcome.transportFailures)
        reportTransportFailure(failure);
    switch (outcome.end) {
        case CycleOutcome::End::kFault:
            complain("the command " + name + " (" + command.libraryPath() +
                     ") did not keep to the host contract: " + outcome.fault +
                     ". The run was stopped; report this to the library's maintainers.");
            return kExitToolFailure;
        case CycleOutcome::End::kCancelled:
            if (summary.system.empty())
                complain("the request of " + name + " was cancelled; nothing was sent.");
            else
                complain("configuration of " + summary.system + " cancelled; nothing was sent.");
            return kExitCancelled;
        case CycleOutcome::End::kFinished:
            break;
    }
    showFinalText(name, outcome.finalText);
    explainUnexpectedError(outcome, argumentBytes);
    return exitStatusFor(outcome.result);
}

}  // namespace

// The command whose usage zcl knows and checks before it runs; the arguments of any
// other command reach it unchecked.
const char kConfigureSystem[] = "configuresystem";

int runCommand(const std::string &name, const Args &args) {
    if (asksForHelp(args)) return runHelp(name);
    const ArgumentSummary summary = summarize(args);
    if (name == kConfigureSystem && !summary.problem.empty())
        return Options("zcl " + name, {}).fail(summary.problem);

    std::string why;
    FindFailure failure = FindFailure::kNone;
    std::unique_ptr<LoadedCommand> command = LoadedCommand::find(name, &why, &failure);
    if (!command) {
        if (failure == FindFailure::kUnknownCommand)
            why = "unknown command '" + printable(name) + "'" + suggestion(name, topLevelWords()) +
                  ": " + why;
        complain(why);
        return failure == FindFailure::kUnknownCommand ? kExitUsage : kExitToolFailure;
    }

    int status = kExitToolFailure;
    std::unique_ptr<ServerConnection> server = connectServer("zcl " + name, &status);
    if (!server) return status;
    zclSetSession(server->user().c_str(), server->mayConfigure() ? 1 : 0);

    // argv[0] and argv[1] are the tool's and the command's names; the operator's
    // arguments follow unchanged. All of them outlive the run.
    static char toolName[] = "zcl";
    std::vector<std::string> texts(args.begin(), args.end());
    std::string commandName = name;
    std::vector<char *> argv{toolName, &commandName[0]};
    for (std::string &text : texts) argv.push_back(&text[0]);
    argv.push_back(nullptr);

    ConfirmGate gate(command->confirm(), summary.force);
    const CycleOutcome outcome = runCycle(CommandModule{command->entry(), command->queryType()},
                                          argv, server->transport(), gate);
    zclClearSession();
    std::size_t argumentBytes = 0;
    for (const std::string &arg : args) argumentBytes += arg.size() + 1;
    return report(name, *command, outcome, summary, argumentBytes);
}

}  // namespace zcltool
