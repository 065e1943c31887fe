#include "agent_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ventorelle::e2e {
namespace {

bool is_zombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return true;
    }
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

} // namespace

AgentHarness::AgentHarness() {
    // Orphaned daemons come to this process instead of init.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    char tmpl[] = "/tmp/ventorelle-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    work_ = root_ / "work";
    write_settings("sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
                   "sync_server_port = 1\n");
    env_["VENTORELLE_WORK_DIR"] = work_.string();
    env_["VENTORELLE_SETTINGS"] = settings_file().string();
    env_["VENTORELLE_DEVICE_TOOL"] = (root_ / "no-device-tool").string();
}

AgentHarness::~AgentHarness() {
    for (pid_t pid : daemons_) {
        if (::kill(pid, SIGKILL) == 0 || errno != ESRCH) {
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void AgentHarness::use_relative_work_dir(const std::string &name) {
    work_ = root_ / name;
    env_["VENTORELLE_WORK_DIR"] = name;
    start_in_root_ = true;
}

void AgentHarness::write_settings(const std::string &text) const {
    std::ofstream(settings_file()) << text;
}

LaunchResult AgentHarness::launch(const std::vector<std::string> &args) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t launcher = ::fork();
    if (launcher == 0) {
        ::dup2(err_pipe[1], STDERR_FILENO);
        if (start_in_root_ && ::chdir(root_.c_str()) != 0) {
            ::_exit(126);
        }
        for (const auto &[k, v] : env_) {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
        std::vector<char *> argv;
        std::string program = VENTORELLE_BINARY;
        argv.push_back(program.data());
        std::vector<std::string> copies(args);
        for (auto &a : copies) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(err_pipe[1]);

    LaunchResult result;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            break;
        }
        pollfd p{err_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        ssize_t got = ::read(err_pipe[0], buf, sizeof buf);
        if (got <= 0) {
            break;
        }
        result.stderr.append(buf, static_cast<std::size_t>(got));
    }
    ::close(err_pipe[0]);

    int status = 0;
    if (::waitpid(launcher, &status, 0) == launcher && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    if (auto pid = lock_pid()) {
        daemons_.push_back(*pid);
    }
    return result;
}

std::optional<pid_t> AgentHarness::lock_pid() const {
    std::ifstream in(lock_file(), std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.eof() && !in.good()) {
        return std::nullopt;
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(text));
}

std::string AgentHarness::read(const std::string &name) const {
    std::ifstream in(work_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<DaemonEnd> AgentHarness::wait_daemon_end(pid_t pid,
                                                       std::chrono::milliseconds timeout) {
    std::optional<DaemonEnd> end;
    eventually(
        [&] {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != pid) {
                return false;
            }
            end = DaemonEnd{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                            WIFSIGNALED(status) ? WTERMSIG(status) : 0};
            return true;
        },
        timeout);
    return end;
}

bool AgentHarness::running(pid_t pid) {
    return ::kill(pid, 0) == 0 && !is_zombie(pid);
}

int AgentHarness::open_descriptors(pid_t pid) {
    DIR *dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (const dirent *entry = ::readdir(dir)) {
        n += entry->d_name[0] != '.';
    }
    ::closedir(dir);
    return n;
}

long AgentHarness::resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) {
            std::istringstream fields(line.substr(6));
            long kib = -1;
            fields >> kib;
            return kib;
        }
    }
    return -1;
}

bool AgentHarness::eventually(const std::function<bool()> &condition,
                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

} // namespace ventorelle::e2e
