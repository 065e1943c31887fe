// Temporary folders and small file helpers for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ventorelle::test {

// A fresh folder under the system temp folder (TMPDIR), removed with all its
// contents when the object goes away, so that every test starts clean.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "ventorelle-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    TempDir(TempDir &&other) noexcept;
    TempDir &operator=(TempDir &&other) noexcept;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Whole-file helpers; they throw std::runtime_error naming the file on failure.
std::vector<std::uint8_t> read_file(const std::filesystem::path &path);
std::string read_text(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, std::span<const std::uint8_t> bytes);
void write_text(const std::filesystem::path &path, std::string_view text);

// Sets one environment variable of this process for the life of the object;
// the old value, or its absence, comes back after. For in-process code that
// reads the environment, such as OpenSSL's SSL_CERT_FILE.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    std::string name_;
    bool had_old_ = false;
    std::string old_;
};

} // namespace ventorelle::test
