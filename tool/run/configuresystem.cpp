// configuresystem.cpp - what zcl knows of the configuresystem command, the one place of
// the tool that does (everything else comes from the command's descriptor): the options
// it adds to the command's own (-m, -p, -f), the properties it gathers from elsewhere,
// the systems of one run, how the runs are shown, and what a "099E" most likely means.
// runcommand.cpp reaches it through extensionOf (runcommand.h).
//
//   zcl configuresystem -m db1:UD -p INSTANCE=prod --secret DB.Password
//   zcl configuresystem --where product=UD --properties-file db.props -f --json
//   zcl configuresystem --systems - -p LOG.Level=debug -f < names.txt
//
// The properties of --secret and --properties-file join those of -p in the arguments
// the command gets; they never reach zcl's own argument vector. The entries of --secret
// (and the property file's "secret" lines) travel beside the request as secrets, so that
// the server stores them encrypted and every view masks them; their values and every
// password-like value are registered with zclAddSecret, so that trace and messages show
// them masked. A set of systems (--systems, --where) is confirmed once, then configured
// one run after the other over one session, and summed up in a table; the exit status is
// the highest of the runs'. With --batch the set is a rollout instead: shown and
// confirmed once as a set is, then handed to zcl-server, which sends it in batches
// (zcl rollout follows it).
#include <signal.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "admin.h"
#include "answer.h"
#include "change.h"
#include "commandtable.h"
#include "connection.h"
#include "cycle.h"
#include "qarcry.h"
#include "remote.h"
#include "runcommand.h"
#include "sessionfile.h"
#include "table.h"
#include "tool.h"
#include "zclhostext.h"
#include "zclprintable.h"
#include "zclrules.h"

namespace zcltool {
namespace {

using nlohmann::json;

const char kCommand[] = "zcl configuresystem";

// The arguments of one configuresystem invocation. `forCommand` holds what the command
// itself reads (-m, -p and its properties, -f), in the order given.
struct ConfigureArgs {
    Args forCommand;
    std::size_t propertiesEnd = std::string::npos;  // where gathered properties join
    std::string system;                             // the last -m
    bool systemGiven = false, force = false, json = false, dryRun = false;
    bool exitCodeOnChange = false;
    std::vector<std::string> properties;  // those of -p
    std::vector<std::string> secrets;     // the names of --secret
    std::string propertiesFile, systemsFile;
    std::vector<std::pair<std::string, std::string>> where;
    std::string problem;  // why zcl's own options cannot be run as meant, or ""
    // A rollout (--batch and the options that go with it): "" where not given.
    std::string batch, maxFailures, wait, batchTimeout, canary;
    bool rollbackFailed = false;
};

bool isCommandOption(const std::string &arg, const char *shortName, const char *longName) {
    return strcasecmp(arg.c_str(), shortName) == 0 || strcasecmp(arg.c_str(), longName) == 0;
}

// The options zcl reads itself, before the command's (which its descriptor lists).
const OptionHelp kToolOptions[] = {
    {{"secret", 0, true},
     "SECTION.ENTRY",
     "the value of SECTION.ENTRY, asked on the terminal without echo (twice), or one "
     "line of standard input"},
    {{"properties-file", 0, true},
     "FILE",
     "one property per line ('-': standard input); blank lines and lines starting with "
     "'#' are skipped; a line 'secret SECTION.ENTRY=VALUE' gives a secret"},
    {{"systems", 0, true},
     "FILE",
     "configure each system named in FILE, one a line ('-': standard input)"},
    {{"where", 0, true},
     "KEY=VALUE",
     "configure each system whose product, host or thru node is VALUE; several --where "
     "must all hold"},
    {{"dry-run", 0, false}, "", nullptr},  // the help of any confirmed command names it
    {{"json", 0, false},
     "",
     "one JSON object per system on standard output: node, outcome, changed, version, "
     "change, resultCode, messageId, messageText"},
    {{"exit-code-on-change", 0, false},
     "",
     "exit with status 12 when every run succeeded and one stored a change (with "
     "--dry-run: would store one); 0 when there was nothing to do"},
    {{"batch", 0, true},
     "N|P%",
     "start a rollout of the set on zcl-server instead: batches of N systems (or P% of "
     "them), each sent once every system of the one before reached its step"},
    {{"max-failures", 0, true}, "K", "a rollout stops once more than K systems failed (0)"},
    {{"wait", 0, true},
     "STEP",
     "the step of each system's receipt a batch waits for: healthy, written or stored "
     "(healthy where an agent is enrolled, stored otherwise)"},
    {{"batch-timeout", 0, true},
     "D",
     "how long a system of a rollout may take to reach the step (90, 30s, 5m, 2h); a "
     "timeout counts as a failure"},
    {{"rollback-failed", 0, false},
     "",
     "a rollout that stops rolls its failed systems back to the version they had"},
    {{"canary", 0, true},
     "N",
     "a rollout's first batch of N systems; the others wait for 'zcl rollout resume ID'"},
};

std::vector<std::string> toolOptionNames() {
    std::vector<std::string> names;
    for (const OptionHelp &option : kToolOptions) names.push_back("--" + option.def.name);
    return names;
}

// Takes a tool option at args[*i] ("--name VALUE" or "--name=VALUE"); false when it is
// none of them.
bool takeToolOption(const Args &args, std::size_t *i, ConfigureArgs *parsed) {
    const std::string &arg = args[*i];
    for (const OptionHelp &option : kToolOptions) {
        const OptionDef &def = option.def;
        const std::string name = "--" + def.name;
        const bool inlineValue = arg.compare(0, name.size() + 1, name + "=") == 0;
        if (arg != name && !(def.takesValue && inlineValue)) continue;
        std::string value;
        if (def.takesValue) {
            if (!inlineValue && *i + 1 == args.size()) {
                if (parsed->problem.empty())
                    parsed->problem = "option '" + name + "' needs a value";
                return true;
            }
            value = inlineValue ? arg.substr(name.size() + 1) : args[++*i];
        }
        if (def.name == "secret") parsed->secrets.push_back(value);
        if (def.name == "properties-file") parsed->propertiesFile = value;
        if (def.name == "systems") parsed->systemsFile = value;
        if (def.name == "json") parsed->json = true;
        if (def.name == "dry-run") parsed->dryRun = true;
        if (def.name == "exit-code-on-change") parsed->exitCodeOnChange = true;
        if (def.name == "batch") parsed->batch = value;
        if (def.name == "max-failures") parsed->maxFailures = value;
        if (def.name == "wait") parsed->wait = value;
        if (def.name == "batch-timeout") parsed->batchTimeout = value;
        if (def.name == "canary") parsed->canary = value;
        if (def.name == "rollback-failed") parsed->rollbackFailed = true;
        if (def.name == "where") {
            const std::size_t equals = value.find('=');
            if (equals == std::string::npos && parsed->problem.empty())
                parsed->problem = "--where takes KEY=VALUE (product, host or thru)";
            parsed->where.emplace_back(value.substr(0, equals),
                                       equals == std::string::npos ? "" : value.substr(equals + 1));
        }
        return true;
    }
    return false;
}

// ---- a rollout's options ------------------------------------------------------------

// A count of 0 to 100000 in `text`, or -1.
long long countOf(const std::string &text) {
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(text);
}

// Seconds in "90", "30s", "5m" or "2h" (at most a week), or -1.
long long secondsOf(const std::string &text) {
    const struct {
        char unit;
        long long seconds;
    } kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}};
    long long scale = 1;
    std::string digits = text;
    for (const auto &u : kUnits)
        if (!digits.empty() && digits.back() == u.unit) {
            scale = u.seconds;
            digits.pop_back();
        }
    const long long count = countOf(digits);
    if (count <= 0 || count * scale > 7 * 86400) return -1;
    return count * scale;
}

