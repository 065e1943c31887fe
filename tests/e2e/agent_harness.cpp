/*
 * Runs the agent's binary in a temporary folder, collects what the launcher prints and keeps hold
 * of the daemon it leaves behind. The constructor prepares the folder, settings and environment;
 * the calls that change them affect only launches made afterwards. A launch forks, drains two
 * pipes, reaps the launcher and then learns the daemon's pid from the lock file, the one link
 * between the two processes. Since orphans are handed to this process, waitpid() works on daemons
 * too, both in the timed wait and in the destructor.
 */
#include "agent_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <grp.h>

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

// The command name sits in parentheses and may itself contain spaces or ')', so the last ')' is
// the anchor: in "42 (a b) Z 1" it is at index 7 and the state letter at 9. An unreadable or
// cut-off entry counts as a zombie, so running() reports such a process as gone.
bool is_zombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return true;
    }
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// In a child about to run the agent: drops to `uid` for good.
bool become(uid_t uid) {
    // The user id goes last: once it is no longer root, the process may not change its groups.
    // Setting the real, effective and saved ids together leaves no way back.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

} // namespace

AgentHarness::AgentHarness() {
    // Orphaned daemons come to this process instead of init.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // mkdtemp() writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/ventorelle-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Only the path is fixed here; the folder itself is not created until make_work_dir() or the
    // agent does it.
    work_ = root_ / "work";
    write_settings("sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
                   "sync_server_port = 1\n");
    env_["VENTORELLE_WORK_DIR"] = work_.string();
    env_["VENTORELLE_SETTINGS"] = settings_file().string();
    env_["VENTORELLE_DEVICE_TOOL"] = (root_ / "no-device-tool").string();
    // The firmware history stays in the test's folder, never the machine's.
    env_["VENTORELLE_STATE_DIR"] = (root_ / "state").string();
    // A check of the settings as root tries no user's access unless a test
    // names one: the machine may have the service's user.
    env_["VENTORELLE_SERVICE_USER"] = "";
}

