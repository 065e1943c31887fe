/*
 * Relays loopback connections between clients and a target port in a single poll loop, so that a
 * test can cut them off at a chosen moment. The constructor opens the listener and an eventfd,
 * then starts the thread that executes run(). That thread alone holds the pairs; requests reach it
 * through an atomic counter and the eventfd, so no lock is needed. The destructor signals the
 * eventfd and joins before closing the descriptors.
 */
#include "tests/support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ventorelle::test {
namespace {

// An open descriptor, closed with its owner.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swaps, so the old descriptor is closed when `other` is destroyed. Erasing from the vector
    // relies on it: later pairs move down and the last element, by then holding the erased
    // descriptors, is destroyed.
    Fd &operator=(Fd &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// One proxied connection: the client's side and the target's.
struct Pair {
    Fd client;
    Fd server;
    // run() stops polling both sockets once this is set, so pending bytes and even a close by
    // either end go unnoticed.
    bool frozen = false;
};

// Writes all of `n` bytes (loopback: a short blocking write at most).
bool write_all(int fd, const char *data, ssize_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE.
        const ssize_t w = ::send(fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        if (w <= 0) {
            return false;
        }
        data += w;
        n -= w;
    }
    return true;
}

// Moves what `from` has to `to`; false when either side is done.
bool pump(int from, int to) {
    std::array<char, 16384> buffer{};
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    return n > 0 && write_all(to, buffer.data(), n);
}

} // namespace

TcpProxy::TcpProxy(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (listener_ < 0 || wake_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        // Saved before the closes, which may change errno; they are done here because a throwing
        // constructor gets no destructor call.
        const std::string why = std::strerror(errno);
        if (listener_ >= 0) {
            ::close(listener_);
        }
        if (wake_ >= 0) {
            ::close(wake_);
        }
        throw std::runtime_error("tcp proxy: " + why);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(listener_);
    ::close(wake_);
}

void TcpProxy::run() {
    std::vector<Pair> pairs;
    int blackholes_seen = 0;
    for (;;) {
        // Comparing counts leaves no flag to reset: a step from 0 to 2 between two rounds freezes
        // once, and pairs added in later rounds start unfrozen.
        if (const int requests = blackhole_requests_.load(); requests != blackholes_seen) {
            blackholes_seen = requests;
            for (Pair &p : pairs) {
                p.frozen = true;
            }
        }
        std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
        std::vector<std::size_t> owner; // the pair of fds[i + 2]
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            // With pair 0 frozen and pair 1 live, fds[2] and fds[3] are pair 1's sockets and
            // `owner` is {1, 1}.
            if (!pairs[i].frozen) {
                fds.push_back({pairs[i].client.get(), POLLIN, 0});
                fds.push_back({pairs[i].server.get(), POLLIN, 0});
                owner.push_back(i);
                owner.push_back(i);
            }
        }
        // A blackhole request is looked at within this.
        constexpr int kPollMs = 50;
        if (::poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR) {
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            Fd client(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
            Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in to = loopback(target_);
            if (client.get() >= 0 && server.get() >= 0 &&
                ::connect(server.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
                // Counted only once the target has accepted too; otherwise both descriptors close
                // at the end of this block.
                accepted_.fetch_add(1);
                pairs.push_back(Pair{std::move(client), std::move(server)});
            }
        }
        std::vector<bool> done(pairs.size(), false);
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            Pair &p = pairs[owner[i - 2]];
            const bool from_client = fds[i].fd == p.client.get();
            if (!pump(fds[i].fd, from_client ? p.server.get() : p.client.get())) {
                done[owner[i - 2]] = true;
            }
        }
        // From the back, so that erasing one pair leaves the lower indexes matching `done`.
        for (std::size_t i = pairs.size(); i-- > 0;) {
            if (done[i]) {
                pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
}

} // namespace ventorelle::test
