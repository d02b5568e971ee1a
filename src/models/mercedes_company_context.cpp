#include "models/mercedes_company_context.h"

#include "models/mercedes_authentication_types.h"

#include <algorithm>

namespace kelvara {

namespace {

bool isTestId(const std::string& text) {
    return text.size() >= 8 && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
           });
}

} // namespace

MercedesCompanyContext::MercedesCompanyContext(std::string vin, std::string family, std::string testId, QByteArray f100,
                                               ProgressCallback onProgress, EventCallback onEvent,
                                               LeaseLostCallback onLeaseLost)
    : m_vin(std::move(vin)), m_family(std::move(family)), m_testId(std::move(testId)), m_f100(std::move(f100)),
      m_onProgress(std::move(onProgress)), m_onEvent(std::move(onEvent)), m_onLeaseLost(std::move(onLeaseLost)) {
    const bool bound = isExactVin(m_vin) && (m_family == "BMS40" || m_family == "BMS50") && m_f100.size() == 7 &&
                       MercedesAuthenticationProfile::fromF100(m_f100, m_family).has_value() && isTestId(m_testId);
    if (!bound) {
        throw MercedesCompanyException("vehicleBindingChanged");
    }
}

} // namespace kelvara
