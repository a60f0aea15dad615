/* The fast reference device of the Modbus benchmark: a libmodbus TCP server
 * on one or more loopback ports, one thread per client connection (the
 * plain receive-reply loop serves one client at a time).
 *
 *   bench_modbus_device PORT [PORT...]
 *
 * Holding register 0-1 hold the float 1.5; every table has 10000 entries. */
#include <errno.h>
#include <modbus.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static modbus_mapping_t* mapping;

struct client {
    int fd;
};

static void* serve_client(void* arg) {
    struct client* c = arg;
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
    modbus_set_socket(ctx, c->fd);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        int n = modbus_receive(ctx, query);
        if (n > 0) modbus_reply(ctx, query, n, mapping);
        else if (n == -1) break;
    }
    close(c->fd);
    modbus_free(ctx);
    free(c);
    return NULL;
}

static void* accept_loop(void* arg) {
    int port = *(int*)arg;
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    int listener = modbus_tcp_listen(ctx, 1024);
    if (listener < 0) {
        fprintf(stderr, "listen on %d: %s\n", port, modbus_strerror(errno));
        exit(1);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) continue;
        struct client* c = malloc(sizeof *c);
        c->fd = fd;
        pthread_t t;
        if (pthread_create(&t, &attr, serve_client, c) != 0) {
            close(fd);
            free(c);
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT [PORT...]\n", argv[0]);
        return 2;
    }
    mapping = modbus_mapping_new(10000, 10000, 10000, 10000);
    modbus_set_float_abcd(1.5f, mapping->tab_registers);
    int ports[64];
    pthread_t threads[64];
    int count = argc - 1 > 64 ? 64 : argc - 1;
    for (int i = 0; i < count; ++i) {
        ports[i] = atoi(argv[i + 1]);
        pthread_create(&threads[i], NULL, accept_loop, &ports[i]);
    }
    printf("READY\n");
    fflush(stdout);
    for (int i = 0; i < count; ++i) pthread_join(threads[i], NULL);
    return 0;
}
