// admin.cpp - shared pieces of the store administration subcommands (see admin.h).
#include "admin.h"

#include <cstdio>
#include <cstring>
#include <ext/stdio_sync_filebuf.h>

#include "group.h"
#include "options.h"
#include "tool.h"
#include "zclrules.h"

namespace zcltool {
namespace {

// Compares ASCII ranges directly, so the answer doesn't shift with the locale as isalnum's can.
bool isWordCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// "" when `text` is 1..maxLength characters, each accepted by `accept`.
template <class Accept>
std::string checkText(const std::string &text, std::size_t maxLength, Accept accept,
                      const char *allowed) {
    // The tests run in the order empty, too long, bad character, and the first that fails gives
    // the only reason reported.
    if (text.empty()) return "it is empty";
    if (text.size() > maxLength)
        return "it is longer than " + std::to_string(maxLength) + " characters";
    for (char c : text)
        if (!accept(c)) {
            const unsigned char u = static_cast<unsigned char>(c);
            // Bytes outside 0x20..0x7E are described, not echoed, so a stray escape or half a
            // UTF-8 sequence stays out of the message. A single quote is named in words because
            // ''' would be hard to read.
            const std::string shown = u < 0x20 || u >= 0x7F ? "a control or non-ASCII character"
                                      : c == '\''           ? "a single quote"
                                                            : std::string("'") + c + "'";
            return std::string("it holds ") + shown + "; use only " + allowed;
        }
    return "";
}

}  // namespace

// A node name travels between quotes in requests whose XML references the server decodes
// ("&apos;" is a quote there), and in comma-separated controller messages.
std::string checkNode(const std::string &text) {
    // The range test must come before strchr: strchr finds the terminator when asked for a zero
    // byte, and c > 0x20 has already turned that byte away.
    std::string why = checkText(
        text, zclrules::kMaxNodeLength,
        [](char c) { return c > 0x20 && c < 0x7F && !std::strchr(zclrules::kNodeNameRefused, c); },
        "printable characters without blanks, single quotes, '&', '<', '>', ',' and '@'");
    // An empty `why` means checkText found at least one character, so text[0] exists.
    if (why.empty() && text[0] == '-') why = "it starts with '-'";
    return why;
}

std::string checkProduct(const std::string &text) {
    std::string why = checkText(
        text, zclrules::kProductCodeLength,
        [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); },
        "upper-case letters and digits");
    // Characters and greatest length have passed by now, so a code that isProductCode still
    // refuses is reported as too short.
    if (why.empty() && !zclrules::isProductCode(text)) why = "it is shorter than two characters";
    return why;
}

std::string checkHost(const std::string &text) {
    return checkText(text, zclrules::kMaxHostNameLength, isWordCharacter,
                     "letters, digits, '.', '_' and '-'");
}

// Refusing '<' also keeps "<NM>" out of an address, which lets splitHostAddr find the tag added by
// composeHostAddr and return the same two parts.
std::string checkAddress(const std::string &text) {
    if (text.empty()) return "";  // the address is optional
    return checkText(
        text, zclrules::kMaxAddressLength,
        [](char c) {
            return c > 0x20 && c < 0x7F && c != '\'' && c != '<' && c != '>' && c != '&';
        },
        "printable characters without blanks, single quotes, '<', '>' and '&'");
}

std::string checkVersion(const std::string &text) {
    if (text.empty()) return "";  // the version is optional
    std::string why = checkText(
        text, zclrules::kMaxVersionLength,
        [](char c) { return (c >= '0' && c <= '9') || c == '.'; }, "digits and dots");
    // The character test alone would let "6..3" or "." through; the grouping of the dots is judged
    // here.
    if (why.empty() && !zclrules::isVersionText(text))
        why = "it is not digits in groups separated by single dots (such as 06.30.00)";
    return why;
}

std::string checkUser(const std::string &text) { return zclrules::checkUserName(text); }

std::string composeHostAddr(const std::string &address, const std::string &host) {
    return address + "<NM>" + host + "</NM>";
}

// The results are views into the caller's text and are valid only as long as that text lives
// unchanged. Without a complete <NM>...</NM> pair, the whole text is the address and the host is
// empty. Text after </NM> is dropped.
void splitHostAddr(std::string_view hostAddr, std::string_view *address, std::string_view *host) {
    const std::size_t open = hostAddr.find("<NM>");
    // The search for the closing tag starts at the opening one, so an earlier stray "</NM>" is
    // ignored; a missing opening tag carries npos over to `close`, and one test covers both cases.
    const std::size_t close = open == std::string::npos ? open : hostAddr.find("</NM>", open);
    if (close == std::string::npos) {
        *address = hostAddr;
        *host = std::string_view();
        return;
    }
    *address = hostAddr.substr(0, open);
    *host = hostAddr.substr(open + 4, close - open - 4);
}

