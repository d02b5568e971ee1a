/*
 * Test doubles for the DoIP TLS layer. FakeTlsBinding records the certificates it is shown and
 * answers or throws as the test configures. FakeTlsPolicy hands that binding back from bind once
 * its Deferred is resolved. FakeTlsChannel stands in for the TLS transport in-process. Its connect
 * passes a fixed certificate to the binding's verifyPeer, so a test that shares one FakeTlsBinding
 * between policy and channel can inspect what was verified, or make the handshake fail through
 * verifyFailure. The channel keeps every sent buffer in order, lets onAdd reply to each one, and
 * throws from add once destroy has been called.
 */
#pragma once

#include "core/deferred.h"
#include "core/error.h"
#include "protocol/doip/doip_tls.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvara::test {

/// A pin binding that records what the client asks and answers as configured.
class FakeTlsBinding final : public DoipTlsBinding {
public:
    // Each untrusted certificate's DER is appended in call order, and the answer is whatever the
    // test put in acceptAnswer, which is true unless changed.
    bool acceptUntrusted(const TlsPeerCertificate& certificate) override {
        untrustedSeen.push_back(certificate.der);
        return acceptAnswer;
    }
    void verifyPeer(const std::optional<TlsPeerCertificate>& certificate) override {
        // An absent certificate is stored as an empty QByteArray, and the counter goes up before
        // any throw, so a failing verification is still counted.
        verifiedPeer = certificate ? certificate->der : QByteArray();
        ++verifyCalls;
        // The throw comes after the recording, so a test can check both the thrown
        // TlsHandshakeError and what was verified.
        if (verifyFailure) {
            throw TlsHandshakeError(*verifyFailure);
        }
    }
    std::uint16_t gatewayAddress() const override { return 0x1059; }
    // Completes at once without suspending and records nothing.
    QCoro::Task<> confirm(std::string, std::uint16_t, QByteArray) override { co_return; }
    Json toJson() const override { return Json::object(); }

    bool acceptAnswer{true};
    std::optional<std::string> verifyFailure;
    std::vector<QByteArray> untrustedSeen;
    QByteArray verifiedPeer;
    int verifyCalls{0};
};

/// A pin policy whose `bind` completes when the test says so (at once by default).
class FakeTlsPolicy final : public DoipTlsPolicy {
public:
    // With immediate left true, the Deferred is resolved here, so bind finishes without
    // suspending. With false, bind stays suspended until release is called.
    explicit FakeTlsPolicy(std::shared_ptr<FakeTlsBinding> binding, bool immediate = true)
        : m_binding(std::move(binding)) {
        if (immediate) {
            m_ready.resolve();
        }
    }
    QCoro::Task<std::shared_ptr<DoipTlsBinding>> bind(std::string vehicleIp, std::string) const override {
        // The address is stored before the await, so a test can see which vehicle was asked for
        // while bind is still waiting on release.
        boundVehicle = vehicleIp;
        const auto ready = m_ready;
        co_await ready;
        co_return m_binding;
    }
    // Declared const and resolving a mutable member, so it can be called through the same const
    // policy that bind runs on.
    void release() const { m_ready.resolve(); }

    // Mutable because bind is a const override.
    mutable std::string boundVehicle;

private:
    std::shared_ptr<FakeTlsBinding> m_binding;
    mutable Deferred<> m_ready;
};

/// A worker channel that plays a gateway in-process: it answers routing activation itself.
class FakeTlsChannel final : public DoipTlsChannel {
public:
    QCoro::Task<> connect(std::shared_ptr<DoipTlsBinding> binding, std::string host, int port, std::string,
                          std::chrono::milliseconds, LogSink log) override {
        connectedHost = host + ":" + std::to_string(port);
        TlsPeerCertificate pinned;
        pinned.der = QByteArray("pinned");
        // If the binding is set to fail, its TlsHandshakeError leaves connect here, before the log
        // line and before the task completes.
        binding->verifyPeer(pinned);
        log("fake channel ready");
        co_return;
    }
    // The handlers are only stored. A test feeds incoming bytes by calling them itself, typically
    // from onAdd.
    void listen(DoipByteStreamHandlers newHandlers) override { handlers = std::move(newHandlers); }
    void add(QByteArrayView bytes) override {
        // After destroy every add throws, which lets a test check how the client behaves when it
        // writes to a closed transport.
        if (destroyed) {
            throw SocketError("TLS transport is closed.");
        }
        // The bytes are recorded before onAdd runs, so the callback already finds its own buffer
        // at the end of sent.
        sent.push_back(bytes.toByteArray());
        if (onAdd) {
            onAdd(*this, bytes.toByteArray());
        }
    }
    // Only sets the flag. The sent bytes and handlers stay in place for later assertions.
    void destroy() override { destroyed = true; }

    std::string connectedHost;
    DoipByteStreamHandlers handlers;
    std::vector<QByteArray> sent;
    bool destroyed{false};
    std::function<void(FakeTlsChannel&, QByteArray)> onAdd;
};

} // namespace kelvara::test
