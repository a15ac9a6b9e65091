// adminuser.cpp - "zcl user": who may configure managed systems, the logins of a
// zcl-server, and "zcl store".
//
//   zcl user list [--json]     zcl user grant alice [--role operator|admin]
//   zcl user revoke alice      (both need the admin role)
//   zcl user add bob --role operator    zcl user passwd bob    zcl user delete bob
//   zcl store path             zcl store init
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "admin.h"
#include "group.h"
#include "qarcry.h"
#include "remote.h"
#include "secretinput.h"
#include "table.h"
#include "tool.h"

namespace zcltool {
namespace {

using nlohmann::json;

// Listing asks for read access only and, unlike the changing subcommands, goes through no admin
// check here. The number that comes back from the opening step follows the convention used
// throughout: 0 or more is a finished exit status to return as it is, a negative number means the
// store is open and the work can go on.
int userList(const std::string &command, const Args &args) {
    Options options(command);
    std::unique_ptr<zclsrv::Store> store;
    const int early = prepareWithStore(options, args, 0, "", zclsrv::Access::kRead, &store);
    if (early >= 0) return early;
    const std::vector<zclsrv::UserRight> users = store->users();
    const std::string me = actingUser();

    // This branch comes before the empty check, so a script gets an empty array for a store
    // without users, never the sentence meant for people.
    if (options.has("json")) {
        json list = json::array();
        for (const auto &user : users)
            list.push_back({{"name", user.name},
                            {"role", zclsrv::roleName(user.role)},
                            {"current", user.name == me}});
        printJson(list);
        return kExitOk;
    }
    if (users.empty()) {
        std::printf("Nobody may configure managed systems.\n");
        return kExitOk;
    }
    Table table({"USER", "ROLE"});
    for (const auto &user : users)
        table.add({user.name + (user.name == me ? " (you)" : ""), zclsrv::roleName(user.role)});
    std::fputs(table.render().c_str(), stdout);
    return kExitOk;
}

// Shared start of the user subcommands: the checked user name, the store, the admin
// role (none needed when `ownAllowed` and USER is the acting user).
int openForUser(Options &options, const Args &args, zclsrv::Access access, std::string *user,
                std::unique_ptr<zclsrv::Store> *store, bool ownAllowed = false) {
    const int early = prepare(options, args, 1, "the login name (USER)");
    if (early >= 0) return early;
    *user = options.positional()[0];
    // checkUser answers with the reason for a refusal, so an empty string means the name is valid.
    // The check runs before the store is opened, and a bad name therefore touches nothing.
    const std::string why = checkUser(*user);
    if (!why.empty()) return options.fail("the user name '" + *user + "' is not valid: " + why);
    // The exception for one's own name uses openStore, which is given no role to demand, instead
    // of openAs with kAdmin. It applies only when the caller passed ownAllowed and the typed name
    // equals actingUser() exactly.
    if (ownAllowed && *user == actingUser()) {
        // Preset to a failure so that a null store gives a usable exit status even if openStore
        // leaves the variable alone. -1 is returned only with a store in hand, which lets callers
        // dereference it without a check of their own.
        int status = kExitToolFailure;
        *store = openStore(options.command(), access, &status);
        return *store ? -1 : status;
    }
    return openAs(options.command(), access, zclsrv::Role::kAdmin, store);
}

// True (after a message on stderr) when `user` is the store's last admin.
bool isLastAdmin(const std::string &command, zclsrv::Store &store, const std::string &user) {
    // Operators and users without a role leave here, so the count below runs only for someone who
    // is an admin and is itself part of that count.
    if (store.roleOf(user) != zclsrv::Role::kAdmin) return false;
    int admins = 0;
    for (const auto &right : store.users()) admins += right.role == zclsrv::Role::kAdmin ? 1 : 0;
    // With alice as admin and bob as operator the count is 1, so alice is protected; once bob is
    // an admin too it is 2 and either of them may go. Callers must ask this before they write,
    // because the message promises that nothing changed.
    if (admins > 1) return false;
    std::fprintf(stderr,
                 "%s: '%s' is the last admin; make another user an admin first (zcl user grant "
                 "USER --role admin). Nothing changed.\n",
                 command.c_str(), user.c_str());
    return true;
}

// Opens with kCreate where the other changing subcommands use kWrite. The role text is checked
// only after the store is open, and the new role replaces the one held, so a grant can also lower
// somebody's rights.
int userGrant(const std::string &command, const Args &args) {
    Options options(command);
    std::string user;
    std::unique_ptr<zclsrv::Store> store;
    const int early = openForUser(options, args, zclsrv::Access::kCreate, &user, &store);
    if (early >= 0) return early;
    // Without --role the request is for operator, even when the user is an admin now: "zcl user
    // grant alice" asks to demote an admin alice.
    const std::string roleText = options.value("role", "operator");
    const std::optional<zclsrv::Role> role = zclsrv::roleNamed(roleText);
    if (!role) return options.fail("the role '" + roleText + "' is neither operator nor admin");
    // Compares two optionals. The requested one holds a value by now, so a user without any role
    // never matches and goes on to the grant. A match counts as success and is reported without
    // writing to the store.
    if (store->roleOf(user) == role) {
        note(user + " is already an " + zclsrv::roleName(*role) + ".");
        return reportChange(options, "grant", {},
                            nlohmann::json::array({userToJson(user, zclsrv::roleName(*role))}));
    }
    // Only a grant of operator can take an admin away, so a grant of admin skips the count. The
    // equal case has already returned, which leaves new users and admins being lowered.
    if (*role == zclsrv::Role::kOperator && isLastAdmin(command, *store, user)) return kExitRefused;
    std::string why;
    if (!store->grant(user, *role, &why)) return cannot(command, "grant '" + user + "'", why);
    // Only a hint: the grant has already been made and stands, even for a name unknown to this
    // machine. It is limited to stores whose users are local logins, since elsewhere the password
    // database says nothing about them.
    if (usersAreLocalLogins() && !getpwnam(user.c_str()))
        std::fprintf(stderr, "%s: note: there is no login '%s' on this machine.\n", command.c_str(),
                     user.c_str());
    note(user + " is now an " + zclsrv::roleName(*role) + ": " +
         (*role == zclsrv::Role::kAdmin ? "users, systems and the store, and configuring"
                                        : "configure, roll back and unset") +
         ".");
    return reportChange(options, "grant", {},
                        nlohmann::json::array({userToJson(user, zclsrv::roleName(*role))}));
}

int userRevoke(const std::string &command, const Args &args) {
    Options options(command);
    std::string user;
    std::unique_ptr<zclsrv::Store> store;
    const int early = openForUser(options, args, zclsrv::Access::kWrite, &user, &store);
    if (early >= 0) return early;
    // Revoking a role that isn't there ends with kExitNoSuchEntry, whereas granting a role already
    // held is a success.
    if (!store->roleOf(user)) {
        std::fprintf(stderr, "%s: '%s' has no role in this store; nothing changed.\n",
                     command.c_str(), user.c_str());
        return kExitNoSuchEntry;
    }
    if (isLastAdmin(command, *store, user)) return kExitRefused;
    std::string why;
    if (!store->revoke(user, &why)) return cannot(command, "revoke '" + user + "'", why);
    note(user + " has no role in this store any more.");
    if (!usersAreLocalLogins())
        note(
            "Their sessions ended; their login stays disabled until a role is granted again "
            "(zcl user delete " +
            user + " deletes it).");
    if (user == actingUser())
        note("That is you: an admin can grant you a role again ('zcl user grant " + user + "').");
    // A null role in the JSON says that the user has none left; deleting a login reports the same
    // shape.
    return reportChange(options, "revoke", {},
                        nlohmann::json::array({{{"name", user}, {"role", nullptr}}}));
}

// The logins of the store's server; null after a message when the store is local.
ServerLogins *serverLogins(const std::string &command, zclsrv::Store &store) {
    // The pointer form of dynamic_cast yields null for a store of another type instead of
    // throwing. The result points into the caller's store and is valid only while that store
    // lives, so it must not be deleted or kept longer.
    auto *logins = dynamic_cast<ServerLogins *>(&store);
    if (!logins)
        std::fprintf(stderr,
                     "%s: logins with a password are kept by a zcl-server; name it with "
                     "--server URL (or ZCL_SERVER) and log in first. The local store knows its "
                     "users by their login on this machine.\n",
                     command.c_str());
    return logins;
}

// The new password: asked twice on a terminal, else one line of standard input.
bool newPassword(const std::string &command, const std::string &user, std::string *password) {
    // On true the password is in the caller's string, and the caller has to wipe it after use.
    const std::string prompt = "New password for " + user + ": ";
    if (!readSecret(prompt.c_str(), password)) {
        std::fprintf(stderr, "%s: no password given; nothing changed.\n", command.c_str());
        return false;
    }
    // Piped input has no typing errors to catch, so one reading is enough and no second line is
    // consumed.
    if (!isatty(STDIN_FILENO)) return true;
    std::string again;
    const bool same = readSecret("Again: ", &again) && again == *password;
    // Wiped before the result is looked at, so the copy is cleared whether or not the two entries
    // match. A failed second reading counts as a mismatch.
    wipe(again);
    if (!same) {
        wipe(*password);
        std::fprintf(stderr, "%s: the passwords differ; nothing changed.\n", command.c_str());
    }
    return same;
}

// Role and kind of store are both settled before the password prompt, so nobody types a password
// for a request that can't be carried out.
int userAdd(const std::string &command, const Args &args) {
    Options options(command);
    std::string user;
    std::unique_ptr<zclsrv::Store> store;
    const int early = openForUser(options, args, zclsrv::Access::kWrite, &user, &store);
    if (early >= 0) return early;
    // No default here, unlike in userGrant: text that names no role ends the command.
    const std::string role = options.value("role");
    if (!zclsrv::roleNamed(role))
        return options.fail("give the role with --role admin or --role operator");
    ServerLogins *logins = serverLogins(command, *store);
    if (!logins) return kExitToolFailure;
    std::string password, why;
    if (!newPassword(command, user, &password)) return kExitUsage;
    const bool added = logins->addLogin(user, role, password, &why);
    // Comes before the result is tested so that the failure path clears the password as well.
    wipe(password);
    if (!added) return cannot(command, "add '" + user + "'", why);
    note(user + " may now log in to " + store->path() + " as " + role + ".");
    return kExitOk;
}

// One's own password is changed with the current one (asked first, or the first line of
// standard input); an admin resets another user's.
int userPasswd(const std::string &command, const Args &args) {
    Options options(command);
    std::string user;
    std::unique_ptr<zclsrv::Store> store;
    // The final true lets users without the admin role through for their own name.
    const int early = openForUser(options, args, zclsrv::Access::kWrite, &user, &store, true);
    if (early >= 0) return early;
    ServerLogins *logins = serverLogins(command, *store);
    if (!logins) return kExitToolFailure;
    // The choice between the two calls rests on the user the store reports, not on actingUser(),
    // which openForUser used for the role check.
    const bool own = user == store->user();
    std::string current, password, why;
    // Must be read before the new password: with piped input the first line is the current one and
    // the second the new one.
    if (own && !readSecret(("Current password for " + user + ": ").c_str(), &current)) {
        std::fprintf(stderr, "%s: no current password given; nothing changed.\n", command.c_str());
        return kExitUsage;
    }
    const bool given = newPassword(command, user, &password);
    // The && keeps the store from being called when no new password was obtained; newPassword has
    // then already printed its message.
    const bool changed = given && (own ? logins->setPassword(current, password, &why)
                                       : logins->resetPassword(user, password, &why));
    // Both strings are cleared ahead of the returns below, so no new password, a failed change and
    // a success all pass through here.
    wipe(current);
    wipe(password);
    if (!given) return kExitUsage;
    if (!changed) return cannot(command, "change the password of '" + user + "'", why);
    note("The password of " + user + " on " + store->path() + " was changed; " +
         (own ? "your other sessions ended." : "the user's sessions ended."));
    return kExitOk;
}

int userDelete(const std::string &command, const Args &args) {
    Options options(command);
    std::string user;
    std::unique_ptr<zclsrv::Store> store;
    const int early = openForUser(options, args, zclsrv::Access::kWrite, &user, &store);
    if (early >= 0) return early;
    ServerLogins *logins = serverLogins(command, *store);
    if (!logins) return kExitToolFailure;
    // Deleting a login takes the role with it, so the last admin is protected here just as in a
    // revoke.
    if (isLastAdmin(command, *store, user)) return kExitRefused;
    std::string why;
    if (!logins->deleteLogin(user, &why)) return cannot(command, "delete '" + user + "'", why);
    note("The login of " + user + " on " + store->path() +
         " was deleted with the user's role; the user's sessions ended.");
    return reportChange(options, "delete", {},
                        nlohmann::json::array({{{"name", user}, {"role", nullptr}}}));
}

// Works out the path without opening a store, so neither an existing store nor a role is asked
// for.
int storePath(const std::string &command, const Args &args) {
    Options options(command);
    const int early = prepare(options, args, 0, "");
    if (early >= 0) return early;
    const std::string path = zclsrv::Store::defaultPath();
    if (path.empty()) {
        std::fprintf(stderr, "%s: no store path: set ZCL_STORE (or XDG_DATA_HOME or HOME).\n",
                     command.c_str());
        return kExitToolFailure;
    }
    if (options.has("json")) {
        printJson({{"store", path}, {"key", CRY_KeyFilePath()}});
        return kExitOk;
    }
    std::printf("%s\n", path.c_str());
    return kExitOk;
}

// "admin", "operator" or "no role".
std::string roleOf(zclsrv::Store &store, const std::string &user) {
    const std::optional<zclsrv::Role> role = store.roleOf(user);
    return role ? zclsrv::roleName(*role) : "no role";
}

// Opening with kCreate is the whole of the work; what follows only reports the paths and the role
// the acting user holds in the opened store.
int storeInit(const std::string &command, const Args &args) {
    Options options(command);
    std::unique_ptr<zclsrv::Store> store;
    const int early = prepareWithStore(options, args, 0, "", zclsrv::Access::kCreate, &store);
    if (early >= 0) return early;
    const std::string me = actingUser();
    if (options.has("json")) {
        printJson({{"action", "init"},
                   {"systems", nlohmann::json::array()},
                   {"users", nlohmann::json::array({userToJson(me, roleOf(*store, me))})},
                   {"store", store->path()},
                   {"key", CRY_KeyFilePath()}});
        return kExitOk;
    }
    std::fputs(renderFields({{"Store", store->path()},
                             {"Key", CRY_KeyFilePath()},
                             {"You", me + " (" + roleOf(*store, me) + ")"}})
                   .c_str(),
               stdout);
    return kExitOk;
}

// Connects each subcommand word with its handler. A new one needs a row here and a function that
// takes the command text and the arguments and returns the exit status.
const Subcommand kUserSubcommands[] = {{"list", userList},     {"grant", userGrant},
                                       {"revoke", userRevoke}, {"add", userAdd},
                                       {"passwd", userPasswd}, {"delete", userDelete}};
const Subcommand kStoreSubcommands[] = {{"path", storePath}, {"init", storeInit}};

}  // namespace

int runUser(const Args &args) { return runGroup("user", kUserSubcommands, args); }
int runStore(const Args &args) { return runGroup("store", kStoreSubcommands, args); }

}  // namespace zcltool
