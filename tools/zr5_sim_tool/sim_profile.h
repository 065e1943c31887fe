// The simulated device's description: the profile file named by
// ZR5_SIM_PROFILE, read again on every run so that a test can change the
// device between two runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zr5sim {

// What one run is about; keys with a ".kind" suffix apply to that kind only.
enum class Kind { serial, mcu, dsp, raw, update };

const char *kind_name(Kind kind);

enum class Failure { none, timeout, io, long_reply, lower, echo, silent, crash };

class Profile {
  public:
    // Reads the file named by ZR5_SIM_PROFILE (defaults when unset). On a bad
    // file, returns nothing and sets `error`.
    static std::optional<Profile> load(std::string &error);

    std::uint32_t serial() const { return serial_; }
    std::uint32_t mcu_version() const { return mcu_version_; }
    std::uint32_t dsp_version() const { return dsp_version_; }
    std::uint32_t raw_value() const { return raw_value_; }
    bool alt_pair() const { return alt_pair_; }
    bool noise() const { return noise_; }

    Failure failure(Kind kind) const;
    std::optional<std::string> reply(Kind kind) const; // escapes decoded
    unsigned delay_ms(Kind kind) const;
    unsigned linger_ms(Kind kind) const;
    int exit_status(Kind kind) const;

    unsigned pieces() const { return pieces_; }
    unsigned piece_gap_ms() const { return piece_gap_ms_; }
    std::optional<std::uint64_t> flood() const { return flood_; }

    const std::string &log_path() const { return log_; }
    const std::string &capture_path() const { return capture_; }
    const std::string &fd_report_path() const { return fd_report_; }
    const std::string &done_log_path() const { return done_log_; }
    const std::string &trace_path() const { return trace_; }

  private:
    bool set(const std::string &key, const std::string &value, std::string &error);
    const std::string *per_kind(const std::string &key, Kind kind) const;

    std::uint32_t serial_ = 12345678;
    std::uint32_t mcu_version_ = 0x02010007; // 2.1.0.7
    std::uint32_t dsp_version_ = 0x03000401; // 3.0.4.1
    std::uint32_t raw_value_ = 0;
    bool alt_pair_ = false;
    bool noise_ = false;
    unsigned pieces_ = 1;
    unsigned piece_gap_ms_ = 20;
    std::optional<std::uint64_t> flood_;
    std::string log_;
    std::string capture_;
    std::string fd_report_;
    std::string done_log_;
    std::string trace_;
    // fail, reply, delay_ms, linger_ms, exit_status with or without a
    // ".kind" suffix.
    std::map<std::string, std::string> per_kind_;
};

} // namespace zr5sim
