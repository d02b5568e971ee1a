#include "vehicle_tls/mercedes_tls_trust.h"

#include "vehicle_tls/worker_error.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/socket.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvara::vehicle_tls {
namespace {

constexpr unsigned char kContentAlert = 21;
constexpr unsigned char kContentHandshake = 22;
constexpr unsigned char kServerHello = 2;
constexpr unsigned char kCertificate = 11;
constexpr unsigned char kServerHelloDone = 14;

std::size_t readBigEndian(const unsigned char* data, std::size_t count) {
    std::size_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value = (value << 8) | data[i];
    }
    return value;
}

std::string spacedLowerHex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

/// A ClientHello from the library's own TLS 1.2 client, written into a memory buffer.
Bytes makeClientHello() {
    SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION) != 1) {
        fail(ErrorKind::value, "Unexpected TLS probe state.");
    }
    SslPtr ssl(SSL_new(context.get()));
    BIO* incoming = BIO_new(BIO_s_mem());
    BIO* outgoing = BIO_new(BIO_s_mem());
    if (!ssl || !incoming || !outgoing) {
        BIO_free(incoming);
        BIO_free(outgoing);
        fail(ErrorKind::value, "Unexpected TLS probe state.");
    }
    SSL_set_bio(ssl.get(), incoming, outgoing);
    SSL_set_connect_state(ssl.get());
    // The gateway is addressed by IP, which is no server name, so no SNI is sent.
    const int result = SSL_do_handshake(ssl.get());
    if (result != -1 || SSL_get_error(ssl.get(), result) != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        fail(ErrorKind::value, "Unexpected TLS probe state.");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(outgoing, &data);
    if (size <= 0) {
        fail(ErrorKind::value, "Unexpected TLS probe state.");
    }
    return Bytes(data, data + size);
}

/// Reads the gateway's flight on the probe connection, within one deadline and one size bound.
class FlightReader {
public:
    FlightReader(int fd, TimePoint deadline, TraceSink& trace) : m_fd(fd), m_deadline(deadline), m_trace(trace) {}

    Bytes exact(std::size_t count) {
        Bytes result;
        result.reserve(count);
        while (result.size() < count) {
            if (MonotonicClock::now() >= m_deadline) {
                fail(ErrorKind::timeout, "TLS certificate probe deadline exceeded.");
            }
            if (!waitFor(m_fd, POLLIN, m_deadline).ready) {
                continue; // the deadline check above reports it
            }
            unsigned char chunk[16384];
            const std::size_t wanted = std::min(sizeof chunk, count - result.size());
            const ssize_t got = ::recv(m_fd, chunk, wanted, 0);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    continue;
                }
                fail(ErrorKind::connection,
                     std::string("Reading the gateway's TLS certificate failed: ") + std::strerror(errno) + ".");
            }
            if (got == 0) {
                fail(ErrorKind::connection, "Gateway closed before sending its TLS certificate.");
            }
            m_total += static_cast<std::size_t>(got);
            if (m_total > kMaxFlight) {
                fail(ErrorKind::value, "TLS certificate probe size bound exceeded.");
            }
            m_trace.record("tls_enrolment_probe_rx_chunk", chunk, static_cast<std::size_t>(got));
            result.insert(result.end(), chunk, chunk + got);
        }
        return result;
    }

private:
    int m_fd;
    TimePoint m_deadline;
    TraceSink& m_trace;
    std::size_t m_total = 0;
};

/// The first certificate of a Certificate message body, checked entry by entry.
Bytes leafOfCertificateMessage(const Bytes& body) {
    if (body.size() < 6 || readBigEndian(body.data(), 3) != body.size() - 3) {
        fail(ErrorKind::value, "Malformed TLS certificate-chain message.");
    }
    std::optional<Bytes> leaf;
    std::size_t offset = 3;
    while (offset < body.size()) {
        if (body.size() - offset < 3) {
            fail(ErrorKind::value, "Truncated certificate length.");
        }
        const std::size_t length = readBigEndian(body.data() + offset, 3);
        offset += 3;
        if (length == 0 || length > body.size() - offset) {
            fail(ErrorKind::value, "Truncated/empty TLS certificate.");
        }
        if (!leaf) {
            leaf = Bytes(body.begin() + static_cast<std::ptrdiff_t>(offset),
                         body.begin() + static_cast<std::ptrdiff_t>(offset + length));
        }
        offset += length;
    }
    if (!leaf) {
        fail(ErrorKind::value, "Gateway supplied no TLS certificate.");
    }
    return *leaf;
}

} // namespace

