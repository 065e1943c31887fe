#include "state/history_entry.h"

#include "state/record_text.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace ventorelle {
namespace {

constexpr std::uint64_t kAnySize = std::numeric_limits<std::uint64_t>::max();

const char *processor_text(Processor p) {
    return p == Processor::mcu ? "mcu" : "dsp";
}

} // namespace

Json outcome_json(const FirmwareOutcome &o) {
    Json v = Json::object();
    v["time"] = format_utc(o.when);
    v["kind"] = o.kind == FirmwareOutcome::Kind::download ? "download" : "install";
    v["processor"] = processor_text(o.processor);
    v["ok"] = o.ok;
    v["announced_size"] = o.announced_size ? Json(*o.announced_size) : Json(nullptr);
    v["size"] = o.size;
    v["sha256"] = o.sha256;
    v["result"] = o.result;
    v["tool_answer"] = o.tool_answer;
    return v;
}

std::optional<FirmwareOutcome> outcome_from_json(const Json &v) {
    const auto when = member_time(v, "time");
    const auto kind = member_text(v, "kind");
    const auto processor = member_text(v, "processor");
    const auto ok = member_bool(v, "ok");
    const auto size = member_count(v, "size", kAnySize);
    const auto sha = member_text(v, "sha256");
    const auto result = member_text(v, "result");
    const auto answer = member_text(v, "tool_answer");
    if (!when || !*when || !kind || (*kind != "download" && *kind != "install") || !processor ||
        (*processor != "mcu" && *processor != "dsp") || !ok || !size || !sha || !result ||
        !answer) {
        return std::nullopt;
    }
    FirmwareOutcome o{.kind = *kind == "download" ? FirmwareOutcome::Kind::download
                                                  : FirmwareOutcome::Kind::install,
                      .when = **when,
                      .processor = *processor == "mcu" ? Processor::mcu : Processor::dsp,
                      .ok = *ok,
                      .announced_size = std::nullopt,
                      .size = *size,
                      .sha256 = *sha,
                      .result = *result,
                      .tool_answer = *answer};
    // Present always: null when the server announced no size.
    const auto announced = v.find("announced_size");
    if (announced == v.end()) {
        return std::nullopt;
    }
    if (!announced->is_null()) {
        o.announced_size = member_count(v, "announced_size", kAnySize);
        if (!o.announced_size) {
            return std::nullopt;
        }
    }
    return o;
}

std::string render_outcome(const FirmwareOutcome &outcome) {
    return json_line(outcome_json(outcome));
}

std::optional<FirmwareOutcome> parse_outcome(std::string_view line) {
    const auto v = read_json(line);
    return v ? outcome_from_json(*v) : std::nullopt;
}

std::string render_history(const std::vector<FirmwareOutcome> &outcomes) {
    Json entries = Json::array();
    for (const FirmwareOutcome &o : outcomes) {
        entries.push_back(outcome_json(o));
    }
    return json_block(entries);
}

} // namespace ventorelle
