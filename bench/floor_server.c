/* floor_server.c - the plainest server doing zcl-server's write path, the baseline of the
 * write-path rows of scripts/bench (bench/write_path_bench): libmicrohttpd's thread pool
 * as zcl-server runs it (8 threads, epoll), and for each POST /api/deploy one SQLite
 * transaction of a version and 3 entries (WAL, synchronous=FULL), answered once durable.
 * A login is answered with a token; every other path with zcl-server's recorded answer
 * (floor_recording.h). The modes differ in how the writes meet:
 *
 *   busy   each request thread writes on a connection of its own, BEGIN IMMEDIATE
 *          waiting for the write lock in SQLite's busy handler (as zcl-server does)
 *   mutex  each request thread writes on a connection of its own, one at a time
 *   group  one writer thread takes every write waiting (at most kGroupWrites, or
 *          kGroupBytes of requests) into one transaction, each in a savepoint of its own,
 *          and answers them after the commit
 *
 *   floor_server busy|mutex|group STORE RECORDING [THREADS]
 *
 * Listens on 127.0.0.1, a free port, printed as zcl-server prints it; stops on SIGTERM or
 * SIGINT. STORE is created when missing. */
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "floor_recording.h"

enum mode { MODE_BUSY, MODE_MUTEX, MODE_GROUP };

static const char *const kModeNames[] = {"busy", "mutex", "group"};
static const int kGroupWrites = 256;
static const size_t kGroupBytes = 4u << 20;
static const size_t kMaxBody = 1u << 20;
static const int kEntries = 3; /* named E0, E1, E2 */

