// runcommand.cpp - one run of a command library's command: the session, the embedded
// server as transport, the confirmation before a configuration is sent, and the outcome
// shown to the operator.
//
//   zcl configuresystem -m db1:UD -p INSTANCE=prod DB.Password=s3cret -f
//   zcl configuresystem -m db1:UD -p DB.Port=5433 --dry-run    shows the change, sends nothing
//
// The command's messages of severity E and the tool's own notes ("zcl: ...") reach
// standard error, the others standard output. The exit status is the command's result.
#include "runcommand.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "change.h"
#include "commandargs.h"
#include "connection.h"
#include "cycle.h"
#include "loader.h"
#include "remote.h"
#include "tool.h"
#include "zclhostext.h"

namespace zcltool {
namespace {

// zcl's own option of a command that confirms a request: the request is shown, not sent.
const char kDryRun[] = "--dry-run";

// `args` without --dry-run (any case); `*dryRun` says whether it was there.
Args withoutDryRun(const Args &args, bool *dryRun) {
    Args kept;
    *dryRun = false;
    for (const std::string &arg : args) {
        if (strcasecmp(arg.c_str(), kDryRun) == 0)
            *dryRun = true;
        else
            kept.push_back(arg);
    }
    return kept;
}

// Passes requests on and keeps what the deploy controller did with the confirmed one,
// which goes out through deploy() with the run's notes (deployNext). A request given an
// answer beforehand (answerWith) is not sent: it gets that answer.
class WatchingTransport : public zclsrv::Transport {
public:
    WatchingTransport(zclsrv::Transport &inner, const zclsrv::RequestNotes &notes)
        : inner_(inner), notes_(notes) {}
    zclsrv::Reply send(const std::string &request) override {
        if (answered_ && request == answeredRequest_) {
            answered_ = false;
            return answer_;
        }
        if (!deploying_ || request != deployRequest_) return inner_.send(request);
        deploying_ = false;
        zclsrv::ChangeResult change;
        zclsrv::Reply reply = inner_.deploy(request, notes_, &change);
        const std::string id = reply.status == 0 ? zclsrv::deployAnswerId(reply.text) : "";
        if (zclsrv::isChangeAnswerId(id)) decided_ = std::move(change);
        return reply;
    }
    zclsrv::Reply deploy(const std::string &request, const zclsrv::RequestNotes &notes,
                         zclsrv::ChangeResult *change) override {
        return inner_.deploy(request, notes, change);
    }
    zclsrv::Reply preview(const std::string &request, const zclsrv::RequestNotes &,
                          zclsrv::ChangeResult *change) override {
        previewed_ = request;
        zclsrv::Reply reply = inner_.preview(request, notes_, change);
        const std::string id = reply.status == 0 ? zclsrv::deployAnswerId(reply.text) : "";
        if (zclsrv::isChangeAnswerId(id)) decided_ = *change;
        return reply;
    }
    void answerWith(const std::string &request, zclsrv::Reply answer) {
        answered_ = true;
        answeredRequest_ = request;
        answer_ = std::move(answer);
    }
    // The next send of `request` goes out through deploy().
    void deployNext(const std::string &request) {
        deploying_ = true;
        deployRequest_ = request;
    }
    const std::optional<zclsrv::ChangeResult> &decided() const { return decided_; }
    // The last request previewed, else the one sent through deploy().
    const std::string &confirmedRequest() const {
        return previewed_.empty() ? deployRequest_ : previewed_;
    }
    bool unchanged() const { return decided_ && !decided_->stored && decided_->diff.empty(); }

private:
    zclsrv::Transport &inner_;
    const zclsrv::RequestNotes &notes_;
    std::optional<zclsrv::ChangeResult> decided_;
    bool answered_ = false, deploying_ = false;
    std::string answeredRequest_, deployRequest_, previewed_;
    zclsrv::Reply answer_;
};

// Before a request of the query type the command's descriptor names goes out: shows what
// it would change (unless the command is forced, and always in a dry run) and asks the
// operator through the command's own confirmRequestExecution, which honours its force
// flag and answers no at end of input. A dry run ends there; a request the controller
// would refuse gets that refusal without being sent, so that the command reports it as
// it would a sent one. A request let through goes out through the transport's deploy().
class ConfirmGate : public RequestGate {
public:
    ConfirmGate(const LoadedCommand &command, const RunSettings &settings,
                WatchingTransport &transport)
        : confirm_(command.confirm()),
          forceFlag_(command.forceFlag()),
          queryType_(command.descriptor() ? command.descriptor()->confirmQueryType : 0),
          dryRun_(settings.dryRun),
          silent_(settings.silent),
          promptStream_(settings.json ? stderr : stdout),
          transport_(transport) {}

