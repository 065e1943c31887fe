// A private folder for each test process that lays out what the agent expects
// on a machine: the device tool (a link to the simulated tool, under a path
// with a blank and a "/./" like the real one), the work folder, and the
// profile that tells the simulated device what to do.
//
// The agent reads VENTORELLE_DEVICE_TOOL and VENTORELLE_WORK_DIR once, on
// first use, so the sandbox is made (and the environment set) before a test
// first calls into the agent, and lives until the process ends.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace device_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

inline std::vector<std::string> read_lines(const fs::path &path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class SimToolSandbox {
  public:
    static SimToolSandbox &get() {
        static SimToolSandbox box;
        return box;
    }

    const fs::path &root() const { return root_; }
    const fs::path &tool_path() const { return tool_; }
    fs::path work_dir() const { return root_ / "work"; }
    fs::path path(const std::string &name) const { return root_ / name; }
    fs::path log_path() const { return root_ / "tool.log"; }

    // Replaced in one step, so a tool that starts meanwhile reads either the
    // old or the new profile, never half of one.
    void write_profile(const std::string &text) const {
        const fs::path tmp = root_ / "profile.tmp";
        write_file(tmp, text);
        fs::rename(tmp, root_ / "profile");
    }

    // Every test starts with the default device, a log, no leftovers.
    void reset() {
        restore_tool();
        for (const auto &entry : fs::directory_iterator(root_)) {
            if (entry.path().filename() != "Application Support") {
                fs::remove_all(entry.path());
            }
        }
        fs::create_directory(work_dir());
        write_profile("log = " + log_path().string() + "\n");
    }

    void remove_tool() { fs::remove(tool_); }

    void restore_tool() {
        fs::remove_all(tool_);
        fs::create_symlink(ZR5_SIM_TOOL_PATH, tool_);
    }

    SimToolSandbox(const SimToolSandbox &) = delete;
    SimToolSandbox &operator=(const SimToolSandbox &) = delete;

  private:
    SimToolSandbox() {
        std::string pattern = (fs::temp_directory_path() / "ventorelle-device-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        const fs::path tools = root_ / "Application Support" / "Morvandel" / "TOOLS";
        fs::create_directories(tools);
        tool_ = tools / "CLI_TOOL_DARWIN";
        // The agent is given the path in the shape of the real one.
        ::setenv("VENTORELLE_DEVICE_TOOL", (tools.string() + "/./CLI_TOOL_DARWIN").c_str(), 1);
        ::setenv("VENTORELLE_WORK_DIR", work_dir().c_str(), 1);
        ::setenv("ZR5_SIM_PROFILE", (root_ / "profile").c_str(), 1);
        reset();
    }

    ~SimToolSandbox() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path root_;
    fs::path tool_;
};

// The runner must have waited for every tool it started.
inline void expect_no_unreaped_children() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace device_test