// Why the rollout options cannot be run as given, or "". `set`: --systems or --where.
std::string checkRolloutArgs(const ConfigureArgs &parsed, bool set) {
    const bool extras = !parsed.maxFailures.empty() || !parsed.wait.empty() ||
                        !parsed.batchTimeout.empty() || !parsed.canary.empty() ||
                        parsed.rollbackFailed;
    if (parsed.batch.empty())
        return extras ? "--max-failures, --wait, --batch-timeout, --rollback-failed and --canary "
                        "go with --batch"
                      : "";
    if (!set) return "--batch starts a rollout of a set: name it with --systems or --where";
    if (!parsed.maxFailures.empty() && countOf(parsed.maxFailures) < 0)
        return "--max-failures takes a number of systems, not '" +
               zcltext::shortened(parsed.maxFailures) + "'";
    if (!parsed.canary.empty() && countOf(parsed.canary) <= 0)
        return "--canary takes a number of systems (1 or more), not '" +
               zcltext::shortened(parsed.canary) + "'";
    if (!parsed.batchTimeout.empty() && secondsOf(parsed.batchTimeout) < 0)
        return "--batch-timeout takes a time such as 90, 30s, 5m or 2h (at most a week), not '" +
               zcltext::shortened(parsed.batchTimeout) + "'";
    for (const char *step : {"", "stored", "fetched", "written", "restarted", "healthy"})
        if (parsed.wait == step) return "";
    return "--wait takes healthy, restarted, written, fetched or stored, not '" +
           zcltext::shortened(parsed.wait) + "'";
}

