#pragma once

#include "core/json.h"
#include "models/mercedes_company_exception.h"

#include <QByteArray>

#include <functional>
#include <string>

namespace kelvara {

/// Binds one company authorization to one vehicle and one test. Everything is fixed at
/// construction; a binding that does not hold is refused with "vehicleBindingChanged".
class MercedesCompanyContext {
public:
    using ProgressCallback = std::function<void(const std::string& text)>;
    using EventCallback = std::function<void(const Json& event)>;
    using LeaseLostCallback = std::function<void(const MercedesCompanyException& failure)>;

    /// Checks, in this order: the VIN (17 characters of A-H, J-N, P, R-Z, 0-9, as given), the
    /// family ("BMS40" or "BMS50"), the whole F100 response (a supported controller of that
    /// family) and the test id (8..128 of A-Z, a-z, 0-9, "_", "-").
    MercedesCompanyContext(std::string vin, std::string family, std::string testId, QByteArray f100,
                           ProgressCallback onProgress = {}, EventCallback onEvent = {},
                           LeaseLostCallback onLeaseLost = {});

    const std::string& vin() const { return m_vin; }
    const std::string& family() const { return m_family; }
    const std::string& testId() const { return m_testId; }
    const QByteArray& f100() const { return m_f100; }
    const ProgressCallback& onProgress() const { return m_onProgress; }
    const EventCallback& onEvent() const { return m_onEvent; }
    const LeaseLostCallback& onLeaseLost() const { return m_onLeaseLost; }

private:
    std::string m_vin;
    std::string m_family;
    std::string m_testId;
    QByteArray m_f100;
    ProgressCallback m_onProgress;
    EventCallback m_onEvent;
    LeaseLostCallback m_onLeaseLost;
};

} // namespace kelvara
