#pragma once

#include "core/json.h"
#include "brands/mercedes/mercedes_decode_result.h"
#include "brands/mercedes/mercedes_decoder_profile.h"

#include <QByteArrayView>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// Turns one positive ReadDataByIdentifier answer of the Mercedes-Benz battery controller into
/// report values, working only from the profile of the running test: its source definitions
/// give every field's position and conversion, its saved layouts the slot structure of the
/// multi-slot DIDs, and its health policy what may become the report's state of health.
/// Vehicle data that fit nothing end as warnings; a profile of the wrong shape raises.
class MercedesDecoder {
public:
    /// `did` with or without "0x", any case; `data` are the bytes after 62 and the DID echo.
    static MercedesDecodeResult inspectDid(const MercedesDecoderProfile& profile, std::string_view did,
                                           QByteArrayView data);

    /// Bytes as upper-case pairs joined by single blanks ("62 F1 90").
    static std::string hex(QByteArrayView bytes);

    /// The health policy test: the policy is enabled, and the relative capacity and quality are
    /// present, finite and within the policy's inclusive bounds.
    static bool healthValuesAccepted(const MercedesHealthPolicy& policy, std::optional<double> relative,
                                     std::optional<double> quality);

    /// Publishes "Battery SoH" = relative when the policy accepts it (and a given absolute
    /// capacity is above 0), recording the decision; a disabled policy does nothing at all.
    static void publishHealth(const MercedesHealthPolicy& policy, MercedesDecodeResult& result,
                              std::optional<double> relative, std::optional<double> quality, const std::string& source,
                              std::optional<double> absoluteCapacityAs = std::nullopt);

private:
    struct NumberField {
        double value{};
    };
    /// One call's inputs: what every reader of one DID needs.
    struct Reading {
        const MercedesDecoderProfile& profile;
        const std::string& did;
        MercedesCoreDid kind;
        QByteArrayView data;
        MercedesDecodeResult& result;
    };

    static std::optional<NumberField> readField(const Reading& reading, const std::string& field);
    static void identity(const std::string& did, QByteArrayView data, MercedesDecodeResult& result);
    static void decodePhysical(const Reading& reading);
    static void publish(const Reading& reading, const std::optional<NumberField>& number, const char* key, double low,
                        double high);
    static void summary(const Reading& reading);
    static void presentCapacity(const Reading& reading);
    static void singleRecordCapacity(const Reading& reading);

    static void arrayCandidates(const Reading& reading);
    static const MercedesSavedLayout* slotLayout(const Reading& reading, std::int64_t count, std::int64_t prefix);
    static bool bms50Records(const Reading& reading);
    static const MercedesSavedLayout* moduleLayout(const Reading& reading, int selector);
    static void moduleArray(const Reading& reading, const MercedesSavedLayout& layout, Json records,
                            const std::vector<bool>& available, const std::vector<bool>& knownQualifiers);
    static void moduleCapacities(const Reading& reading, const MercedesSavedLayout& layout, int selector, Json records,
                                 std::vector<bool> available);
    static void publishArray(const Reading& reading, const Json& items, const MercedesSavedLayout& layout);

    static void bms40Capacity(const Reading& reading);
    static const MercedesSavedLayout* packLayout(const Reading& reading, std::int64_t count);
    static void sohCandidates(const Reading& reading);
};

} // namespace kelvara