// Takes zcl's options out and reads the rest as the command will: the last -m names the
// system, -f anywhere forces, the properties run from -p up to the next option. Whether
// the command reads them as meant is its descriptor's to say (CommandRunner::check).
ConfigureArgs parseArgs(const Args &args) {
    ConfigureArgs parsed;
    auto refuse = [&](const std::string &why) {
        if (parsed.problem.empty()) parsed.problem = why;
    };
    bool inProperties = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg.empty() || arg[0] != '-') {
            parsed.forCommand.push_back(arg);
            if (inProperties) {
                parsed.properties.push_back(arg);
                parsed.propertiesEnd = parsed.forCommand.size();
            }
            continue;
        }
        inProperties = false;
        if (takeToolOption(args, &i, &parsed)) continue;
        parsed.forCommand.push_back(arg);
        if (isCommandOption(arg, "-m", "--system")) {
            parsed.systemGiven = true;
            if (i + 1 == args.size()) continue;
            parsed.system = args[i + 1];
            // A name that looks like an option is examined as one as well.
            if (parsed.system.empty() || parsed.system[0] != '-')
                parsed.forCommand.push_back(args[++i]);
        } else if (isCommandOption(arg, "-f", "--force")) {
            parsed.force = true;
        } else if (isCommandOption(arg, "-p", "--property")) {
            inProperties = parsed.propertiesEnd == std::string::npos;
            if (inProperties) parsed.propertiesEnd = parsed.forCommand.size();
        }
    }
    const bool batch = !parsed.systemsFile.empty() || !parsed.where.empty();
    if (batch && parsed.systemGiven) refuse("-m names one system; --systems and --where a set");
    if (!parsed.systemsFile.empty() && !parsed.where.empty())
        refuse("--systems and --where cannot be combined");
    for (const auto &[key, value] : parsed.where)
        if (key != "product" && key != "host" && key != "thru")
            refuse("--where takes product=, host= or thru=, not '" + zcltext::shortened(key) +
                   "='" + suggestion(key, {"product", "host", "thru"}));
    refuse(checkRolloutArgs(parsed, batch));
    return parsed;
}

// ---- properties from elsewhere ----------------------------------------------------------

bool readLine(std::istream &in, std::string *line) {
    if (!std::getline(in, *line)) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

std::string trimmed(const std::string &text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The lines of FILE ('-': standard input) that are neither blank nor '#' comments,
// without their leading blanks; trailing ones are dropped too unless `keepTrailing` (a
// property's value keeps them).
std::string readListFile(const std::string &file, std::vector<std::string> *lines,
                         bool keepTrailing) {
    std::ifstream opened;
    if (file != "-") {
        opened.open(file);
        if (!opened) return "cannot read '" + zcltext::shortened(file) + "'";
    }
    std::istream &in = file == "-" ? standardInput() : opened;
    for (std::string line; readLine(in, &line);) {
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#') continue;
        lines->push_back(keepTrailing ? line.substr(line.find_first_not_of(" \t")) : text);
    }
    if (in.bad()) return "cannot read '" + zcltext::shortened(file) + "'";
    return "";
}

// Reads one line from the terminal on standard input without showing it. Echo is off
// before the prompt shows, and what was typed ahead is kept.
bool readHidden(const std::string &prompt, std::string *value) {
    termios saved{};
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    const bool read = readLine(standardInput(), value);
    if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fputc('\n', stderr);
    return read;
}

std::string emptySecret(const std::string &name) {
    return "the value of secret " + zcltext::shortened(name) +
           " is empty (to remove an entry, use 'zcl config unset')";
}

// The value of secret `name`: asked twice on a terminal, else one line of standard input.
std::string readSecret(const std::string &name, std::string *value) {
    const std::string shown = zcltext::shortened(name);
    if (!isatty(STDIN_FILENO)) {
        if (!readLine(standardInput(), value))
            return "standard input ended before the value of " + shown;
        return value->empty() ? emptySecret(name) : "";
    }
    std::string again;
    if (!readHidden("Value of " + shown + ": ", value) ||
        !readHidden("The same value again: ", &again))
        return "no value of " + shown + " was entered";
    const bool same = *value == again;
    again.assign(again.size(), '\0');
    if (!same) return "the two values of " + shown + " differ";
    return value->empty() ? emptySecret(name) : "";
}

// Why `name` cannot name a secret's entry, or "".
std::string checkSecretName(const std::string &name) {
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() ||
        name.find_first_of("= \t") != std::string::npos)
        return "--secret takes SECTION.ENTRY, not '" + zcltext::shortened(name) + "'";
    return "";
}

std::string keyOf(const std::string &property) { return property.substr(0, property.find('=')); }

// Registers a password-like value for masking.
void guard(const std::string &property) {
    const std::size_t equals = property.find('=');
    if (equals != std::string::npos && zclrules::isPasswordLikeName(keyOf(property)))
        zclAddSecret(property.c_str() + equals + 1);
}

// The mark of a property file's line that gives a secret: "secret SECTION.ENTRY=VALUE".
constexpr char kSecretMark[] = "secret ";

// A property file's line as a property, its entry name added to `*secrets` when the line
// is marked secret; the reason when it is no property.
std::string fileProperty(const std::string &line, const std::string &file, std::string *property,
                         bool *secret) {
    const auto refuse = [&](const std::string &why) {
        return "'" + zcltext::shortened(line) + "' in " + zcltext::shortened(file) + " " + why;
    };
    if (line[0] == '-') return refuse("is no property");
    *property = line;
    *secret = line.compare(0, sizeof kSecretMark - 1, kSecretMark) == 0;
    if (!*secret) return "";
    property->erase(0, property->find_first_not_of(" \t", sizeof kSecretMark - 1));
    const std::size_t equals = property->find('=');
    const std::string name = keyOf(*property);
    if (equals == std::string::npos || !checkSecretName(name).empty())
        return refuse("gives no secret SECTION.ENTRY=VALUE");
    if (equals + 1 == property->size()) return emptySecret(name);
    return "";
}

// The properties of --properties-file and --secret, in that order; the names of the
// entries given as secrets in `*secrets`.
std::string gatherProperties(const ConfigureArgs &parsed, std::vector<std::string> *gathered,
                             std::vector<std::string> *secrets) {
    int readers = (parsed.propertiesFile == "-") + (parsed.systemsFile == "-") +
                  (!parsed.secrets.empty() && !isatty(STDIN_FILENO));
    if (readers > 1)
        return "only one of --properties-file -, --systems - and --secret (without a terminal) "
               "can read standard input";
    if (!parsed.propertiesFile.empty()) {
        std::vector<std::string> lines;
        const std::string why = readListFile(parsed.propertiesFile, &lines, true);
        if (!why.empty()) return why;
        for (const std::string &line : lines) {
            std::string property;
            bool secret = false;
            const std::string refused =
                fileProperty(line, parsed.propertiesFile, &property, &secret);
            if (!refused.empty()) return refused;
            gathered->push_back(property);
            if (!secret) continue;
            secrets->push_back(keyOf(property));
            zclAddSecret(property.c_str() + property.find('=') + 1);
        }
    }
    for (const std::string &name : parsed.secrets) {
        std::string why = checkSecretName(name), value;
        if (why.empty()) why = readSecret(name, &value);
        if (!why.empty()) return why;
        gathered->push_back(name + "=" + value);
        secrets->push_back(name);
        zclAddSecret(value.c_str());
        value.assign(value.size(), '\0');
    }
    return "";
}

// One line on a terminal for a password given on the command line.
void warnOfVisibleSecrets(const ConfigureArgs &parsed) {
    if (!isatty(STDERR_FILENO)) return;
    for (const std::string &property : parsed.properties)
        if (property.find('=') != std::string::npos &&
            zclrules::isPasswordLikeName(keyOf(property))) {
            const std::string key = zcltext::shortened(keyOf(property));
            complain("warning: other users of this machine can see the value of " + key +
                     " while zcl runs; '--secret " + key + "' reads it without showing it.");
            return;
        }
}

// ---- the systems of one run -----------------------------------------------------------

constexpr std::size_t kNamesShown = 10;

// "a:UD b:UD c:UD", or the first kNamesShown names "... and 490 more".
std::string namesText(const std::vector<std::string> &names) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i)
        text += (i ? " " : "") + zcltext::shortened(names[i]);
    if (names.size() > kNamesShown)
        text += " and " + std::to_string(names.size() - kNamesShown) + " more";
    return text;
}