    bool allow(const PendingRequest &request) override {
        if (queryType_ == 0 || request.queryType != queryType_) return true;
        const bool forced = forceFlag_ && *forceFlag_ != 0;
        if (dryRun_) return dryRun(request.text);
        if (!forced) showChange(request.text, nullptr);
        transport_.deployNext(request.text);
        if (!confirm_) return true;
        std::fflush(stdout);
        const bool yes = confirm_() != 0;
        // The prompt has no line end; a terminal echoes the operator's, a pipe does not. A
        // command that asks without the host's display ends on the question's stream.
        if (!forced && (!isatty(STDIN_FILENO) || std::feof(stdin)) && !zclEndPrompt()) {
            std::fputc('\n', promptStream_);
            std::fflush(promptStream_);
        }
        return yes;
    }

    // The exit status of a dry run that was held back: 0 when the change was shown, 8
    // when the server could not be asked.
    int dryRunStatus() const { return dryRunStatus_; }
    // Whether the operator saw the change before the request went out.
    bool changeShown() const { return changeShown_; }

private:
    bool dryRun(const std::string &request) {
        zclsrv::Reply reply;
        if (showChange(request, &reply)) {
            if (!silent_) std::fputs("Dry run: nothing was sent.\n", promptStream_);
            std::fflush(promptStream_);
            dryRunStatus_ = kExitOk;
            return false;
        }
        if (reply.status != 0) {
            if (!silent_) complain("dry run: the change cannot be shown: " + reply.text);
            return false;
        }
        transport_.answerWith(request, reply);
        return true;
    }

    // Shows what `request` would change; false when the controller would refuse it or
    // cannot be asked (its reply in `*refusal`, when given).
    bool showChange(const std::string &request, zclsrv::Reply *refusal) {
        zclsrv::ChangeResult change;
        const zclsrv::Reply reply = transport_.preview(request, {}, &change);
        const std::string id = reply.status == 0 ? zclsrv::deployAnswerId(reply.text) : "";
        if (id != "QARDP008I" && id != "QARDP007I") {
            if (refusal) *refusal = reply;
            return false;
        }
        if (silent_) return true;
        // Beside a JSON document, on standard error with the prompt.
        std::fprintf(promptStream_, "What the request changes:\n%s",
                     renderChange(change.diff).c_str());
        if (id == "QARDP007I")
            std::fputs("The configuration already holds these values.\n", promptStream_);
        std::fflush(promptStream_);
        changeShown_ = true;
        return true;
    }

