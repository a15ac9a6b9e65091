/* floor_recording.h - the requests of one zcl configure run as recorded from zcl-server
 * (bench/write_path_bench), read by the load client (floor_load.c) and the floor server
 * (floor_server.c). The file holds one record a request, in the order zcl sent them:
 *
 *   PATH CONTENT-TYPE REQUEST-BYTES ANSWER-BYTES\n REQUEST ANSWER \n
 *
 * The recorded run configured the entry BENCH.C999 to R9999999999: the load client makes
 * the entry its own (FLOOR_CLIENT_MARK) and the value its run's (FLOOR_RUN_MARK). */
#ifndef FLOOR_RECORDING_H
#define FLOOR_RECORDING_H

#include <stddef.h>

#define FLOOR_CLIENT_MARK "C999"
#define FLOOR_RUN_MARK "R9999999999"
#define FLOOR_MAX_REQUESTS 8

struct floor_request {
    char path[128];
    char content_type[64];
    char *body, *answer;
    size_t body_length, answer_length;
};

struct floor_recording {
    struct floor_request requests[FLOOR_MAX_REQUESTS];
    int count;
};

/* Reads the file at `path`; 0 when read, else -1 with a message on standard error. */
int floor_read_recording(const char *path, struct floor_recording *recording);

#endif
