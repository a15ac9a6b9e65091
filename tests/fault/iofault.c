/* iofault.c - an LD_PRELOAD library that makes the store's file operations fail, for
 * the fault-injection tests (store_fault_test.cpp). Set in the environment:
 *
 *   ZCL_IOFAULT=KIND:ERRNO:K    KIND write (write, pwrite, writev, pwritev), read (read,
 *                               pread), sync (fsync, fdatasync) or open (an open for
 *                               writing); ERRNO ENOSPC,
 *                               EIO or EROFS; the K-th such call fails, and for ENOSPC and
 *                               EROFS every later one too (a full disk stays full)
 *   ZCL_IOFAULT_DIR=FOLDER      only files in FOLDER count
 *   ZCL_IOFAULT_REPORT=FILE     a line is appended to FILE at each failed call
 *
 *   ZCL_IOFAULT=sync:EIO:2 ZCL_IOFAULT_DIR=/tmp/s LD_PRELOAD=libiofault.so zcl ...  */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum kind { KIND_NONE, KIND_WRITE, KIND_READ, KIND_SYNC, KIND_OPEN };

static struct {
    int ready;
    enum kind kind;
    int error;
    long failAt;
    long seen;
    int sticky;
    char dir[4096];
} g;

static void setup(void) {
    if (g.ready) return;
    g.ready = 1;
    const char *setting = getenv("ZCL_IOFAULT"), *dir = getenv("ZCL_IOFAULT_DIR");
    char kind[16], error[16];
    if (!setting || !dir || sscanf(setting, "%15[a-z]:%15[A-Z]:%ld", kind, error, &g.failAt) != 3)
        return;
    g.kind = strcmp(kind, "write") == 0  ? KIND_WRITE
             : strcmp(kind, "read") == 0 ? KIND_READ
             : strcmp(kind, "sync") == 0 ? KIND_SYNC
             : strcmp(kind, "open") == 0 ? KIND_OPEN
                                         : KIND_NONE;
    g.error = strcmp(error, "ENOSPC") == 0 ? ENOSPC : strcmp(error, "EROFS") == 0 ? EROFS : EIO;
    g.sticky = g.error != EIO;
    snprintf(g.dir, sizeof g.dir, "%s/", dir);
}

static int inFolder(const char *path) { return path && strncmp(path, g.dir, strlen(g.dir)) == 0; }

static int fdInFolder(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    return inFolder(path);
}

/* True when this call is to fail (errno is set). */
static int fails(enum kind kind, int counts) {
    setup();
    if (g.kind != kind || !counts) return 0;
    ++g.seen;
    if (g.seen < g.failAt || (!g.sticky && g.seen > g.failAt)) return 0;
    const char *report = getenv("ZCL_IOFAULT_REPORT");
    if (report) {
        FILE *out = fopen(report, "a");
        if (out) {
            fprintf(out, "call %ld failed\n", g.seen);
            fclose(out);
        }
    }
    errno = g.error;
    return 1;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void *data, size_t size) {
    if (fails(KIND_WRITE, fdInFolder(fd))) return -1;
    return NEXT(write)(fd, data, size);
}
ssize_t pwrite(int fd, const void *data, size_t size, off_t at) {
    if (fails(KIND_WRITE, fdInFolder(fd))) return -1;
    return NEXT(pwrite)(fd, data, size, at);
}
ssize_t pwrite64(int fd, const void *data, size_t size, off64_t at) {
    if (fails(KIND_WRITE, fdInFolder(fd))) return -1;
    return NEXT(pwrite64)(fd, data, size, at);
}
ssize_t writev(int fd, const struct iovec *parts, int count) {
    if (fails(KIND_WRITE, fdInFolder(fd))) return -1;
    return NEXT(writev)(fd, parts, count);
}
ssize_t pwritev(int fd, const struct iovec *parts, int count, off_t at) {
    if (fails(KIND_WRITE, fdInFolder(fd))) return -1;
    return NEXT(pwritev)(fd, parts, count, at);
}
ssize_t read(int fd, void *data, size_t size) {
    if (fails(KIND_READ, fdInFolder(fd))) return -1;
    return NEXT(read)(fd, data, size);
}
ssize_t pread(int fd, void *data, size_t size, off_t at) {
    if (fails(KIND_READ, fdInFolder(fd))) return -1;
    return NEXT(pread)(fd, data, size, at);
}
ssize_t pread64(int fd, void *data, size_t size, off64_t at) {
    if (fails(KIND_READ, fdInFolder(fd))) return -1;
    return NEXT(pread64)(fd, data, size, at);
}
int fsync(int fd) {
    if (fails(KIND_SYNC, fdInFolder(fd))) return -1;
    return NEXT(fsync)(fd);
}
int fdatasync(int fd) {
    if (fails(KIND_SYNC, fdInFolder(fd))) return -1;
    return NEXT(fdatasync)(fd);
}

static int forWriting(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

int open(const char *path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0;
    va_end(rest);
    if (fails(KIND_OPEN, forWriting(flags) && inFolder(path))) return -1;
    return NEXT(open)(path, flags, mode);
}
int open64(const char *path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0;
    va_end(rest);
    if (fails(KIND_OPEN, forWriting(flags) && inFolder(path))) return -1;
    return NEXT(open64)(path, flags, mode);
}
