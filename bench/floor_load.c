/* floor_load.c - the load of the write-path rows of scripts/bench (bench/write_path_bench):
 * CLIENTS threads, each logged in once, then replaying the requests of a recorded zcl
 * configure run (floor_recording.h) over and over on a connection of its own (HTTP/1.1
 * on 127.0.0.1), each run setting the client's own entry to a value of its own. After
 * WARMUP seconds it counts for SECONDS: the runs finished, their latency and the CPU time
 * of the server process (utime + stime of /proc/PID/stat) per run.
 *
 *   floor_load PORT USER RECORDING CLIENTS WARMUP SECONDS SERVER_PID   (password on stdin)
 *
 * PORT and SERVER_PID may each name several servers of one store, comma-separated
 * ("8001,8002"): client i then talks to the (i mod n)th port, and the CPU is theirs together.
 *
 * Prints one line: runs=N seconds=S runs_per_s=R p50_ms=P p99_ms=P cpu_ms_per_run=C.
 * Exit status 0 when every request was answered 200 and each write said "stored". */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "floor_recording.h"

enum { MAX_CLIENTS = 999, MAX_RUN_MARKS = 4, ANSWER_BYTES = 1 << 16, LOGIN_TRIES = 120 };
enum { MAX_SERVERS = 8 };
enum phase { WARMING, MEASURING, STOPPING };

/* A recorded request as one client sends it: its own entry, the run's value at `marks`. */
struct own_request {
    const struct floor_request *recorded;
    char *body;
    size_t marks[MAX_RUN_MARKS];
    int mark_count;
};

struct client {
    int id, fd;
    pthread_t thread;
    char token[256];
    struct own_request requests[FLOOR_MAX_REQUESTS];
    char *sent; /* the request being sent, headers and body */
    char answer[ANSWER_BYTES + 1];
    size_t answer_length, answer_body;
    double *latencies;
    size_t count, capacity;
    char error[448];
};

static struct {
    unsigned short ports[MAX_SERVERS];
    int servers;
    const char *user;
    char password[1024];
    struct floor_recording recording;
    pthread_barrier_t logged_in;
    atomic_int phase;
} load;

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void sleep_seconds(double seconds) {
    struct timespec t = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    nanosleep(&t, NULL);
}

static int fail(struct client *c, const char *what) {
    if (!c->error[0]) snprintf(c->error, sizeof c->error, "client %d: %s", c->id, what);
    return -1;
}

static int connect_to_server(struct client *c) {
    struct sockaddr_in address = {.sin_family = AF_INET,
                                  .sin_port = htons(load.ports[c->id % load.servers]),
                                  .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    const int one = 1;
    c->fd = socket(AF_INET, SOCK_STREAM, 0);
    if (c->fd < 0 || connect(c->fd, (struct sockaddr *)&address, sizeof address) != 0) {
        if (c->fd >= 0) close(c->fd);
        c->fd = -1;
        return fail(c, "cannot connect to the server");
    }
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return 0;
}

static void disconnect(struct client *c) {
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
}

static int send_all(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        const ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent <= 0) return -1;
        bytes += sent;
        length -= (size_t)sent;
    }
    return 0;
}

/* The value of header `name` in the answer's headers, or NULL. */
static const char *header_value(const char *headers, const char *name) {
    const size_t length = strlen(name);
    for (const char *line = strstr(headers, "\r\n"); line; line = strstr(line + 2, "\r\n"))
        if (strncasecmp(line + 2, name, length) == 0 && line[2 + length] == ':')
            return line + 3 + length + strspn(line + 3 + length, " ");
    return NULL;
}

/* Reads one answer (Content-Length framed): its HTTP status, or -1 (0 when the server
 * had closed the connection before answering). */
