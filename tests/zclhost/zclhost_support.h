// zclhost_support.h - helpers of the libzclhost tests: a temporary folder, environment
// settings restored at scope end, and a capture of what reaches standard output.
#ifndef ZCLHOST_SUPPORT_H
#define ZCLHOST_SUPPORT_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace zcltest {

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zclhost.XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or unsets, with a null value) an environment variable until the scope ends.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Sends file descriptor `fd` (standard output unless told) to a file until finish().
// text() reads what has reached the file so far without flushing stdout, which tells
// whether the code under test flushed. Keep assertions after finish(): gtest reports
// failures on standard output.
class StreamCapture {
public:
    explicit StreamCapture(int fd) : target_(fd), path_(dir_.file("stream")) {
        std::fflush(stdout);
        std::fflush(stderr);
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0600);
        saved_ = dup(target_);
        dup2(fd_, target_);
    }
    ~StreamCapture() { finish(); }
    std::string text() const { return readFile(path_); }
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            std::fflush(stderr);
            dup2(saved_, target_);
            close(saved_);
            close(fd_);
            saved_ = -1;
        }
        return readFile(path_);
    }
    // Sends `other` (standard error) to the same file, in the order of the writes.
    void alsoCapture(int other) {
        std::fflush(stderr);
        otherSaved_ = dup(other);
        other_ = other;
        dup2(fd_, other);
    }
    void restoreOther() {
        if (otherSaved_ < 0) return;
        std::fflush(stderr);
        dup2(otherSaved_, other_);
        close(otherSaved_);
        otherSaved_ = -1;
    }

private:
    TempDir dir_;
    int target_;
    std::string path_;
    int fd_ = -1;
    int saved_ = -1;
    int other_ = -1;
    int otherSaved_ = -1;
};

// Standard output and standard error, as a terminal shows them, in one text.
class StdoutCapture {
public:
    StdoutCapture() : capture_(STDOUT_FILENO) { capture_.alsoCapture(STDERR_FILENO); }
    ~StdoutCapture() { finish(); }
    std::string text() const { return capture_.text(); }
    std::string finish() {
        capture_.restoreOther();
        return capture_.finish();
    }

private:
    StreamCapture capture_;
};

}  // namespace zcltest

#endif
