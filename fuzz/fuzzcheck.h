// fuzzcheck.h - what the fuzz targets share: a check that aborts (so libFuzzer and the
// replay test both report it), input split into NUL-separated words, quiet output and a
// scratch folder.
#ifndef ZCL_FUZZCHECK_H
#define ZCL_FUZZCHECK_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace zclfuzz {

// The input cut at each NUL byte, at most `most` words (the last one keeps the rest).
inline std::vector<std::string> words(const uint8_t *data, size_t size, size_t most) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && out.size() < most) {
            out.emplace_back();
        } else {
            out.back().push_back(static_cast<char>(data[i]));
        }
    }
    return out;
}

// Sends standard output to /dev/null (the targets that display messages would flood it)
// and reads standard input from it (a prompt reads an end of input).
inline void quietStandardStreams() {
    std::fflush(stdout);
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    dup2(null, STDOUT_FILENO);
    dup2(null, STDIN_FILENO);
    close(null);
}

// A private folder for a scratch store, on a memory file system where there is one (the
// store syncs its changes).
inline std::string scratchFolder() {
    const char *const bases[] = {"/dev/shm", std::getenv("TMPDIR"), "/tmp"};
    for (const char *base : bases) {
        if (!base) continue;
        std::string pattern = std::string(base) + "/zcl-fuzz-XXXXXX";
        if (mkdtemp(&pattern[0])) return pattern;
    }
    FUZZ_CHECK(!"no folder for the store");
    return "";
}

}  // namespace zclfuzz

#endif
