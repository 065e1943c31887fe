// An agent run in the foreground, as a service manager runs it, with the
// simulated device and the test PKI's trust store.
#pragma once

#include "agent_frames.h"
#include "agent_harness.h"
#include "tests/support/peer_process.h"
#include "tests/support/pki.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ventorelle::e2e {

// The simulated device tool, answering for a device with kSerial, and the
// test CA as the agent's only trusted authority.
inline void give_simulated_device(AgentHarness &agent) {
    const std::filesystem::path profile = agent.root() / "device.profile";
    std::ofstream(profile) << "serial = " << kSerial << "\n";
    agent.set_env("VENTORELLE_DEVICE_TOOL", ZR5_SIM_TOOL_PATH);
    agent.set_env("ZR5_SIM_PROFILE", profile.string());
    agent.set_env("SSL_CERT_FILE", ventorelle::test::Pki::shared().trust_bundle().string());
}

// `Ventorelle --foreground options...`, its standard error read line by line.
inline std::unique_ptr<ventorelle::test::PeerProcess>
start_foreground(const AgentHarness &agent, const std::vector<std::string> &options = {}) {
    std::vector<std::string> argv{VENTORELLE_BINARY, "--foreground"};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<ventorelle::test::PeerProcess>(
        argv, agent.env(), ventorelle::test::PeerProcess::Reads::kStderr);
}

} // namespace ventorelle::e2e
