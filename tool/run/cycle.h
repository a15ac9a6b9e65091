// cycle.h - the request cycle between a command and the management server.
//
// The first call has continuation 0; every request the command hands over (sendSoapReq
// 'Y') goes through the gate, then the transport, and the command is called again with
// the answer's text and status and continuation 1, until it raises `processed`. A call
// that raises neither flag, or a run longer than kMaxCalls calls, is a command fault and
// stops the cycle. Both flags are reset to 'N' before each call.
//
//   CycleOutcome outcome = runCycle(command, argv, transport, gate);
//   // outcome.end, outcome.result, outcome.finalText, outcome.transportFailures
//
// Nothing here prints: the caller renders the outcome (as text now, as JSON later).
#ifndef ZCL_TOOL_CYCLE_H
#define ZCL_TOOL_CYCLE_H

#include <string>
#include <vector>

#include "zclhost.h"
#include "zclserver.h"

namespace zcltool {

// What the cycle needs of a loaded command.
struct CommandModule {
    CNT1_CommandFunction entry = nullptr;
    const int *queryType = nullptr;  // the command's current query type, when exported
};

// A request the command wants sent.
struct PendingRequest {
    const std::string &text;
    int queryType;  // -1 when the command does not export it
};

// Decides whether a request is sent. A request it holds back gets status
// ZCL_STATUS_NOT_SENT and an empty answer, and the run ends as cancelled.
class RequestGate {
public:
    virtual ~RequestGate() = default;
    virtual bool allow(const PendingRequest &request) = 0;
};

// Lets every request through.
class OpenGate : public RequestGate {
public:
    bool allow(const PendingRequest &) override { return true; }
};

struct TransportFailure {
    int status;
    std::string reason;
};

struct CycleOutcome {
    enum class End {
        kFinished,   // the command ended the run; result and finalText are its own
        kCancelled,  // the gate held a request back; result is that of the closing call
        kFault       // the command broke the host contract; `fault` says how
    };
    End end = End::kFault;
    int result = 0;
    std::string finalText;  // the request buffer after the last call (kFinished)
    std::string fault;
    std::vector<TransportFailure> transportFailures;
    int calls = 0;
};

constexpr int kMaxCalls = 64;

// Status handed to a command for a request the host ran out of memory for (a transport
// failure of the outcome, without a reason); the command ends its run as for any failed
// request.
constexpr int kStatusNoMemory = 0x5A430011;

// Runs one command run. `argv` (argc = argv.size(), then a null entry) must stay valid
// for the whole run.
CycleOutcome runCycle(const CommandModule &command, std::vector<char *> &argv,
                      zclsrv::Transport &transport, RequestGate &gate, int maxCalls = kMaxCalls);

}  // namespace zcltool

#endif
