// process.h - runs a program as a child process with pipes on its standard input,
// output and error, an environment of the caller's choosing, and a time limit.
//
//   Process child({"/bin/cat"}, {"PATH=/usr/bin"});
//   child.start();
//   child.write("hello\n");
//   child.waitForOutput("hello", std::chrono::seconds(10));
//   ProcessResult result = child.finish(std::chrono::seconds(10));
//
// A child still running when its limit ends is killed (SIGKILL); the result says so.
#ifndef ZCL_E2E_PROCESS_H
#define ZCL_E2E_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

struct ProcessResult {
    int exitCode = -1;  // -1 when the child did not exit normally
    int signal = 0;     // the signal that ended it, or 0
    bool timedOut = false;
    std::string out, err;
};

class Process {
public:
    // `argv[0]` is the program's path; `env` entries are "NAME=VALUE".
    Process(std::vector<std::string> argv, std::vector<std::string> env);
    ~Process();

    // The child runs as user `uid` and group `gid` (the caller must be allowed to).
    void runAs(uid_t uid, gid_t gid) {
        uid_ = uid;
        gid_ = gid;
    }
    // Starts the child; false with `*why` when it cannot be started.
    bool start(std::string *why);
    pid_t pid() const { return pid_; }
    // Writes to the child's standard input; false once that is closed.
    bool write(const std::string &text);
    void closeInput();
    // Writes `text` to the child's standard input while reading its output (so that
    // neither side waits for the other), until all of it is written, the child stops
    // reading (its input closed or its end) or `limit` passes. Returns how many bytes the
    // child's input took, the pipe's buffer included.
    std::size_t feed(const std::string &text, std::chrono::milliseconds limit);
    // Sends `signal` to the child while it runs; false when it is not running.
    bool sendSignal(int signal);
    // Reads output until standard output holds `text`; false when the child ended or
    // the limit passed first.
    bool waitForOutput(const std::string &text, std::chrono::milliseconds limit);
    // Closes standard input, reads everything and waits for the end.
    ProcessResult finish(std::chrono::milliseconds limit);
    const std::string &outSoFar() const { return result_.out; }

private:
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    // Reads what is ready on stdout and stderr, waiting at most `wait`; false when both
    // are at their end.
    bool pump(std::chrono::milliseconds wait);
    void kill();

    std::vector<std::string> argv_, env_;
    pid_t pid_ = -1;
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
    int in_ = -1, out_ = -1, err_ = -1;
    ProcessResult result_;
};

// Runs `argv` with `input` on its standard input and returns what it did.
// `uid` other than -1: as that user (and `gid`).
ProcessResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  const std::string &input, std::chrono::milliseconds limit,
                  uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));

}  // namespace e2e

#endif
