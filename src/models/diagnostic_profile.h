#pragma once

#include "core/json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// The read-only typed view of one diagnostic profile JSON object. Views return new values, so
/// changing what they return never changes the profile. Copies share the one object, which
/// nothing changes, so a profile handed from step to step is never copied deeply. A member of the wrong JSON type makes
/// the view that reads it raise a FormatError naming the key.
class DiagnosticProfile {
public:
    /// Validates the required keys; FormatError on an empty id, models or requests, or a bad DID.
    explicit DiagnosticProfile(Json profile);
    // Copies only, no moves: a profile moved from still reads its object, as it did when the
    // object was held by value.
    DiagnosticProfile(const DiagnosticProfile&) = default;
    DiagnosticProfile& operator=(const DiagnosticProfile&) = default;

    /// The whole profile object (the decoders and the journal read it).
    const Json& profile() const { return *m_profile; }
    /// Both read the very same object (one is a copy of the other): the same profile, known
    /// without comparing it.
    bool sharesObjectWith(const DiagnosticProfile& other) const { return m_profile == other.m_profile; }

    std::string id() const;
    std::string brand() const;
    /// `name`, else `label`, else `id`.
    std::string name() const;
    std::vector<std::string> models() const;
    std::vector<Json> requests() const;
    Json doip() const;
    Json network() const;
    /// The Mercedes-Benz decoder settings and supplemental readout plan settings; empty when absent.
    Json decoder() const;
    Json mercedesReadouts() const;
    /// `network.localIp`, else `network.sourceIp`; a present `localIp`, even an empty one, wins.
    std::string sourceIp() const;
    std::string vehicleIp() const;

    /// A deep copy through JSON text and the constructor again.
    DiagnosticProfile copy() const;

private:
    const Json* member(std::string_view key) const;
    std::string textMember(std::string_view key) const;
    Json objectMember(std::string_view key) const;
    const Json* arrayMember(std::string_view key) const;

    std::shared_ptr<const Json> m_profile;
};

/// The one parser of hexadecimal addresses and DIDs: a JSON integer as it stands, a text as
/// hexadecimal digits with an optional "0x". None for null or blank text; FormatError for text
/// that is not hexadecimal or a value outside 0..maximum.
std::optional<std::int64_t> parseHexAddress(const Json& value, std::int64_t maximum = 0xFFFF);

/// How the connection settings read a doip value (tester, target, activation type): through its
/// text form, so the digits of a JSON number are read as hexadecimal digits (4185 gives 0x4185).
std::optional<std::int64_t> parseHexSetting(const Json& value, std::int64_t maximum = 0xFFFF);

/// The one VIN test: trimmed and upper-cased, 17 of A-H, J-N, P, R-Z and 0-9.
bool isValidVin(std::string_view text);

} // namespace kelvara
