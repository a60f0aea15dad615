/* The direct client of the Modbus benchmarks: libmodbus reading holding
 * registers on one connection in a loop for a number of seconds.
 *
 *   bench_modbus_direct PORT SECONDS [COUNT READS]
 *
 * Without COUNT and READS it reads 2 registers at 0 again and again and
 * prints requests per second. With them, a round is READS reads of COUNT
 * registers back to back, at 0, COUNT, 2 * COUNT, ...; it prints rounds per
 * second (the same figure as before for COUNT 2 and READS 1). */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        fprintf(stderr, "usage: %s PORT SECONDS [COUNT READS]\n", argv[0]);
        return 2;
    }
    int count_per_read = argc == 5 ? atoi(argv[3]) : 2;
    int reads = argc == 5 ? atoi(argv[4]) : 1;
    if (count_per_read < 1 || count_per_read > MODBUS_MAX_READ_REGISTERS || reads < 1 ||
        (long)count_per_read * reads > 65536) {
        fprintf(stderr, "COUNT must be 1-%d and COUNT * READS at most 65536\n", MODBUS_MAX_READ_REGISTERS);
        return 2;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
    if (modbus_connect(ctx) != 0) {
        fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
        return 1;
    }
    double seconds = atof(argv[2]);
    uint16_t regs[MODBUS_MAX_READ_REGISTERS];
    long rounds = 0;
    /* Rounds are timed in batches that take about as long as 100 of the
     * default's reads, so the clock is read seldom. */
    int per_batch = 100 / reads > 0 ? 100 / reads : 1;
    double start = now(), end = start + seconds, t = start;
    while (t < end) {
        for (int i = 0; i < per_batch; ++i) {
            for (int k = 0; k < reads; ++k) {
                if (modbus_read_registers(ctx, k * count_per_read, count_per_read, regs) != count_per_read) {
                    fprintf(stderr, "read: %s\n", modbus_strerror(errno));
                    return 1;
                }
            }
        }
        rounds += per_batch;
        t = now();
    }
    printf("%.0f\n", rounds / (t - start));
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