bool matches(const zclsrv::ManagedSystem &system, const ConfigureArgs &parsed) {
    for (const auto &[key, value] : parsed.where) {
        const std::string field = key == "product" ? system.product
                                  : key == "host"  ? hostOf(system)
                                                   : system.thruNode;
        if (field != value) return false;
    }
    return true;
}

// The names of --systems FILE, each once, in the order first listed; every one checked
// before anything runs.
std::string readSystemNames(const std::string &file, std::vector<std::string> *systems) {
    std::vector<std::string> lines;
    const std::string why = readListFile(file, &lines, false);
    if (!why.empty()) return why;
    std::set<std::string> seen;
    for (const std::string &name : lines) {
        const std::string bad = checkNode(name);
        if (!bad.empty())
            return "'" + zcltext::shortened(name) + "' in " + zcltext::shortened(file) +
                   " is no managed system name: " + bad;
        if (seen.insert(name).second) systems->push_back(name);
    }
    if (systems->empty()) return "no system is named in " + zcltext::shortened(file);
    return "";
}

// "1 management server (hub:YB) and 2 OS agents (db1:RD web1:QW)": the systems a --where
// left out, by kind.
std::string leftOutText(const std::map<std::string, std::vector<std::string>> &leftOut) {
    std::string text;
    for (const auto &[kind, names] : leftOut) {
        if (!text.empty()) text += " and ";
        text += std::to_string(names.size()) + " " + kind + (names.size() == 1 ? "" : "s") + " (" +
                namesText(names) + ")";
    }
    return text;
}

