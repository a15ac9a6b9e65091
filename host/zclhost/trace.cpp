// trace.cpp - the host's trace facility: TRC1_Sync, TRC1_Event, TRC1_Printf,
// TRC1_PrintfLevel, TRC1_Reload.
//
// Settings, read on first use and again by TRC1_Reload, never per call:
//   ZCL_TRACE       levels, comma-separated and case-insensitive: error, detail, flow, or
//                   all; unknown words are ignored; unset or empty: tracing off
//   ZCL_TRACE_FILE  file the lines are appended to (created 0600, never through a
//                   symbolic link); unset or empty, standard error. A file that cannot be
//                   opened, is not a regular file of the effective user, or is one that
//                   zclProtectFromTrace named (the store, its key) is refused with one
//                   warning line, and the lines go to standard error
//
// One line per event or printf, written with one write():
//   2026-12-22T15:40:01.123Z FLOW  configuresystem qarcliconfiguresystem.cpp:120 entry
//   2026-12-22T15:40:01.124Z FLOW  configuresystem qarcliconfiguresystem.cpp:161 exit result=0
//   2026-12-22T15:40:01.124Z DETAIL deleteValuesArray qarcliutil.cpp:88 arraySize [3] elements
// The level of a line: TRC1_PrintfLevel is told it, and marks the line DETAIL or ERROR.
// TRC1_Printf is not (its caller checked a level the block does not record), so its line
// is marked DETAIL or ERROR when only that one of the two is on, and TRACE when both are.
// Line ends inside the text are shown as \n and \r; a text longer than kMaxText bytes is
// cut and marked "...[truncated]".
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zclhostext.h"
#include "zclhostint.h"
#include "zcltime.h"

QAR_API unsigned int TRC1_generation = 1;

namespace {

constexpr std::size_t kMaxText = 64 * 1024;
constexpr const char *kTruncated = "...[truncated]";

// Trivially destructible, so tracing still works while other libraries unload.
struct TraceState {
    bool loaded;
    unsigned flags;
    int fd;  // 2, or a file of our own
};
TraceState g_state = {false, 0u, STDERR_FILENO};

unsigned levelOfWord(const char *word, std::size_t length) {
    static const struct {
        const char *word;
        unsigned flags;
    } words[] = {{"error", TRC1_ERROR},
                 {"detail", TRC1_DETAIL},
                 {"flow", TRC1_FLOW},
                 {"all", TRC1_ERROR | TRC1_DETAIL | TRC1_FLOW}};
    for (const auto &entry : words)
        if (std::strlen(entry.word) == length && strncasecmp(entry.word, word, length) == 0)
            return entry.flags;
    return 0u;
}

unsigned parseLevels(const char *text) {
    unsigned flags = 0u;
    if (!text) return flags;
    const char *p = text;
    while (*p) {
        const char *end = std::strchr(p, ',');
        if (!end) end = p + std::strlen(p);
        const char *first = p, *last = end;
        while (first < last && (*first == ' ' || *first == '\t')) ++first;
        while (last > first && (last[-1] == ' ' || last[-1] == '\t')) --last;
        flags |= levelOfWord(first, static_cast<std::size_t>(last - first));
        p = *end ? end + 1 : end;
    }
    return flags;
}

void writeAll(int fd, const char *data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Files the trace must never write into; a plain pointer, as for TraceState.
std::vector<std::string> *g_protected = nullptr;

// Why the opened trace file `fd` (named `path`) is refused, or "".
std::string refusal(int fd, const char *path) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != geteuid()) return "it belongs to another user";
    if (!g_protected) return "";
    for (const std::string &file : *g_protected) {
        struct stat other {};
        if (file == path || (stat(file.c_str(), &other) == 0 && other.st_dev == st.st_dev &&
                             other.st_ino == st.st_ino))
            return "it is " + file + ", which the trace must not write into";
    }
    return "";
}

void warn(const char *path, const std::string &why) {
    std::string warning = "zcl: trace file ";
    warning.append(path).append(" refused (").append(why);
    warning.append("); tracing to standard error\n");
    writeAll(STDERR_FILENO, warning.data(), warning.size());
}

