/*
 * Turns snapshots of the agent's state into notices for the service manager. start_service_notices
 * enables the manager from the environment and, only if that worked, adds a listener that formats
 * the snapshots it is handed; notify_ready sends the same line beside its readiness mark.
 */
#include "app/service_status.h"

#include "platform/service_notify.h"

namespace ventorelle {

// Serial 7 with the link down for "timeout" to host h, port 443, gives "STATUS=device 7; link down
// (timeout) to h:443".
std::string service_status_notice(const AgentStatusSnapshot &status) {
    std::string text = "STATUS=";
    const DeviceStatus &d = status.device;
    if (d.identified) {
        text += "device " + std::to_string(d.serial);
    } else if (d.attached) {
        text += "device attached, not identified";
    } else {
        text += "no device";
    }
    text += "; link ";
    if (status.link.up) {
        text += "up";
    } else {
        text += "down";
        if (!status.link.reason.empty()) {
            text += " (" + status.link.reason + ")";
        }
    }
    if (!status.server_host.empty()) {
        text += " to " + status.server_host + ":" + std::to_string(status.server_port);
    }
    return text;
}

void start_service_notices() {
    service_manager().enable_from_environment();
    if (service_manager().enabled()) {
        agent_status().add_listener([](const AgentStatusSnapshot &status) {
            service_manager().notify(service_status_notice(status));
        });
    }
}

void notify_ready() {
    // The newline separates two assignments, so readiness and status travel in one message.
    service_manager().notify("READY=1\n" + service_status_notice(agent_status().snapshot()));
}

void notify_stopping() {
    service_manager().notify("STOPPING=1");
}

} // namespace ventorelle
