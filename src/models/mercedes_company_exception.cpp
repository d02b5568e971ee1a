#include "models/mercedes_company_exception.h"

#include <array>
#include <string_view>

namespace kelvara {

MercedesCompanyException::MercedesCompanyException(std::string code)
    : Error(ErrorKind::companyAuthorization, "MercedesCompanyException(" + code + ")"), m_code(std::move(code)) {}

std::string MercedesCompanyException::messageFor(const std::string& code) {
    struct Group {
        std::array<std::string_view, 4> codes;
        std::string_view message;
    };
    static constexpr std::array<Group, 7> kGroups{{
        {{"signInRequired", "invalidIdentityToken"},
         "Your Kelvara sign-in could not be verified for Mercedes authorization. Sign in again and start a new test."},
        {{"accountNotApproved"}, "Mercedes authorization is not enabled for this account. Contact Kelvara support."},
        {{"unsupportedBmsIdentity", "bmsFamilyAndIdentityDisagree"},
         "Protected battery readings for this Mercedes are not supported by this version yet. Send diagnostics to "
         "Kelvara support."},
        {{"companyJobCancelled"}, "Mercedes authorization was stopped."},
        {{"companyQueueWaitExpired", "vehicleQueueFull", "accountAlreadyHasVehicleJob"},
         "Mercedes authorization is busy. Wait a moment, then start a new test."},
        {{"companySessionNotReady", "zenzefiLoginRequired", "diagnosticCertificateMissing",
          "noMatchingDiagnosticCertificate"},
         "Mercedes authorization is temporarily unavailable at Kelvara. Please try again later."},
        {{"vehicleBindingChanged", "companyLeaseLostReconnectRequired", "companyServiceRestarted",
          "freshVehicleConnectionRequired"},
         "The Mercedes authorization session ended. Start a new test to reconnect to the vehicle."},
    }};
    for (const auto& group : kGroups) {
        for (const auto candidate : group.codes) {
            if (!candidate.empty() && candidate == code) {
                return std::string(group.message);
            }
        }
    }
    return "Mercedes authorization could not be completed. Check your internet connection and start a new test. "
           "Contact Kelvara support if it continues.";
}

} // namespace kelvara
