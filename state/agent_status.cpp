#include "state/agent_status.h"

#include "state/record_text.h"

#include <utility>

namespace ventorelle {

template <typename Change> void AgentStatus::change(Change &&apply) {
    // Listeners are called in order of changes and never two at once, so a
    // file written from them ends with the latest record.
    std::lock_guard notify(notify_mutex_);
    AgentStatusSnapshot after;
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mutex_);
        AgentStatusSnapshot next = now_;
        apply(next);
        if (next == now_) {
            return;
        }
        now_ = next;
        after = now_;
        listeners = listeners_;
    }
    // mutex_ is free again here, so a listener may call snapshot(); a setter would deadlock on
    // notify_mutex_.
    for (const Listener &l : listeners) {
        l(after);
    }
}

void AgentStatus::set_attached(bool attached) {
    change([&](AgentStatusSnapshot &s) { s.device.attached = attached; });
}

void AgentStatus::set_identity(const DeviceStatus &device) {
    change([&](AgentStatusSnapshot &s) {
        // The caller's own attached value is ignored: an unidentified device keeps the earlier
        // presence, and only set_attached(false) clears it.
        const bool attached = s.device.attached || device.identified;
        s.device = device;
        s.device.attached = attached;
    });
}

void AgentStatus::set_server(std::string host, int port) {
    change([&](AgentStatusSnapshot &s) {
        s.server_host = std::move(host);
        s.server_port = port;
    });
}

void AgentStatus::set_proxy(std::string address, std::string from) {
    change([&](AgentStatusSnapshot &s) {
        s.proxy_address = std::move(address);
        s.proxy_from = std::move(from);
    });
}

void AgentStatus::set_link(const LinkStatus &link) {
    change([&](AgentStatusSnapshot &s) { s.link = link; });
}

void AgentStatus::set_client_cert(const ClientCertStatus &cert) {
    change([&](AgentStatusSnapshot &s) { s.client_cert = cert; });
}

void AgentStatus::firmware(const FirmwareOutcome &outcome) {
    change([&](AgentStatusSnapshot &s) {
        auto &kept =
            outcome.kind == FirmwareOutcome::Kind::download ? s.last_download : s.last_install;
        kept = outcome;
        kept->result = without_line_end(kept->result);
    });
}

AgentStatusSnapshot AgentStatus::snapshot() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void AgentStatus::add_listener(Listener listener, std::function<void()> catch_up) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
    if (catch_up) {
        catch_ups_.push_back(std::move(catch_up));
    }
}

void AgentStatus::catch_up() {
    std::lock_guard notify(notify_mutex_);
    std::vector<std::function<void()>> catch_ups;
    {
        std::lock_guard lock(mutex_);
        catch_ups = catch_ups_;
    }
    for (const auto &c : catch_ups) {
        c();
    }
}

AgentStatus &agent_status() {
    static AgentStatus record;
    return record;
}

} // namespace ventorelle
