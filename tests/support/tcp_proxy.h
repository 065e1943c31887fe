// A loopback TCP proxy in front of a test peer, on a thread of its own. It
// forwards both ways until blackhole(): from then on the connections open at
// that moment carry nothing more but stay open, as with a server host that
// vanished or a NAT mapping that expired; later connections are forwarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace ventorelle::test {

class TcpProxy {
  public:
    // Listens on 127.0.0.1 (a free port) for 127.0.0.1:`target`; throws
    // std::runtime_error when it cannot.
    explicit TcpProxy(std::uint16_t target);
    ~TcpProxy();
    TcpProxy(const TcpProxy &) = delete;
    TcpProxy &operator=(const TcpProxy &) = delete;

    std::uint16_t port() const { return port_; }
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }
    // Freezes the connections open now.
    void blackhole() { blackhole_requests_.fetch_add(1); }

  private:
    void run();

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int wake_ = -1; // an eventfd that ends the thread
    std::atomic<int> accepted_{0};
    std::atomic<int> blackhole_requests_{0};
    std::thread thread_;
};

} // namespace ventorelle::test
