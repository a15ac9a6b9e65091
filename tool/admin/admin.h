// admin.h - what the store administration subcommands share: input checks, the host
// address layout, product kinds and the JSON form of a managed system.
//
//   std::string why = checkNode("db1:UD");          // "" when fine
//   std::string hostAddr = composeHostAddr("ip.pipe:#192.0.2.10[1918]", "db1");
//   // "ip.pipe:#192.0.2.10[1918]<NM>db1</NM>"
#ifndef ZCL_TOOL_ADMIN_H
#define ZCL_TOOL_ADMIN_H

#include <cstdio>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "jsonout.h"
#include "options.h"
#include "zclserver.h"

namespace zcltool {

// Input checks: "" when `text` is acceptable, else why not (for a message).
std::string checkNode(const std::string &text);
std::string checkProduct(const std::string &text);
std::string checkHost(const std::string &text);
std::string checkAddress(const std::string &text);
std::string checkVersion(const std::string &text);
std::string checkUser(const std::string &text);

// HOSTADDR: ADDR + "<NM>" + host + "</NM>", and back (a text without the <NM> part is
// all address).
std::string composeHostAddr(const std::string &address, const std::string &host);
void splitHostAddr(const std::string &hostAddr, std::string *address, std::string *host);
// The same as views of `hostAddr`.
void splitHostAddr(std::string_view hostAddr, std::string_view *address, std::string_view *host);
std::string hostOf(const zclsrv::ManagedSystem &system);

// The default host of a node: its name up to the first ':'.
std::string defaultHost(const std::string &node);

// "management server", "OS agent", "Tessel agent" or "agent" for a product code;
// "invalid code" for a text that is none.
const char *productKind(const std::string &product);

// The JSON record of a managed system, made through `out` (jsonout.h): {"address", "host",
// "kind", "node", "online" (bool), "product", "thruNode" (null for none), "version"}.
template <class Out>
void writeSystem(Out &out, const zclsrv::ManagedSystem &system) {
    std::string_view address, host;
    splitHostAddr(system.hostAddr, &address, &host);
    out.beginObject();
    out.field("address", address);
    out.field("host", host);
    out.field("kind", productKind(system.product));
    out.field("node", system.node);
    out.field("online", system.online == "Y");
    out.field("product", system.product);
    if (system.thruNode.empty())
        out.field("thruNode", nullptr);
    else
        out.field("thruNode", system.thruNode);
    out.field("version", system.version);
    out.endObject();
}
// writeSystem's record as an nlohmann::json.
nlohmann::json systemToJson(const zclsrv::ManagedSystem &system);
// {"name", "role"}
nlohmann::json userToJson(const std::string &name, const std::string &role);

// The result of a change, printed when `options` hold --json: {"action", "systems" (the
// records as systemToJson), "users" (as userToJson)}; returns kExitOk.
int reportChange(const Options &options, const std::string &action,
                 const std::vector<zclsrv::ManagedSystem> &systems,
                 const nlohmann::json &users = nlohmann::json::array());

// Prints a JSON document on standard output, indented, with a line end.
void printJson(const nlohmann::json &document);
// prepare() (group.h), then the store: -1 with `*store` open to go on, else the exit
// status (help shown, a usage error, or a store that cannot be opened).
int prepareWithStore(Options &options, const Args &args, std::size_t positional, const char *what,
                     zclsrv::Access access, std::unique_ptr<zclsrv::Store> *store);

// The store opened with `access` for a user who holds `role`: -1 with `*store` open, else
// the exit status after a message (the store cannot be opened, or the role is missing).
int openAs(const std::string &command, zclsrv::Access access, zclsrv::Role role,
           std::unique_ptr<zclsrv::Store> *store);

// "<command>: cannot <action>: <why>" on stderr, for a change the store refused;
// returns kExitToolFailure.
int cannot(const std::string &command, const std::string &action, const std::string &why);
// cannot() for a listing the store stopped short of its end (forEachSystem or
// forEachVersion answered false): nothing more of the listing is to be printed.
int readCutShort(const std::string &command, const std::string &action);

// -1 when the store's user holds `role` (an admin holds both); else a one-line refusal on
// stderr that names the role, and kExitNotAuthorized.
int requireRole(const std::string &command, zclsrv::Store &store, zclsrv::Role role);

// Standard input as a stream, read through C's stdin as std::cin is, made at its first use:
// a run that reads none sets up no stream (std::cin and its kind are set up in every run
// of a program that names them).
std::istream &standardInput();

// "<command>: cancelled; nothing was changed." on stderr; returns kExitCancelled.
int declined(const std::string &command);

// A route a removal cleared, for a line of text: "through hub:YB until root removed it,
// 2026-01-02T03:04:05.678Z".
std::string clearedRouteText(const zclsrv::ClearedRoute &route);

// "zcl system show: no managed system named 'X' in the store PATH. ..." on stderr;
// returns kExitNoSuchEntry.
int noSuchSystem(const std::string &command, const std::string &node, const zclsrv::Store &store);

// zcl config status and zcl config redeliver (agent.cpp).
int configStatus(const std::string &command, const Args &args);
int configRedeliver(const std::string &command, const Args &args);
// Adds "lastCheckIn" and "onlineChanges" (time, online, reason) of the agent of `host` to
// a system's JSON record when the store is the store file (agent.cpp).
void addAgentState(nlohmann::json &document, zclsrv::Store &store, const std::string &host);

}  // namespace zcltool

#endif
