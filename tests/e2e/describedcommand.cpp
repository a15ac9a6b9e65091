// describedcommand.cpp - libzcldescribed.so, a command library for the end-to-end tests of
// what zcl reads from a command descriptor: `fakeask`, described, and `fakebare`, which the
// descriptor does not describe.
//
//   fakeask -s NAME [-l ITEM ...] [-y]
//       sends one node-status request, of query type 5 (the type the descriptor asks zcl
//       to confirm) or of type 4 when NAME is "plain"; ends with the code "008I@S@1@NAME"
//       (a code of the configuresystem catalog, which the descriptor names) and 0, or
//       with 8 when the request was not sent. -y answers the confirmation in advance.
//   fakebare ANYTHING   sends nothing; leaves the code "008I@S@1@bare"
//
// ZCLDESCRIBED_VERSION set in the environment replaces the descriptor's version, and
// ZCLDESCRIBED_NO_HELP removes its help text, so that a test can hand zcl a descriptor
// it cannot read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zclhost.h"

namespace {

const ZCL_CommandOption kOptions[] = {
    {"-s", "--subject", ZCL_OPTION_ONE_VALUE, "NAME", "what to ask about"},
    {"-l", "--list", ZCL_OPTION_VALUE_LIST, "ITEM", "items, all after one -l"},
    {"-y", "--yes", ZCL_OPTION_NO_VALUE, nullptr, "do not ask"},
};

ZCL_CommandDescriptor descriptorFromEnvironment() {
    ZCL_CommandDescriptor d = {ZCL_COMMAND_DESCRIPTOR_VERSION,
                               "fakeask",
                               "zclconfiguresystemErr.xml",
                               "fakeask -s NAME [-l ITEM ...] [-y]",
                               "Asks before it sends a request of query type 5.\n",
                               kOptions,
                               sizeof kOptions / sizeof kOptions[0],
                               5};
    if (const char *version = std::getenv("ZCLDESCRIBED_VERSION")) {
        d.version = static_cast<unsigned>(std::atoi(version));
    }
    if (std::getenv("ZCLDESCRIBED_NO_HELP")) d.help = nullptr;
    return d;
}

std::string g_subject;

void leave(char **pSelectRequest, const std::string &text) {
    std::snprintf(*pSelectRequest, ZCL_REQUEST_BUFFER_SIZE, "%s", text.c_str());
}

int fakeask(int argc, char **argv, char **pSelectRequest, const char *, int statusCode,
            int *pContinuation, char *processed, char *sendSoapReq) {
    if (*pContinuation == 0) {
        g_subject.clear();
        m_forceFlag = 0;
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) g_subject = argv[++i];
            if (std::strcmp(argv[i], "-y") == 0) m_forceFlag = 1;
        }
        m_currentQueryType = g_subject == "plain" ? 4 : 5;
        leave(pSelectRequest, "SELECT NODE FROM Z9SRV.INODESTS");
        *sendSoapReq = 'Y';
        return 0;
    }
    m_currentQueryType = 0;
    *processed = 'Y';
    if (statusCode != 0) return 8;
    leave(pSelectRequest, "008I@S@1@" + g_subject);
    return 0;
}

int fakebare(int, char **, char **pSelectRequest, const char *, int, int *, char *processed,
             char *) {
    leave(pSelectRequest, "008I@S@1@bare");
    *processed = 'Y';
    return 0;
}

CNT1_Entry entries[] = {{"fakeask", fakeask}, {"fakebare", fakebare}};
CNT1_Contents contents = {"zcldescribed", entries, 2u};

}  // namespace

// Declared, with their visibility, by zclhost.h.
const ZCL_CommandDescriptor zclCommandDescriptor = descriptorFromEnvironment();
int m_currentQueryType = 0;
int m_forceFlag = 0;

// Answers the confirmation as the operator types it: "y" goes ahead.
int confirmRequestExecution(void) {
    std::fputs("fakeask: go ahead? ", stdout);
    std::fflush(stdout);
    if (m_forceFlag) return 1;
    char line[16] = "";
    return std::fgets(line, sizeof line, stdin) && line[0] == 'y';
}

extern "C" QAR_API void cnt1entd(void) { wrxcnmnt(&contents, 0); }