// Copies both parts, so unlike the views they may outlive `hostAddr`.
void splitHostAddr(const std::string &hostAddr, std::string *address, std::string *host) {
    std::string_view addressPart, hostPart;
    splitHostAddr(std::string_view(hostAddr), &addressPart, &hostPart);
    address->assign(addressPart);
    host->assign(hostPart);
}

std::string hostOf(const zclsrv::ManagedSystem &system) {
    std::string address, host;
    splitHostAddr(system.hostAddr, &address, &host);
    return host;
}

// "a:b:c" gives "a". Without a colon, find returns npos and substr keeps the whole name; a leading
// colon gives an empty host.
std::string defaultHost(const std::string &node) { return node.substr(0, node.find(':')); }

const char *productKind(const std::string &product) {
    // A code the rules refuse (an older store may hold one) is no kind of agent.
    if (!zclrules::isProductCode(product)) return "invalid code";
    return zclrules::kindOf(zclrules::classify(product));
}

nlohmann::json systemToJson(const zclsrv::ManagedSystem &system) {
    JsonBuilder builder;
    writeSystem(builder, system);
    return builder.document();
}

nlohmann::json userToJson(const std::string &name, const std::string &role) {
    return nlohmann::json{{"name", name}, {"role", role}};
}

int reportChange(const Options &options, const std::string &action,
                 const std::vector<zclsrv::ManagedSystem> &systems, const nlohmann::json &users) {
    if (!options.has("json")) return kExitOk;
    // Made an array explicitly, so that no systems print as [] and not as null.
    nlohmann::json shown = nlohmann::json::array();
    for (const zclsrv::ManagedSystem &system : systems) shown.push_back(systemToJson(system));
    printJson({{"action", action}, {"systems", shown}, {"users", users}});
    return kExitOk;
}

void printJson(const nlohmann::json &document) {
    // With the default handler, dump throws on text that is not valid UTF-8; `replace` puts U+FFFD
    // in its place, so a damaged name can still be printed.
    const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}

// Returns -1 when the command should go on, with `*store` set; any other result is the exit status
// to return at once. prepare runs first, so a command it ends never opens the store.
int prepareWithStore(Options &options, const Args &args, std::size_t positional, const char *what,
                     zclsrv::Access access, std::unique_ptr<zclsrv::Store> *store) {
    const int early = prepare(options, args, positional, what);
    if (early >= 0) return early;
    int status = kExitToolFailure;
    *store = openStore(options.command(), access, &status);
    return *store ? -1 : status;
}

// Follows the same -1 convention. When the role is refused, `*store` still holds the opened store,
// so callers must go by the result and not by the pointer.
int openAs(const std::string &command, zclsrv::Access access, zclsrv::Role role,
           std::unique_ptr<zclsrv::Store> *store) {
    int status = kExitToolFailure;
    *store = openStore(command, access, &status);
    if (!*store) return status;
    return requireRole(command, **store, role);
}

int cannot(const std::string &command, const std::string &action, const std::string &why) {
    std::fprintf(stderr, "%s: cannot %s: %s\n", command.c_str(), action.c_str(), why.c_str());
    return kExitToolFailure;
}

int readCutShort(const std::string &command, const std::string &action) {
    return cannot(command, action, "the store could not be read to the end");
}

// An admin passes for either role, an operator only where kOperator is asked for. A user without a
// role holds an empty optional, which equals no role and fails both tests.
int requireRole(const std::string &command, zclsrv::Store &store, zclsrv::Role role) {
    const std::optional<zclsrv::Role> held = store.roleOf(store.user());
    if (held == zclsrv::Role::kAdmin || (held && role == zclsrv::Role::kOperator)) return -1;
    std::fprintf(stderr,
                 "%s: this needs the %s role; you (%s) %s. An admin can grant it: zcl user "
                 "grant %s --role %s\n",
                 command.c_str(), zclsrv::roleName(role), store.user().c_str(),
                 held ? "are an operator" : "have no role in this store", store.user().c_str(),
                 zclsrv::roleName(role));
    return kExitNotAuthorized;
}

// Reads through C's stdin without a buffer of its own, so C calls and this stream can take turns
// without losing input. Both objects are static because the stream keeps a pointer to the buffer,
// which must be built first and outlive it.
std::istream &standardInput() {
    static __gnu_cxx::stdio_sync_filebuf<char> buffer(stdin);
    static std::istream in(&buffer);
    return in;
}

int declined(const std::string &command) {
    std::fprintf(stderr, "%s: cancelled; nothing was changed.\n", command.c_str());
    return kExitCancelled;
}

std::string clearedRouteText(const zclsrv::ClearedRoute &route) {
    return "through " + route.thruNode + " until " + route.user + " removed it, " + route.time;
}

int noSuchSystem(const std::string &command, const std::string &node, const zclsrv::Store &store) {
    std::fprintf(stderr,
                 "%s: no managed system named '%s' in the store %s. Names are case-sensitive; "
                 "'zcl system list' shows them.\n",
                 command.c_str(), node.c_str(), store.path().c_str());
    return kExitNoSuchEntry;
}

}  // namespace zcltool