    int (*confirm_)(void);
    const int *forceFlag_;
    int queryType_;
    bool dryRun_, silent_;
    std::FILE *promptStream_;
    WatchingTransport &transport_;
    int dryRunStatus_ = 8;
    bool changeShown_ = false;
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
            what = "the management server refused the session (run zcl login)";
            break;
        case kStatusUnreachable:
            what = "the management server could not be reached";
            break;
        case kStatusBadAnswer:
            what = "the management server gave no SOAP answer";
            break;
        case kStatusUnavailable:  // the server's own words say it all
            complain("the management server's database is unavailable; retry");
            return;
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

// A request of the run was answered: the management server's database is away for now.
bool unavailableServer(const CycleOutcome &outcome) {
    return std::any_of(outcome.transportFailures.begin(), outcome.transportFailures.end(),
                       [](const TransportFailure &f) { return f.status == kStatusUnavailable; });
}

// The message code a command leaves is shown from its catalog; any other text is shown
// as it stands.
void showFinalText(const LoadedCommand &command, const std::string &text) {
    if (text.empty()) return;
    if (zclRenderMessageCode(text.c_str(), command.catalogFile().c_str()) != 0) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
}

// An exit status for a command result: the result itself when it fits.
int exitStatusFor(int result) { return result >= 0 && result <= 255 ? result : kExitToolFailure; }

int report(const std::string &name, const LoadedCommand &command, const CycleOutcome &outcome,
           const RunSettings &settings, const ConfirmGate &gate, std::size_t argumentBytes) {
    const std::string &system = settings.system;
    if (settings.silent) {
        if (outcome.end == CycleOutcome::End::kCancelled && settings.dryRun)
            return gate.dryRunStatus();
        if (outcome.end != CycleOutcome::End::kFinished) return kExitToolFailure;
        showFinalText(command, outcome.finalText);  // seen by the observer only
        return exitStatusFor(outcome.result);
    }
    for (const TransportFailure &failure : outcome.transportFailures)
        reportTransportFailure(failure);
    switch (outcome.end) {
        case CycleOutcome::End::kFault:
            complain("the command " + name + " (" + command.libraryPath() +
                     ") did not keep to the host contract: " + outcome.fault +
                     ". The run was stopped; report this to the library's maintainers.");
            return kExitToolFailure;
        case CycleOutcome::End::kCancelled:
            if (settings.dryRun) return gate.dryRunStatus();
            if (system.empty())
                complain("the request of " + name + " was cancelled; nothing was sent.");
            else
                complain("configuration of " + system + " cancelled; nothing was sent.");
            return kExitCancelled;
        case CycleOutcome::End::kFinished:
            break;
    }
    // The command's "unexpected error" of a request the server could not serve for now
    // is said above as what it is.
    if (!unavailableServer(outcome)) showFinalText(command, outcome.finalText);
    if (const CommandExtension *extension = extensionOf(name))
        extension->explain(outcome, argumentBytes);
    return exitStatusFor(outcome.result);
}

// The help of a command is its descriptor's usage and help text.
int showHelp(const std::string &name, const LoadedCommand &command) {
    const ZCL_CommandDescriptor *descriptor = command.descriptor();
    if (!descriptor) {
        complain("no help for '" + name + "': its command library " + command.libraryPath() +
                 " describes no usage.");
        return kExitUsage;
    }
    std::string help = descriptor->help;
    if (const CommandExtension *extension = extensionOf(name)) help += extension->help();
    std::fputs(commandHelpText(descriptor->usage, help, descriptor->confirmQueryType != 0).c_str(),
               stdout);
    return kExitOk;
}

}  // namespace

int runCommandHelp(const std::string &name) {
    std::string why;
    FindFailure failure = FindFailure::kNone;
    const std::unique_ptr<LoadedCommand> command = LoadedCommand::find(name, &why, &failure);
    if (command) return showHelp(name, *command);
    if (failure == FindFailure::kUnknownCommand) {
        complain("no help for '" + printable(name) + "'" + suggestion(name, topLevelWords()) +
                 ". Run 'zcl help' for the commands.");
        return kExitUsage;
    }
    complain(why);
    return kExitToolFailure;
}

CommandRunner::CommandRunner(std::string name, std::unique_ptr<LoadedCommand> command)
    : name_(std::move(name)), command_(std::move(command)) {}

CommandRunner::~CommandRunner() {
    if (server_) zclClearSession();
}

std::unique_ptr<CommandRunner> CommandRunner::load(const std::string &name, int *status) {
    std::string why;
    FindFailure failure = FindFailure::kNone;
    std::unique_ptr<LoadedCommand> command = LoadedCommand::find(name, &why, &failure);
    if (!command) {
        if (failure == FindFailure::kUnknownCommand)
            why = "unknown command '" + printable(name) + "'" + suggestion(name, topLevelWords()) +
                  ": " + why;
        complain(why);
        *status = failure == FindFailure::kUnknownCommand ? kExitUsage : kExitToolFailure;
        return nullptr;
    }
    return std::unique_ptr<CommandRunner>(new CommandRunner(name, std::move(command)));
}

int CommandRunner::showHelp() const { return zcltool::showHelp(name_, *command_); }

bool CommandRunner::describe(CommandDoc *doc) const {
    const ZCL_CommandDescriptor *descriptor = command_->descriptor();
    if (!descriptor) return false;
    doc->name = name_;
    doc->usage = descriptor->usage;
    doc->help = descriptor->help;
    for (unsigned i = 0; i < descriptor->optionCount; ++i) {
        const ZCL_CommandOption &option = descriptor->options[i];
        OptionHelp entry{{option.longName ? option.longName : option.shortName,
                          option.longName && option.shortName ? option.shortName[1] : '\0',
                          option.values != ZCL_OPTION_NO_VALUE},
                         option.valueName ? option.valueName : "",
                         option.help ? option.help : ""};
        doc->options.push_back(entry);
    }
    if (const CommandExtension *extension = extensionOf(name_))
        doc->zclOptions = extension->options();
    doc->confirms = confirms();
    if (doc->confirms) doc->zclOptions.push_back(dryRunOption());
    return true;
}

bool CommandRunner::confirms() const {
    const ZCL_CommandDescriptor *descriptor = command_->descriptor();
    return descriptor && descriptor->confirmQueryType != 0;
}

std::string CommandRunner::check(const Args &args,
                                 const std::vector<std::string> &alsoKnown) const {
    // A command with an option table gets only arguments it reads as they were meant; the
    // arguments of any other command reach it unchecked.
    const ZCL_CommandDescriptor *descriptor = command_->descriptor();
    return descriptor ? scanArguments(*descriptor, args, alsoKnown).problem : "";
}

bool CommandRunner::connect(int *status, bool dryRun) {
    server_ = connectServer("zcl " + name_, status,
                            dryRun ? zclsrv::Access::kPreview : zclsrv::Access::kWrite);
    if (!server_) return false;
    zclSetSession(server_->user().c_str(), server_->mayConfigure() ? 1 : 0);
    return true;
}

int CommandRunner::run(const Args &args, const RunSettings &settings, RunOutcome *outcomeOut) {
    // argv[0] and argv[1] are the tool's and the command's names; the arguments follow
    // unchanged. All of them outlive the run.
    static char toolName[] = "zcl";
    std::vector<std::string> texts(args.begin(), args.end());
    std::string commandName = name_;
    std::vector<char *> argv{toolName, &commandName[0]};
    for (std::string &text : texts) argv.push_back(&text[0]);
    argv.push_back(nullptr);

    WatchingTransport transport(server_->transport(), settings.notes);
    ConfirmGate gate(*command_, settings, transport);
    const CycleOutcome outcome =
        runCycle(CommandModule{command_->entry(), command_->queryType()}, argv, transport, gate);
    std::size_t argumentBytes = 0;
    for (const std::string &arg : args) argumentBytes += arg.size() + 1;
    for (std::string &text : texts) text.assign(text.size(), '\0');  // secrets among them
    // A forced run shows what it did, as the question would have.
    const std::optional<zclsrv::ChangeResult> &decided = transport.decided();
    if (decided && decided->stored && settings.showChange && !settings.dryRun && !settings.silent &&
        !settings.json && !gate.changeShown()) {
        std::string shown = renderChange(decided->diff);
        shown.pop_back();  // note() ends the line
        note("What the request changed:\n" + shown);
    }
    const int exitStatus = report(name_, *command_, outcome, settings, gate, argumentBytes);
    if (transport.unchanged() && !settings.dryRun)
        note("The configuration of " + settings.system +
             " already held these values; no new version was stored.");
    if (outcomeOut) {
        outcomeOut->change = decided;
        outcomeOut->request = transport.confirmedRequest();
    }
    return exitStatus;
}

int runCommand(const std::string &name, const Args &given) {
    int status = kExitToolFailure;
    std::unique_ptr<CommandRunner> runner = CommandRunner::load(name, &status);
    if (!runner) return status;
    if (asksForHelp(given)) return runner->showHelp();
    if (const CommandExtension *extension = extensionOf(name))
        return extension->run(*runner, given);
    RunSettings settings;
    const Args args = runner->confirms() ? withoutDryRun(given, &settings.dryRun) : given;
    const std::string problem = runner->check(args);
    if (!problem.empty()) return Options("zcl " + name, {}).fail(problem);
    if (!runner->connect(&status, settings.dryRun)) return status;
    return runner->run(args, settings);
}

}  // namespace zcltool