static const char kSchema[] =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS ZCLCONFIG (NODE TEXT NOT NULL, VERSION INTEGER NOT NULL,"
    " TIME TEXT NOT NULL, USERNAME TEXT NOT NULL, KIND TEXT NOT NULL, PGCONFIG TEXT,"
    " PGSCRIPT TEXT, RESTART TEXT, PRIMARY KEY (NODE, VERSION));"
    "CREATE TABLE IF NOT EXISTS ZCLCONFIGENTRY (NODE TEXT NOT NULL, VERSION INTEGER NOT NULL,"
    " SEQ INTEGER NOT NULL, INSTANCE TEXT NOT NULL, SECTION TEXT NOT NULL, ENTRY TEXT NOT NULL,"
    " VALUE TEXT NOT NULL, PRIMARY KEY (NODE, VERSION, SEQ));";

/* The statements of one connection, prepared once. */
enum statement { NEXT, HEAD, ENTRY, BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE, UNDO, STATEMENTS };

static const char *const kStatements[STATEMENTS] = {
    [NEXT] = "SELECT coalesce(max(VERSION), 0) + 1 FROM ZCLCONFIG WHERE NODE = ?1",
    [HEAD] =
        "INSERT INTO ZCLCONFIG VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ'), 'floor',"
        " 'stream', NULL, NULL, NULL)",
    [ENTRY] = "INSERT INTO ZCLCONFIGENTRY VALUES (?1, ?2, ?3, '', 'BENCH', ?4, ?5)",
    [BEGIN] = "BEGIN IMMEDIATE",
    [COMMIT] = "COMMIT",
    [ROLLBACK] = "ROLLBACK",
    [SAVEPOINT] = "SAVEPOINT w",
    [RELEASE] = "RELEASE w",
    [UNDO] = "ROLLBACK TO w",
};

struct connection {
    sqlite3 *db;
    sqlite3_stmt *statements[STATEMENTS];
};

/* One deploy: what it stores, and once written, its outcome. */
struct write {
    char node[128];
    const char *context; /* the request's CONTEXT, inside the body */
    int context_length;
    size_t bytes;
    long long version; /* > 0: stored */
    int done;
    struct write *next;
};

static struct {
    enum mode mode;
    const char *store;
    struct floor_recording recording;
    pthread_key_t connection_key;
    pthread_mutex_t lock; /* mutex mode: the writes; group mode: the queue */
    pthread_cond_t waiting, written;
    struct write *head, *tail;
} floor_state = {.lock = PTHREAD_MUTEX_INITIALIZER,
                 .waiting = PTHREAD_COND_INITIALIZER,
                 .written = PTHREAD_COND_INITIALIZER};

static int step_done(sqlite3_stmt *statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? 0 : -1;
}

static struct connection *open_connection(void) {
    struct connection *c = calloc(1, sizeof *c);
    if (!c || sqlite3_open(floor_state.store, &c->db) != SQLITE_OK ||
        sqlite3_busy_timeout(c->db, 60000) != SQLITE_OK ||
        sqlite3_exec(c->db, kSchema, NULL, NULL, NULL) != SQLITE_OK) {
        fprintf(stderr, "floor_server: %s: %s\n", floor_state.store,
                c ? sqlite3_errmsg(c->db) : "no memory");
        exit(3);
    }
    for (int i = 0; i < STATEMENTS; ++i)
        if (sqlite3_prepare_v2(c->db, kStatements[i], -1, &c->statements[i], NULL) != SQLITE_OK) {
            fprintf(stderr, "floor_server: %s: %s\n", kStatements[i], sqlite3_errmsg(c->db));
            exit(3);
        }
    return c;
}

static void close_connection(void *connection) {
    struct connection *c = connection;
    for (int i = 0; i < STATEMENTS; ++i) sqlite3_finalize(c->statements[i]);
    sqlite3_close(c->db);
    free(c);
}

/* The calling thread's connection, opened on its first write. */
static struct connection *thread_connection(void) {
    struct connection *c = pthread_getspecific(floor_state.connection_key);
    if (!c) {
        c = open_connection();
        pthread_setspecific(floor_state.connection_key, c);
    }
    return c;
}

/* The version and its entries, inside a transaction; 0 when stored. */
static int store_write(struct connection *c, struct write *w) {
    sqlite3_stmt *next = c->statements[NEXT], *head = c->statements[HEAD],
                 *entry = c->statements[ENTRY];
    sqlite3_bind_text(next, 1, w->node, -1, SQLITE_STATIC);
    if (sqlite3_step(next) != SQLITE_ROW) {
        sqlite3_reset(next);
        return -1;
    }
    const long long version = sqlite3_column_int64(next, 0);
    sqlite3_reset(next);
    sqlite3_bind_text(head, 1, w->node, -1, SQLITE_STATIC);
    sqlite3_bind_int64(head, 2, version);
    if (step_done(head)) return -1;
    for (int seq = 0; seq < kEntries; ++seq) {
        const char name[] = {'E', (char)('0' + seq), '\0'};
        sqlite3_bind_text(entry, 1, w->node, -1, SQLITE_STATIC);
        sqlite3_bind_int64(entry, 2, version);
        sqlite3_bind_int(entry, 3, seq);
        sqlite3_bind_text(entry, 4, name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(entry, 5, w->context, w->context_length, SQLITE_STATIC);
        if (step_done(entry)) return -1;
    }
    w->version = version;
    return 0;
}

/* One write in a transaction of its own on the thread's connection. */
static void write_alone(struct write *w) {
    struct connection *c = thread_connection();
    if (step_done(c->statements[BEGIN])) return;
    if (store_write(c, w) || step_done(c->statements[COMMIT])) {
        w->version = 0;
        step_done(c->statements[ROLLBACK]);
    }
}

/* group mode: one transaction of the writes from `first` on, each in a savepoint, so that
 * a refused write is undone alone. */
static void write_group(struct connection *c, struct write *first) {
    if (step_done(c->statements[BEGIN])) return;
    for (struct write *w = first; w; w = w->next) {
        step_done(c->statements[SAVEPOINT]);
        if (store_write(c, w)) {
            w->version = 0;
            step_done(c->statements[UNDO]);
        }
        step_done(c->statements[RELEASE]);
    }
    if (step_done(c->statements[COMMIT])) {
        step_done(c->statements[ROLLBACK]);
        for (struct write *w = first; w; w = w->next) w->version = 0;
    }
}

/* Takes the writes waiting from the queue, at most kGroupWrites and kGroupBytes (and at
 * least one); the caller holds the lock. */
static struct write *take_group(void) {
    struct write *first = floor_state.head, *last = first;
    size_t bytes = first->bytes;
    for (int n = 1; last->next && n < kGroupWrites && bytes + last->next->bytes <= kGroupBytes;
         ++n) {
        last = last->next;
        bytes += last->bytes;
    }
    floor_state.head = last->next;
    if (!floor_state.head) floor_state.tail = NULL;
    last->next = NULL;
    return first;
}

static void *writer(void *unused) {
    (void)unused;
    struct connection *c = open_connection();
    for (;;) {
        pthread_mutex_lock(&floor_state.lock);
        while (!floor_state.head) pthread_cond_wait(&floor_state.waiting, &floor_state.lock);
        struct write *group = take_group();
        pthread_mutex_unlock(&floor_state.lock);

        write_group(c, group);
        pthread_mutex_lock(&floor_state.lock);
        for (struct write *w = group, *next; w; w = next) {
            next = w->next;
            w->done = 1;
        }
        pthread_cond_broadcast(&floor_state.written);
        pthread_mutex_unlock(&floor_state.lock);
    }
    return NULL;
}

/* Queues `w` for the writer and waits until the commit that holds it is done. */
static void write_queued(struct write *w) {
    pthread_mutex_lock(&floor_state.lock);
    if (floor_state.tail)
        floor_state.tail->next = w;
    else
        floor_state.head = w;
    floor_state.tail = w;
    pthread_cond_signal(&floor_state.waiting);
    while (!w->done) pthread_cond_wait(&floor_state.written, &floor_state.lock);
    pthread_mutex_unlock(&floor_state.lock);
}

static void write_deploy(struct write *w) {
    switch (floor_state.mode) {
        case MODE_BUSY:
            write_alone(w);
            break;
        case MODE_MUTEX:
            pthread_mutex_lock(&floor_state.lock);
            write_alone(w);
            pthread_mutex_unlock(&floor_state.lock);
            break;
        case MODE_GROUP:
            write_queued(w);
            break;
    }
}

/* The text of `body` between `start` and the next quote, or NULL. */
static const char *quoted_after(const char *body, const char *start, int *length) {
    const char *from = strstr(body, start);
    if (!from) return NULL;
    from += strlen(start);
    const char *end = strchr(from, '\'');
    if (!end) return NULL;
    *length = (int)(end - from);
    return from;
}

static enum MHD_Result answer_with(struct MHD_Connection *connection, unsigned status,
                                   const char *type, const char *text, size_t length) {
    struct MHD_Response *response =
        MHD_create_response_from_buffer(length, (void *)text, MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    const enum MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

static enum MHD_Result answer_json(struct MHD_Connection *connection, unsigned status,
                                   const char *text) {
    return answer_with(connection, status, "application/json; charset=utf-8", text, strlen(text));
}

/* POST /api/deploy: the node of its TARGETMSN, and its CONTEXT as the entries' value. */
static enum MHD_Result deploy(struct MHD_Connection *connection, const char *body, size_t bytes) {
    struct write w = {.bytes = bytes};
    int node_length = 0;
    const char *node = quoted_after(body, "TARGETMSN = '", &node_length);
    w.context = quoted_after(body, "CONTEXT = '", &w.context_length);
    if (!node || !w.context || node_length >= (int)sizeof w.node)
        return answer_json(connection, MHD_HTTP_BAD_REQUEST,
                           "{\"error\":\"no TARGETMSN or CONTEXT in the request\"}\n");
    memcpy(w.node, node, (size_t)node_length);
    w.node[node_length] = '\0';
    write_deploy(&w);
    if (w.version == 0)
        return answer_json(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                           "{\"error\":\"the store refused the version\"}\n");
    char text[128];
    snprintf(text, sizeof text, "{\"result\":{\"status\":0,\"stored\":true,\"version\":%lld}}\n",
             w.version);
    return answer_json(connection, MHD_HTTP_OK, text);
}

static enum MHD_Result recorded(struct MHD_Connection *connection, const char *path) {
    for (int i = 0; i < floor_state.recording.count; ++i) {
        const struct floor_request *r = &floor_state.recording.requests[i];
        if (strcmp(r->path, path) == 0) {
            char type[96];
            snprintf(type, sizeof type, "%s; charset=utf-8", r->content_type);
            return answer_with(connection, MHD_HTTP_OK, type, r->answer, r->answer_length);
        }
    }
    return answer_json(connection, MHD_HTTP_NOT_FOUND, "{\"error\":\"no such path\"}\n");
}

/* A request's body as it arrives. */
struct upload {
    char *bytes;
    size_t length;
};

static enum MHD_Result handle(void *unused, struct MHD_Connection *connection, const char *url,
                              const char *method, const char *version, const char *data,
                              size_t *data_size, void **context) {
    (void)unused, (void)version;
    struct upload *upload = *context;
    if (!upload) {
        *context = calloc(1, sizeof *upload);
        return *context ? MHD_YES : MHD_NO;
    }
    if (*data_size) {
        if (upload->length + *data_size > kMaxBody) return MHD_NO;
        char *grown = realloc(upload->bytes, upload->length + *data_size + 1);
        if (!grown) return MHD_NO;
        memcpy(grown + upload->length, data, *data_size);
        upload->bytes = grown;
        upload->length += *data_size;
        upload->bytes[upload->length] = '\0';
        *data_size = 0;
        return MHD_YES;
    }
    if (strcmp(method, "POST") != 0)
        return answer_json(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "{\"error\":\"use POST\"}\n");
    if (strcmp(url, "/api/login") == 0)
        return answer_json(connection, MHD_HTTP_OK,
                           "{\"result\":{\"token\":\"floor\",\"user\":\"floor\"}}\n");
    if (strcmp(url, "/api/deploy") == 0)
        return deploy(connection, upload->bytes ? upload->bytes : "", upload->length);
    return recorded(connection, url);
}

static void completed(void *unused, struct MHD_Connection *connection, void **context,
                      enum MHD_RequestTerminationCode code) {
    (void)unused, (void)connection, (void)code;
    struct upload *upload = *context;
    if (upload) free(upload->bytes);
    free(upload);
    *context = NULL;
}

static int mode_named(const char *name, enum mode *mode) {
    for (int i = 0; i < (int)(sizeof kModeNames / sizeof *kModeNames); ++i)
        if (strcmp(name, kModeNames[i]) == 0) {
            *mode = (enum mode)i;
            return 0;
        }
    return -1;
}

int main(int argc, char **argv) {
    const unsigned threads = argc > 4 ? (unsigned)atoi(argv[4]) : 8;
    if (argc < 4 || argc > 5 || mode_named(argv[1], &floor_state.mode) || threads == 0) {
        fprintf(stderr, "usage: floor_server busy|mutex|group STORE RECORDING [THREADS]\n");
        return 1;
    }
    floor_state.store = argv[2];
    if (floor_read_recording(argv[3], &floor_state.recording)) return 1;
    pthread_key_create(&floor_state.connection_key, close_connection);
    close_connection(open_connection()); /* the schema, before the first request */

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, NULL); /* the threads below inherit the mask */
    pthread_t writer_thread;
    if (floor_state.mode == MODE_GROUP) pthread_create(&writer_thread, NULL, writer, NULL);

    struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(0x7f000001)};
    struct MHD_Daemon *daemon =
        MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, 0, NULL, NULL, handle, NULL,
                         MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_THREAD_POOL_SIZE, threads,
                         MHD_OPTION_CONNECTION_LIMIT, 512u, MHD_OPTION_NOTIFY_COMPLETED, completed,
                         NULL, MHD_OPTION_END);
    if (!daemon) {
        fprintf(stderr, "floor_server: cannot listen on 127.0.0.1\n");
        return 3;
    }
    const union MHD_DaemonInfo *bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    printf("floor_server: listening on http://127.0.0.1:%u\n", (unsigned)bound->port);
    fflush(stdout);
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    MHD_stop_daemon(daemon);
    return 0;
}
