#pragma once

#include "core/json.h"
#include "core/log_sink.h"
#include "core/utc_time.h"

#include <QByteArray>
#include <QByteArrayView>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvara {

/// What the pin check sees of a peer certificate, the same on the direct TLS path and through
/// the worker: its DER bytes and its validity period.
struct TlsPeerCertificate {
    QByteArray der{};
    UtcTime validFrom{};
    UtcTime validUntil{};
};

/// The pin state of one connection, made by `DoipTlsPolicy::bind`. The client asks it about a
/// certificate that the trust store rejects and has it verify the peer after every handshake.
class DoipTlsBinding {
public:
    virtual ~DoipTlsBinding() = default;

    /// Decides on a certificate that the trust store rejected during the direct handshake.
    virtual bool acceptUntrusted(const TlsPeerCertificate& certificate) = 0;
    /// Throws TlsHandshakeError unless the connection's peer certificate passes the pin.
    virtual void verifyPeer(const std::optional<TlsPeerCertificate>& certificate) = 0;

    /// The gateway logical address that the pin is for.
    virtual std::uint16_t gatewayAddress() const = 0;
    /// Saves the pin once the vehicle identity has confirmed the certificate.
    [[nodiscard]] virtual QCoro::Task<> confirm(std::string vin, std::uint16_t gateway, QByteArray f100Response) = 0;
    /// The pin state as it is logged and journalled.
    virtual Json toJson() const = 0;
};

/// The vehicle certificate pin policy that a connection's options may carry.
class DoipTlsPolicy {
public:
    virtual ~DoipTlsPolicy() = default;

    /// Refuses unless the policy applies to these addresses, and loads the saved pin.
    [[nodiscard]] virtual QCoro::Task<std::shared_ptr<DoipTlsBinding>> bind(std::string vehicleIp,
                                                                            std::string sourceIp) const = 0;
};

/// Where a byte stream delivers: chunks in order, failures, and its end. An empty handler set
/// unsubscribes.
struct DoipByteStreamHandlers {
    std::function<void(QByteArray chunk)> onData{};
    std::function<void(std::exception_ptr error)> onError{};
    std::function<void()> onEnd{};
};

/// A TLS session that another process holds for the client (the TLS worker): to the client it is
/// a byte stream plus a write operation.
class DoipTlsChannel {
public:
    virtual ~DoipTlsChannel() = default;

    /// Starts the transport and completes once the pinned session is ready and its certificate
    /// verified through `binding`; raises the failure otherwise (and then is destroyed).
    [[nodiscard]] virtual QCoro::Task<> connect(std::shared_ptr<DoipTlsBinding> binding, std::string host, int port,
                                                std::string source, std::chrono::milliseconds timeout, LogSink log) = 0;
    /// Subscribes the one receiver of the incoming bytes (replacing an earlier one).
    virtual void listen(DoipByteStreamHandlers handlers) = 0;
    /// Sends bytes to the vehicle; throws SocketError once the channel has ended.
    virtual void add(QByteArrayView bytes) = 0;
    /// Ends the channel at once; idempotent. The stream then ends.
    virtual void destroy() = 0;
};

/// Makes one new channel per connection attempt.
using DoipTlsChannelFactory = std::function<std::shared_ptr<DoipTlsChannel>()>;

} // namespace kelvara
