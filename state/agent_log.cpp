#include "state/agent_log.h"

#include "platform/service_notify.h"

#include <libwebsockets.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace ventorelle {
namespace {

// Set with the log level: standard error is the journal's stream.
std::atomic<bool> journal_prefix{false};

std::vector<std::string> &secrets() {
    static std::vector<std::string> list;
    return list;
}

// The journal's priority of a library log level.
int journal_priority(int level) {
    switch (level) {
    case LLL_ERR:
        return 3;
    case LLL_WARN:
        return 4;
    case LLL_NOTICE:
        return 5;
    case LLL_INFO:
    case LLL_USER:
        return 6;
    default:
        return 7;
    }
}

// The prefix goes out under the stream's lock with the line, so that a line
// of another thread cannot come between them.
void emit(int level, const char *line) {
    if (!journal_prefix) {
        lwsl_emit_stderr(level, line);
        return;
    }
    flockfile(stderr);
    std::fprintf(stderr, "<%d>", journal_priority(level));
    lwsl_emit_stderr(level, line);
    funlockfile(stderr);
}

// The library's request lines at full debug may carry a secret (the
// download pass travels in download paths); the agent's own lines never do.
void redacting_emit(int level, const char *line) {
    std::optional<std::string> text; // made only once a secret is found
    for (const std::string &secret : secrets()) {
        if (secret.empty() || std::strstr(text ? text->c_str() : line, secret.c_str()) == nullptr) {
            continue;
        }
        if (!text) {
            text.emplace(line);
        }
        for (auto at = text->find(secret); at != std::string::npos;
             at = text->find(secret, at + 3)) {
            text->replace(at, secret.size(), "***");
        }
    }
    emit(level, text ? text->c_str() : line);
}

} // namespace

void set_log_secrets(std::vector<std::string> list) {
    secrets() = std::move(list);
}

void set_agent_log_level(int level) {
    journal_prefix = stderr_is_journal(std::getenv("JOURNAL_STREAM"));
    lws_set_log_level(level, redacting_emit);
}

void log_at_default_level(int level, const std::string &line) {
    if (lwsl_visible(LLL_ERR)) {
        // The same time stamp and level letter as the library's own lines.
        std::array<char, 64> stamp{};
        lwsl_timestamp(level, stamp.data(), stamp.size());
        redacting_emit(level, (std::string(stamp.data()) + line + "\n").c_str());
    }
}

} // namespace ventorelle
