#include "app/operator_status.h"

#include "app/lock_file.h"
#include "app/single_instance.h"
#include "net/settings/settings.h"
#include "state/agent_status.h"
#include "state/history_entry.h"
#include "state/json_text.h"
#include "state/outcome_words.h"
#include "state/paths.h"
#include "state/record_text.h"
#include "state/status_document.h"
#include "state/status_store.h"

#include <libwebsockets.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace ventorelle {
namespace {

// The code doubles as the exit status of --status, and the defaults describe the case without a
// lock file.
struct AgentState {
    int code = kStatusNotRunning;
    int pid = 0;
    std::string problem{}; // why the lock file could not be read
};

// The lock file names the agent; it runs when that process is alive and is
// a Ventorelle of this PID namespace.
AgentState agent_state() {
    const LockFileRead lock = read_lock_file(work_path(kLockFileName), LockReader::question);
    if (lock.error == ENOENT) {
        return {};
    }
    if (lock.error != 0) {
        return {.code = kStatusUnknown, .pid = 0, .problem = std::strerror(lock.error)};
    }
    if (lock.pid > 0 && process_has_name(lock.pid, "Ventorelle")) {
        return {.code = kStatusRunning, .pid = lock.pid};
    }
    return {.code = kStatusStaleLock, .pid = lock.pid};
}

// The status file of the running agent; one left by an earlier run is not
// its record.
std::optional<StatusDocument> status_of(int pid) {
    // A missing or unparsable file gives no document, just like a record with a different pid.
    const auto text = read_plain_file(work_path(kStatusFileName));
    auto doc = text ? parse_status(*text) : std::nullopt;
    if (doc && doc->pid != pid) {
        return std::nullopt;
    }
    return doc;
}

// These words are the "agent" values in the JSON output, so scripts may depend on them; print_text
// has its own wording.
std::string state_word(int code) {
    switch (code) {
    case kStatusRunning:
        return "running";
    case kStatusStaleLock:
        return "stale_lock";
    case kStatusUnknown:
        return "unknown";
    default:
        return "not_running";
    }
}

// The flags are tested first because serial, model and versions are shown only for an identified
// device.
std::string device_line(const DeviceStatus &d) {
    if (!d.attached) {
        return "not attached";
    }
    if (!d.identified) {
        return "attached, not identified (the device tool has not answered)";
    }
    return "serial " + std::to_string(d.serial) + ", model " + std::to_string(d.model) + ", MCU " +
           version_text(d.mcu_version) + ", DSP " + version_text(d.dsp_version);
}

// Time and reason are each left out when absent, and a reason is shown only for a link that is
// down.
std::string link_line(const LinkStatus &l) {
    const std::string since = l.since ? " since " + format_utc(*l.since) : "";
    if (l.up) {
        return "up" + since;
    }
    return "down" + since + (l.reason.empty() ? "" : ": " + l.reason);
}

std::string client_cert_line(const ClientCertStatus &c) {
    if (c.subject.empty()) {
        return "none";
    }
    return c.subject + ", expires " + (c.expires ? format_utc(*c.expires) : std::string("?"));
}

std::string outcome_line(const std::optional<FirmwareOutcome> &o) {
    if (!o) {
        return "none in this run";
    }
    return format_utc(o->when) + "  " + describe_outcome(*o);
}

// The longest label, "last download:", has 14 characters, so 15 columns leave at least one space;
// a longer label needs a wider field.
void print_row(std::FILE *out, const char *label, const std::string &text) {
    std::fprintf(out, "%-15s%s\n", label, text.c_str());
}

void print_text(const AgentState &s, const std::optional<StatusDocument> &doc, std::FILE *out) {
    switch (s.code) {
    case kStatusRunning:
        print_row(out, "agent:",
                  "running (pid " + std::to_string(s.pid) +
                      (doc ? ", since " + format_utc(doc->started_at) : std::string()) + ")");
        break;
    case kStatusStaleLock:
        print_row(out, "agent:",
                  "not running, stale lock file " + work_path(kLockFileName) +
                      (s.pid > 0 ? " (pid " + std::to_string(s.pid) + " is gone)" : ""));
        return;
    case kStatusUnknown:
        print_row(out,
                  "agent:", "unknown: lock file " + work_path(kLockFileName) + ": " + s.problem);
        return;
    default:
        print_row(out, "agent:", "not running");
        return;
    }
    if (!doc) {
        print_row(out, "status:", "not published yet (" + work_path(kStatusFileName) + ")");
        return;
    }
    const AgentStatusSnapshot &r = doc->record;
    print_row(out, "device:", device_line(r.device));
    print_row(out, "link:", link_line(r.link));
    print_row(out, "server:", r.server_host + ":" + std::to_string(r.server_port));
    print_row(out, "proxy:", proxy_in_use_text(r.proxy_address, r.proxy_from));
    print_row(out, "client cert:", client_cert_line(r.client_cert));
    print_row(out, "last download:", outcome_line(r.last_download));
    print_row(out, "last install:", outcome_line(r.last_install));
}

void print_json(const AgentState &s, const std::optional<StatusDocument> &doc, std::FILE *out) {
    Json answer = Json::object();
    answer["agent"] = state_word(s.code);
    if (s.code == kStatusRunning && doc) {
        // The status file's members follow, in its order.
        const Json members = status_json(*doc);
        for (auto it = members.begin(); it != members.end(); ++it) {
            answer[it.key()] = it.value();
        }
    } else {
        answer["pid"] = s.pid > 0 ? Json(s.pid) : Json(nullptr);
    }
    std::fputs(json_block(answer).c_str(), out);
}

} // namespace

