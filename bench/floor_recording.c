/* floor_recording.c - the reader of a recorded configure run (floor_recording.h). */
#include "floor_recording.h"

#include <stdio.h>
#include <stdlib.h>

static int malformed(FILE *file, const char *path, int record) {
    fprintf(stderr, "%s: record %d is not PATH TYPE BYTES BYTES and its bytes\n", path, record + 1);
    fclose(file);
    return -1;
}

/* `length` bytes of `file` into a new buffer ended by '\0'; NULL when short. */
static char *read_bytes(FILE *file, size_t length) {
    char *bytes = malloc(length + 1);
    if (!bytes || fread(bytes, 1, length, file) != length) {
        free(bytes);
        return NULL;
    }
    bytes[length] = '\0';
    return bytes;
}

int floor_read_recording(const char *path, struct floor_recording *recording) {
    FILE *file = fopen(path, "rb");
    if (!file) {
        perror(path);
        return -1;
    }
    recording->count = 0;
    for (;;) {
        struct floor_request *r = &recording->requests[recording->count];
        const int fields = fscanf(file, "%127s %63s %zu %zu", r->path, r->content_type,
                                  &r->body_length, &r->answer_length);
        if (fields == EOF) break;
        if (fields != 4 || fgetc(file) != '\n' || recording->count == FLOOR_MAX_REQUESTS)
            return malformed(file, path, recording->count);
        r->body = read_bytes(file, r->body_length);
        r->answer = read_bytes(file, r->answer_length);
        if (!r->body || !r->answer || fgetc(file) != '\n')
            return malformed(file, path, recording->count);
        ++recording->count;
    }
    fclose(file);
    if (recording->count == 0) {
        fprintf(stderr, "%s: no requests recorded\n", path);
        return -1;
    }
    return 0;
}