AgentHarness::~AgentHarness() {
    for (pid_t pid : daemons_) {
        // A daemon that ended unreaped still accepts the signal and is collected here. ESRCH means
        // it was reaped before, by wait_daemon_end() or by an earlier entry for the same pid.
        if (::kill(pid, SIGKILL) == 0 || errno != ESRCH) {
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void AgentHarness::use_relative_work_dir(const std::string &name) {
    work_ = root_ / name;
    // The agent gets the bare name, which resolves only because launch() changes to root_ before
    // the exec.
    env_["VENTORELLE_WORK_DIR"] = name;
    start_in_root_ = true;
}

bool AgentHarness::run_as(uid_t uid, std::string &why_not) {
    if (::geteuid() != 0) {
        why_not = "running the agent as another user needs root";
        return false;
    }
    // The agent's binary lies in the build tree: every folder on its path
    // must let that user through.
    const pid_t probe = ::fork();
    // The trial needs its own process because become() cannot be undone and would cost the test
    // its root rights. access() checks the real user id, which become() has changed as well.
    if (probe == 0) {
        ::_exit(become(uid) && ::access(VENTORELLE_BINARY, X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    if (probe < 0 || ::waitpid(probe, &status, 0) != probe || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        why_not = "uid " + std::to_string(uid) + " cannot run " + VENTORELLE_BINARY +
                  " (a folder on its path is closed to other users)";
        return false;
    }
    if (::chown(root_.c_str(), uid, uid) != 0 || ::chown(settings_file().c_str(), uid, uid) != 0) {
        why_not = "cannot give " + root_.string() + " to uid " + std::to_string(uid);
        return false;
    }
    // Stored only after every step has succeeded, so a failed call leaves later launches running
    // as before.
    run_as_ = uid;
    return true;
}

void AgentHarness::write_settings(const std::string &text) const {
    std::ofstream(settings_file()) << text;
}

void AgentHarness::make_work_dir() const {
    fs::create_directories(work_);
    fs::permissions(work_, fs::perms(0755));
}

LaunchResult AgentHarness::launch(const std::vector<std::string> &args) {
    int err_pipe[2];
    int out_pipe[2];
    // With O_CLOEXEC the agent keeps just the dup2() copies. An inherited extra write end would
    // stay open in the daemon and hold back end-of-file after it has detached its streams.
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return {};
    }
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        return {};
    }
    const pid_t launcher = ::fork();
    if (launcher == 0) {
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        if (start_in_root_ && ::chdir(root_.c_str()) != 0) {
            ::_exit(126);
        }
        if (run_as_ != 0 && !become(run_as_)) {
            ::_exit(126);
        }
        for (const auto &[k, v] : env_) {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
        std::vector<char *> argv;
        std::string program = VENTORELLE_BINARY;
        argv.push_back(program.data());
        // execv() wants mutable char pointers. The copies are complete before any pointer is
        // taken, so none is invalidated by the vector growing.
        std::vector<std::string> copies(args);
        for (auto &a : copies) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);

    // Both streams until each has ended (the launcher has exited and the
    // daemon has detached its own), within a bound.
    LaunchResult result;
    // One budget covers both reading the output and reaping the launcher, not 15 seconds for each.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    pollfd streams[2] = {{err_pipe[0], POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
    std::string *texts[2] = {&result.stderr, &result.stdout};
    char buf[4096];
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || ::poll(streams, 2, static_cast<int>(left.count())) <= 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP,
            // and the read returning 0 is what retires the stream.
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            ssize_t got = ::read(streams[i].fd, buf, sizeof buf);
            if (got <= 0) {
                // poll() passes over a negative descriptor from now on.
                streams[i].fd = -1;
                continue;
            }
            texts[i]->append(buf, static_cast<std::size_t>(got));
        }
    }
    ::close(err_pipe[0]);
    ::close(out_pipe[0]);

    // A launcher that has not ended by the deadline hangs: it is ended and
    // reported with status -1, so the test fails instead of waiting for good.
    int status = 0;
    // The remaining time may be negative by now; eventually() still tests once, so a launcher that
    // has already exited is collected normally.
    const bool ended = eventually([&] { return ::waitpid(launcher, &status, WNOHANG) == launcher; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()));
    if (!ended) {
        ::kill(launcher, SIGKILL);
        ::waitpid(launcher, nullptr, 0);
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    if (auto pid = lock_pid()) {
        daemons_.push_back(*pid);
    }
    return result;
}

std::optional<pid_t> AgentHarness::lock_pid() const {
    // A test may plant a FIFO there, whose reading would wait for a writer.
    if (!fs::is_regular_file(fs::symlink_status(lock_file()))) {
        return std::nullopt;
    }
    std::ifstream in(lock_file(), std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reading through buffer iterators leaves the stream good, while a file that failed to open is
    // neither good nor at its end.
    if (!in.eof() && !in.good()) {
        return std::nullopt;
    }
    // Strictly digits: "4711" gives a pid, "4711\n" gives none.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(text));
}

std::string AgentHarness::read(const std::string &name) const {
    if (!fs::is_regular_file(fs::symlink_status(work_ / name))) {
        return {};
    }
    std::ifstream in(work_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<DaemonEnd> AgentHarness::wait_daemon_end(pid_t pid,
                                                       std::chrono::milliseconds timeout) {
    std::optional<DaemonEnd> end;
    eventually(
        [&] {
            int status = 0;
            // Success consumes the exit status, so a second wait for the same pid runs to its
            // timeout and yields nullopt, as does a pid that is not a child.
            if (::waitpid(pid, &status, WNOHANG) != pid) {
                return false;
            }
            // An exit with 3 gives {true, 3, 0}, a SIGKILL gives {false, -1, 9}.
            end = DaemonEnd{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                            WIFSIGNALED(status) ? WTERMSIG(status) : 0};
            return true;
        },
        timeout);
    return end;
}

bool AgentHarness::running(pid_t pid) {
    // Signal 0 only probes for existence and succeeds for zombies too, hence the second check.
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
            // Skips the six characters of "VmRSS:"; the extraction passes over blanks and stops
            // before the unit. A zombie has no such line and ends in -1.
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
        // Tested before the clock, so even a zero timeout gets one try. With 25 ms and a quick
        // condition, tries fall at about 0, 10, 20 and 30 ms.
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
