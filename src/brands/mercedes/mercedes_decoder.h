#pragma once

#include "core/json.h"
#include "brands/mercedes/mercedes_decode_result.h"

#include <QByteArrayView>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// The profile's health policy (`decoder.healthPolicy`), with its defaults filled in.
struct MercedesHealthPolicy {
    bool enabled{false};
    Json id;
    double minimumQualityPercent{50.0};
    double minimumReportPercent{50.0};
    double maximumReportPercent{100.0};
    bool matchedNumberedPackInitialRatioFallback{false};
};

/// Turns one positive ReadDataByIdentifier answer of the Mercedes-Benz battery controller into
/// report values, working only from the profile of the running test: its source definitions
/// give every field's position and conversion, its saved layouts the slot structure of the
/// multi-slot DIDs, and its health policy what may become the report's state of health.
/// Vehicle data that fit nothing end as warnings; a profile of the wrong shape raises.
class MercedesDecoder {
public:
    /// `did` with or without "0x", any case; `data` are the bytes after 62 and the DID echo.
    static MercedesDecodeResult inspectDid(const Json& profile, std::string_view did, QByteArrayView data);

    /// Bytes as upper-case pairs joined by single blanks ("62 F1 90").
    static std::string hex(QByteArrayView bytes);

    /// The saved layout objects of a DID (`decoder.layouts[did]`), empty when there are none.
    static std::vector<Json> layouts(const Json& profile, const std::string& did);

    /// The health policy test: the policy is enabled, and the relative capacity and quality are
    /// present, finite and within the policy's inclusive bounds.
    static bool healthValuesAccepted(const Json& profile, std::optional<double> relative,
                                     std::optional<double> quality);

    /// Publishes "Battery SoH" = relative when the policy accepts it (and a given absolute
    /// capacity is above 0), recording the decision; a disabled policy does nothing at all.
    static void publishHealth(const Json& profile, MercedesDecodeResult& result, std::optional<double> relative,
                              std::optional<double> quality, const std::string& source,
                              std::optional<double> absoluteCapacityAs = std::nullopt);

    /// The health policy of a profile; a limit that is not a number is a FormatError.
    static MercedesHealthPolicy healthPolicy(const Json& profile);

private:
    struct NumberField {
        double value{};
    };

    static std::optional<NumberField> readField(const Json& profile, const std::string& did, const std::string& field,
                                                QByteArrayView data, MercedesDecodeResult& result, bool littleEndian);
    static void identity(const std::string& did, QByteArrayView data, MercedesDecodeResult& result);
    static void decodePhysical(const Json& profile, const std::string& family, const std::string& did,
                               QByteArrayView data, MercedesDecodeResult& result, bool littleEndian);
    static void summary(const Json& profile, const std::string& did, QByteArrayView data,
                        MercedesDecodeResult& result, bool littleEndian);
    static void singleRecordCapacity(const Json& profile, QByteArrayView data, MercedesDecodeResult& result,
                                     bool littleEndian);

    static void arrayCandidates(const Json& profile, const std::string& did, QByteArrayView data,
                                MercedesDecodeResult& result, bool littleEndian);
    static bool bms50Records(const Json& profile, const std::string& did, QByteArrayView data,
                             MercedesDecodeResult& result, bool littleEndian);
    static void publishArray(const std::string& did, const Json& items, MercedesDecodeResult& result,
                             const Json& layout);

    static void bms40Capacity(const Json& profile, const std::string& did, QByteArrayView data,
                              MercedesDecodeResult& result, bool littleEndian);
    static void sohCandidates(QByteArrayView data, MercedesDecodeResult& result, bool littleEndian);
};

} // namespace kelvara
