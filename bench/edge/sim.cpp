// The simulated plant of the edge benchmark: COUNT Modbus TCP devices on the
// loopback ports FIRST_PORT ... FIRST_PORT+COUNT-1 (or, with FIRST_PORT 0, on
// ports the system picks), each with REGISTERS holding registers, all of
// which change once a second.
//
//   edge_sim FIRST_PORT COUNT REGISTERS OFFSET_MS
//
// The change of unix second S happens at S plus OFFSET_MS milliseconds and
// sets holding register i of every device to (S + i) mod 65536, so a reader
// can tell from a value and its register which change it saw. Each change is
// logged on standard output as "CHANGE S MS" (MS: the wall clock in
// milliseconds when the registers took the new values); "READY PORT..." once
// every port listens, with the devices' ports in order. One thread serves every client of every port, and makes the
// changes between requests, so a reply never mixes two changes within one
// read request.
#include <modbus.h>
#include <sys/select.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

struct Device {
    modbus_t* ctx = nullptr;
    modbus_mapping_t* map = nullptr;
    int listener = -1;
};

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void change(std::vector<Device>& devices, int registers, std::int64_t second) {
    for (auto& d : devices) {
        for (int i = 0; i < registers; ++i) {
            d.map->tab_registers[i] = static_cast<std::uint16_t>((second + i) & 0xffff);
        }
    }
    std::printf("CHANGE %lld %lld\n", static_cast<long long>(second), static_cast<long long>(nowMs()));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: edge_sim FIRST_PORT COUNT REGISTERS OFFSET_MS\n");
        return 2;
    }
    const int firstPort = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const int registers = std::atoi(argv[3]);
    const std::int64_t offsetMs = std::atoll(argv[4]);
    if (firstPort < 0 || firstPort + count > 65536 || count <= 0 || registers <= 0 || registers > 65535 || offsetMs < 0 || offsetMs >= 1000) {
        std::fprintf(stderr, "edge_sim: bad arguments\n");
        return 2;
    }

    std::vector<Device> devices(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        Device& d = devices[static_cast<std::size_t>(k)];
        const int port = firstPort == 0 ? 0 : firstPort + k;
        d.ctx = modbus_new_tcp("127.0.0.1", port);
        d.map = modbus_mapping_new(0, 0, registers, 0);
        if (d.ctx == nullptr || d.map == nullptr) {
            std::fprintf(stderr, "edge_sim: out of memory\n");
            return 1;
        }
        d.listener = modbus_tcp_listen(d.ctx, 16);
        if (d.listener < 0) {
            std::fprintf(stderr, "edge_sim: listen on %d: %s\n", port, modbus_strerror(errno));
            return 1;
        }
    }
    std::string ready = "READY";
    for (const auto& d : devices) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (getsockname(d.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::perror("edge_sim: getsockname");
            return 1;
        }
        ready += " " + std::to_string(ntohs(addr.sin_port));
    }

    // The second whose values the registers hold now.
    std::int64_t current = (nowMs() - offsetMs) / 1000;
    change(devices, registers, current);
    std::printf("%s\n", ready.c_str());
    std::fflush(stdout);

    std::map<int, std::size_t> clients;  // socket -> device
    std::vector<std::uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
    for (;;) {
        const std::int64_t next = (current + 1) * 1000 + offsetMs;
        std::int64_t wait = next - nowMs();
        if (wait <= 0) {
            current = (nowMs() - offsetMs) / 1000;
            change(devices, registers, current);
            continue;
        }
        fd_set readable;
        FD_ZERO(&readable);
        int top = -1;
        for (const auto& d : devices) {
            FD_SET(d.listener, &readable);
            top = std::max(top, d.listener);
        }
        for (const auto& [fd, device] : clients) {
            FD_SET(fd, &readable);
            top = std::max(top, fd);
        }
        timeval tv{static_cast<time_t>(wait / 1000), static_cast<suseconds_t>((wait % 1000) * 1000)};
        const int n = select(top + 1, &readable, nullptr, nullptr, &tv);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("edge_sim: select");
            return 1;
        }
        for (std::size_t k = 0; k < devices.size(); ++k) {
            if (!FD_ISSET(devices[k].listener, &readable)) continue;
            const int fd = accept(devices[k].listener, nullptr, nullptr);
            if (fd >= 0) {
                if (fd >= FD_SETSIZE) {
                    close(fd);
                } else {
                    clients[fd] = k;
                }
            }
        }
        for (auto it = clients.begin(); it != clients.end();) {
            const int fd = it->first;
            if (!FD_ISSET(fd, &readable)) {
                ++it;
                continue;
            }
            Device& d = devices[it->second];
            modbus_set_socket(d.ctx, fd);
            const int len = modbus_receive(d.ctx, query.data());
            if (len > 0) {
                modbus_reply(d.ctx, query.data(), len, d.map);
            } else if (len == -1) {
                close(fd);
                it = clients.erase(it);
                continue;
            }
            ++it;
        }
    }
}
