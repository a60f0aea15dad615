/*
 * brevmark-cli: inspect and build Sparkplug B payloads from the shell.
 *
 *   brevmark-cli decode                         payload on stdin, JSON on stdout
 *   brevmark-cli encode --timestamp T --seq S   metrics JSON on stdin, payload on stdout
 *   brevmark-cli encode-ext --timestamp T --seq S
 *                                               the same with encode_payload_ext_c: each
 *                                               metric's timestamp, flags and properties
 *   brevmark-cli infer                          a JSON value on stdin, its datatype code on stdout
 *
 * Exit status: 0 on success, 1 when the input is refused, 2 on a usage error.
 */
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brevmark.h"

static const char usage[] =
    "usage: brevmark-cli decode\n"
    "       brevmark-cli encode --timestamp T --seq S\n"
    "       brevmark-cli encode-ext --timestamp T --seq S\n"
    "       brevmark-cli infer\n";

/* Reads all of standard input into a NUL-terminated buffer. */
static char *read_stdin(size_t *len) {
    size_t cap = 4096, used = 0;
    char *buf = malloc(cap);
    if (!buf) return NULL;
    for (;;) {
        if (cap - used < 2) {
            char *grown = realloc(buf, cap * 2);
            if (!grown) {
                free(buf);
                return NULL;
            }
            buf = grown;
            cap *= 2;
        }
        size_t n = fread(buf + used, 1, cap - used - 1, stdin);
        used += n;
        if (n == 0) break;
    }
    if (ferror(stdin)) {
        free(buf);
        return NULL;
    }
    buf[used] = '\0';
    *len = used;
    return buf;
}

static int parse_u64(const char *text, uint64_t *out) {
    if (!text || !*text || *text == '-') return 0;
    char *end = NULL;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno || *end) return 0;
    *out = (uint64_t)v;
    return 1;
}

static int run_decode(void) {
    size_t len = 0;
    char *input = read_stdin(&len);
    if (!input) {
        fprintf(stderr, "brevmark-cli: cannot read standard input\n");
        return 1;
    }
    char *json = decode_payload_c((const uint8_t *)input, len);
    free(input);
    if (!json) {
        fprintf(stderr, "brevmark-cli: not a valid Sparkplug B payload\n");
        return 1;
    }
    puts(json);
    free_json_string(json);
    return 0;
}

static int run_encode(int argc, char **argv, int ext) {
    uint64_t timestamp = 0, seq = 0;
    int have_timestamp = 0, have_seq = 0;
    for (int i = 2; i < argc; i += 2) {
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(argv[i], "--timestamp") == 0 && parse_u64(value, &timestamp)) {
            have_timestamp = 1;
        } else if (strcmp(argv[i], "--seq") == 0 && parse_u64(value, &seq)) {
            have_seq = 1;
        } else {
            fputs(usage, stderr);
            return 2;
        }
    }
    if (!have_timestamp || !have_seq) {
        fputs(usage, stderr);
        return 2;
    }
    size_t len = 0;
    char *input = read_stdin(&len);
    if (!input) {
        fprintf(stderr, "brevmark-cli: cannot read standard input\n");
        return 1;
    }
    size_t out_len = 0;
    uint8_t *bytes = ext ? encode_payload_ext_c(timestamp, seq, input, &out_len)
                         : encode_payload_c(timestamp, seq, input, &out_len);
    free(input);
    if (!bytes) {
        fprintf(stderr, "brevmark-cli: metrics JSON not accepted\n");
        return 1;
    }
    int ok = fwrite(bytes, 1, out_len, stdout) == out_len && fflush(stdout) == 0;
    free_payload_bytes(bytes, out_len);
    return ok ? 0 : 1;
}

static int run_infer(void) {
    size_t len = 0;
    char *input = read_stdin(&len);
    if (!input) {
        fprintf(stderr, "brevmark-cli: cannot read standard input\n");
        return 1;
    }
    printf("%" PRIu32 "\n", infer_datatype_c(input));
    free(input);
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "decode") == 0 && argc == 2) return run_decode();
    if (argc >= 2 && strcmp(argv[1], "encode") == 0) return run_encode(argc, argv, 0);
    if (argc >= 2 && strcmp(argv[1], "encode-ext") == 0) return run_encode(argc, argv, 1);
    if (argc >= 2 && strcmp(argv[1], "infer") == 0 && argc == 2) return run_infer();
    fputs(usage, stderr);
    return 2;
}
