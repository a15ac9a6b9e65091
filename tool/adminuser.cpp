// adminuser.cpp - "zcl user": who may configure managed systems, and "zcl store".
//
//   zcl user list [--json]     zcl user grant alice     zcl user revoke alice
//   zcl store path             zcl store init
#include <pwd.h>

#include <algorithm>
#include <cstdio>

#include "admin.h"
#include "group.h"
#include "qarcry.h"
#include "table.h"
#include "tool.h"

namespace zcltool {
namespace {

using nlohmann::json;

// Prints the store's users as a table or as JSON. The store is opened for reading only, and the
// listing goes to standard output.
int userList(const std::string &command, const Args &args) {
    Options options(command, {{"json", 0, false}});
    std::unique_ptr<zclsrv::Store> store;
    const int early = prepareWithStore(options, args, 0, "", zclsrv::Access::kRead, &store);
    // prepareWithStore answers with an exit status when the run is already over. A negative value
    // means go on, and only then may store be used.
    if (early >= 0) return early;
    std::vector<std::string> users = store->listUsers();
    // Sorted here so that the output does not depend on the order in which the store hands out the
    // names.
    std::sort(users.begin(), users.end());
    const std::string me = currentLogin();

    // Tested before the empty case, so a script that asks for JSON gets an empty array and not the
    // sentence meant for people.
    if (options.has("json")) {
        json list = json::array();
        // The inner list of key and value pairs becomes one JSON object per user. That relies on
        // list being created as an array above.
        for (const auto &user : users) list.push_back({{"name", user}, {"current", user == me}});
        printJson(list);
        return kExitOk;
    }
    if (users.empty()) {
        std::printf(
            "Nobody may configure managed systems. Grant the right with 'zcl user grant "
            "USER'.\n");
        return kExitOk;
    }
    Table table({"USER", "MAY CONFIGURE"});
    for (const auto &user : users) table.add({user + (user == me ? " (you)" : ""), "yes"});
    std::fputs(table.render().c_str(), stdout);
    return kExitOk;
}

// Shared start of grant and revoke: the checked user name and the store.
int openForUser(Options &options, const Args &args, zclsrv::Access access, std::string *user,
                std::unique_ptr<zclsrv::Store> *store) {
    // Checks run from cheap to costly: arguments, then the name, then the store. A mistyped name
    // therefore never opens or creates a store.
    const int early = prepare(options, args, 1, "the login name (USER)");
    if (early >= 0) return early;
    *user = options.positional()[0];
    // checkUser returns the reason for a refusal, so an empty text means the name is valid.
    const std::string why = checkUser(*user);
    if (!why.empty()) return options.fail("the user name '" + *user + "' is not valid: " + why);
    int status = kExitToolFailure;
    *store = openStore(options.command(), access, &status);
    // -1 tells the caller to continue with both *user and *store set. Any other value is the exit
    // status to return, and *store is then null.
    return *store ? -1 : status;
}

// Gives a user the right to configure. It asks for kCreate access, so the first grant on a machine
// can also bring the store into being, while revoke asks only for kWrite.
int userGrant(const std::string &command, const Args &args) {
    Options options(command, {});
    std::string user;
    std::unique_ptr<zclsrv::Store> store;
    const int early = openForUser(options, args, zclsrv::Access::kCreate, &user, &store);
    if (early >= 0) return early;
    // Granting twice counts as success and writes nothing, so scripts can repeat the command.
    if (store->mayConfigure(user)) {
        note(user + " may already configure managed systems.");
        return kExitOk;
    }
    std::string why;
    if (!store->grant(user, &why)) return cannot(command, "grant '" + user + "'", why);
    // This comes after the grant and only warns: the right stays stored and the exit status is
    // still kExitOk, so a user can be granted before the login exists.
    if (!getpwnam(user.c_str()))
        std::fprintf(stderr, "%s: note: there is no login '%s' on this machine.\n", command.c_str(),
                     user.c_str());
    note(user + " may now configure managed systems.");
    return kExitOk;
}

int userRevoke(const std::string &command, const Args &args) {
    Options options(command, {});
    std::string user;
    std::unique_ptr<zclsrv::Store> store;
    const int early = openForUser(options, args, zclsrv::Access::kWrite, &user, &store);
    if (early >= 0) return early;
    // This must precede the count below. With alice as the only user, revoking bob stops here; in
    // the other order bob would be reported as the last user.
    if (!store->mayConfigure(user)) {
        std::fprintf(stderr, "%s: '%s' has no right to configure; nothing changed.\n",
                     command.c_str(), user.c_str());
        return kExitNoSuchEntry;
    }
    // The user is known to be listed by now, so a count of 1 means that revoking would leave
    // nobody who may configure.
    if (store->listUsers().size() <= 1) {
        std::fprintf(stderr,
                     "%s: '%s' is the last user who may configure; grant another user first "
                     "(zcl user grant USER). Nothing changed.\n",
                     command.c_str(), user.c_str());
        return kExitNoSuchEntry;
    }
    std::string why;
    if (!store->revoke(user, &why)) return cannot(command, "revoke '" + user + "'", why);
    note(user + " may no longer configure managed systems.");
    if (user == currentLogin())
        note("That is you: 'zcl user grant " + user + "' gives the right back.");
    return kExitOk;
}

int storePath(const std::string &command, const Args &args) {
    Options options(command, {});
    const int early = prepare(options, args, 0, "");
    if (early >= 0) return early;
    // Only the path is worked out; the store is not opened, so the command also answers when no
    // store file exists there.
    const std::string path = zclsrv::Store::defaultPath();
    if (path.empty()) {
        std::fprintf(stderr, "%s: no store path: set ZCL_STORE (or XDG_DATA_HOME or HOME).\n",
                     command.c_str());
        return kExitToolFailure;
    }
    std::printf("%s\n", path.c_str());
    return kExitOk;
}

// Opening with kCreate access does the whole work; the rest reports where the store and key are
// and whether the current login may configure.
int storeInit(const std::string &command, const Args &args) {
    Options options(command, {});
    std::unique_ptr<zclsrv::Store> store;
    const int early = prepareWithStore(options, args, 0, "", zclsrv::Access::kCreate, &store);
    if (early >= 0) return early;
    const std::string me = currentLogin();
    std::fputs(renderFields({{"Store", store->path()},
                             {"Key", CRY_KeyFilePath()},
                             {"You", me + (store->mayConfigure(me) ? " (may configure)"
                                                                   : " (may not configure)")}})
                   .c_str(),
               stdout);
    return kExitOk;
}

// Maps the word after "zcl user" to its handler. A new subcommand needs a row here, and a matching
// "user ..." row in kTopics of help.cpp to have a help text.
const Subcommand kUserSubcommands[] = {
    {"list", userList}, {"grant", userGrant}, {"revoke", userRevoke}};
const Subcommand kStoreSubcommands[] = {{"path", storePath}, {"init", storeInit}};

}  // namespace

int runUser(const Args &args) { return runGroup("user", kUserSubcommands, args); }
int runStore(const Args &args) { return runGroup("store", kStoreSubcommands, args); }

}  // namespace zcltool
