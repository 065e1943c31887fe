// Cost of one device tool run through run_cli_tool, in wall-clock time per
// call, next to a bare posix_spawn of the same tool (the floor) for comparison. Prints
// figures only; speed goals are judged by a person reading them.
//
//   bench_tool_runner [--plain-only] [CALLS]
//
// The tool is VENTORELLE_DEVICE_TOOL when set, else the simulated device tool.
#include "device/tool_runner.h"
#include "state/paths.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kSerialQuery{"-w", "EB0000080000000001"};

struct Figures {
    double mean_us;
    double median_us;
    double p99_us;
};

// Only call() lies between the two clock readings; storing the sample and sorting are not timed.
Figures measure(int calls, const std::function<void()> &call) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        call();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) {
        sum += v;
    }
    // Reads the sorted samples at a fraction q, held to the last index. For 2000 calls the median
    // is entry 1000 and p99 entry 1980; for 5 calls they are entries 2 and 4, so p99 is then the
    // slowest call.
    const auto at = [&](double q) {
        return us[std::min(us.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(us.size())))];
    };
    return {sum / static_cast<double>(us.size()), at(0.5), at(0.99)};
}

void print(const char *what, int calls, const Figures &f) {
    // The rate is derived from the mean: 500 us per call prints as 2000 calls/s.
    std::printf("%-44s %6d calls  mean %8.1f us  median %8.1f us  p99 %8.1f us  (%.0f calls/s)\n",
                what, calls, f.mean_us, f.median_us, f.p99_us, 1e6 / f.mean_us);
}

// The same work without the runner: posix_spawn, pipe read to the end, wait.
std::string spawn_directly(const std::vector<std::string> &args) {
    // owned holds the strings that argv points into, so it must not grow or go away once the
    // pointers are taken.
    std::vector<std::string> owned{ventorelle::device_tool_path()};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : owned) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) {
        return "ERR";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the pipe's write end as its standard output, then drops both original
    // descriptors, so that its standard output is the one write end it holds.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end has to be closed by now: while it stayed open, the read below would
    // never see the end of the pipe.
    std::string out;
    char buf[16384];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        // At most 32 bytes of each read are kept, but the pipe is still drained to its end, so a
        // tool with much output does not block on a full pipe.
        out.append(buf, static_cast<std::size_t>(std::min<ssize_t>(n, 32)));
    }
    ::close(fds[0]);
    // Without a child pid is still -1, which would make waitpid wait for any child. After a
    // successful spawn the wait also reaps the tool, so no zombies pile up over thousands of
    // calls.
    if (rc == 0) {
        ::waitpid(pid, nullptr, 0);
    }
    return out;
}

long max_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB. It is a high-water mark that does not fall again, so a
    // difference of two readings shows only growth of the peak.
    return usage.ru_maxrss / 1024;
}

} // namespace

int main(int argc, char **argv) {
    bool plain_only = false;
    int calls = 2000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--plain-only") == 0) {
            plain_only = true;
        } else {
            // Text that is not a number reads as 0 and is raised to 1.
            calls = std::max(1, std::atoi(argv[i]));
        }
    }
    if (std::getenv("VENTORELLE_DEVICE_TOOL") == nullptr) {
        ::setenv("VENTORELLE_DEVICE_TOOL", ZR5_SIM_TOOL_PATH, 1);
    }
    // The process id in the name keeps benchmarks running side by side from sharing a profile.
    const std::filesystem::path profile = std::filesystem::temp_directory_path() /
                                          ("bench-tool-runner-" + std::to_string(::getpid()));
    ::unsetenv("ZR5_SIM_PROFILE");

    std::printf("tool: %s\n", ventorelle::device_tool_path().c_str());
    // One untimed run shows what the tool answers before any figure is printed.
    std::printf("reply: \"%s\"\n", run_cli_tool(kSerialQuery).c_str());
    print("run_cli_tool", calls, measure(calls, [] { run_cli_tool(kSerialQuery); }));
    print("bare posix_spawn and pipe read (no runner)", calls,
          measure(calls, [] { spawn_directly(kSerialQuery); }));
    if (plain_only) {
        return 0;
    }

    // The temporary stream is closed at the end of this statement, so the whole profile, 67108864
    // bytes of flood, is written before the first run.
    std::ofstream(profile) << "flood = " << (64 << 20) << "\n";
    ::setenv("ZR5_SIM_PROFILE", profile.c_str(), 1);
    // Taken before the flood runs, as the peak cannot be lowered afterwards.
    const long rss_before = max_rss_mib();
    const Figures flood = measure(5, [] { run_cli_tool(kSerialQuery); });
    print("run_cli_tool, tool printing 64 MiB", 5, flood);
    // 64 MiB over the mean in seconds: a mean of 32000 us gives 2000 MiB/s.
    std::printf("%-44s %.0f MiB/s, peak RSS grew by %ld MiB\n", "  throughput of the pipe read",
                64.0 / (flood.mean_us / 1e6), max_rss_mib() - rss_before);
    std::filesystem::remove(profile);
    ::unsetenv("ZR5_SIM_PROFILE");

    // A fork would copy the page tables, so its cost would grow with what the
    // agent holds; a spawn should not.
    {
        // Filling with 1 writes to the pages, so the memory is really resident and not merely
        // reserved.
        std::vector<char> resident(256UL << 20, 1);
        const std::string label = "run_cli_tool, agent holding 256 MiB";
        print(label.c_str(), calls / 4, measure(calls / 4, [] { run_cli_tool(kSerialQuery); }));
        print("bare posix_spawn, agent holding 256 MiB", calls / 4,
              measure(calls / 4, [] { spawn_directly(kSerialQuery); }));
        // Reading a byte after the measurements gives the block a use, so that it is not optimised
        // away.
        std::printf("(resident check byte %d)\n", resident[resident.size() / 2]);
    }

    return 0;
}
