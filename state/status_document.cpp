#include "state/status_document.h"

#include "state/history_entry.h"
#include "state/record_text.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace ventorelle {
namespace {

constexpr std::uint64_t kIntMax = std::numeric_limits<int>::max();
constexpr std::uint64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t kUint32Max = std::numeric_limits<std::uint32_t>::max();

Json device_json(const DeviceStatus &d) {
    Json v = Json::object();
    v["attached"] = d.attached;
    v["identified"] = d.identified;
    v["serial"] = d.serial;
    v["model"] = d.model;
    v["mcu_version"] = version_text(d.mcu_version);
    v["dsp_version"] = version_text(d.dsp_version);
    return v;
}

Json link_json(const LinkStatus &l) {
    Json v = Json::object();
    v["up"] = l.up;
    v["since"] = l.since ? Json(format_utc(*l.since)) : Json(nullptr);
    v["reason"] = l.reason;
    return v;
}

// Null when no client certificate is presented.
Json client_cert_json(const ClientCertStatus &c) {
    if (c.subject.empty()) {
        return Json(nullptr);
    }
    Json v = Json::object();
    v["subject"] = c.subject;
    v["expires"] = c.expires ? Json(format_utc(*c.expires)) : Json(nullptr);
    return v;
}

// A document written before the member existed has none: no certificate.
std::optional<ClientCertStatus> client_cert_from(const Json &v) {
    const auto it = v.find("client_cert");
    if (it == v.end() || it->is_null()) {
        return ClientCertStatus{};
    }
    const auto subject = member_text(*it, "subject");
    const auto expires = member_time(*it, "expires");
    if (!subject || !expires) {
        return std::nullopt;
    }
    return ClientCertStatus{.subject = *subject, .expires = *expires};
}

Json last_json(const std::optional<FirmwareOutcome> &o) {
    return o ? outcome_json(*o) : Json(nullptr);
}

std::optional<DeviceStatus> device_from(const Json &v) {
    const auto attached = member_bool(v, "attached");
    const auto identified = member_bool(v, "identified");
    const auto serial = member_count(v, "serial", kUint32Max);
    const auto model = member_count(v, "model", kInt32Max);
    const auto mcu = member_text(v, "mcu_version");
    const auto dsp = member_text(v, "dsp_version");
    const auto mcu_v = mcu ? parse_version(*mcu) : std::nullopt;
    const auto dsp_v = dsp ? parse_version(*dsp) : std::nullopt;
    if (!attached || !identified || !serial || !model || !mcu_v || !dsp_v) {
        return std::nullopt;
    }
    return DeviceStatus{.attached = *attached,
                        .identified = *identified,
                        .serial = static_cast<std::uint32_t>(*serial),
                        .model = static_cast<std::int32_t>(*model),
                        .mcu_version = *mcu_v,
                        .dsp_version = *dsp_v};
}

std::optional<LinkStatus> link_from(const Json &v) {
    const auto up = member_bool(v, "up");
    const auto since = member_time(v, "since");
    const auto reason = member_text(v, "reason");
    if (!up || !since || !reason) {
        return std::nullopt;
    }
    return LinkStatus{.up = *up, .since = *since, .reason = *reason};
}

// A member that is null or an outcome; nothing when it is neither.
std::optional<std::optional<FirmwareOutcome>> last_from(const Json &v, const char *key) {
    const auto it = v.find(key);
    if (it == v.end()) {
        return std::nullopt;
    }
    if (it->is_null()) {
        return std::optional<FirmwareOutcome>{};
    }
    auto o = outcome_from_json(*it);
    if (!o) {
        return std::nullopt;
    }
    return std::optional<FirmwareOutcome>(std::move(*o));
}

} // namespace

Json status_json(const StatusDocument &doc) {
    const AgentStatusSnapshot &r = doc.record;
    Json v = Json::object();
    v["pid"] = doc.pid;
    v["started_at"] = format_utc(doc.started_at);
    v["device"] = device_json(r.device);
    v["link"] = link_json(r.link);
    v["server"] = Json::object();
    v["server"]["host"] = r.server_host;
    v["server"]["port"] = r.server_port;
    v["last_download"] = last_json(r.last_download);
    v["last_install"] = last_json(r.last_install);
    v["client_cert"] = client_cert_json(r.client_cert);
    // Added after the keys that came first, never between them.
    v["proxy"] = Json::object();
    v["proxy"]["address"] = r.proxy_address.empty() ? Json(nullptr) : Json(r.proxy_address);
    v["proxy"]["from"] = r.proxy_from.empty() ? Json(nullptr) : Json(r.proxy_from);
    return v;
}

std::string render_status(const StatusDocument &doc) {
    return json_block(status_json(doc));
}

std::optional<StatusDocument> parse_status(std::string_view text) {
    const auto v = read_json(text);
    if (!v || !v->is_object()) {
        return std::nullopt;
    }
    // A missing object reads as null, which no member reader takes.
    const Json none;
    const auto object = [&](const char *key) -> const Json & {
        const auto it = v->find(key);
        return it != v->end() ? *it : none;
    };
    const auto pid = member_count(*v, "pid", kIntMax);
    const auto started = member_time(*v, "started_at");
    const auto device = device_from(object("device"));
    const auto link = link_from(object("link"));
    const Json &server = object("server");
    const auto host = member_text(server, "host");
    const auto port = member_count(server, "port", kIntMax);
    // A file without the proxy (written before it was kept) reads as none.
    const Json &proxy = object("proxy");
    const auto text_or_none = [&proxy](const char *key) -> std::optional<std::string> {
        if (proxy.is_null()) {
            return std::string();
        }
        if (!proxy.is_object()) {
            return std::nullopt;
        }
        const auto it = proxy.find(key);
        return it == proxy.end() || it->is_null() ? std::string() : member_text(proxy, key);
    };
    const auto proxy_address = text_or_none("address");
    const auto proxy_from = text_or_none("from");
    const auto download = last_from(*v, "last_download");
    const auto install = last_from(*v, "last_install");
    const auto client_cert = client_cert_from(*v);
    if (!pid || !started || !*started || !device || !link || !host || !port || !proxy_address ||
        !proxy_from || !download || !install || !client_cert) {
        return std::nullopt;
    }
    return StatusDocument{.pid = static_cast<int>(*pid),
                          .started_at = **started,
                          .record = {.device = *device,
                                     .link = *link,
                                     .server_host = *host,
                                     .server_port = static_cast<int>(*port),
                                     .proxy_address = *proxy_address,
                                     .proxy_from = *proxy_from,
                                     .last_download = *download,
                                     .last_install = *install,
                                     .client_cert = *client_cert}};
}

} // namespace ventorelle
