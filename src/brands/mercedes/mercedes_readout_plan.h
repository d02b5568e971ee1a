#pragma once

#include "core/json.h"

#include <QByteArray>

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelvara {

/// One value of a read rule: where it lies in the reply's data and how its raw number becomes
/// the reported value.
struct MercedesPlanField {
    std::string key{};    // report key; keys beginning with "_" are working values
    Json field = nullptr; // the source field's name, for the evidence
    std::int64_t offset{0};
    std::int64_t bits{0};
    std::int64_t width{0}; // bytes the field spans
    bool littleEndian{false};
    bool isSigned{false};
    std::optional<std::int64_t> supportBit{};
    std::vector<std::pair<double, double>> invalid{}; // raw ranges that mean not available, inclusive
    double factor{0.0};
    double add{0.0};
    double min{0.0};
    double max{0.0};
    Json unit = nullptr;

    static MercedesPlanField fromJson(const Json& field);
};

/// The layout of a qualified cell-voltage dump for one battery type.
struct MercedesCellDumpLayout {
    Json id = nullptr;
    std::int64_t batteryTypeId{0};
    std::int64_t headerBytes{0};
    std::int64_t count{0};
    std::int64_t stride{0};
    std::int64_t itemsPerModule{0};
    std::optional<std::int64_t> length{}; // headerBytes + count × stride; none when it overflows

    static MercedesCellDumpLayout fromJson(const Json& layout);
};

/// The battery type byte a reply must carry for its values to count.
struct MercedesTypeSelector {
    std::int64_t offset{0};
    std::set<int> allowed{};
};

/// One read rule of a variant. Once selected for a unit it also names the group's module and
/// source and the variants it came from; `json` is then the rule as the read records keep it.
struct MercedesReadRule {
    Json json = Json::object();
    std::string did{};
    int didNumber{0};
    bool anybody{false};
    std::string kind{};
    std::optional<std::string> reason{};
    std::optional<double> minimumBytes{};
    std::optional<std::int64_t> reservedMask{};
    std::optional<MercedesTypeSelector> selector{};
    std::vector<MercedesPlanField> fields{};
    std::vector<MercedesCellDumpLayout> layouts{};
    /// Kind, fields, selector and layouts as written: two variants decode a DID alike when these agree.
    std::string decodingSignature{};
    Json module = nullptr;
    Json source = nullptr;
    Json variants = nullptr;
    Json responseId = nullptr;
    Json serviceId = nullptr;

    static MercedesReadRule fromJson(const Json& rule);
    /// Sets `key` in the typed members it stands for and in `json`.
    void set(std::string_view key, Json value);
};

/// One identification match: the unit's whole reply for `did` under `mask` must equal `value`.
struct MercedesPlanMatch {
    std::string did{};
    QByteArray value{};
    QByteArray mask{};
};

struct MercedesPlanVariant {
    Json name = nullptr;
    std::vector<MercedesPlanMatch> matches{};
    std::vector<MercedesReadRule> reads{};
};

/// One control unit behind a gateway, with the variants it may be. A malformed variant or rule
/// does not spoil the plan: it is kept as the group's `formatError`, and only this group is
/// skipped when it is read.
struct MercedesReadoutGroup {
    Json module = nullptr; // module, gateway and target as written, for the records
    Json gateway = nullptr;
    Json target = nullptr;
    std::string name{};
    std::uint16_t gatewayAddress{0};
    std::uint16_t targetAddress{0};
    std::vector<std::string> platforms{};
    std::optional<std::string> bmsFamily{};
    std::vector<std::string> endpointHints{};
    Json source = nullptr;
    std::vector<MercedesPlanVariant> variants{};
    std::exception_ptr formatError{};

    bool appliesTo(const std::string& platform, const std::string& family) const;

    /// FormatError for a group the runner cannot place: `platforms` not a list, a missing or
    /// blank `gateway` or `target`, a `bmsFamily` that is not text, `endpointHints` not a list.
    static MercedesReadoutGroup fromJson(const Json& group);
};

/// The supplemental readout plan (assets/mercedes_readouts.json), parsed once when it is loaded.
struct MercedesReadoutPlan {
    std::vector<MercedesReadoutGroup> groups{};
    /// The lower-case hexadecimal SHA-256 of the file's bytes as stored.
    std::string assetSha256{};

    /// Items of `groups` that are not objects are skipped; FormatError for a plan that is not an
    /// object, `groups` that is not a list, or a group the runner cannot place.
    static MercedesReadoutPlan fromJson(const Json& plan);
};

} // namespace kelvara
