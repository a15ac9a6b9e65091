// firstcall.cpp - fuzz target: the command's first call with an operator's argument
// vector (the input's NUL-separated words), then, when it asks for a request, the call
// that ends the run as for a request not sent. The command must keep to the request
// buffer, raise one of its flags, and end the run when told the request was not sent.
#include <cstring>
#include <memory>

#include "fuzzcheck.h"
#include "zclhostext.h"

extern "C" int configuresystem(int argc, char **argv, char **pSelectRequest,
                               const char *responseText, int statusCode, int *pContinuation,
                               char *processed, char *sendSoapReq);

namespace {

char *g_buffer = nullptr;  // exactly ZCL_REQUEST_BUFFER_SIZE bytes: a write past it is caught

// One call as the host makes it; false when the command broke the buffer's contract.
bool call(std::vector<char *> &argv, int continuation, int status, char *processed, char *send) {
    char *slot = g_buffer;
    g_buffer[0] = '\0';
    *processed = 'N';
    *send = 'N';
    configuresystem(static_cast<int>(argv.size()) - 1, argv.data(), &slot, "", status,
                    &continuation, processed, send);
    return slot == g_buffer && std::memchr(g_buffer, '\0', ZCL_REQUEST_BUFFER_SIZE) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("ZCL_CATALOG_DIR", ZCL_FUZZ_CATALOG_DIR, 1);
    zclfuzz::quietStandardStreams();
    g_buffer = new char[ZCL_REQUEST_BUFFER_SIZE];
    zclSetSession("fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return 0;
    std::vector<std::string> words = zclfuzz::words(data, size, 64);
    std::string tool = "zcl", command = "configuresystem";
    std::vector<char *> argv{&tool[0], &command[0]};
    for (std::string &word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);

    char processed = 'N', send = 'N';
    FUZZ_CHECK(call(argv, 0, ZCL_STATUS_OK, &processed, &send));
    FUZZ_CHECK(processed == 'Y' || send == 'Y');
    if (processed != 'Y') {
        FUZZ_CHECK(call(argv, 1, ZCL_STATUS_NOT_SENT, &processed, &send));
        FUZZ_CHECK(processed == 'Y');
    }
    std::fflush(stdout);
    return 0;
}
