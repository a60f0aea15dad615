/* The direct client of the Modbus benchmark: libmodbus reading 2 holding
 * registers in a loop for a number of seconds; prints requests per second.
 *
 *   bench_modbus_direct PORT SECONDS */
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
    if (argc < 3) {
        fprintf(stderr, "usage: %s PORT SECONDS\n", argv[0]);
        return 2;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
    if (modbus_connect(ctx) != 0) {
        fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
        return 1;
    }
    double seconds = atof(argv[2]);
    uint16_t regs[2];
    long count = 0;
    double start = now(), end = start + seconds, t = start;
    while (t < end) {
        for (int i = 0; i < 100; ++i) {
            if (modbus_read_registers(ctx, 0, 2, regs) != 2) {
                fprintf(stderr, "read: %s\n", modbus_strerror(errno));
                return 1;
            }
        }
        count += 100;
        t = now();
    }
    printf("%.0f\n", count / (t - start));
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
