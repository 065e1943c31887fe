// Wall-clock time of one firmware download of a 1,000,001-byte file from the
// loopback HTTPS download peer: through request_http_fw_file (context
// creation, TLS handshake, body, file write, context destruction) and through
// curl for the same URL from the same peer, the two taking turns so that a
// busy moment of the machine weighs on both. As in the agent, a second
// context stands for the sync link and is serviced from the download's hook.
// Then what the pieces around the transfer cost alone, in the same process:
// a download context made and destroyed, the library's route-table dump
// that each new context asks for, SHA-256 of the image (whole, and in the
// body's 1,024-byte pieces), the history appended at several lengths, and
// the status file replaced. Prints figures only; a person judges them.
//
//   bench_download [RUNS]
#include "fileio/file_io.h"
#include "fileio/sha256.h"
#include "net/command/firmware_steps.h"
#include "net/context/net_profile.h"
#include "net/download/fw_download.h"
#include "net/settings/settings.h"
#include "state/agent_log.h"
#include "state/app_data.h"
#include "state/paths.h"
#include "state/status_store.h"

#include "tests/support/download_peer.h"
#include "tests/support/pki.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace ventorelle::test;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUpRuns = 2;

// The stand-in for the sync thread's link context: serviced without waiting
// whenever the download calls its hook, as the agent does.
lws_context *link_context = nullptr;
long hook_calls = 0;

bool service_link() {
    ++hook_calls;
    return lws_service(link_context, -1) >= 0;
}

const lws_protocols *idle_protocols() {
    static const lws_protocols table[2] = {
        {"idle", [](lws *, lws_callback_reasons, void *, void *, std::size_t) { return 0; }, 0, 0,
         0, nullptr, 0},
        {}};
    return table;
}

struct Figures {
    double median_ms;
    double min_ms;
    double max_ms;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const std::size_t mid = ms.size() / 2;
    const double median = ms.size() % 2 ? ms[mid] : (ms[mid - 1] + ms[mid]) / 2;
    return {median, ms.front(), ms.back()};
}

// Runs each call warm-up times, then `runs` times, the calls taking turns;
// each run must succeed. The times of call i are in the result's entry i.
std::optional<std::vector<std::vector<double>>>
time_interleaved(int runs, const std::vector<std::function<bool()>> &calls) {
    std::vector<std::vector<double>> ms(calls.size());
    for (int i = 0; i < kWarmUpRuns + runs; ++i) {
        for (std::size_t c = 0; c < calls.size(); ++c) {
            const auto start = Clock::now();
            if (!calls[c]()) {
                return std::nullopt;
            }
            if (i >= kWarmUpRuns) {
                ms[c].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        }
    }
    return ms;
}

// Runs curl with its standard output in `out_file`; true on exit status 0.
bool run_curl(const std::vector<std::string> &args, const fs::path &out_file) {
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void print(const char *what, const Figures &f) {
    std::printf("  %-34s median %8.2f ms   min %8.2f ms   max %8.2f ms\n", what, f.median_ms,
                f.min_ms, f.max_ms);
}

// Median microseconds of `runs` calls, after one warm-up call; `prepare`
// runs before each call, untimed.
double median_us(
    int runs, const std::function<void()> &call, const std::function<void()> &prepare = [] {}) {
    prepare();
    call();
    std::vector<double> us;
    for (int i = 0; i < runs; ++i) {
        prepare();
        const auto start = Clock::now();
        call();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return figures(us).median_ms;
}

#ifdef __linux__
// What a new context's netlink role asks the kernel for: the whole route
// table, read to its end.
bool dump_routes() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return false;
    }
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    bool done = ::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
    std::vector<char> buffer(8192);
    while (done) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            done = false;
            break;
        }
        auto *h = reinterpret_cast<nlmsghdr *>(buffer.data());
        auto left = static_cast<unsigned>(n);
        bool end = false;
        for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            end = end || h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR;
        }
        if (end) {
            break;
        }
    }
    ::close(fd);
    return done;
}
#endif

