// process.cpp - child processes with pipes and a time limit (see process.h).
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Sets the descriptor to -1, the class's mark for a closed end, so closing it a second time does
// nothing.
void closeFd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The result points into `texts`, which must stay alive and unchanged until execve; the closing
// null ends the list, as execve requires.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> out;
    for (std::string &text : texts) out.push_back(&text[0]);
    out.push_back(nullptr);
    return out;
}

// Never negative, because poll takes a negative timeout as no limit. Fractions are cut off: with
// 0.6 ms left this gives 0, which callers treat as expired.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::vector<std::string> env)
    : argv_(std::move(argv)), env_(std::move(env)) {}

Process::~Process() {
    kill();
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
}

bool Process::start(std::string *why) {
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};  // stdin, stdout, stderr
    auto closeAll = [&] {
        for (auto &ends : pipes)
            for (int fd : ends)
                if (fd >= 0) ::close(fd);
    };
    for (auto &ends : pipes) {
        // Close-on-exec drops the original pipe ends at execve. Otherwise the child would hold the
        // write end of its own input and never see it end.
        if (pipe2(ends, O_CLOEXEC) != 0) {
            *why = std::strerror(errno);
            closeAll();
            return false;
        }
    }
    int(&in)[2] = pipes[0];
    int(&out)[2] = pipes[1];
    int(&err)[2] = pipes[2];
    // Prepared before fork: the child only calls async-signal-safe functions.
    std::vector<char *> args = pointers(argv_);
    std::vector<char *> envp = pointers(env_);
    pid_ = fork();
    if (pid_ < 0) {
        *why = std::strerror(errno);
        closeAll();
        return false;
    }
    if (pid_ == 0) {
        // Copies made by dup2 don't inherit close-on-exec, so these three survive execve.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // Groups go first: after setuid the process may no longer have the right to change them.
        // Any failure exits instead of running the program as the wrong user.
        if (uid_ != static_cast<uid_t>(-1) &&
            (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0))
            _exit(126);
        execve(args[0], args.data(), envp.data());
        // Reached only when execve fails. start() still returns true in the parent, so the caller
        // sees this as exit code 127.
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
    return true;
}

// Blocks while the pipe is full and reads no output meanwhile; feed() does both. A short write
// continues from `done`.
bool Process::write(const std::string &text) {
    std::size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return in_ >= 0;
}

void Process::closeInput() { closeFd(in_); }

std::size_t Process::feed(const std::string &text, std::chrono::milliseconds limit) {
    if (in_ < 0) return 0;
    const int flags = fcntl(in_, F_GETFL);
    // With a full pipe, write now fails with EAGAIN instead of blocking past the deadline. The old
    // flags come back at the end, so that write() blocks again.
    fcntl(in_, F_SETFL, flags | O_NONBLOCK);
    const auto deadline = Clock::now() + limit;
    std::size_t done = 0;
    while (done < text.size() && remaining(deadline).count() > 0) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;  // EPIPE: the child reads no more
        } else {
            // Full: the child's output is read while it reads (or waited for).
            pollfd writable = {in_, POLLOUT, 0};
            // Looks for room without waiting, else reads output for up to 10 ms. Once both outputs
            // have ended, pump returns at once, so the second poll keeps the loop from spinning.
            if (poll(&writable, 1, 0) == 0 && !pump(std::chrono::milliseconds(10)))
                poll(&writable, 1, 10);
        }
    }
    fcntl(in_, F_SETFL, flags);
    return done;
}

// The check matters: kill with pid -1 would signal every process the caller may signal.
bool Process::sendSignal(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

bool Process::pump(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    // poll skips negative descriptors, so one stream may already be closed.
    const int ready = poll(fds, 2, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) return false;
    std::string *targets[2] = {&result_.out, &result_.err};
    int *fdsOwned[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // A hang-up is read too, since the pipe may still hold data; only a read of 0 bytes, or an
        // error other than EINTR, closes the stream.
        if (*fdsOwned[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        const ssize_t n = ::read(*fdsOwned[i], buffer, sizeof buffer);
        if (n > 0) {
            targets[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            closeFd(*fdsOwned[i]);
        }
    }
    // Also true when the wait ran out with nothing read, so callers check their own deadline.
    return out_ >= 0 || err_ >= 0;
}

bool Process::waitForOutput(const std::string &text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (result_.out.find(text) == std::string::npos) {
        const auto left = remaining(deadline);
        if (left.count() == 0 || !pump(left)) return result_.out.find(text) != std::string::npos;
    }
    return true;
}

void Process::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The child is reaped, so its pid may be reused; -1 keeps later calls from signalling a
    // stranger.
    pid_ = -1;
}

ProcessResult Process::finish(std::chrono::milliseconds limit) {
    closeInput();
    // One deadline covers both reading the output and waiting for the exit.
    const auto deadline = Clock::now() + limit;
    while (true) {
        const auto left = remaining(deadline);
        if (left.count() == 0) {
            result_.timedOut = true;
            break;
        }
        if (!pump(left)) break;
    }
    if (pid_ > 0) {
        int status = 0;
        pid_t done = 0;
        // Output has ended; the child exits at once, unless it hangs with closed pipes.
        while (!result_.timedOut && (done = waitpid(pid_, &status, WNOHANG)) == 0) {
            if (remaining(deadline).count() == 0) {
                result_.timedOut = true;
                break;
            }
            usleep(1000);
        }
        if (result_.timedOut) {
            // kill() discards the status, so a timed-out result keeps exitCode -1 and signal 0.
            kill();
        } else if (done == pid_) {
            pid_ = -1;
            // Exit status 3 gives exitCode 3 and signal 0; death by SIGKILL gives exitCode -1 and
            // signal 9.
            if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
        }
    }
    closeFd(out_);
    closeFd(err_);
    return result_;
}

ProcessResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  const std::string &input, std::chrono::milliseconds limit, uid_t uid, gid_t gid) {
    Process child(argv, env);
    child.runAs(uid, gid);
    std::string why;
    if (!child.start(&why)) {
        ProcessResult failed;
        failed.err =
            "cannot start " + (argv.empty() ? std::string("(nothing)") : argv[0]) + ": " + why;
        return failed;
    }
    // The result is ignored on purpose: a child may exit without reading all its input, and
    // finish() still collects what it did.
    child.write(input);
    return child.finish(limit);
}

}  // namespace e2e
