// Decode and encode cost per metric as payloads grow, each size measured in a
// fresh process with the allocator's default settings, through the C
// interface. Metrics are named like line/m7/temperature and alternate
// Double and Int64 values.
//   brevmark_scaling                 the table for 100 to 100,000 metrics
//   brevmark_scaling --size N        one size, one line: N decode_us encode_us
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brevmark.h"

extern char** environ;

namespace {

const char* const kQuantities[] = {"temperature", "pressure", "speed", "current", "voltage"};

std::string metrics_json(long n) {
    std::string out = "[";
    char buf[160];
    for (long i = 0; i < n; ++i) {
        int len = i % 2 == 0
                      ? std::snprintf(buf, sizeof buf, "%s{\"name\":\"line/m%ld/%s\",\"alias\":%ld,\"datatype\":10,\"value\":%ld.%03ld}",
                                      i ? "," : "", i, kQuantities[i % 5], i, 20 + i % 50, (i * 37) % 1000)
                      : std::snprintf(buf, sizeof buf, "%s{\"name\":\"line/m%ld/%s\",\"alias\":%ld,\"datatype\":4,\"value\":%ld}",
                                      i ? "," : "", i, kQuantities[i % 5], i, 1234567890123L + i * 977);
        out.append(buf, static_cast<std::size_t>(len));
    }
    out += ']';
    return out;
}

// The process's CPU time in microseconds, page faults included; other load
// on a shared machine is not counted.
double cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Median over rounds of about 0.1 s of CPU time (at least 3 calls each) of
// one call, in microseconds. The clock, a system call, is read after every
// batch of calls.
template <class Call>
double median_us(long batch, Call call) {
    std::vector<double> rounds;
    for (int round = 0; round < 7; ++round) {
        long calls = 0;
        double start = cpu_us();
        double elapsed = 0;
        while (calls < 3 || elapsed < 100000) {
            for (long i = 0; i < batch; ++i) call();
            calls += batch;
            elapsed = cpu_us() - start;
        }
        rounds.push_back(elapsed / static_cast<double>(calls));
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

int measure_one(long n) {
    std::string json = metrics_json(n);
    std::size_t len = 0;
    std::uint8_t* payload = encode_payload_c(1700000000000ULL, 1, json.c_str(), &len);
    if (payload == nullptr) return 1;
    long batch = n < 10000 ? 10000 / n : 1;  // about 10,000 metrics a batch
    double decode = median_us(batch, [&] {
        char* text = decode_payload_c(payload, len);
        if (text == nullptr) std::abort();
        free_json_string(text);
    });
    double encode = median_us(batch, [&] {
        std::size_t out_len = 0;
        std::uint8_t* bytes = encode_payload_c(1700000000000ULL, 1, json.c_str(), &out_len);
        if (bytes == nullptr) std::abort();
        free_payload_bytes(bytes, out_len);
    });
    free_payload_bytes(payload, len);
    std::printf("%ld %.6f %.6f\n", n, decode, encode);
    return 0;
}

// Runs this program with --size n in a fresh process and reads its line.
bool run_child(const char* self, long n, double& decode_us, double& encode_us) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string size = std::to_string(n);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("--size"), size.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    std::string line;
    char buf[256];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) line.append(buf, static_cast<std::size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    long echoed = 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           std::sscanf(line.c_str(), "%ld %lf %lf", &echoed, &decode_us, &encode_us) == 3 && echoed == n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--size") == 0) return measure_one(std::atol(argv[2]));
    if (argc != 1) {
        std::fprintf(stderr, "usage: brevmark_scaling [--size N]\n");
        return 2;
    }
    // Variables like MALLOC_MMAP_THRESHOLD_ would change what is measured.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "MALLOC_", 7) == 0 || std::strncmp(*e, "GLIBC_TUNABLES=", 15) == 0) {
            std::fprintf(stderr, "brevmark_scaling: measure with the allocator's defaults (unset %s)\n", *e);
            return 2;
        }
    }
    const long sizes[] = {100, 1000, 6400, 10000, 100000};
    double base_decode = 0, base_encode = 0;
    std::printf("| metrics | decode µs per metric | ÷ at 100 | encode µs per metric | ÷ at 100 |\n");
    std::printf("|---:|---:|---:|---:|---:|\n");
    bool ok = true;
    for (long n : sizes) {
        double decode = 0, encode = 0;
        if (!run_child("/proc/self/exe", n, decode, encode)) {
            std::fprintf(stderr, "brevmark_scaling: the run for %ld metrics failed\n", n);
            return 1;
        }
        double per_decode = decode / static_cast<double>(n), per_encode = encode / static_cast<double>(n);
        if (n == sizes[0]) base_decode = per_decode, base_encode = per_encode;
        double rd = per_decode / base_decode, re = per_encode / base_encode;
        if (n == 100000) ok = rd <= 1.3 && re <= 1.3;
        std::printf("| %ld | %.3f | %.2f× | %.3f | %.2f× |\n", n, per_decode, rd, per_encode, re);
    }
    std::printf("\ngoal (per metric at 100,000 within 1.3× of that at 100, both ways): %s\n", ok ? "met" : "NOT met");
    return 0;
}