// The systems of --systems or --where; -1 to go on, else the exit status. A --where set
// holds only systems the command can configure; the others are named in `*leftOut`.
int selectSystems(const ConfigureArgs &parsed, std::vector<std::string> *systems,
                  std::string *leftOut) {
    if (!parsed.systemsFile.empty()) {
        const std::string why = readSystemNames(parsed.systemsFile, systems);
        return why.empty() ? -1 : Options(kCommand, {}).fail(why + "; nothing was sent");
    }
    int status = kExitToolFailure;
    std::unique_ptr<zclsrv::Store> store = openStore(kCommand, zclsrv::Access::kRead, &status);
    if (!store) return status;
    std::map<std::string, std::vector<std::string>> refused;
    for (const zclsrv::ManagedSystem &system : store->listSystems()) {
        if (!matches(system, parsed)) continue;
        const zclrules::ProductClass kind = zclrules::classify(system.product);
        if (kind == zclrules::ProductClass::kManagementServer ||
            kind == zclrules::ProductClass::kOsAgent)
            refused[zclrules::kindOf(kind)].push_back(system.node);
        else
            systems->push_back(system.node);
    }
    *leftOut = leftOutText(refused);
    if (systems->empty()) {
        if (parsed.json) printJson(json::array());
        std::fprintf(stderr,
                     "%s: no managed system that can be configured matches the --where "
                     "conditions%s.\n",
                     kCommand, leftOut->empty() ? "" : ("; left out: " + *leftOut).c_str());
        return kExitNoSuchEntry;
    }
    return -1;
}

// What one run showed and ended with.
struct RunRecord {
    std::string system;
    bool ran = true;  // false: a set stopped before it (Ctrl-C)
    int status = 0;
    std::string messageId, messageText;
    std::optional<zclsrv::ChangeResult> change;  // what the deploy controller did
    std::string request;                         // a dry run's: the request the run composed
    // A change was stored (in a dry run: would be).
    bool changed(bool dryRun) const {
        return change && (dryRun ? !change->diff.empty() : change->stored);
    }
};

