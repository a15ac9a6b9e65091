/* floor_configure.c - the plainest program doing a configure run's durable work, the
 * baseline of zcl's configure in scripts/bench: a store in WAL mode with
 * synchronous=FULL, the product lookup of the system, the lookup of its host's OS agents
 * through an index on the host, and one transaction holding the next version and its
 * entries.
 *
 *   floor_configure STORE NODE INSTANCE SECTION.ENTRY=VALUE...
 *
 * STORE holds INODESTS with a HOST column indexed by INODESTS_HOST, ZCLCONFIG and
 * ZCLCONFIGENTRY (scripts/bench writes it). Exit status 0 when the version was stored. */
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

static int fail(sqlite3 *db, const char *what) {
    fprintf(stderr, "floor_configure: %s: %s\n", what, sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
}

static sqlite3_stmt *prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *statement = NULL;
    sqlite3_prepare_v2(db, sql, -1, &statement, NULL);
    return statement;
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: floor_configure STORE NODE INSTANCE SECTION.ENTRY=VALUE...\n");
        return 2;
    }
    sqlite3 *db = NULL;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK) return fail(db, "open");
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", NULL, NULL, NULL))
        return fail(db, "pragmas");

    sqlite3_stmt *system = prepare(db, "SELECT PRODUCT, HOST FROM INODESTS WHERE NODE = ?1");
    sqlite3_bind_text(system, 1, argv[2], -1, SQLITE_STATIC);
    if (sqlite3_step(system) != SQLITE_ROW) return fail(db, "no such system");
    char host[64];
    snprintf(host, sizeof host, "%s", (const char *)sqlite3_column_text(system, 1));
    sqlite3_finalize(system);

    sqlite3_stmt *agent = prepare(db,
                                  "SELECT Z9ONLINE FROM INODESTS WHERE HOST = ?1"
                                  " AND PRODUCT IN ('QW', 'HV', 'RD')");
    sqlite3_bind_text(agent, 1, host, -1, SQLITE_STATIC);
    const int online = sqlite3_step(agent) == SQLITE_ROW &&
                       strcmp((const char *)sqlite3_column_text(agent, 0), "Y") == 0;
    sqlite3_finalize(agent);
    if (!online) return fail(db, "the OS agent is not online");

    if (sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL)) return fail(db, "begin");
    sqlite3_stmt *next = prepare(db,
                                 "SELECT coalesce(max(VERSION), 0) + 1 FROM ZCLCONFIG"
                                 " WHERE NODE = ?1");
    sqlite3_bind_text(next, 1, argv[2], -1, SQLITE_STATIC);
    sqlite3_step(next);
    const sqlite3_int64 version = sqlite3_column_int64(next, 0);
    sqlite3_finalize(next);

    sqlite3_stmt *head =
        prepare(db,
                "INSERT INTO ZCLCONFIG VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%SZ'),"
                " 'floor', 'stream', NULL, NULL, NULL)");
    sqlite3_bind_text(head, 1, argv[2], -1, SQLITE_STATIC);
    sqlite3_bind_int64(head, 2, version);
    if (sqlite3_step(head) != SQLITE_DONE) return fail(db, "version");
    sqlite3_finalize(head);

    sqlite3_stmt *entry =
        prepare(db, "INSERT INTO ZCLCONFIGENTRY VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    for (int i = 4; i < argc; ++i) {
        char section[256];
        const char *dot = strchr(argv[i], '.'), *equals = strchr(argv[i], '=');
        if (!dot || !equals || dot > equals) return fail(db, "property");
        snprintf(section, sizeof section, "%.*s", (int)(dot - argv[i]), argv[i]);
        sqlite3_bind_text(entry, 1, argv[2], -1, SQLITE_STATIC);
        sqlite3_bind_int64(entry, 2, version);
        sqlite3_bind_int(entry, 3, i - 4);
        sqlite3_bind_text(entry, 4, argv[3], -1, SQLITE_STATIC);
        sqlite3_bind_text(entry, 5, section, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(entry, 6, dot + 1, (int)(equals - dot - 1), SQLITE_TRANSIENT);
        sqlite3_bind_text(entry, 7, equals + 1, -1, SQLITE_STATIC);
        if (sqlite3_step(entry) != SQLITE_DONE) return fail(db, "entry");
        sqlite3_reset(entry);
    }
    sqlite3_finalize(entry);
    if (sqlite3_exec(db, "COMMIT", NULL, NULL, NULL)) return fail(db, "commit");
    sqlite3_close(db);
    return 0;
}