void loadSettings() {
    if (g_state.fd != STDERR_FILENO) close(g_state.fd);
    g_state.fd = STDERR_FILENO;
    g_state.flags = parseLevels(std::getenv("ZCL_TRACE"));
    g_state.loaded = true;
    const char *path = std::getenv("ZCL_TRACE_FILE");
    if (g_state.flags == 0u || !path || !*path) return;
    const int fd = open(
        path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        warn(path, errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
        return;
    }
    try {
        const std::string why = refusal(fd, path);
        if (why.empty()) {
            g_state.fd = fd;
            return;
        }
        warn(path, why);
    } catch (...) {
    }
    close(fd);
}

void ensureLoaded() {
    if (!g_state.loaded) loadSettings();
}

void appendTime(std::string &line) { line.append(zcltime::utcNow()); }

const char *baseName(const char *path) {
    if (!path) return "?";
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Appends `text` with line ends made visible, at most kMaxText bytes of it.
void appendText(std::string &line, const char *text, bool cut) {
    const std::size_t start = line.size();
    for (const char *p = text; *p; ++p) {
        if (line.size() - start >= kMaxText) {
            cut = true;
            break;
        }
        if (*p == '\n') {
            line.append("\\n");
        } else if (*p == '\r') {
            line.append("\\r");
        } else {
            line.push_back(*p);
        }
    }
    if (cut) line.append(kTruncated);
}

void writeLine(const TRC1_Block *block, int lineNo, const char *level, const char *text, bool cut) {
    try {
        std::string line;
        line.reserve(128 + std::strlen(text));
        appendTime(line);
        char head[16];
        std::snprintf(head, sizeof head, " %-5s ", level);
        line.append(head);
        line.append(block && block->function ? block->function : "?");
        line.append(" ").append(baseName(block ? block->file : nullptr));
        line.append(":").append(std::to_string(lineNo)).append(" ");
        appendText(line, zclhost::masked(text).c_str(), cut);
        line.push_back('\n');
        writeAll(g_state.fd, line.data(), line.size());
    } catch (...) {
        // Out of memory: the line is dropped; tracing never fails its caller.
    }
}

// Formats at most kMaxText bytes of the printf text and writes the line.
void writeFormatted(const TRC1_Block *block, int lineNo, const char *level, const char *format,
                    va_list args) {
    if (!format) return;
    va_list probe;
    va_copy(probe, args);
    const int needed = std::vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    if (needed < 0) {
        writeLine(block, lineNo, level, "[trace text cannot be formatted]", false);
        return;
    }
    const std::size_t length = static_cast<std::size_t>(needed);
    const std::size_t kept = length < kMaxText ? length : kMaxText;
    char *text = static_cast<char *>(std::malloc(kept + 1));
    if (!text) return;
    std::vsnprintf(text, kept + 1, format, args);
    writeLine(block, lineNo, level, text, kept < length);
    std::free(text);
}

bool isPrintfLevel(unsigned level) { return level == TRC1_DETAIL || level == TRC1_ERROR; }

const char *levelMark(unsigned level) { return level == TRC1_ERROR ? "ERROR" : "DETAIL"; }

}  // namespace

unsigned int TRC1_Sync(TRC1_Block *block) {
    ensureLoaded();
    if (block) {
        block->flags = g_state.flags;
        block->generation = TRC1_generation;
    }
    return g_state.flags;
}

void zclProtectFromTrace(const char *path) {
    if (!path || !*path) return;
    try {
        if (!g_protected) g_protected = new std::vector<std::string>();
        g_protected->emplace_back(path);
    } catch (...) {
    }
}

void TRC1_Reload(void) {
    loadSettings();
    if (++TRC1_generation == 0u) TRC1_generation = 1u;
}

void TRC1_Event(TRC1_Block *block, int line, int kind, ...) {
    ensureLoaded();
    if (!(g_state.flags & TRC1_FLOW)) return;
    std::string text;
    try {
        if (kind == 1) {
            va_list args;
            va_start(args, kind);
            const int result = va_arg(args, int);
            va_end(args);
            text = "exit result=" + std::to_string(result);
        } else {
            text = kind == 0 ? "entry" : kind == 2 ? "exit" : "event " + std::to_string(kind);
        }
    } catch (...) {
        return;
    }
    writeLine(block, line, "FLOW", text.c_str(), false);
}

void TRC1_Printf(TRC1_Block *block, int line, const char *format, ...) {
    ensureLoaded();
    const unsigned on = g_state.flags & (TRC1_DETAIL | TRC1_ERROR);
    if (!on) return;
    const char *level = on == TRC1_DETAIL ? "DETAIL" : on == TRC1_ERROR ? "ERROR" : "TRACE";
    va_list args;
    va_start(args, format);
    writeFormatted(block, line, level, format, args);
    va_end(args);
}

void TRC1_PrintfLevel(TRC1_Block *block, int line, unsigned int level, const char *format, ...) {
    ensureLoaded();
    if (!isPrintfLevel(level) || !(g_state.flags & level)) return;
    va_list args;
    va_start(args, format);
    writeFormatted(block, line, levelMark(level), format, args);
    va_end(args);
}

namespace zclhost {

void tracePrintf(TRC1_Block *block, int line, unsigned level, const char *format, ...) {
    const unsigned flags =
        block && block->generation == TRC1_generation ? block->flags : TRC1_Sync(block);
    if (!isPrintfLevel(level) || !(flags & level)) return;
    va_list args;
    va_start(args, format);
    writeFormatted(block, line, levelMark(level), format, args);
    va_end(args);
}

}  // namespace zclhost