static int read_answer(struct client *c) {
    size_t have = 0, headers = 0, length = 0;
    for (;;) {
        if (have == ANSWER_BYTES) return fail(c, "an answer larger than 64 KiB");
        const ssize_t got = recv(c->fd, c->answer + have, ANSWER_BYTES - have, 0);
        if (got <= 0) return have == 0 ? 0 : fail(c, "the server closed the connection");
        have += (size_t)got;
        c->answer[have] = '\0';
        if (!headers) {
            const char *end = strstr(c->answer, "\r\n\r\n");
            if (!end) continue;
            headers = (size_t)(end + 4 - c->answer);
            const char *field = header_value(c->answer, "Content-Length");
            if (!field) return fail(c, "an answer without Content-Length");
            length = strtoul(field, NULL, 10);
        }
        if (have >= headers + length) break;
    }
    c->answer_body = headers;
    c->answer_length = headers + length;
    c->answer[c->answer_length] = '\0';
    const char *connection = header_value(c->answer, "Connection");
    const int status = atoi(c->answer + strcspn(c->answer, " "));
    if (connection && strncasecmp(connection, "close", 5) == 0) disconnect(c);
    return status;
}

/* POST `body` to `path`; the answer's HTTP status, or -1. A connection the server had
 * closed (idle) is opened again and the request sent once more. */
static int post(struct client *c, const char *path, const char *type, const char *body,
                size_t length) {
    const size_t room = length + 512;
    char *request = realloc(c->sent, room);
    if (!request) return fail(c, "no memory");
    c->sent = request;
    int head = snprintf(request, room,
                        "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\n"
                        "Content-Length: %zu\r\n",
                        path, type, length);
    if (c->token[0])
        head +=
            snprintf(request + head, room - (size_t)head, "Authorization: Bearer %s\r\n", c->token);
    head += snprintf(request + head, room - (size_t)head, "\r\n");
    memcpy(request + head, body, length);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (c->fd < 0 && connect_to_server(c)) return -1;
        if (send_all(c->fd, request, (size_t)head + length) == 0) {
            const int status = read_answer(c);
            if (status != 0) return status;
        }
        disconnect(c);
    }
    return fail(c, "the server closed the connection before answering");
}

/* `text` as a JSON string into `out` (`room` bytes); -1 when it does not fit or holds a
 * control character. */
static int json_string(char *out, size_t room, const char *text) {
    size_t n = 0;
    if (room < 3) return -1;
    out[n++] = '"';
    for (; *text; ++text) {
        if ((unsigned char)*text < 0x20 || n + 4 > room) return -1;
        if (*text == '"' || *text == '\\') out[n++] = '\\';
        out[n++] = *text;
    }
    out[n++] = '"';
    out[n] = '\0';
    return 0;
}

static int log_in(struct client *c) {
    char user[256], password[2100], body[2600];
    if (json_string(user, sizeof user, load.user) ||
        json_string(password, sizeof password, load.password))
        return fail(c, "the user or password cannot be sent");
    const int length = snprintf(body, sizeof body, "{\"user\":%s,\"password\":%s}", user, password);
    int status = 429;
    for (int tries = 0; status == 429 && tries < LOGIN_TRIES; ++tries) {
        if (tries) sleep_seconds(0.5); /* the server's hashing pool was full */
        status = post(c, "/api/login", "application/json", body, (size_t)length);
    }
    memset(password, 0, sizeof password);
    memset(body, 0, sizeof body);
    if (status != 200) return status < 0 ? -1 : fail(c, "the login was refused");
    const char *token = strstr(c->answer + c->answer_body, "\"token\":\"");
    if (!token) return fail(c, "the login's answer holds no token");
    token += strlen("\"token\":\"");
    const size_t token_length = strcspn(token, "\"");
    if (token_length >= sizeof c->token) return fail(c, "the login's token is too long");
    memcpy(c->token, token, token_length);
    c->token[token_length] = '\0';
    return 0;
}

/* The client's copies of the recorded requests: its own entry in place of
 * FLOOR_CLIENT_MARK, and where FLOOR_RUN_MARK stands, the run's value to come. */
static int own_requests(struct client *c) {
    const size_t client_mark = strlen(FLOOR_CLIENT_MARK), run_mark = strlen(FLOOR_RUN_MARK);
    for (int i = 0; i < load.recording.count; ++i) {
        struct own_request *r = &c->requests[i];
        r->recorded = &load.recording.requests[i];
        r->body = strdup(r->recorded->body);
        if (!r->body) return fail(c, "no memory");
        for (char *at = strstr(r->body, FLOOR_CLIENT_MARK); at;
             at = strstr(at + client_mark, FLOOR_CLIENT_MARK)) {
            char own[8];
            snprintf(own, sizeof own, "C%03d", c->id);
            memcpy(at, own, client_mark);
        }
        for (char *at = strstr(r->body, FLOOR_RUN_MARK); at && r->mark_count < MAX_RUN_MARKS;
             at = strstr(at + run_mark, FLOOR_RUN_MARK))
            r->marks[r->mark_count++] = (size_t)(at - r->body);
    }
    return 0;
}

