// cycle.cpp - the request cycle between a command and the management server (cycle.h).
#include "cycle.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "zclhostext.h"

namespace zcltool {
namespace {

TRC1_Block g_traceBlock = {0u, 0u, "zclRunCycle", __FILE__};

unsigned traceFlags() {
    return g_traceBlock.generation == TRC1_generation ? g_traceBlock.flags
                                                      : TRC1_Sync(&g_traceBlock);
}

// The host's side of one run: the request buffer, the flags and the answer handed back.
class HostState {
public:
    // Only the first byte is set before each call: the command writes a text that ends
    // with a NUL, and the checks read no further than that.
    HostState() : buffer_(new char[ZCL_REQUEST_BUFFER_SIZE]), slot_(buffer_.get()) {
        buffer_[0] = '\0';
    }

    int call(const CommandModule &command, std::vector<char *> &argv, int continuation,
             const std::string &answer, int status) {
        processed_ = 'N';
        sendSoapReq_ = 'N';
        buffer_[0] = '\0';
        int flag = continuation;
        return command.entry(static_cast<int>(argv.size()) - 1, argv.data(), &slot_, answer.c_str(),
                             status, &flag, &processed_, &sendSoapReq_);
    }

    // Empty when the command kept to the buffer's contract, else what it broke.
    std::string contractBreach() const {
        if (slot_ != buffer_.get()) return "it replaced the request buffer";
        if (!std::memchr(buffer_.get(), '\0', ZCL_REQUEST_BUFFER_SIZE))
            return "it filled the request buffer without ending the text";
        return "";
    }

    bool processed() const { return processed_ == 'Y'; }
    bool wantsSend() const { return sendSoapReq_ == 'Y'; }
    std::string text() const { return buffer_.get(); }

private:
    std::unique_ptr<char[]> buffer_;
    char *slot_;
    char processed_ = 'N';
    char sendSoapReq_ = 'N';
};

zclsrv::Reply deliver(zclsrv::Transport &transport, const std::string &request,
                      std::string *fault) {
    try {
        return transport.send(request);
    } catch (const std::bad_alloc &) {
        throw;  // the cycle answers a lack of memory itself
    } catch (const std::exception &e) {
        *fault = std::string("the transport failed: ") + e.what();
    } catch (...) {
        *fault = "the transport failed";
    }
    return zclsrv::Reply{};
}

// Hands the command's request to the gate and the transport: false when the run ended
// there (cancelled, or a contract breach in the closing call), with `*outcome` set;
// otherwise `*status` and `*answer` are the reply for the next call. May throw
// std::bad_alloc.
bool sendRequest(const CommandModule &command, std::vector<char *> &argv, HostState &host,
                 zclsrv::Transport &transport, RequestGate &gate, CycleOutcome *outcomeOut,
                 int *statusOut, std::string *answerOut) {
    CycleOutcome &outcome = *outcomeOut;
    const std::string request = host.text();
    const int queryType = command.queryType ? *command.queryType : -1;
    if (!gate.allow(PendingRequest{request, queryType})) {
        // The command ends its run as for a request that failed; its message code is
        // not the operator's news, the cancellation is.
        outcome.result = host.call(command, argv, 1, std::string(), ZCL_STATUS_NOT_SENT);
        ++outcome.calls;
        outcome.fault = host.contractBreach();
        if (!outcome.fault.empty()) return false;
        if (!host.processed()) {
            outcome.fault = "it did not end its run after a request was not sent";
            return false;
        }
        outcome.end = CycleOutcome::End::kCancelled;
        return false;
    }

    zclsrv::Reply reply = deliver(transport, request, &outcome.fault);
    if (!outcome.fault.empty()) return false;
    if (traceFlags() & TRC1_DETAIL)
        TRC1_PrintfLevel(&g_traceBlock, __LINE__, TRC1_DETAIL,
                         "query type [%d] sent, status [%d], %zu bytes back", queryType,
                         reply.status, reply.text.size());
    if (reply.status != ZCL_STATUS_OK)
        outcome.transportFailures.push_back({reply.status, reply.text});
    *statusOut = reply.status;
    *answerOut = std::move(reply.text);
    return true;
}

}  // namespace

CycleOutcome runCycle(const CommandModule &command, std::vector<char *> &argv,
                      zclsrv::Transport &transport, RequestGate &gate, int maxCalls) {
    CycleOutcome outcome;
    HostState host;
    int continuation = 0;
    int status = ZCL_STATUS_OK;
    std::string answer;

    while (true) {
        if (outcome.calls >= maxCalls) {
            outcome.fault =
                "it made more than " + std::to_string(maxCalls) + " calls without ending its run";
            return outcome;
        }
        ++outcome.calls;
        outcome.result = host.call(command, argv, continuation, answer, status);
        outcome.fault = host.contractBreach();
        if (!outcome.fault.empty()) return outcome;
        if (host.processed()) {
            outcome.end = CycleOutcome::End::kFinished;
            outcome.finalText = host.text();
            return outcome;
        }
        if (!host.wantsSend()) {
            outcome.fault = "a call ended with neither a request nor the end of its run";
            return outcome;
        }

        // Lacking memory for the request, the host hands the command a failure status, so
        // that its run still ends with a message code and keeps nothing allocated.
        try {
            if (!sendRequest(command, argv, host, transport, gate, &outcome, &status, &answer))
                return outcome;
        } catch (const std::bad_alloc &) {
            status = kStatusNoMemory;
            answer = std::string();
            try {
                outcome.transportFailures.push_back({kStatusNoMemory, std::string()});
            } catch (const std::bad_alloc &) {
            }
        }
        continuation = 1;
    }
}

}  // namespace zcltool
