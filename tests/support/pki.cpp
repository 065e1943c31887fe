#include "tests/support/pki.h"

#include <sys/wait.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/peer_launch.h"
#include "tests/support/peer_process.h"

namespace ventorelle::test {
namespace {

constexpr std::chrono::seconds kScriptWait{120};

std::string_view base_name(ServerCert which) {
    switch (which) {
    case ServerCert::kGood:
        return "server";
    case ServerCert::kSelfSigned:
        return "selfsigned";
    case ServerCert::kUntrustedIssuer:
        return "untrusted";
    case ServerCert::kExpired:
        return "expired";
    case ServerCert::kOtherHost:
        return "otherhost";
    }
    throw std::invalid_argument("unknown ServerCert");
}

} // namespace

const Pki &Pki::shared() {
    static const Pki pki;
    return pki;
}

Pki::Pki() : dir_("ventorelle-pki") {
    PeerProcess script({"/bin/sh", make_pki_script(), dir_.path().string()});
    script.close_stdin();
    std::optional<int> status = script.wait_exit(kScriptWait);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        throw std::runtime_error("make_pki.sh failed in " + dir_.path().string());
    }
    for (ServerCert which :
         {ServerCert::kGood, ServerCert::kSelfSigned, ServerCert::kUntrustedIssuer,
          ServerCert::kExpired, ServerCert::kOtherHost}) {
        if (!std::filesystem::exists(server(which).key)) {
            throw std::runtime_error("make_pki.sh left out " + server(which).key.string());
        }
    }
}

CertAndKey Pki::server(ServerCert which) const {
    std::string base(base_name(which));
    return {file(base + ".pem"), file(base + ".key")};
}

CertAndKey Pki::client() const {
    return {file(pki_file::kClientCert), file(pki_file::kClientKey)};
}

} // namespace ventorelle::test
