// fakecommand.cpp - libzclfake.so, a command library for the end-to-end tests of the
// zcl host: commands that misbehave on purpose, and one that sends any request.
//
//   fakesend REQUEST   sends REQUEST; on the answer leaves the plain text
//                      "fakesend: status=N bytes=M" and ends with 0 (status 0) or 8
//   fakesilent         ends its first call raising neither flag (a contract breach)
//   fakeloop           asks for the node list again and again, never ending its run
#include <cstdio>
#include <cstring>

#include "zclhost.h"

namespace {

int fakesend(int argc, char **argv, char **pSelectRequest, const char *responseText, int statusCode,
             int *pContinuation, char *processed, char *sendSoapReq) {
    if (*pContinuation == 0) {
        const char *request = argc > 2 ? argv[2] : "";
        std::snprintf(*pSelectRequest, ZCL_REQUEST_BUFFER_SIZE, "%s", request);
        *sendSoapReq = 'Y';
        return 0;
    }
    std::snprintf(*pSelectRequest, ZCL_REQUEST_BUFFER_SIZE, "fakesend: status=%d bytes=%zu",
                  statusCode, std::strlen(responseText ? responseText : ""));
    *processed = 'Y';
    return statusCode == 0 ? 0 : 8;
}

int fakesilent(int, char **, char **, const char *, int, int *, char *, char *) { return 0; }

int fakeloop(int, char **, char **pSelectRequest, const char *, int, int *, char *,
             char *sendSoapReq) {
    std::strcpy(*pSelectRequest, "SELECT NODE FROM Z9SRV.INODESTS");
    *sendSoapReq = 'Y';
    return 0;
}

CNT1_Entry entries[] = {{"fakesend", fakesend}, {"fakesilent", fakesilent}, {"fakeloop", fakeloop}};
CNT1_Contents contents = {"zclfake", entries, 3u};

}  // namespace

extern "C" QAR_API void cnt1entd(void) { wrxcnmnt(&contents, 0); }
