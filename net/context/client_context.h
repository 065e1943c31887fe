// A libwebsockets context as the agent owns it: woken at once when the agent
// stops, and destroyed without leaving a descriptor behind.
#pragma once

#include <libwebsockets.h>

#include <memory>

namespace ventorelle {

// Destroys a context made by make_client_context(): it is first taken off the
// list that wake_client_contexts() reaches, then woken and destroyed, and the
// wake-up descriptor that the library forgets to close is closed here.
struct ContextDeleter {
    int forgotten_wake_fd = -1;
    void operator()(lws_context *cx) const;
};
using ContextPtr = std::unique_ptr<lws_context, ContextDeleter>;

// lws_create_context(info); empty when the library refuses. A descriptor the
// library leaves behind after refusing is closed as well.
ContextPtr make_client_context(const lws_context_creation_info &info);

// May be called from any thread: wakes the service call of every context made
// here and not yet destroyed, so that its thread looks at the stop flag.
void wake_client_contexts();

} // namespace ventorelle
