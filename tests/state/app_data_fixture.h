// The AppData record in a work folder of the test program's own, and
// standard error given back after a test pointed it at the debug log.
#pragma once

#include "state/app_data.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace ventorelle::test {

// The work folder is read from the environment once per process, so every
// test of a program shares one folder and empties it first.
inline const std::filesystem::path &work() {
    static const std::filesystem::path dir = [] {
        char tmpl[] = "/tmp/ventorelle-state-XXXXXX";
        std::filesystem::path d = ::mkdtemp(tmpl);
        ::setenv("VENTORELLE_WORK_DIR", d.c_str(), 1);
        return d;
    }();
    return dir;
}

// The folder as the agent trusts it, whatever the umask.
inline void recreate_work() {
    std::filesystem::create_directories(work());
    std::filesystem::permissions(work(), std::filesystem::perms(0700));
}

inline std::string slurp(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How often `needle` occurs in `text`.
inline std::size_t count(const std::string &text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// Standard error is the debug log while a test reopens it; the test's own
// stderr comes back afterwards.
class StderrGuard {
  public:
    StderrGuard() : saved_(::dup(STDERR_FILENO)) {}
    ~StderrGuard() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    StderrGuard(const StderrGuard &) = delete;
    StderrGuard &operator=(const StderrGuard &) = delete;

  private:
    int saved_;
};

class AppDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(work());
        for (const auto &e : std::filesystem::directory_iterator(work())) {
            std::filesystem::remove_all(e.path());
        }
        AppData_init(&rec);
    }
    std::filesystem::path file(std::string_view name) const { return work() / name; }

    AppDataRecord rec{};
};

} // namespace ventorelle::test
