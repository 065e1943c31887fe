#include "net/link/link_publish.h"

#include "net/link/link_report.h"
#include "state/agent_log.h"
#include "state/agent_status.h"
#include "state/app_data.h"

namespace ventorelle {

void mirror_into_app_data(const LinkState &before, const LinkState &now) {
    if (now.connected() != before.connected()) {
        AppData_set_client_is_connected(&AppData, now.connected() ? 1 : 0);
    }
    if (now.attempt_under_way() != before.attempt_under_way()) {
        AppData_set_client_tried_connection(&AppData, now.attempt_under_way() ? 1 : 0);
    }
    if (now.tick_armed != before.tick_armed) {
        AppData_set_timer_was_set(&AppData, now.tick_armed ? 1 : 0);
    }
}

void mirror_into_operator_record(const LinkState &, const LinkState &now) {
    agent_status().set_link({.up = now.stands(), .since = now.since, .reason = now.cause});
}

void publish_link(LinkRecord &link) {
    link.add_listener(mirror_into_app_data);
    link.add_listener(mirror_into_operator_record);
    link.add_listener([server = link.server()](const LinkState &before, const LinkState &now) {
        if (const auto line = link_line(server, before, now)) {
            log_at_default_level(line->level, line->text);
        }
    });
}

} // namespace ventorelle