std::string takeOpenSslError(const std::string& fallback) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) {
        return fallback;
    }
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : fallback;
}

Bytes probeCertificate(const TlsTrustSettings& settings, const NetworkOptions& network, const std::string& host,
                       TimePoint givenDeadline, TraceSink& trace, const ConnectionOpener& open) {
    const TimePoint deadline = std::min(givenDeadline, deadlineAfter(settings.readTimeout));
    if (MonotonicClock::now() >= deadline) {
        fail(ErrorKind::timeout, "Capture budget exhausted before TLS certificate enrolment.");
    }
    const Bytes clientHello = makeClientHello();
    if (MonotonicClock::now() >= deadline) {
        fail(ErrorKind::timeout, "TLS certificate probe budget exhausted.");
    }
    const Fd fd = open(host, settings.port, settings.localAddress,
                       std::min(settings.connectTimeout, timeLeft(deadline)), network.interfaceIndex);
    trace.record("tls_enrolment_probe_tx", clientHello.data(), clientHello.size());
    sendAll(fd.get(), clientHello.data(), clientHello.size(), std::max(deadline, deadlineAfter(Seconds(0.001))));

    FlightReader reader(fd.get(), deadline, trace);
    Bytes handshake;
    std::optional<Bytes> leaf;
    for (;;) {
        const Bytes header = reader.exact(5);
        const std::size_t length = readBigEndian(header.data() + 3, 2);
        if (length > kMaxRecord) {
            fail(ErrorKind::value, "Oversized TLS record in certificate probe.");
        }
        const Bytes body = reader.exact(length);
        if (header[0] == kContentAlert) {
            fail(ErrorKind::tls, "Gateway rejected TLS 1.2 enrolment; alert " + spacedLowerHex(body) +
                                     ". Use a verified CA configuration if TLS 1.2 is unavailable.");
        }
        if (header[0] != kContentHandshake) {
            fail(ErrorKind::tls, "No plaintext TLS 1.2 certificate; use a verified CA configuration.");
        }
        handshake.insert(handshake.end(), body.begin(), body.end());
        std::size_t offset = 0;
        while (handshake.size() - offset >= 4) {
            const unsigned char type = handshake[offset];
            const std::size_t size = readBigEndian(handshake.data() + offset + 1, 3);
            if (size > kMaxFlight) {
                fail(ErrorKind::value, "Oversized TLS handshake message.");
            }
            if (handshake.size() - offset - 4 < size) {
                break; // the rest of this message comes in a later record
            }
            const auto begin = handshake.begin() + static_cast<std::ptrdiff_t>(offset + 4);
            const Bytes message(begin, begin + static_cast<std::ptrdiff_t>(size));
            offset += 4 + size;
            if (type == kServerHello) {
                if (message.size() < 2 || message[0] != 0x03 || message[1] != 0x03) {
                    fail(ErrorKind::tls, "TLS enrolment requires a TLS 1.2 server greeting.");
                }
            } else if (type == kServerHelloDone) {
                if (!message.empty() || !leaf) {
                    fail(ErrorKind::value, "Invalid/incomplete TLS server greeting.");
                }
                return *leaf;
            } else if (type == kCertificate) {
                leaf = leafOfCertificateMessage(message);
            }
        }
        handshake.erase(handshake.begin(), handshake.begin() + static_cast<std::ptrdiff_t>(offset));
    }
}

SslContextPtr pinnedContext(const Bytes& der, const TlsTrustSettings& settings) {
    SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        fail(ErrorKind::tls, takeOpenSslError("Cannot create the TLS context."));
    }
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                                            X509_free);
    if (!certificate || cursor != der.data() + der.size()) {
        ERR_clear_error();
        fail(ErrorKind::value, "The gateway certificate is not valid DER.");
    }
    // The store starts empty: no system trust is loaded, the pinned certificate is the only anchor.
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), certificate.get()) != 1) {
        fail(ErrorKind::tls, takeOpenSslError("Cannot install the pinned certificate."));
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // A vehicle certificate is bound to the pin, not to an address: no host-name check is set.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context.get()), X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
    if (settings.legacyServerConnect) {
        SSL_CTX_set_options(context.get(), SSL_OP_LEGACY_SERVER_CONNECT);
    }
    SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
    if ((SSL_CTX_get_verify_mode(context.get()) & SSL_VERIFY_PEER) == 0) {
        fail(ErrorKind::value, "Pinned diagnostic TLS must verify the certificate signature.");
    }
    return context;
}

} // namespace kelvara::vehicle_tls
