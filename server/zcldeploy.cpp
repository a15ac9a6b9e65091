// zcldeploy.cpp - the deploy controller: the virtual table QAR.QARDPLY, whose hidden
// columns take a request's WHERE equalities, and the decisions on SETCONFIG requests.
//
//   SELECT RETVAL, RETMSGID, RETMSGPARM FROM QAR.QARDPLY
//    WHERE TARGETMSN = 'sys1' AND COMMAND = 'SETCONFIG' AND CONTEXT = '<stream>'
//   -> one row: "0", "QARDP000I", "sys1" once the configuration is stored.
//
// Answers (RETVAL, RETMSGID, RETMSGPARM; parameters comma-separated, never a comma in
// a parameter):
//   "0"  QARDP000I  name           stored as a new version
//   "4"  QARDP001E  name           no such system in INODESTS
//   "8"  QARDP004E  name,reason    incomplete or unsupported request, user not allowed
//   "8"  QARDP005E  name,product   the system does not take this kind of configuration
//   "8"  QARDP002E  name,reason    the CONTEXT stream cannot be read
//   "8"  QARDP003E  name           a password value does not decrypt with the key
//   "12" QARDP006E  name,reason    the store (or the key) failed
//   "19" QARDP019E  name           the OS agent on the system's host is not online
// The version is committed before the row is handed to SQLite, so "0" always means
// stored.
#include <string.h>  // explicit_bzero

#include <cstring>
#include <new>

#include "qarconfig.h"
#include "qarcry.h"
#include "zclrules.h"
#include "zclserverint.h"