/* One replayed run with the value `run`; 0 when every answer was right. */
static int replay(struct client *c, long run) {
    char value[16];
    snprintf(value, sizeof value, "R%010ld", run % 10000000000L);
    for (int i = 0; i < load.recording.count; ++i) {
        struct own_request *r = &c->requests[i];
        for (int m = 0; m < r->mark_count; ++m)
            memcpy(r->body + r->marks[m], value, strlen(FLOOR_RUN_MARK));
        const int status = post(c, r->recorded->path, r->recorded->content_type, r->body,
                                r->recorded->body_length);
        if (status < 0) return -1;
        if (status != 200) {
            char what[384];
            snprintf(what, sizeof what, "%s answered %d: %.120s", r->recorded->path, status,
                     c->answer + c->answer_body);
            return fail(c, what);
        }
        if (r->mark_count && !strstr(c->answer + c->answer_body, "\"stored\":true"))
            return fail(c, "a deploy's answer did not say stored");
    }
    return 0;
}

static int keep_latency(struct client *c, double milliseconds) {
    if (c->count == c->capacity) {
        const size_t capacity = c->capacity ? 2 * c->capacity : 4096;
        double *grown = realloc(c->latencies, capacity * sizeof *grown);
        if (!grown) return fail(c, "no memory");
        c->latencies = grown;
        c->capacity = capacity;
    }
    c->latencies[c->count++] = milliseconds;
    return 0;
}

static void *client_main(void *argument) {
    struct client *c = argument;
    const int ready = own_requests(c) == 0 && log_in(c) == 0;
    pthread_barrier_wait(&load.logged_in);
    for (long run = 1; ready && atomic_load(&load.phase) != STOPPING; ++run) {
        const double start = now_seconds();
        if (replay(c, run)) break;
        const double milliseconds = (now_seconds() - start) * 1000;
        if (atomic_load(&load.phase) == MEASURING && keep_latency(c, milliseconds)) break;
    }
    disconnect(c);
    return NULL;
}

/* The numbers of a comma-separated `list` into `out` (at most MAX_SERVERS): how many, or 0
 * when one is not a positive number. */
static int read_numbers(const char *list, long *out) {
    int n = 0;
    for (const char *at = list; n < MAX_SERVERS; ++n) {
        char *end = NULL;
        out[n] = strtol(at, &end, 10);
        if (end == at || out[n] <= 0) return 0;
        if (*end == '\0') return n + 1;
        if (*end != ',') return 0;
        at = end + 1;
    }
    return 0;
}

/* The CPU seconds (user and system) process `pid` used so far; -1 when unknown. */
static double cpu_seconds(long pid) {
    char path[64], line[1024];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *file = fopen(path, "r");
    if (!file) return -1;
    const int read = fgets(line, sizeof line, file) != NULL;
    fclose(file);
    const char *after_name = read ? strrchr(line, ')') : NULL;
    unsigned long user = 0, system = 0;
    if (!after_name || sscanf(after_name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                              &user, &system) != 2)
        return -1;
    return (double)(user + system) / (double)sysconf(_SC_CLK_TCK);
}

/* The CPU seconds of every process of `pids` together; -1 when one is unknown. */
static double cpu_seconds_of(const long *pids, int count) {
    double total = 0;
    for (int i = 0; i < count; ++i) {
        const double used = cpu_seconds(pids[i]);
        if (used < 0) return -1;
        total += used;
    }
    return total;
}