// The last message of a run: the observer of zclObserveMessages.
void recordMessage(const char *id, const char *line, void *context) {
    auto *record = static_cast<RunRecord *>(context);
    if (!id || !*id) return;
    record->messageId = id;
    const std::string text = line ? line : "";
    const std::string prefix = record->messageId + " ";
    record->messageText =
        text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

const char *outcomeOf(const RunRecord &record, bool dryRun) {
    if (!record.ran) return "not run";
    if (record.status == kExitOk) {
        if (dryRun) return "checked";
        return record.changed(false) ? "applied" : "unchanged";
    }
    if (record.status == kExitCancelled) return "cancelled";
    if (record.status == kExitToolFailure) return "failed";
    return "refused";
}

// {"node", "outcome", "changed", "version" (only when one was stored), "change" (what the
// run changed, or would change; null when it got no answer of the deploy controller),
// "resultCode", "messageId", "messageText"}.
json recordToJson(const RunRecord &record, bool dryRun) {
    json out{{"node", record.system},
             {"outcome", outcomeOf(record, dryRun)},
             {"changed", record.changed(dryRun)}};
    if (record.change && record.change->stored) out["version"] = record.change->version.version;
    out["change"] = record.change ? changeToJson(record.change->diff) : json(nullptr);
    out["resultCode"] = record.ran ? json(record.status) : json(nullptr);
    out["messageId"] = record.messageId;
    out["messageText"] = record.messageText;
    return out;
}

// The table of a set's runs, then its totals ("2 applied, 0 unchanged, 1 refused, 0
// failed, 0 not run").
void printSummary(const std::vector<RunRecord> &records, bool dryRun) {
    Table table({"SYSTEM", "OUTCOME", "STATUS", "MESSAGE"});
    std::map<std::string, int> totals;
    for (const RunRecord &record : records) {
        const std::string outcome = outcomeOf(record, dryRun);
        ++totals[outcome];
        table.add({record.system, outcome, record.ran ? std::to_string(record.status) : "-",
                   record.messageId.empty() ? "" : record.messageId + " " + record.messageText});
    }
    std::string line;
    for (const char *outcome : {dryRun ? "checked" : "applied", "unchanged", "refused", "failed",
                                "cancelled", "not run"}) {
        if (std::string(outcome) == "unchanged" && dryRun) continue;
        if (std::string(outcome) == "cancelled" && !totals.count(outcome)) continue;
        line += (line.empty() ? "" : ", ") + std::to_string(totals[outcome]) + " " + outcome;
    }
    std::fputs((table.render() + line + "\n").c_str(), stdout);
}

// The command's arguments for a run on `system` ("" : as given), with `gathered` joining
// the properties of -p.
Args argumentsFor(const ConfigureArgs &parsed, const std::vector<std::string> &gathered,
                  const std::string &system, bool force) {
    Args args = parsed.forCommand;
    if (!gathered.empty()) {
        if (parsed.propertiesEnd == std::string::npos) {
            args.push_back("-p");
            args.insert(args.end(), gathered.begin(), gathered.end());
        } else {
            args.insert(args.begin() + static_cast<std::ptrdiff_t>(parsed.propertiesEnd),
                        gathered.begin(), gathered.end());
        }
    }
    if (!system.empty()) args.insert(args.end(), {"-m", system});
    if (force && !parsed.force) args.push_back("-f");
    return args;
}

struct Plan {
    std::vector<std::string> systems;  // one "" for the system of -m
    bool batch = false;
    std::vector<std::string> gathered;
    zclsrv::RequestNotes notes;  // the entries given as secrets
    std::string leftOut;         // the systems a --where left out, and why
};

// The exit status of a set of runs: the highest; with --exit-code-on-change, kExitChanged
// when every run succeeded and one changed something.
int exitStatusOf(const std::vector<RunRecord> &records, const ConfigureArgs &parsed) {
    int highest = kExitOk;
    bool changed = false;
    for (const RunRecord &record : records) {
        highest = std::max(highest, record.status);
        changed = changed || record.changed(parsed.dryRun);
    }
    return highest == kExitOk && changed && parsed.exitCodeOnChange ? kExitChanged : highest;
}

// One run on plan.systems[i], its messages and change recorded.
RunRecord runOne(CommandRunner &runner, const ConfigureArgs &parsed, const Plan &plan,
                 std::size_t i, RunSettings settings) {
    RunRecord record;
    record.system = plan.batch ? plan.systems[i] : parsed.system;
    Args args = argumentsFor(parsed, plan.gathered, plan.systems[i], settings.force);
    settings.system = record.system;
    settings.notes = plan.notes;
    RunOutcome outcome;
    zclObserveMessages(recordMessage, &record);
    record.status = runner.run(args, settings, &outcome);
    zclObserveMessages(nullptr, nullptr);
    for (std::string &arg : args) arg.assign(arg.size(), '\0');
    record.change = std::move(outcome.change);
    if (settings.dryRun) record.request = std::move(outcome.request);
    outcome.request.assign(outcome.request.size(), '\0');
    return record;
}

// ---- confirming a set ----------------------------------------------------------------

// "1 managed system", "these 2 managed systems".
std::string systemsText(std::size_t count) {
    return count == 1 ? "1 managed system" : "these " + std::to_string(count) + " managed systems";
}

// What the runs of a set would do, shown before the question: the systems whose change
// is the same share one table; those that would be refused are named by message.
void showSetChanges(const std::vector<RunRecord> &previews, std::FILE *out) {
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::map<std::string, std::size_t> groupOf;
    for (const RunRecord &preview : previews) {
        const std::string key = preview.status == kExitOk && preview.change
                                    ? renderChange(preview.change->diff)
                                    : "would be refused: " + preview.messageId + "\n";
        const auto found = groupOf.emplace(key, groups.size());
        if (found.second) groups.push_back({key, {}});
        groups[found.first->second].second.push_back(preview.system);
    }
    std::fprintf(out, "What the request changes on %s:\n", systemsText(previews.size()).c_str());
    for (const auto &[change, names] : groups) {
        const bool refused = change.compare(0, 6, "would ") == 0;
        std::fprintf(out, "%zu system%s (%s):%s%s", names.size(), names.size() == 1 ? "" : "s",
                     namesText(names).c_str(), refused ? " " : "\n", change.c_str());
    }
}

// Shows what each run of the set would change, then asks once as every confirming
// command asks (answer.h); false when declined or nobody answers.
bool confirmSet(CommandRunner &runner, const ConfigureArgs &parsed, const Plan &plan) {
    RunSettings settings;
    settings.force = settings.dryRun = settings.silent = true;
    std::vector<RunRecord> previews;
    zclSetDisplayMode(ZCL_DISPLAY_SILENT);
    for (std::size_t i = 0; i < plan.systems.size(); ++i)
        previews.push_back(runOne(runner, parsed, plan, i, settings));
    zclSetDisplayMode(parsed.json ? ZCL_DISPLAY_JSON : ZCL_DISPLAY_NORMAL);
    std::FILE *prompt = parsed.json ? stderr : stdout;
    showSetChanges(previews, prompt);
    std::fflush(prompt);
    return askFirst("Configure " + systemsText(plan.systems.size()) + "? Enter Y or N: ", false);
}

// ---- running a set -------------------------------------------------------------------

volatile std::sig_atomic_t g_interrupted = 0;

void onInterrupt(int) { g_interrupted = 1; }

// Ctrl-C while a set runs ends it after the run under way (SIGINT noted, not fatal).
class InterruptWatch {
public:
    explicit InterruptWatch(bool watch) : watching_(watch) {
        if (!watching_) return;
        g_interrupted = 0;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &saved_);
    }
    ~InterruptWatch() {
        if (watching_) sigaction(SIGINT, &saved_, nullptr);
    }
    InterruptWatch(const InterruptWatch &) = delete;
    InterruptWatch &operator=(const InterruptWatch &) = delete;
    bool interrupted() const { return watching_ && g_interrupted != 0; }

private:
    bool watching_;
    struct sigaction saved_ {};
};

constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

