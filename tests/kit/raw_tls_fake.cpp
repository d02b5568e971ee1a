#include "kit/raw_tls_fake.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kelvara::test {
namespace tls_records {
namespace {

QByteArray bigEndian(std::size_t value, int bytes) {
    QByteArray out;
    for (int i = bytes - 1; i >= 0; --i) {
        out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return out;
}

} // namespace

QByteArray record(std::uint8_t contentType, const QByteArray& body) {
    QByteArray out;
    out.append(static_cast<char>(contentType));
    out.append("\x03\x03", 2);
    out.append(bigEndian(static_cast<std::size_t>(body.size()), 2));
    out.append(body);
    return out;
}

QByteArray records(std::uint8_t contentType, const QByteArray& body, int size) {
    QByteArray out;
    for (qsizetype offset = 0; offset < body.size(); offset += size) {
        out.append(record(contentType, body.mid(offset, size)));
    }
    return out;
}

QByteArray handshake(std::uint8_t type, const QByteArray& body) {
    QByteArray out;
    out.append(static_cast<char>(type));
    out.append(bigEndian(static_cast<std::size_t>(body.size()), 3));
    out.append(body);
    return out;
}

QByteArray serverHello(std::uint8_t minor) {
    QByteArray body;
    body.append('\x03');
    body.append(static_cast<char>(minor));
    QByteArray random(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), 32);
    body.append(random);
    body.append('\0');          // no session id
    body.append("\xC0\x2B", 2); // ECDHE-ECDSA-AES128-GCM-SHA256
    body.append('\0');          // no compression
    return handshake(2, body);
}

QByteArray certificate(const QList<QByteArray>& ders) {
    QByteArray list;
    for (const QByteArray& der : ders) {
        list.append(bigEndian(static_cast<std::size_t>(der.size()), 3));
        list.append(der);
    }
    return handshake(11, bigEndian(static_cast<std::size_t>(list.size()), 3) + list);
}

QByteArray serverHelloDone() {
    return handshake(14, {});
}

QByteArray forgedKeyExchange() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    unsigned char* point = nullptr;
    const std::size_t pointSize = EVP_PKEY_get1_encoded_public_key(key.get(), &point);
    QByteArray params;
    params.append('\x03');        // named curve
    params.append("\x00\x17", 2); // secp256r1
    params.append(static_cast<char>(pointSize));
    params.append(reinterpret_cast<const char*>(point), static_cast<qsizetype>(pointSize));
    OPENSSL_free(point);

    // A well-formed ECDSA signature over unrelated bytes.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get());
    const unsigned char unrelated[] = "not the handshake";
    std::size_t signatureSize = 0;
    EVP_DigestSign(context.get(), nullptr, &signatureSize, unrelated, sizeof unrelated);
    QByteArray signature(static_cast<qsizetype>(signatureSize), '\0');
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &signatureSize, unrelated,
                   sizeof unrelated);
    signature.resize(static_cast<qsizetype>(signatureSize));

    QByteArray body = params;
    body.append("\x04\x03", 2); // ecdsa_secp256r1_sha256
    body.append(bigEndian(static_cast<std::size_t>(signature.size()), 2));
    body.append(signature);
    return handshake(12, body);
}

QByteArray flight(const QList<QByteArray>& ders) {
    return serverHello() + certificate(ders) + serverHelloDone();
}

} // namespace tls_records

RawTlsFake::RawTlsFake(std::vector<RawTlsScript> scripts) : m_scripts(std::move(scripts)) {
    if (m_scripts.empty()) {
        throw std::invalid_argument("RawTlsFake needs a script");
    }
    m_listener = std::make_unique<LoopbackListener>([this](int fd, int index) { serve(fd, index); });
}

RawTlsFake::~RawTlsFake() {
    m_listener->stop();
}

QByteArray RawTlsFake::receivedAfterHello(int index) const {
    std::lock_guard lock(m_mutex);
    return index < static_cast<int>(m_afterHello.size()) ? m_afterHello[static_cast<std::size_t>(index)] : QByteArray();
}

void RawTlsFake::serve(int fd, int index) {
    const RawTlsScript& script =
        m_scripts[std::min<std::size_t>(static_cast<std::size_t>(index), m_scripts.size() - 1)];
    if (script.forwardTo) {
        forward(fd, *script.forwardTo);
        return;
    }
    // Everything after the first complete record (the ClientHello) counts as "after hello".
    QByteArray input;
    std::size_t helloSize = 0;
    bool replied = false;
    for (;;) {
        if (!replied && input.size() >= 5) {
            helloSize = 5 + ((std::size_t{static_cast<unsigned char>(input[3])} << 8) |
                             static_cast<unsigned char>(input[4]));
        }
        if (!replied && helloSize > 0 && static_cast<std::size_t>(input.size()) >= helloSize) {
            replied = true;
            if (!sendAllBytes(fd, script.reply.constData(), static_cast<std::size_t>(script.reply.size())) ||
                script.closeAfterReply) {
                break;
            }
        }
        if (!m_listener->waitReadable(fd, std::chrono::seconds(60))) {
            break;
        }
        char chunk[65536];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            break;
        }
        input.append(chunk, got);
    }
    std::lock_guard lock(m_mutex);
    if (m_afterHello.size() <= static_cast<std::size_t>(index)) {
        m_afterHello.resize(static_cast<std::size_t>(index) + 1);
    }
    m_afterHello[static_cast<std::size_t>(index)] = helloSize > 0 ? input.mid(static_cast<qsizetype>(helloSize))
                                                                  : QByteArray();
    m_finished.fetch_add(1);
}

void RawTlsFake::forward(int fd, std::uint16_t port) {
    const int upstream = connectLoopback(port);
    if (upstream < 0) {
        return;
    }
    while (!m_listener->stopping()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (::poll(fds, 2, 10) <= 0) {
            continue;
        }
        bool ended = false;
        for (int i = 0; i < 2 && !ended; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            char chunk[65536];
            const ssize_t got = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
            ended = got <= 0 || !sendAllBytes(fds[1 - i].fd, chunk, static_cast<std::size_t>(got));
        }
        if (ended) {
            break;
        }
    }
    ::close(upstream);
}

} // namespace kelvara::test
