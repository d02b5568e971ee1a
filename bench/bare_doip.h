#pragma once

// DoIP over blocking C sockets, for the benches' baselines: a responder on a thread of its own
// that activates routing and answers diagnostic requests from a table, and a client that makes
// the same exchanges as DoipClient without any event loop. Both trust their peer: they are
// measuring sticks, not products, yet they stop on any frame they do not expect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace kelvara::bench {

inline void setNoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

inline bool readExactly(int fd, char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, buffer + done, size - done);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

inline bool writeAll(int fd, const std::string& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

namespace bare_doip {

constexpr std::size_t kHeader = 8;
constexpr std::size_t kMaxPayload = 4096;
constexpr std::uint16_t kRoutingRequest = 0x0005;
constexpr std::uint16_t kRoutingResponse = 0x0006;
constexpr std::uint16_t kDiagnostic = 0x8001;
constexpr std::uint16_t kDiagnosticAck = 0x8002;

inline std::string u16(unsigned value) {
    return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

inline unsigned u16At(const std::string& bytes, std::size_t at) {
    return (unsigned{static_cast<unsigned char>(bytes[at])} << 8) | static_cast<unsigned char>(bytes[at + 1]);
}

inline std::string frame(std::uint16_t type, const std::string& payload) {
    return std::string{'\x02', '\xFD'} + u16(type) + u16(0) + u16(static_cast<unsigned>(payload.size())) + payload;
}

/// One frame from `fd`: its type and payload; none at the end or on a payload out of bounds.
inline bool readFrame(int fd, std::uint16_t& type, std::string& payload) {
    std::string header(kHeader, '\0');
    if (!readExactly(fd, header.data(), kHeader) || u16At(header, 4) != 0) {
        return false;
    }
    const std::size_t length = u16At(header, 6);
    if (length > kMaxPayload) {
        return false;
    }
    type = static_cast<std::uint16_t>(u16At(header, 2));
    payload.resize(length);
    return readExactly(fd, payload.data(), length);
}

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

} // namespace bare_doip

/// Answers (target, UDS request) with the UDS answer of its table, after an acknowledgement sent
/// in a write of its own, as a gateway does; one connection at a time, until the destructor.
class BareDoipResponder {
public:
    using Answers = std::map<std::pair<unsigned, std::string>, std::string>;

    BareDoipResponder(Answers answers, unsigned gateway) : m_answers(std::move(answers)), m_gateway(gateway) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = bare_doip::loopback(0);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("bare DoIP listener failed");
        }
        m_port = ntohs(address.sin_port);
        m_server = std::thread([this] { serve(); });
    }
    ~BareDoipResponder() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_server.join();
        ::close(m_listener);
    }
    BareDoipResponder(const BareDoipResponder&) = delete;
    BareDoipResponder& operator=(const BareDoipResponder&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    void serve() {
        for (;;) {
            const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                return;
            }
            setNoDelay(peer);
            answerAll(peer);
            ::close(peer);
        }
    }

    void answerAll(int peer) const {
        using namespace bare_doip;
        std::uint16_t type = 0;
        std::string payload;
        while (readFrame(peer, type, payload) && payload.size() >= 4) {
            const unsigned tester = u16At(payload, 0);
            if (type == kRoutingRequest) {
                if (!writeAll(peer, frame(kRoutingResponse, u16(tester) + u16(m_gateway) + '\x10' + u16(0) + u16(0)))) {
                    return;
                }
                continue;
            }
            const unsigned target = u16At(payload, 2);
            const auto answer = m_answers.find({target, payload.substr(4)});
            const std::string uds = answer != m_answers.end() ? answer->second
                                                              : std::string("\x7F", 1) + payload[4] + '\x31';
            if (type != kDiagnostic || !writeAll(peer, frame(kDiagnosticAck, u16(target) + u16(tester) + '\0')) ||
                !writeAll(peer, frame(kDiagnostic, u16(target) + u16(tester) + uds))) {
                return;
            }
        }
    }

    Answers m_answers;
    unsigned m_gateway;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_server;
};

/// A DoIP tester session over one blocking socket: connect and activate routing, then read DIDs.
class BareDoipClient {
public:
    BareDoipClient(std::uint16_t port, unsigned tester) : m_tester(tester) {
        using namespace bare_doip;
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(port);
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            throw std::runtime_error("bare DoIP connect failed");
        }
        setNoDelay(m_fd);
        std::uint16_t type = 0;
        std::string payload;
        if (!writeAll(m_fd, frame(kRoutingRequest, u16(tester) + std::string(5, '\0'))) ||
            !readFrame(m_fd, type, payload) || type != kRoutingResponse || payload.size() < 5 || payload[4] != 0x10) {
            ::close(m_fd);
            throw std::runtime_error("bare DoIP routing activation failed");
        }
    }
    ~BareDoipClient() { ::close(m_fd); }
    BareDoipClient(const BareDoipClient&) = delete;
    BareDoipClient& operator=(const BareDoipClient&) = delete;

    /// The UDS answer to "22 <did>" from `target`, past its acknowledgement.
    std::string readDid(unsigned target, unsigned did) {
        using namespace bare_doip;
        if (!writeAll(m_fd, frame(kDiagnostic, u16(m_tester) + u16(target) + '\x22' + u16(did)))) {
            throw std::runtime_error("bare DoIP request failed");
        }
        std::uint16_t type = 0;
        std::string payload;
        while (readFrame(m_fd, type, payload)) {
            if (type == kDiagnostic && payload.size() > 4) {
                return payload.substr(4);
            }
            if (type != kDiagnosticAck) {
                break;
            }
        }
        throw std::runtime_error("bare DoIP answer missing");
    }

private:
    unsigned m_tester;
    int m_fd = -1;
};

} // namespace kelvara::bench
