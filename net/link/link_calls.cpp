#include "net/link/link_calls.h"

namespace ventorelle {
namespace {

// Set once, before the sync thread starts, by whoever replaces the library.
LinkCalls calls = kLibraryLinkCalls;

} // namespace

LinkRecord *context_link_record(lws *wsi) {
    return wsi != nullptr ? static_cast<LinkRecord *>(lws_context_user(lws_get_context(wsi)))
                          : nullptr;
}

void set_link_calls(const LinkCalls &c) {
    calls = c;
}

const LinkCalls &link_calls() {
    return calls;
}

} // namespace ventorelle