static int by_value(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Prints the line of figures; 0 when every client ran without a fault. */
static int report(struct client *clients, int count, double seconds, double cpu) {
    size_t total = 0;
    int faults = 0;
    for (int i = 0; i < count; ++i) {
        total += clients[i].count;
        if (clients[i].error[0]) {
            fprintf(stderr, "floor_load: %s\n", clients[i].error);
            ++faults;
        }
    }
    double *all = malloc((total ? total : 1) * sizeof *all);
    if (!all) return 1;
    size_t n = 0;
    for (int i = 0; i < count; ++i) {
        if (clients[i].count) memcpy(all + n, clients[i].latencies, clients[i].count * sizeof *all);
        n += clients[i].count;
    }
    qsort(all, total, sizeof *all, by_value);
    const double p50 = total ? all[(size_t)((double)(total - 1) * 0.50)] : 0,
                 p99 = total ? all[(size_t)((double)(total - 1) * 0.99)] : 0;
    printf("runs=%zu seconds=%.3f runs_per_s=%.1f p50_ms=%.2f p99_ms=%.2f cpu_ms_per_run=%.3f\n",
           total, seconds, (double)total / seconds, p50, p99,
           total && cpu >= 0 ? cpu * 1000 / (double)total : -1.0);
    free(all);
    return faults || total == 0;
}

static void free_clients(struct client *clients, int count) {
    for (int i = 0; i < count; ++i) {
        for (int r = 0; r < load.recording.count; ++r) free(clients[i].requests[r].body);
        free(clients[i].sent);
        free(clients[i].latencies);
    }
    free(clients);
}

static int needs_a_write(const struct floor_recording *recording) {
    for (int i = 0; i < recording->count; ++i)
        if (strstr(recording->requests[i].body, FLOOR_RUN_MARK)) return 0;
    fprintf(stderr, "floor_load: no recorded request holds %s\n", FLOOR_RUN_MARK);
    return -1;
}

int main(int argc, char **argv) {
    if (argc != 8) {
        fprintf(stderr,
                "usage: floor_load PORT USER RECORDING CLIENTS WARMUP SECONDS SERVER_PID"
                "   (password on stdin)\n");
        return 1;
    }
    long ports[MAX_SERVERS], servers[MAX_SERVERS];
    load.servers = read_numbers(argv[1], ports);
    const int pids = read_numbers(argv[7], servers);
    if (!load.servers || !pids) {
        fprintf(stderr, "floor_load: PORT and SERVER_PID are numbers, up to %d comma-separated\n",
                MAX_SERVERS);
        return 1;
    }
    for (int i = 0; i < load.servers; ++i) load.ports[i] = (unsigned short)ports[i];
    load.user = argv[2];
    const int count = atoi(argv[4]);
    const double warmup = atof(argv[5]), seconds = atof(argv[6]);
    if (count < 1 || count > MAX_CLIENTS || seconds <= 0 || warmup < 0) {
        fprintf(stderr, "floor_load: CLIENTS is 1 to %d, SECONDS more than 0\n", MAX_CLIENTS);
        return 1;
    }
    if (!fgets(load.password, sizeof load.password, stdin)) {
        fprintf(stderr, "floor_load: no password on standard input\n");
        return 1;
    }
    load.password[strcspn(load.password, "\r\n")] = '\0';
    if (floor_read_recording(argv[3], &load.recording) || needs_a_write(&load.recording)) return 1;

    struct client *clients = calloc((size_t)count, sizeof *clients);
    if (!clients) return 1;
    pthread_barrier_init(&load.logged_in, NULL, (unsigned)count + 1);
    for (int i = 0; i < count; ++i) {
        clients[i].id = i;
        clients[i].fd = -1;
        pthread_create(&clients[i].thread, NULL, client_main, &clients[i]);
    }
    pthread_barrier_wait(&load.logged_in);
    sleep_seconds(warmup);
    const double cpu_before = cpu_seconds_of(servers, pids), started = now_seconds();
    atomic_store(&load.phase, MEASURING);
    sleep_seconds(seconds);
    atomic_store(&load.phase, STOPPING);
    const double measured = now_seconds() - started, cpu_after = cpu_seconds_of(servers, pids);
    for (int i = 0; i < count; ++i) pthread_join(clients[i].thread, NULL);
    memset(load.password, 0, sizeof load.password);
    const double cpu = cpu_before < 0 || cpu_after < 0 ? -1 : cpu_after - cpu_before;
    const int status = report(clients, count, measured, cpu);
    free_clients(clients, count);
    return status;
}
