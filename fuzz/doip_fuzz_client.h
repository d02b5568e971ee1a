#pragma once

// A DoIP client connected through an in-process worker channel that answers routing activation,
// so that a fuzz target decides every byte the client receives after that.

#include "fuzz_support.h"
#include "kit/run_sync.h"
#include "protocol/doip/doip_client.h"
#include "protocol/doip_fakes.h"

#include <chrono>
#include <functional>
#include <memory>

namespace kelvara::fuzz {

inline QByteArray routingAnswer() {
    QByteArray payload;
    appendU16(payload, 0x0E80);
    appendU16(payload, 0x1059);
    payload.append('\x10');
    payload.append(4, '\0');
    return encodeDoipFrame(static_cast<std::uint16_t>(DoipPayloadType::RoutingActivationResponse), payload, 2);
}

struct ConnectedClient {
    std::shared_ptr<test::FakeTlsChannel> channel = std::make_shared<test::FakeTlsChannel>();
    std::unique_ptr<DoipClient> client;
    /// Called with each request the client sends after routing is active.
    std::function<void(test::FakeTlsChannel&, const QByteArray&)> onRequest;

    ConnectedClient() {
        ensureApplication();
        channel->onAdd = [this](test::FakeTlsChannel& self, QByteArray frame) {
            if (doipU16(frame, 2) == static_cast<std::uint16_t>(DoipPayloadType::RoutingActivationRequest)) {
                self.handlers.onData(routingAnswer());
            } else if (onRequest) {
                onRequest(self, frame);
            }
        };
        DoipConnectionOptions options;
        options.vehicleIp = "169.254.10.2";
        options.useTls = true;
        options.allowWorkerTls = true;
        options.tlsChannelFactory = [channel = channel] { return channel; };
        auto binding = std::make_shared<test::FakeTlsBinding>();
        client = std::make_unique<DoipClient>(options.withVehicleTls(std::make_shared<test::FakeTlsPolicy>(binding)),
                                              [](const std::string&) {});
        // The channel answers at once, so the options' usual time-outs and a generous deadline are
        // reached only by a hang: how busy the machine is never decides an input's outcome.
        test::runSync(client->connect(), std::chrono::minutes(2));
    }

    ~ConnectedClient() {
        client.reset();
        // What the client left to the event loop ends with this input, so that each input frees
        // what it allocated (the fuzzer looks for leaks only where that does not hold).
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    ConnectedClient(const ConnectedClient&) = delete;
    ConnectedClient& operator=(const ConnectedClient&) = delete;
};

} // namespace kelvara::fuzz