int runAll(CommandRunner &runner, const ConfigureArgs &parsed, const Plan &plan) {
    int status = kExitToolFailure;
    if (!runner.connect(&status, parsed.dryRun)) return status;
    if (plan.batch && !parsed.force && !parsed.dryRun && !confirmSet(runner, parsed, plan)) {
        complain("configuration of " + systemsText(plan.systems.size()) +
                 " cancelled; nothing was sent.");
        return kExitCancelled;
    }
    RunSettings settings;
    settings.force = parsed.force || parsed.dryRun || plan.batch;
    settings.dryRun = parsed.dryRun;
    settings.json = parsed.json;
    settings.showChange = !plan.batch;  // a set shows its changes grouped, before it runs
    std::vector<RunRecord> records;
    const InterruptWatch watch(plan.batch);
    for (std::size_t i = 0; i < plan.systems.size(); ++i) {
        if (watch.interrupted()) {
            RunRecord skipped;
            skipped.system = plan.systems[i];
            skipped.ran = false;
            records.push_back(std::move(skipped));
            continue;
        }
        if (plan.batch && isatty(STDERR_FILENO))
            std::fprintf(stderr, "zcl: [%zu/%zu] %s\n", i + 1, plan.systems.size(),
                         zcltext::shortened(plan.systems[i]).c_str());
        records.push_back(runOne(runner, parsed, plan, i, settings));
    }
    if (parsed.json) {
        json document = json::array();
        for (const RunRecord &record : records)
            document.push_back(recordToJson(record, parsed.dryRun));
        printJson(document);
    } else if (plan.batch) {
        printSummary(records, parsed.dryRun);
    }
    if (!plan.leftOut.empty())
        complain("left out of the set, since they cannot be configured: " + plan.leftOut + ".");
    if (watch.interrupted()) {
        complain(
            "interrupted: the set stopped after the run under way; the systems not run "
            "were not changed.");
        return kExitInterrupted;
    }
    return exitStatusOf(records, parsed);
}

// ---- starting a rollout --------------------------------------------------------------

// The body of rolloutStart: each system with its request, and how to send them.
json rolloutBody(const ConfigureArgs &parsed, const Plan &plan,
                 const std::vector<RunRecord> &previews, const std::vector<std::string> &requests) {
    json systems = json::array();
    for (std::size_t i = 0; i < previews.size(); ++i)
        systems.push_back({{"node", previews[i].system}, {"request", requests[i]}});
    json body{{"systems", std::move(systems)},
              {"batch", parsed.batch},
              {"rollbackFailed", parsed.rollbackFailed},
              {"secretEntries", plan.notes.secretEntries}};
    if (!parsed.maxFailures.empty()) body["maxFailures"] = countOf(parsed.maxFailures);
    if (!parsed.canary.empty()) body["canary"] = countOf(parsed.canary);
    if (!parsed.wait.empty()) body["wait"] = parsed.wait;
    if (!parsed.batchTimeout.empty()) body["batchTimeout"] = secondsOf(parsed.batchTimeout);
    return body;
}

// A rollout of the set: each system's request composed as a dry run composes it, the
// change shown and confirmed once, then handed to zcl-server, which drives it.
int startRollout(CommandRunner &runner, const ConfigureArgs &parsed, const Plan &plan) {
    std::unique_ptr<RemoteApi> api = serverApi(kCommand);
    if (!api) {
        if (chooseServer().remote()) return kExitToolFailure;  // its message is shown
        return Options(kCommand, {})
            .fail(
                "a rollout is driven by zcl-server: log in to one (zcl login) or give "
                "--server; nothing was sent");
    }
    int status = kExitToolFailure;
    if (!runner.connect(&status, true)) return status;
    RunSettings settings;
    settings.force = settings.dryRun = settings.silent = true;
    std::vector<RunRecord> previews;
    std::vector<std::string> requests;
    zclSetDisplayMode(ZCL_DISPLAY_SILENT);
    for (std::size_t i = 0; i < plan.systems.size(); ++i) {
        previews.push_back(runOne(runner, parsed, plan, i, settings));
        requests.push_back(std::move(previews.back().request));
    }
    zclSetDisplayMode(parsed.json ? ZCL_DISPLAY_JSON : ZCL_DISPLAY_NORMAL);
    for (std::size_t i = 0; i < previews.size(); ++i)
        if (requests[i].empty())
            return Options(kCommand, {})
                .fail("the change of " + zcltext::shortened(previews[i].system) +
                      " cannot be composed (" + previews[i].messageId + " " +
                      previews[i].messageText + "); no rollout was started");
    std::FILE *prompt = parsed.json ? stderr : stdout;
    showSetChanges(previews, prompt);
    std::fprintf(prompt, "A rollout in batches of %s, driven by %s.\n", parsed.batch.c_str(),
                 api->url().c_str());
    std::fflush(prompt);
    const bool go =
        askFirst("Start a rollout on " + systemsText(plan.systems.size()) + "? Enter Y or N: ",
                 parsed.force);
    ApiResult started;
    if (go) started = api->call("rolloutStart", rolloutBody(parsed, plan, previews, requests));
    for (std::string &request : requests) request.assign(request.size(), '\0');
    if (!go) {
        complain("rollout of " + systemsText(plan.systems.size()) +
                 " cancelled; nothing was sent.");
        return kExitCancelled;
    }
    if (!started.ok) {
        std::fprintf(stderr, "%s: no rollout was started: %s\n", kCommand,
                     describeFailure(started, api->url()).c_str());
        return started.status == 403 ? kExitNotAuthorized : kExitToolFailure;
    }
    if (parsed.json) {
        printJson(started.result);
    } else {
        const std::string id = started.result.value("id", "");
        const int batches = started.result.value("batches", 0);
        std::printf(
            "Rollout %s started: %zu system%s in %d batch%s. Follow it with 'zcl "
            "rollout show %s'.\n",
            id.c_str(), plan.systems.size(), plan.systems.size() == 1 ? "" : "s", batches,
            batches == 1 ? "" : "es", id.c_str());
    }
    return kExitOk;
}