namespace zclsrv {
namespace detail {
namespace {

// ---- the answers ---------------------------------------------------------------------

// A text fit to be one message parameter: commas and control characters replaced.
std::string param(const std::string &text) {
    std::string out = text;
    for (char &c : out) {
        if (c == ',') c = ';';
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return out;
}

DeployAnswer applied(const std::string &name) { return {"0", "QARDP000I", param(name)}; }
DeployAnswer unknownSystem(const std::string &name) { return {"4", "QARDP001E", param(name)}; }
DeployAnswer badRequest(const std::string &name, const std::string &reason) {
    return {"8", "QARDP004E", param(name) + "," + param(reason)};
}
DeployAnswer wrongKind(const std::string &name, const std::string &product) {
    return {"8", "QARDP005E", param(name) + "," + param(product)};
}
DeployAnswer unreadableStream(const std::string &name, const std::string &reason) {
    return {"8", "QARDP002E", param(name) + "," + param(reason)};
}
DeployAnswer badPassword(const std::string &name) { return {"8", "QARDP003E", param(name)}; }
DeployAnswer storeFailed(const std::string &name, const std::string &reason) {
    return {"12", "QARDP006E", param(name) + "," + param(reason)};
}
DeployAnswer osAgentDown(const std::string &name) { return {"19", "QARDP019E", param(name)}; }

// ---- the decisions -------------------------------------------------------------------

bool isRestartFlag(const std::string &context) {
    return context == "RESTART=Y" || context == "RESTART=N";
}

bool isOnline(const ManagedSystem &system) {
    return !system.online.empty() && system.online[0] == 'Y';
}

// The OS agents on the host of `target`: nodes of product QW, HV or RD whose HOSTADDR
// names the same host (compared without regard to ASCII case, as LIKE does).
std::vector<ManagedSystem> osAgentsOf(Store &store, const ManagedSystem &target) {
    std::vector<ManagedSystem> agents;
    const auto host = hostNameOf(target.hostAddr);
    if (!host) return agents;
    for (ManagedSystem &system : store.listSystems()) {
        const auto other = hostNameOf(system.hostAddr);
        if (isOsAgent(system.product) && other && equalsIgnoreCase(*other, *host)) {
            agents.push_back(std::move(system));
        }
    }
    return agents;
}

// Checks every password value against the installation key; the decrypted text is
// wiped at once. nullopt when all decrypt.
std::optional<DeployAnswer> checkPasswords(const std::string &name, const std::string &product,
                                           const std::vector<ConfigEntry> &entries) {
    for (const ConfigEntry &e : entries) {
        if (e.value.empty() || !zclrules::travelsEncrypted(e.entry, product)) continue;
        std::vector<char> input(e.value.begin(), e.value.end());
        char *plain = nullptr;
        int plainLength = 0;
        const int rc =
            CRY_Decrypt(input.data(), static_cast<int>(input.size()), &plain, &plainLength);
        if (plain) {
            explicit_bzero(plain, static_cast<std::size_t>(plainLength));
            CRY_Free(plain);
        }
        if (rc == CRY_OK) continue;
        if (rc == CRY_ERR_MALFORMED || rc == CRY_ERR_AUTH || rc == CRY_ERR_ARGUMENT) {
            return badPassword(name);
        }
        return storeFailed(name, std::string("cannot check password values: ") + CRY_ErrorText(rc));
    }
    return std::nullopt;
}

// The entries of a configuration stream in order, or the reader's reason.
bool readEntries(const std::string &stream, std::vector<ConfigEntry> *entries, std::string *why) {
    QAR::AgentConfig config;
    QAR::String reason;
    const QAR::String text(stream.data(), static_cast<unsigned>(stream.size()));
    if (!QAR::ConfigReader().readStream(text, config, &reason)) {
        *why = reason.empty() ? std::string("not a configuration stream")
                              : std::string(reason.data(), reason.length());
        return false;
    }
    auto str = [](const QAR::String &s) { return std::string(s.data(), s.length()); };
    for (unsigned i = 0; i < config.instanceCount(); ++i) {
        const QAR::InstanceConfig &instance = config.instance(i);
        for (unsigned s = 0; s < instance.sectionCount(); ++s) {
            const QAR::ConfigSection &section = instance.section(s);
            for (unsigned e = 0; e < section.entryCount(); ++e) {
                entries->push_back(ConfigEntry{str(instance.name()), str(section.name()),
                                               str(section.entryName(e)),
                                               str(section.entryValue(e))});
            }
        }
    }
    return true;
}

}  // namespace

bool DeployRequest::operator==(const DeployRequest &o) const {
    return targetMsn == o.targetMsn && command == o.command && context == o.context &&
           pgConfig == o.pgConfig && pgScript == o.pgScript && nodeId == o.nodeId &&
           product == o.product && conflict == o.conflict;
}

DeployController::DeployController(Store &store, std::string user)
    : store_(store), user_(std::move(user)) {}

DeployAnswer DeployController::answer(const DeployRequest &request) {
    for (const auto &done : decided_) {
        if (done.first == request) return done.second;
    }
    DeployAnswer answer = decide(request);
    decided_.emplace_back(request, answer);
    return answer;
}

DeployAnswer DeployController::decide(const DeployRequest &r) {
    const std::string name = r.targetMsn.value_or("");
    if (!r.conflict.empty()) return badRequest(name, r.conflict + " is given twice");
    if (name.empty()) return badRequest(name, "no target system (TARGETMSN) given");
    if (!r.command || r.command->empty()) return badRequest(name, "no COMMAND given");
    if (*r.command != "SETCONFIG") return badRequest(name, "only SETCONFIG is supported");
    if (!store_.mayConfigure(user_)) {
        return badRequest(name, "user " + user_ + " may not configure systems");
    }

    const std::optional<ManagedSystem> target = store_.findSystem(name);
    if (!target) return unknownSystem(name);
    const std::string &product = target->product;
    const bool tessel = isTesselAgent(product);
    if (isManagementServer(product) || isOsAgent(product) || (r.product && *r.product != product)) {
        return wrongKind(name, product);
    }
    if (tessel) {
        if (r.context && !isRestartFlag(*r.context)) return wrongKind(name, product);
        if (!r.pgConfig) return badRequest(name, "no PGCONFIG value given");
        if (!r.context) return badRequest(name, "no restart flag (CONTEXT) given");
    } else {
        if (r.pgConfig || r.pgScript) return wrongKind(name, product);
        if (!r.context) return badRequest(name, "no configuration stream (CONTEXT) given");
    }

    std::vector<ManagedSystem> agents = osAgentsOf(store_, *target);
    if (r.nodeId) {
        std::vector<ManagedSystem> named;
        for (ManagedSystem &agent : agents) {
            if (agent.node == *r.nodeId) named.push_back(std::move(agent));
        }
        if (named.empty()) return badRequest(name, "NODEID is not the OS agent of its host");
        agents.swap(named);
    }
    bool online = false;
    for (const ManagedSystem &agent : agents) online = online || isOnline(agent);
    if (!online) return osAgentDown(name);

    ConfigVersion version;
    version.user = user_;
    if (tessel) {
        version.kind = "tessel";
        version.pgConfig = *r.pgConfig;
        version.hasScript = r.pgScript.has_value();
        version.pgScript = r.pgScript.value_or("");
        version.restart = r.context->substr(std::strlen("RESTART="));
    } else {
        version.kind = "stream";
        std::string why;
        if (!readEntries(*r.context, &version.entries, &why)) {
            return unreadableStream(name, why);
        }
        if (auto refused = checkPasswords(name, product, version.entries)) return *refused;
    }
    std::string why;
    if (!store_.addConfigVersion(name, &version, &why)) return storeFailed(name, why);
    return applied(name);
}

// ---- the virtual table ---------------------------------------------------------------

namespace {

const char kTableSchema[] =
    "CREATE TABLE x (RETVAL TEXT, RETMSGID TEXT, RETMSGPARM TEXT,"
    " TARGETMSN TEXT HIDDEN, COMMAND TEXT HIDDEN, CONTEXT TEXT HIDDEN,"
    " PGCONFIG TEXT HIDDEN, PGSCRIPT TEXT HIDDEN, NODEID TEXT HIDDEN, PRODUCT TEXT HIDDEN)";
constexpr int kFirstHidden = 3;
constexpr int kHiddenCount = 7;
const char *const kHiddenNames[kHiddenCount] = {"TARGETMSN", "COMMAND", "CONTEXT", "PGCONFIG",
                                                "PGSCRIPT",  "NODEID",  "PRODUCT"};

std::optional<std::string> DeployRequest::*const kHiddenFields[kHiddenCount] = {
    &DeployRequest::targetMsn, &DeployRequest::command,  &DeployRequest::context,
    &DeployRequest::pgConfig,  &DeployRequest::pgScript, &DeployRequest::nodeId,
    &DeployRequest::product};

struct Table {
    sqlite3_vtab base;  // first: SQLite hands back a pointer to it
    DeployController *controller;
};

struct Cursor {
    sqlite3_vtab_cursor base;
    DeployRequest request;
    DeployAnswer answer;
    bool eof = true;
};

int connect(sqlite3 *db, void *aux, int, const char *const *, sqlite3_vtab **out,
            char **errorText) {
    sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
    const int rc = sqlite3_declare_vtab(db, kTableSchema);
    if (rc != SQLITE_OK) {
        *errorText = sqlite3_mprintf("%s", sqlite3_errmsg(db));
        return rc;
    }
    Table *table = new (std::nothrow) Table{};
    if (!table) return SQLITE_NOMEM;
    table->controller = static_cast<DeployController *>(aux);
    *out = &table->base;
    return SQLITE_OK;
}

int disconnect(sqlite3_vtab *vtab) {
    delete reinterpret_cast<Table *>(vtab);
    return SQLITE_OK;
}

// Every usable equality on a hidden column goes to xFilter, in the order of idxStr
// (one digit per argument: the hidden column it belongs to), and SQLite omits its own
// test. A request without TARGETMSN and COMMAND still gets one row: the refusal.
int bestIndex(sqlite3_vtab *, sqlite3_index_info *info) {
    std::string columns;
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto &c = info->aConstraint[i];
        const int hidden = c.iColumn - kFirstHidden;
        if (!c.usable || c.op != SQLITE_INDEX_CONSTRAINT_EQ || hidden < 0 ||
            hidden >= kHiddenCount) {
            continue;
        }
        columns += static_cast<char>('0' + hidden);
        info->aConstraintUsage[i].argvIndex = static_cast<int>(columns.size());
        info->aConstraintUsage[i].omit = 1;
    }
    info->idxStr = sqlite3_mprintf("%s", columns.c_str());
    if (!info->idxStr) return SQLITE_NOMEM;
    info->needToFreeIdxStr = 1;
    info->estimatedRows = 1;
    info->estimatedCost = 1.0 / static_cast<double>(columns.size() + 1);
    return SQLITE_OK;
}

int openCursor(sqlite3_vtab *, sqlite3_vtab_cursor **out) {
    Cursor *cursor = new (std::nothrow) Cursor{};
    if (!cursor) return SQLITE_NOMEM;
    *out = &cursor->base;
    return SQLITE_OK;
}

int closeCursor(sqlite3_vtab_cursor *cursor) {
    delete reinterpret_cast<Cursor *>(cursor);
    return SQLITE_OK;
}

int filter(sqlite3_vtab_cursor *base, int, const char *idxStr, int argc, sqlite3_value **argv) {
    Cursor *cursor = reinterpret_cast<Cursor *>(base);
    Table *table = reinterpret_cast<Table *>(base->pVtab);
    try {
        cursor->request = DeployRequest{};
        for (int i = 0; i < argc && idxStr && idxStr[i]; ++i) {
            const int hidden = idxStr[i] - '0';
            const unsigned char *text = sqlite3_value_text(argv[i]);
            if (!text) continue;  // NULL: as if not given
            const std::string value(reinterpret_cast<const char *>(text),
                                    static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
            std::optional<std::string> &field = cursor->request.*kHiddenFields[hidden];
            if (field && *field != value && cursor->request.conflict.empty()) {
                cursor->request.conflict = kHiddenNames[hidden];
            }
            if (!field) field = value;
        }
        cursor->answer = table->controller->answer(cursor->request);
        cursor->eof = false;
        return SQLITE_OK;
    } catch (const std::bad_alloc &) {
        return SQLITE_NOMEM;
    } catch (const std::exception &e) {
        sqlite3_free(table->base.zErrMsg);
        table->base.zErrMsg = sqlite3_mprintf("deploy controller failed: %s", e.what());
        return SQLITE_ERROR;
    }
}

int next(sqlite3_vtab_cursor *cursor) {
    reinterpret_cast<Cursor *>(cursor)->eof = true;
    return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor *cursor) { return reinterpret_cast<Cursor *>(cursor)->eof; }

void resultText(sqlite3_context *context, const std::string &text) {
    sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

int column(sqlite3_vtab_cursor *base, sqlite3_context *context, int index) {
    const Cursor *cursor = reinterpret_cast<Cursor *>(base);
    switch (index) {
        case 0:
            resultText(context, cursor->answer.retval);
            break;
        case 1:
            resultText(context, cursor->answer.msgId);
            break;
        case 2:
            resultText(context, cursor->answer.msgParm);
            break;
        default: {
            const int hidden = index - kFirstHidden;
            const std::optional<std::string> *field =
                hidden >= 0 && hidden < kHiddenCount ? &(cursor->request.*kHiddenFields[hidden])
                                                     : nullptr;
            if (field && *field) {
                resultText(context, **field);
            } else {
                sqlite3_result_null(context);
            }
        }
    }
    return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor *, sqlite3_int64 *id) {
    *id = 1;
    return SQLITE_OK;
}

sqlite3_module makeModule() {
    sqlite3_module module{};
    module.iVersion = 1;
    module.xCreate = connect;
    module.xConnect = connect;
    module.xBestIndex = bestIndex;
    module.xDisconnect = disconnect;
    module.xDestroy = disconnect;
    module.xOpen = openCursor;
    module.xClose = closeCursor;
    module.xFilter = filter;
    module.xNext = next;
    module.xEof = eof;
    module.xColumn = column;
    module.xRowid = rowid;
    return module;
}

const sqlite3_module kModule = makeModule();

}  // namespace

int createDeployTable(sqlite3 *db, DeployController *controller, std::string *error) {
    int rc = sqlite3_create_module_v2(db, "qardply", &kModule, controller, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db, "CREATE VIRTUAL TABLE QAR.QARDPLY USING qardply", nullptr, nullptr,
                          nullptr);
    }
    if (rc != SQLITE_OK && error) *error = "cannot create QAR.QARDPLY: " + lastError(db);
    return rc;
}

}  // namespace detail
}  // namespace zclsrv
