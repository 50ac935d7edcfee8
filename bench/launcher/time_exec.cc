// Runs a command many times and prints the median wall time, the median CPU time (user and
// system, all of its threads) and the peak resident memory.
//
//   tarnwick_bench_time [--runs N] [--warmup N] [--cwd DIR] [--status N] -- program [args...]
//
// Prints one line: "median_ms=<x> min_ms=<x> cpu_ms=<x> max_rss_kib=<n>". Output of the
// command goes to /dev/null; a run that does not exit with the status given (0 unless
// told) fails the whole measurement.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Options are read first, then one set of spawn settings serves a sequential loop in which each
// child is started, reaped and checked before the next begins. Measured runs add to a list of
// times and a running memory peak, which are reduced to a single line at the end.
extern char** environ;

int main(int argc, char** argv) {
    int runs = 41, warmup = 5, expected = 0;
    std::string cwd;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (a == "--warmup" && i + 1 < argc) {
            warmup = std::atoi(argv[++i]);
        } else if (a == "--status" && i + 1 < argc) {
            expected = std::atoi(argv[++i]);
        } else if (a == "--cwd" && i + 1 < argc) {
            cwd = argv[++i];
        } else if (a == "--") {
            ++i;
            break;
        } else {
            break;
        }
    }
    if (i >= argc || runs < 1) {
        std::fprintf(stderr, "usage: tarnwick_bench_time [--runs N] [--warmup N] [--cwd DIR] [--status N] -- program [args...]\n");
        return 2;
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        std::perror("chdir");
        return 2;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<double> times, cpu;
    long maxRss = 0;
    for (int run = 0; run < warmup + runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = -1;
        const int err = ::posix_spawn(&pid, argv[i], &actions, nullptr, argv + i, environ);
        if (err != 0) {
            std::fprintf(stderr, "cannot start %s: %s\n", argv[i], std::strerror(err));
            return 1;
        }
        int status = 0;
        rusage usage{};
        if (::wait4(pid, &status, 0, &usage) != pid) {
            std::perror("wait4");
            return 1;
        }
        const auto end = std::chrono::steady_clock::now();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
            std::fprintf(stderr, "%s did not exit with %d (status %d)\n", argv[i], expected, status);
            return 1;
        }
        if (run < warmup) continue;
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
        cpu.push_back(ms(usage.ru_utime) + ms(usage.ru_stime));
        maxRss = std::max(maxRss, usage.ru_maxrss);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("median_ms=%.3f min_ms=%.3f cpu_ms=%.3f max_rss_kib=%ld\n", times[times.size() / 2], times.front(),
                cpu[cpu.size() / 2], maxRss);
    return 0;
}
