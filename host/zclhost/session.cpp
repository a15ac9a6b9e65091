// session.cpp - who runs the command and whether that user may configure systems.
//
// The zcl tool sets the session once it knows the user and the server's answer:
//   zclSetSession("alice", store.mayConfigure("alice"));
// getUserAuthorization then answers 1 for an authorized user and 0 otherwise: also when
// no session was set, and for a session without a user name.
#include <string>

#include "zclhostext.h"

namespace {

struct Session {
    bool set = false;
    bool authorized = false;
    std::string user;
};

Session &session() {
    static auto *current = new Session();  // kept to the end of the process
    return *current;
}

}  // namespace

void zclSetSession(const char *user, int authorized) {
    try {
        session().user = user ? user : "";
    } catch (...) {
        session().user.clear();
        authorized = 0;  // a session of unknown user grants nothing
    }
    session().set = true;
    session().authorized = authorized != 0 && !session().user.empty();
}

const char *zclSessionUser(void) { return session().user.c_str(); }

void zclClearSession(void) {
    session().set = false;
    session().authorized = false;
    session().user.clear();
}

int getUserAuthorization(void) { return session().set && session().authorized ? 1 : 0; }
