// What the agent is doing and what it did, for its operator: the device, the
// link and why it is down, the server it links to, and the last firmware
// download and install. One record per process, fed by the threads that see
// each change; whoever shows it (the status file, the service manager's
// status line) registers a listener that runs after every real change, never
// on a write that changes nothing.
#pragma once

#include "state/processor.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ventorelle {

using WallTime = std::chrono::system_clock::time_point;

struct DeviceStatus {
    bool attached = false;   // a device of the family is on the bus
    bool identified = false; // its serial number and versions were read
    std::uint32_t serial = 0;
    std::int32_t model = 0;
    std::uint32_t mcu_version = 0;
    std::uint32_t dsp_version = 0;

    bool operator==(const DeviceStatus &) const = default;
};

struct LinkStatus {
    bool up = false;
    std::optional<WallTime> since{}; // when it came up or went down
    std::string reason{};            // why it is down (or failing to link), in words

    bool operator==(const LinkStatus &) const = default;
};

// The client certificate the agent presents: the one in use, which a renewed
// pair replaces. No subject: none is presented.
struct ClientCertStatus {
    std::string subject{}; // "CN=...,O=..."
    std::optional<WallTime> expires{};

    bool operator==(const ClientCertStatus &) const = default;
};

// One firmware download or install request, as the history keeps it.
struct FirmwareOutcome {
    enum class Kind : std::uint8_t { download, install };
    Kind kind = Kind::download;
    WallTime when{};
    Processor processor = Processor::mcu;
    bool ok = false;
    std::optional<std::uint64_t> announced_size{}; // downloads: Content-Length, when given
    std::uint64_t size = 0;                        // bytes received, or installed
    std::string sha256{};                          // hex digest of the bytes, when known
    std::string result{};                          // the outcome in words
    std::string tool_answer{};                     // installs: what the device tool said

    bool operator==(const FirmwareOutcome &) const = default;
};

struct AgentStatusSnapshot {
    DeviceStatus device{};
    LinkStatus link{};
    std::string server_host{};
    int server_port = 0;
    // The proxy of the link and the download, never with its user or pass:
    // "host:port" (empty: none) and where the proxy rule found it (empty:
    // nowhere).
    std::string proxy_address{};
    std::string proxy_from{};
    std::optional<FirmwareOutcome> last_download{};
    std::optional<FirmwareOutcome> last_install{};
    ClientCertStatus client_cert{};

    bool operator==(const AgentStatusSnapshot &) const = default;
};

class AgentStatus {
  public:
    using Listener = std::function<void(const AgentStatusSnapshot &)>;

    // Presence alone, as the hot-plug watch sees it.
    void set_attached(bool attached);
    // What the identity read found; the rest of `device` but presence. A
    // device that was identified is attached.
    void set_identity(const DeviceStatus &device);
    void set_server(std::string host, int port);
    void set_proxy(std::string address, std::string from);
    // The link as the sync link's record shows it.
    void set_link(const LinkStatus &link);
    // The client certificate in use, at start and after each renewal.
    void set_client_cert(const ClientCertStatus &cert);
    // A download finished or an install request was answered.
    void firmware(const FirmwareOutcome &outcome);

    AgentStatusSnapshot snapshot() const;
    // Runs `listener` after every change, on the thread that made it, with
    // the record as it stands after that change; calls are serialised. A
    // listener must not change the record itself. `catch_up`, when given,
    // runs at each catch_up(), serialised with the listeners: a listener
    // whose file write failed writes it again there.
    void add_listener(Listener listener, std::function<void()> catch_up = {});
    void catch_up();

  private:
    template <typename Change> void change(Change &&apply);

    mutable std::mutex mutex_;
    std::mutex notify_mutex_;
    AgentStatusSnapshot now_{};
    std::vector<Listener> listeners_{};
    std::vector<std::function<void()>> catch_ups_{};
};

// The process's record.
AgentStatus &agent_status();

} // namespace ventorelle
