// Outcomes and a whole status document for the record's text tests: awkward
// text included (quotes, a backslash, control bytes, UTF-8), since the
// device tool and the network library can put anything in it.
#pragma once

#include "state/status_document.h"

#include <string>

namespace ventorelle::test {

using namespace std::chrono_literals;

inline const WallTime kT0 = std::chrono::system_clock::from_time_t(1797400000); // whole seconds

inline FirmwareOutcome download_ok() {
    return {.kind = FirmwareOutcome::Kind::download,
            .when = kT0,
            .processor = Processor::mcu,
            .ok = true,
            .announced_size = 300000,
            .size = 300000,
            .sha256 = std::string(64, 'a'),
            .result = "completed",
            .tool_answer = ""};
}

inline FirmwareOutcome install_failed() {
    return {.kind = FirmwareOutcome::Kind::install,
            .when = kT0 + 5s,
            .processor = Processor::dsp,
            .ok = false,
            .announced_size = std::nullopt,
            .size = 12,
            .sha256 = std::string(64, 'b'),
            .result = "failed",
            .tool_answer = "Input/Output Error."};
}

// Every member filled, for the byte-for-byte comparisons.
inline FirmwareOutcome full_download() {
    FirmwareOutcome o = download_ok();
    o.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    return o;
}

inline FirmwareOutcome full_install() {
    FirmwareOutcome o = install_failed();
    o.when = kT0 + 30s;
    o.sha256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
    o.tool_answer = "Input/Output Error. \"quoted\" back\\slash\ttab\nline caf\xc3\xa9 \x01";
    return o;
}

inline StatusDocument full_document() {
    return {.pid = 4711,
            .started_at = kT0 - 600s,
            .record = {.device = {.attached = true,
                                  .identified = true,
                                  .serial = 4294967295u,
                                  .model = 52,
                                  .mcu_version = 0x02010007,
                                  .dsp_version = 0x03000401},
                       .link = {.up = false,
                                .since = kT0 + 1s,
                                .reason = "cannot connect: Connection refused"},
                       .server_host = "sync.example.com",
                       .server_port = 8002,
                       .last_download = full_download(),
                       .last_install = full_install()}};
}

// The two entries of full_document() as history lines, as the hand-written
// writer that came before the JSON library wrote them.
inline const char *const kFullDownloadLine =
    R"({"time": "2026-12-16T05:46:40Z", "kind": "download", "processor": "mcu", "ok": true, )"
    R"("announced_size": 300000, "size": 300000, )"
    R"("sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", )"
    R"("result": "completed", "tool_answer": ""})";
inline const char *const kFullInstallLine =
    R"({"time": "2026-12-16T05:47:10Z", "kind": "install", "processor": "dsp", "ok": false, )"
    R"("announced_size": null, "size": 12, )"
    R"("sha256": "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824", )"
    R"("result": "failed", )"
    R"("tool_answer": "Input/Output Error. \"quoted\" back\\slash\ttab\nline café \u0001"})";

// `text` with its first `from` replaced by `to`.
inline std::string replaced(std::string text, const std::string &from, const std::string &to) {
    const auto at = text.find(from);
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

} // namespace ventorelle::test
