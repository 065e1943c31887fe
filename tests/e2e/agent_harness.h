// Runs the real Ventorelle binary in a folder of the test's own: its work
// folder, settings file and device tool come in through the environment.
// The test process adopts the daemon (child subreaper), so it can collect the
// daemon's exit status once the launcher has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ventorelle::e2e {

struct LaunchResult {
    int status = -1;    // the launcher's exit status, -1 if it did not exit normally
    std::string stderr; // everything the launcher (and the daemon before it
                        // detached its streams) wrote to standard error
    std::string stdout; // the same for standard output
};

struct DaemonEnd {
    bool exited = false;
    int exit_status = -1;
    int signal = 0;
};

class AgentHarness {
  public:
    AgentHarness();
    ~AgentHarness();
    AgentHarness(const AgentHarness &) = delete;
    AgentHarness &operator=(const AgentHarness &) = delete;

    const std::filesystem::path &root() const { return root_; }
    const std::filesystem::path &work() const { return work_; }
    std::filesystem::path settings_file() const { return root_ / "ventorelle.conf"; }
    std::filesystem::path lock_file() const { return work_ / ".Ventorelle-lock"; }

    void write_settings(const std::string &text) const;
    // Makes the work folder as the agent trusts it (mode 0755, whatever the
    // umask), for a test that puts something there before a start.
    void make_work_dir() const;
    void set_env(const std::string &name, const std::string &value) { env_[name] = value; }
    // What the agent's environment adds to the test's, for agents that a
    // test starts itself.
    std::vector<std::pair<std::string, std::string>> env() const {
        return {env_.begin(), env_.end()};
    }
    // The agent is started from root() and given the work folder as the
    // relative path `name`; work() is then root() / name.
    void use_relative_work_dir(const std::string &name);
    // Every later launch runs the agent as `uid` (its group the same number,
    // no supplementary groups), with root() and the settings file given to
    // that user. Needs root; false, with the reason, when the agent cannot
    // be run so here.
    bool run_as(uid_t uid, std::string &why_not);

    // Runs the launcher to its end (bounded) and records the daemon it made.
    LaunchResult launch(const std::vector<std::string> &args = {});

    // The process id in the lock file, if it is a regular file holding only
    // digits.
    std::optional<pid_t> lock_pid() const;
    // A work-folder file's content; empty when it is not a regular file.
    std::string read(const std::string &name) const;

    // Waits for an adopted daemon to end and reaps it.
    std::optional<DaemonEnd> wait_daemon_end(pid_t pid, std::chrono::milliseconds timeout);

    static bool running(pid_t pid);
    // The daemon's open descriptors and resident memory, or -1.
    static int open_descriptors(pid_t pid);
    static long resident_kib(pid_t pid);
    // Polls `condition` every few milliseconds until it holds or time runs out.
    static bool eventually(const std::function<bool()> &condition,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    std::filesystem::path root_;
    std::filesystem::path work_;
    std::map<std::string, std::string> env_;
    std::vector<pid_t> daemons_;
    bool start_in_root_ = false;
    uid_t run_as_ = 0; // 0: as the test itself
};

} // namespace ventorelle::e2e