int configure(CommandRunner &runner, const ConfigureArgs &parsed) {
    Plan plan;
    plan.batch = !parsed.systemsFile.empty() || !parsed.where.empty();
    if (plan.batch) {
        const int early = selectSystems(parsed, &plan.systems, &plan.leftOut);
        if (early >= 0) return early;
    } else {
        plan.systems.push_back("");
    }
    warnOfVisibleSecrets(parsed);
    for (const std::string &property : parsed.properties) guard(property);
    const std::string why = gatherProperties(parsed, &plan.gathered, &plan.notes.secretEntries);
    if (!why.empty()) return Options(kCommand, {}).fail(why + "; nothing was sent");
    for (const std::string &property : plan.gathered) guard(property);
    const bool rollout = !parsed.batch.empty() && !parsed.dryRun;
    const int status = rollout ? startRollout(runner, parsed, plan) : runAll(runner, parsed, plan);
    for (std::string &property : plan.gathered) property.assign(property.size(), '\0');
    return status;
}

// A "099E" that no failed request explains comes from a request too large for the
// buffer, or most likely from the encryption of a password value: says on stderr which.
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

int runConfigureSystem(CommandRunner &runner, const Args &args) {
    ConfigureArgs parsed = parseArgs(args);
    if (parsed.problem.empty()) parsed.problem = runner.check(parsed.forCommand, toolOptionNames());
    if (!parsed.problem.empty()) return Options(kCommand, {}).fail(parsed.problem);
    if (parsed.json) {
        zclSetDisplayMode(ZCL_DISPLAY_JSON);
        setJsonOutput(true);
    }
    const int status = configure(runner, parsed);
    zclClearSecrets();
    return status;
}

std::vector<OptionHelp> configureSystemOptions() {
    std::vector<OptionHelp> options;
    for (const OptionHelp &option : kToolOptions)
        if (option.help) options.push_back(option);
    return options;
}

std::string configureSystemHelp() {
    std::string text = "Options zcl adds to this command:\n";
    for (const OptionHelp &option : kToolOptions) {
        if (!option.help) continue;
        std::string head = "  --" + option.def.name;
        if (*option.valueName) head += std::string(" ") + option.valueName;
        text += helpEntry(head, option.help);
    }
    return text +
           "\nA set of systems shows what each run would change (systems with the same change "
           "share\none table), is confirmed once, configured one after the other, and summed "
           "up in a\ntable (SYSTEM, OUTCOME, STATUS, MESSAGE) with totals; the exit status is "
           "the highest\nof the runs' statuses. Ctrl-C stops a set after the run under way "
           "(status 130).\nA --where set leaves out management servers and OS agents, and says "
           "so. Give\npasswords with --secret: a value on the command line can be seen by "
           "other users\nof this machine while zcl runs. A value given as a secret is shown "
           "as *** and\nstored encrypted, as is every value shown masked.\n\n"
           "With --batch the set is a rollout that zcl-server drives: its change is shown and\n"
           "confirmed once, then the server sends it batch by batch ('zcl rollout show ID'\n"
           "follows it). With --dry-run the set is only checked; no rollout is started.\n\n";
}

const char kOverviewLines[] =
    "  zcl configuresystem -m NAME -p PROPERTY... [-f] [--dry-run]\n"
    "                             change the configuration of an agent (see 'zcl help\n"
    "                             configuresystem' for more options)\n";

const char kExamples[] =
    "  zcl configuresystem -m db1:UD -p INSTANCE=prod DB.Port=5432 DB.Password=s3cret\n"
    "  zcl configuresystem -m web1:PG -p PG.CONFIG=/etc/tessel/web.conf PG.RESTART=Y -f\n"
    "  zcl configuresystem -m db1:UD -p INSTANCE=prod DB.Port=5433 --dry-run\n";

}  // namespace

const CommandExtension *extensionOf(const std::string &name) {
    static const CommandExtension kConfigureSystem = {
        runConfigureSystem,     configureSystemHelp, explainUnexpectedError,
        configureSystemOptions, kOverviewLines,      kExamples};
    return name == "configuresystem" ? &kConfigureSystem : nullptr;
}

const std::vector<std::string> &shippedCommands() {
    static const std::vector<std::string> kNames{"configuresystem"};
    return kNames;
}

}  // namespace zcltool
