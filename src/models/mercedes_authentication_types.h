#pragma once

#include "core/error.h"

#include <QByteArrayView>

#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

/// How a battery controller family authenticates.
enum class MercedesAuthenticationProtocol {
    legacy0260, ///< BMS40: RoutineControl 31 01 of routine 0260
    uds29,      ///< BMS50: Authentication service 29
};

/// The bare value name ("legacy0260"), the form in JSON output.
std::string protocolName(MercedesAuthenticationProtocol protocol);

/// "MercedesAuthenticationProtocol.legacy0260".
std::string toString(MercedesAuthenticationProtocol protocol);

/// The identity of one battery controller, taken from its F100 identification response.
struct MercedesAuthenticationProfile {
    std::string family{};  ///< "BMS40" or "BMS50"
    std::string variant{}; ///< bytes 4 and 5 of the F100 response, four upper-case hex digits
    MercedesAuthenticationProtocol protocol{MercedesAuthenticationProtocol::uds29};

    bool operator==(const MercedesAuthenticationProfile&) const = default;

    /// The profile of a whole positive F100 response (62 F1 00 included), or none when the
    /// response is not one of a supported controller, or not of `expectedFamily` when given.
    static std::optional<MercedesAuthenticationProfile> fromF100(QByteArrayView response,
                                                                 std::optional<std::string_view> expectedFamily = {});
};

/// A VIN exactly as given: 17 characters of 0-9 and A-Z without I, O and Q; no trimming and no
/// case change, because the controller and the service compare it byte for byte.
bool isExactVin(std::string_view text);

/// A failed battery controller authentication. Its text form, which reaches the test's warnings
/// and reports, is "MercedesAuthenticationException(<code>[, NRC <hex>][, return <hex>])".
class MercedesAuthenticationException : public Error {
public:
    explicit MercedesAuthenticationException(std::string code, std::optional<int> nrc = {},
                                             std::optional<int> returnValue = {});

    const std::string& code() const { return m_code; }
    std::optional<int> nrc() const { return m_nrc; }
    std::optional<int> returnValue() const { return m_returnValue; }

    static std::string textForm(const std::string& code, std::optional<int> nrc, std::optional<int> returnValue);

private:
    std::string m_code;
    std::optional<int> m_nrc;
    std::optional<int> m_returnValue;
};

} // namespace kelvara
