#pragma once

#include "core/json.h"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// The battery controller family whose source definitions a profile carries.
enum class MercedesFamily {
    unsupported,
    bms40,
    bms50
};

/// What a core DID of the battery controller is to the decoder.
enum class MercedesCoreDid {
    vin,                // F190
    identity,           // F100, F111, F121, F150, F151, 0210
    odometer,           // 010C
    packVoltage,        // 012F
    current,            // 0203
    stateOfCharge,      // 0206
    temperatureSummary, // 0201
    cellVoltageSummary, // 0207
    labelCapacity,      // 0303
    presentCapacity,    // 0304
    initialCapacity,    // 0302
    stateOfHealth,      // 020F
    cellTemperatures,   // 0202
    cellVoltages,       // 0208
    other,
};

/// The kind of a normalised DID text (four upper-case hex digits).
MercedesCoreDid coreDidOf(std::string_view did);

/// An inclusive raw range that means "not available", with the profile's reason text.
struct MercedesSpecialValue {
    double lower{0.0};
    double upper{0.0};
    std::string text{};
};

/// A profile's special values (a list of {lower, upper, text}, or null): non-object items are
/// skipped; a value that is not a list or a bound that is not a number is a FormatError naming `what`.
std::vector<MercedesSpecialValue> specialValuesFromJson(const Json& specialValues, std::string_view what);

/// The first range that holds `raw`, or none.
const MercedesSpecialValue* matchingSpecialValue(const std::vector<MercedesSpecialValue>& values, double raw);

/// One source definition of `sourceSnapshot.fields`: where a field lies in the response and how
/// its raw number converts. The members copied into observations and evidence stay as written.
struct MercedesSourceDefinition {
    std::string did{}; // "0X" and four hex digits, upper-case
    std::string field{};
    std::int64_t responseByte{0};
    std::int64_t bitLength{0};
    Json bitPosition = nullptr;
    std::optional<double> n0{};
    std::optional<double> n1{};
    std::optional<double> d0{};
    std::vector<MercedesSpecialValue> specialValues{};
    /// Position, width and conversion as written: definitions that agree here share a layout.
    std::string layoutIdentity{};
    Json responseId = nullptr;
    Json unit = nullptr;
    Json parameterId = nullptr;
    Json dopId = nullptr;
    Json formula = nullptr;
    Json responseByteJson = nullptr;
    Json bitLengthJson = nullptr;
    /// A malformed special value does not spoil the other definitions: it is raised when this
    /// definition's special values are consulted.
    std::exception_ptr formatError{};

    /// None for an item the decoder cannot use (not an object, a field name that is not text,
    /// no integer position or width, no conversion object).
    static std::optional<MercedesSourceDefinition> fromJson(const Json& definition);
};

/// The shape a saved layout of `decoder.layouts` describes, fixed by the family and the DID.
enum class MercedesLayoutKind {
    slotArray,      // BMS40 0202, 0208: a count prefix and fixed-stride slots
    packCapacity,   // BMS40 0302, 0304: a count byte and one record per pack
    moduleArray,    // BMS50 0202, 0208: selector, header and module records of named fields
    moduleCapacity, // BMS50 0302, 0304: selector, header and capacity records of named fields
};

/// One named field of a BMS50 record, inside its record.
struct MercedesRecordField {
    std::string name{};
    std::int64_t offset{0};
    std::int64_t bytes{0};
    std::vector<MercedesSpecialValue> specialValues{};
};

/// One saved layout of a multi-slot DID, checked when the profile loads.
struct MercedesSavedLayout {
    MercedesLayoutKind kind{MercedesLayoutKind::slotArray};
    std::string name{}; // "Saved layout <id> of <did>", for errors
    Json id = nullptr;  // the ids below are copied into observations and evidence as written
    Json containerId = nullptr;
    Json moduleIteratorId = nullptr;
    Json structureId = nullptr;
    std::int64_t stride{0};
    std::int64_t headerBytes{0};
    std::int64_t batteryTypeId{0};
    std::int64_t count{0};
    std::int64_t itemsPerModule{1};
    std::vector<MercedesRecordField> fields{};
    Json scope = nullptr;
    bool numberedPack{false};
    bool relativeScalingConflict{false};

    /// `headerBytes` + `count` × `stride`, none when it overflows (module layouts).
    std::optional<std::int64_t> length() const;

    /// FormatError naming the layout and the member that is missing, of the wrong type or out of range.
    static MercedesSavedLayout fromJson(MercedesLayoutKind kind, const std::string& did, const Json& layout);
};

/// The profile's health policy (`decoder.healthPolicy`), with its defaults filled in.
struct MercedesHealthPolicy {
    bool enabled{false};
    Json id;
    double minimumQualityPercent{50.0};
    double minimumReportPercent{50.0};
    double maximumReportPercent{100.0};
    bool matchedNumberedPackInitialRatioFallback{false};

    /// A limit that is not a number is a FormatError naming it.
    static MercedesHealthPolicy fromJson(const Json& policy);
};

/// What the Mercedes-Benz core decoder reads from a profile, parsed once when the test's profile
/// loads. A malformed part spoils only the decoding that needs it: its FormatError is kept and
/// raised when that DID is decoded, as if the profile had been read there.
class MercedesDecoderProfile {
public:
    MercedesDecoderProfile() = default;
    /// Not explicit: a profile object serves wherever its decoder settings are expected.
    MercedesDecoderProfile(const Json& profile);

    MercedesFamily family() const { return m_family; }
    bool rawCoreReads() const { return m_rawCoreReads; }
    bool littleEndian() const { return m_littleEndian; }

    /// The usable source definitions of `field` for `did` (four hex digits), narrowed to the
    /// selected response when the profile names one for the DID.
    std::vector<const MercedesSourceDefinition*> definitionsOf(const std::string& did, const std::string& field) const;

    /// The saved layouts of a multi-slot DID of the profile's family; empty when there are none.
    const std::vector<MercedesSavedLayout>& layoutsOf(const std::string& did) const;

    const MercedesHealthPolicy& healthPolicy() const;

private:
    struct Layouts {
        std::vector<MercedesSavedLayout> layouts{};
        std::exception_ptr formatError{};
    };

    void readDefinitions(const Json& snapshot);
    void readLayouts(const Json& saved);

    MercedesFamily m_family{MercedesFamily::unsupported};
    bool m_rawCoreReads{false};
    bool m_littleEndian{false};
    std::map<std::string, std::string> m_selectedResponses;
    std::vector<MercedesSourceDefinition> m_definitions;
    std::exception_ptr m_definitionsError;
    std::map<std::string, Layouts> m_layouts;
    MercedesHealthPolicy m_healthPolicy;
    std::exception_ptr m_healthPolicyError;
};

} // namespace kelvara
