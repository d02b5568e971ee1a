#pragma once

#include "core/json.h"
#include "brands/mercedes/mercedes_decode_result.h"
#include "brands/mercedes/mercedes_readout_plan.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// Interprets the readout plan (assets/mercedes_readouts.json): which read rules apply to one
/// control unit, chosen from its identification replies, and what one positive reply means.
/// Vehicle answers that fit no rule end as warnings.
class MercedesReadoutDecoder {
public:
    /// `value` when it is an object, else an empty object (a copy either way).
    static Json map(const Json& value);

    /// The read rules of `group` for a unit whose identification replies (DID text to the whole
    /// positive response, 62 and the DID echo included) are `identity`, in first-seen DID order.
    /// A group whose variants did not parse raises that FormatError once the unit identified itself.
    static std::vector<MercedesReadRule> select(const MercedesReadoutGroup& group,
                                                const std::map<std::string, QByteArray>& identity,
                                                bool allowFamilyFallback = false);

    /// Decodes the data of one positive reply (the bytes after 62 and the DID echo) by `rule`.
    static MercedesReadoutValues decode(const MercedesReadRule& rule, QByteArrayView data);

    /// Plan hex text to bytes: blanks removed, then pairs of digits; a last single digit stands
    /// alone. A character that is not a hex digit is a FormatError.
    static QByteArray hex(std::string_view text);

private:
    static bool framingAccepted(const MercedesReadRule& rule, QByteArrayView data, MercedesReadoutValues& values);
    struct FieldValue {
        std::int64_t raw{};
        double value{};
    };
    /// None (with a warning where one is due) for a field that is missing, not supported by the
    /// reply, unavailable or out of range.
    static std::optional<FieldValue> fieldValue(const MercedesPlanField& field, QByteArrayView data,
                                                MercedesReadoutValues& values);
    static Json decodeFields(const MercedesReadRule& rule, QByteArrayView data, MercedesReadoutValues& values);
    static void publishCapacity(const Json& decoded, MercedesReadoutValues& values);
    static const MercedesCellDumpLayout* cellDumpLayout(const MercedesReadRule& rule, QByteArrayView data);
    static void qualifiedCells(const MercedesReadRule& rule, QByteArrayView data, MercedesReadoutValues& values);
    static void publishCells(const MercedesReadRule& rule, const MercedesCellDumpLayout& layout,
                             const std::vector<double>& volts, std::int64_t expected, MercedesReadoutValues& values);
};

} // namespace kelvara
