#include "protocol/doip/doip_client.h"

#include "core/text.h"

#include <QPointer>

namespace kelvara {

// Lives beside the pin code: it is the step that turns a provisionally accepted certificate
// into a saved pin, once the vehicle proved its identity over this very connection.
QCoro::Task<> DoipClient::confirmVehicleTls(std::string vin, QByteArray f100Response, int ecuAddress) {
    const auto binding = m_binding;
    if (!binding) {
        co_return;
    }
    const QPointer<DoipClient> guard(this);
    const auto gateway = m_routingGateway;
    if (!gateway || *gateway != binding->gatewayAddress()) {
        throw DoipException("Vehicle TLS routing gateway mismatch.", ErrorReason::secureConnection);
    }
    if (ecuAddress != *gateway) {
        auto readDidTask = readDid(*gateway, 0xF190);
        const DoipReadResult read = co_await std::move(readDidTask);
        if (!guard) {
            throw DoipException("Client closed.");
        }
        const std::string gatewayVin = toUpperAscii(
            std::string_view(read.data.constData(), static_cast<std::size_t>(read.data.size())));
        if (!read.positive || gatewayVin != toUpperAscii(vin)) {
            throw DoipException("Gateway VIN does not match the ECU VIN; certificate not enrolled.",
                                ErrorReason::vinMismatch);
        }
    }
    auto confirmTask = binding->confirm(vin, *gateway, f100Response);
    co_await std::move(confirmTask);
    if (guard) {
        log("Vehicle TLS identity confirmed: " + dumpCompact(binding->toJson()));
    }
}

} // namespace kelvara
