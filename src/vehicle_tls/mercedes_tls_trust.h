#pragma once

#include "vehicle_tls/base64.h"
#include "vehicle_tls/socket_io.h"

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::vehicle_tls {

struct SslCtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

/// The largest handshake message, and the most bytes one probe reads in total.
constexpr std::size_t kMaxFlight = 262'144;
/// 16,384 plaintext bytes plus 2,048 of expansion: the largest TLS record.
constexpr std::size_t kMaxRecord = 18'432;

/// What the worker hands to the probe and the pinned context.
struct TlsTrustSettings {
    int port = 0;
    std::string localAddress;
    Seconds connectTimeout{0};
    Seconds readTimeout{0};
    bool legacyServerConnect = true;
};

struct NetworkOptions {
    std::optional<int> interfaceIndex;
};

/// Receives the probe's trace records ("tls_enrolment_probe_tx", "tls_enrolment_probe_rx_chunk").
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void record(std::string_view name, const unsigned char* data, std::size_t size) = 0;
};

/// Discards every record.
class QuietTrace final : public TraceSink {
public:
    void record(std::string_view, const unsigned char*, std::size_t) override {}
};

using ConnectionOpener = std::function<Fd(const std::string& host, int port, const std::string& source, Seconds timeout,
                                          std::optional<int> interfaceIndex)>;

/// Learns the gateway's leaf certificate from its plaintext TLS 1.2 handshake flight, without
/// ever completing a handshake: a ClientHello goes out, nothing else, and reading stops at
/// ServerHelloDone. Returns the leaf's DER bytes.
Bytes probeCertificate(const TlsTrustSettings& settings, const NetworkOptions& network, const std::string& host,
                       TimePoint deadline, TraceSink& trace, const ConnectionOpener& open);

/// A TLS 1.2 client context whose only trust anchor is exactly `der`.
SslContextPtr pinnedContext(const Bytes& der, const TlsTrustSettings& settings);

/// The reason of the newest OpenSSL error (clears the queue), or `fallback`.
std::string takeOpenSslError(const std::string& fallback);

} // namespace kelvara::vehicle_tls
