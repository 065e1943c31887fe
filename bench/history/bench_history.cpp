// Cost of one firmware history append as the agent makes it (one writer that
// keeps its count), in wall-clock time and in bytes read and written per
// append, for a history that starts with a given number of entries. Bytes
// come from the kernel's own count (/proc/self/io), so they include every
// read the append makes. Prints figures only.
//
//   bench_history [APPENDS]
#include "state/history_entry.h"
#include "state/status_store.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct IoCount {
    long long read = 0;
    long long written = 0;
};

// The process's bytes read and written through system calls so far.
IoCount io_now() {
    std::ifstream in("/proc/self/io");
    IoCount c;
    std::string key;
    long long value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") {
            c.read = value;
        } else if (key == "wchar:") {
            c.written = value;
        }
    }
    return c;
}

// A realistic entry: a failed install with the tool's words.
std::string entry() {
    using namespace ventorelle;
    return render_outcome({.kind = FirmwareOutcome::Kind::install,
                           .when = std::chrono::system_clock::from_time_t(1797400000),
                           .processor = Processor::mcu,
                           .ok = false,
                           .announced_size = 300000,
                           .size = 300000,
                           .sha256 = std::string(64, 'a'),
                           .result = "failed",
                           .tool_answer = "Input/Output Error."});
}

void run(const fs::path &dir, std::size_t before, int appends) {
    const std::string line = entry();
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    {
        std::ofstream out(dir / "history.jsonl");
        for (std::size_t i = 0; i < before; ++i) {
            out << line << "\n";
        }
    }
    ventorelle::HistoryFile history(dir.string());
    // As the agent does at start, before any download.
    const IoCount count_start = io_now();
    const IoCount probe = io_now(); // what one look at /proc/self/io costs
    const long long probe_read = probe.read - count_start.read;
    const auto count_began = Clock::now();
    history.count();
    const double count_us =
        std::chrono::duration<double, std::micro>(Clock::now() - count_began).count();
    const long long count_read = io_now().read - probe.read - probe_read;

    std::vector<double> us;
    long long read = 0;
    long long written = 0;
    for (int i = 0; i < appends; ++i) {
        const IoCount a = io_now();
        const auto start = Clock::now();
        if (history.append(line) != 0) {
            std::fprintf(stderr, "bench_history: append failed\n");
            std::exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        const IoCount b = io_now();
        read += b.read - a.read - probe_read;
        written += b.written - a.written;
    }
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (const double v : us) {
        sum += v;
    }
    std::printf("%5zu entries before (%zu B each), %d appends: mean %7.1f us  median %6.1f us  "
                "max %7.1f us; per append read %8.0f B, written %8.0f B; count at start %7.1f us, "
                "%lld B read\n",
                before, line.size() + 1, appends, sum / appends, us[us.size() / 2], us.back(),
                static_cast<double>(read) / appends, static_cast<double>(written) / appends,
                count_us, count_read);
}

} // namespace

int main(int argc, char **argv) {
    const int appends = argc > 1 ? std::atoi(argv[1]) : 200;
    if (appends <= 0) {
        std::fprintf(stderr, "usage: bench_history [APPENDS]\n");
        return 2;
    }
    const fs::path dir =
        fs::temp_directory_path() / ("bench_history." + std::to_string(::getpid()));
    for (const std::size_t before : {0u, 500u, 1000u}) {
        run(dir, before, appends);
    }
    fs::remove_all(dir);
    return 0;
}
