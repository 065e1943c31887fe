// Checks of the agent's link that several end-to-end tests make.
#pragma once

#include "agent_frames.h"
#include "tests/support/hex.h"
#include "tests/support/sync_peer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ventorelle::e2e {

// The link the server is closing ends; the agent comes back with a new
// connection that starts with the hello.
inline testing::AssertionResult comes_back_with_hello(ventorelle::test::SyncPeer &peer) {
    using namespace std::chrono_literals;
    if (!peer.wait_closed(20s)) {
        return testing::AssertionFailure() << "the link did not close";
    }
    if (!peer.wait_connected(20s)) {
        return testing::AssertionFailure() << "the agent did not reconnect";
    }
    auto hello = peer.wait_frame(20s);
    if (!hello) {
        return testing::AssertionFailure() << "no frame on the new connection";
    }
    if (*hello != hello_frame()) {
        return testing::AssertionFailure()
               << "first frame is not the hello: " << ventorelle::test::to_hex(*hello);
    }
    return testing::AssertionSuccess();
}

// The server closes the link; the agent, after a lost link's spread (below
// 5 s) and a tick, comes back with a new connection that starts with the
// hello.
inline testing::AssertionResult reconnects_with_hello(ventorelle::test::SyncPeer &peer) {
    if (!peer.close()) {
        return testing::AssertionFailure() << "the peer could not close the link";
    }
    return comes_back_with_hello(peer);
}

} // namespace ventorelle::e2e