// What the pieces around the transfer cost alone.
void print_costs(const std::vector<std::uint8_t> &body, const fs::path &state_dir) {
    constexpr int kRuns = 30;
    std::printf("what the pieces around the transfer cost alone, median of %d:\n", kRuns);
    std::printf("  %-44s %9.1f us\n", "download context made and destroyed", median_us(kRuns, [] {
                    static const lws_protocols table[2] = {
                        {"http",
                         [](lws *, lws_callback_reasons, void *, void *, std::size_t) { return 0; },
                         0, 0, 0, nullptr, 0},
                        {}};
                    ventorelle::create_client_context(table, {});
                }));
#ifdef __linux__
    std::printf("  %-44s %9.1f us\n", "of it: the route table dumped (kernel side)",
                median_us(kRuns, [] { dump_routes(); }));
#endif
    std::printf("  %-44s %9.1f us\n", "SHA-256 of the image, whole",
                median_us(kRuns, [&] { ventorelle::sha256(body); }));
    std::printf(
        "  %-44s %9.1f us\n", "SHA-256 of the image, in 1,024-byte pieces", median_us(kRuns, [&] {
            ventorelle::Sha256Stream stream;
            for (std::size_t at = 0; at < body.size(); at += 1024) {
                stream.update(
                    std::span(body).subspan(at, std::min<std::size_t>(1024, body.size() - at)));
            }
            stream.finish();
        }));
    // A history line of the length a download's outcome has.
    const std::string line(250, 'h');
    for (std::size_t present :
         {std::size_t{0}, std::size_t{100}, std::size_t{999}, ventorelle::kHistoryLimit}) {
        const std::string dir = (state_dir / ("history-" + std::to_string(present))).string();
        fs::create_directories(dir);
        std::string text;
        for (std::size_t i = 0; i < present; ++i) {
            text += line + "\n";
        }
        const std::string what = "history appended, " + std::to_string(present) + " lines present";
        ventorelle::replace_file_whole(dir, "history.jsonl", text, 0640);
        // As in the agent: the lines are counted once, each append then writes.
        ventorelle::HistoryFile history(dir);
        history.count();
        std::printf("  %-44s %9.1f us\n", what.c_str(),
                    median_us(kRuns, [&] { history.append(line); }));
    }
    const std::string status(650, 's');
    std::printf("  %-44s %9.1f us\n", "status file replaced", median_us(kRuns, [&] {
                    ventorelle::replace_file_whole(state_dir.string(), "status.json", status, 0644);
                }));
}

} // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

    // The agent's work folder and trust store for this run only.
    TempDir work("ventorelle-bench-download");
    ::setenv("VENTORELLE_WORK_DIR", work.path().c_str(), 1);
    const Pki &pki = Pki::shared();
    ::setenv("SSL_CERT_FILE", pki.trust_bundle().c_str(), 1);

    DownloadPeer peer;
    std::vector<std::uint8_t> body(ventorelle::kFileIOCapacity);
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    }
    peer.set_file("mcu", 239, body);

    NetSettings settings;
    settings.server_host_name = "localhost";
    settings.download_port = peer.port();
    const std::string url = "https://localhost:" + std::to_string(peer.port()) +
                            "/api-download/?pass=" + settings.download_pass + "&type=mcu&id=239";
    ventorelle::install_net_settings(std::move(settings));
    ventorelle::set_agent_log_level(LLL_ERR);
    AppData.zr5_model = 51;
    const fs::path temp = ventorelle::work_path(ventorelle::kTempFirmwareFileName);

    ventorelle::ContextPtr link = ventorelle::create_client_context(idle_protocols(), {});
    if (!link) {
        std::fprintf(stderr, "bench_download: no context for the link stand-in\n");
        return 1;
    }
    link_context = link.get();
    ventorelle::set_download_service_hook(service_link);

    const fs::path curl_out = work / "curl.bin";
    const fs::path curl_stdout = work / "curl.txt";
    std::vector<double> curl_own;
    // The download alone, without the check of its file that follows it
    // here: the counterpart of curl's own time_total.
    std::vector<double> agent_own;
    bool agent_file_ok = true;
    const auto times = time_interleaved(
        runs, {[&] {
                   const auto start = Clock::now();
                   const bool downloaded = request_http_fw_file(0, 51) == 0;
                   agent_own.push_back(
                       std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                   const bool ok = downloaded && fs::file_size(temp) == body.size();
                   agent_file_ok = agent_file_ok && ok && read_file(temp) == body;
                   peer.process().lines(); // drains the peer's event lines so it never blocks
                   return ok;
               },
               [&] {
                   const bool ok =
                       run_curl({"curl", "-sS", "--fail", "--cacert", pki.ca_cert().string(), "-o",
                                 curl_out.string(), "-w", "%{time_total}", url},
                                curl_stdout) &&
                       fs::file_size(curl_out) == body.size();
                   curl_own.push_back(std::atof(read_text(curl_stdout).c_str()) * 1000.0);
                   peer.process().lines();
                   return ok;
               }});
    ventorelle::set_download_service_hook(nullptr);
    if (!times || !agent_file_ok || read_file(curl_out) != body) {
        std::fprintf(stderr, "bench_download: a download failed\n");
        return 1;
    }
    curl_own.erase(curl_own.begin(), curl_own.begin() + kWarmUpRuns);
    agent_own.erase(agent_own.begin(), agent_own.begin() + kWarmUpRuns);

    const Figures agent = figures((*times)[0]);
    const Figures curl = figures((*times)[1]);
    std::printf("download of %zu bytes from the loopback peer, %d runs each (after %d warm-up), "
                "interleaved\n",
                body.size(), runs, kWarmUpRuns);
    print("agent, download and file check", agent);
    print("agent, request_http_fw_file alone", figures(agent_own));
    print("curl, whole process", curl);
    print("curl, its own time_total", figures(curl_own));
    const double curl_total = figures(curl_own).median_ms;
    std::printf("  agent and check / curl whole process  %.2fx (medians)\n",
                agent.median_ms / curl.median_ms);
    std::printf("  agent alone / curl time_total         %.2fx (medians)\n",
                figures(agent_own).median_ms / curl_total);
    std::printf("  link services per download         %.1f\n",
                static_cast<double>(hook_calls) / (kWarmUpRuns + runs));
    print_costs(body, work.path() / "state");
    return 0;
}