void start_operator_status() {
    const NetSettings &s = net_settings();
    agent_status().set_server(s.sync_server_address, s.sync_server_port);
    agent_status().set_proxy(s.proxy.address ? proxy_host_port(*s.proxy.address) : std::string(),
                             s.proxy.from);
    publish_agent_status(static_cast<int>(::getpid()), std::chrono::system_clock::now());
}

int answer_status(bool json, std::FILE *out, std::FILE *err) {
    const AgentState s = agent_state();
    const auto doc = s.code == kStatusRunning ? status_of(s.pid) : std::nullopt;
    // Goes to `err` so that JSON on `out` stays parseable.
    if (s.code == kStatusUnknown) {
        std::fprintf(err, "Ventorelle: cannot read the lock file %s: %s\n",
                     work_path(kLockFileName).c_str(), s.problem.c_str());
    }
    if (json) {
        print_json(s, doc, out);
    } else {
        print_text(s, doc, out);
    }
    return s.code;
}

int answer_history(bool json, std::FILE *out, std::FILE *err) {
    const auto lines = read_history(state_dir());
    if (!lines) {
        std::fprintf(err, "Ventorelle: cannot read the firmware history %s/%s: %s\n",
                     state_dir().c_str(), std::string(kHistoryFileName).c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::vector<FirmwareOutcome> outcomes;
    std::size_t passed_over = 0;
    for (const std::string &line : *lines) {
        // Bytes that are not UTF-8 come back as U+FFFD; a line that is no
        // whole entry (cut short by a crash, or written by hand) is passed
        // over and counted.
        if (auto o = parse_outcome(line)) {
            outcomes.push_back(std::move(*o));
        } else {
            ++passed_over;
        }
    }
    if (passed_over > 0) {
        std::fprintf(
            err,
            "Ventorelle: %zu line%s of the firmware history %s/%s passed over: not a whole entry\n",
            passed_over, passed_over == 1 ? "" : "s", state_dir().c_str(),
            std::string(kHistoryFileName).c_str());
    }
    std::string text;
    if (json) {
        text = render_history(outcomes);
    } else if (outcomes.empty()) {
        text = "no firmware downloads or installs recorded\n";
    } else {
        for (const FirmwareOutcome &o : outcomes) {
            text += format_utc(o.when) + "  " + describe_outcome(o) + "\n";
        }
    }
    std::fputs(text.c_str(), out);
    return 0;
}

} // namespace ventorelle
