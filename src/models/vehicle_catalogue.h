#pragma once

#include "core/json.h"
#include "core/utc_time.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// Where the catalogue ships, relative to the application's data folder.
inline constexpr const char* kVehicleCatalogueAsset = "assets/vehicle_catalogue.json";

/// The attributes the system reads; every other attribute is carried along unchanged.
inline constexpr const char* kGrossCapacityAttribute = "Electric: Battery Capacity, Gross";
inline constexpr const char* kNetCapacityAttribute = "Electric: Battery Capacity, Net";
inline constexpr const char* kDrivetrainAttribute = "drivetrain";

/// One battery variant of a model: a catalogue entry, or details that the user entered by hand.
/// `data` is the variant object as stored; the derived values read it on every call.
struct VehicleVariant {
    std::string brand{};
    std::string model{};
    std::string key{}; ///< the year key the entry is listed under ("2019", "2019-2022", "2021-")
    Json data = Json::object();

    /// "id" as text, else brand, model, key and label joined with "/".
    std::string id() const;
    /// "label" as text, else "Manual battery details".
    std::string label() const;
    /// A copy of the "attributes" object; an empty object when there is none.
    Json attributes() const;
    /// "<key> · <label>".
    std::string display() const;
    /// An entry with a "source" object was verified against a source.
    bool verifiedSource() const;
    /// Both capacities present and finite, net above zero and gross not below net.
    bool hasBatteryDetails() const;
    /// The numeric value of one attribute: an object's "authority_value" (else its "value"), a
    /// list's one distinct value, read as a decimal number; none otherwise.
    std::optional<double> attribute(std::string_view name) const;
    /// Whether the entry applies to `year`: its "model_years" list when it has one, else the
    /// range of its year key.
    bool supportsYear(int year) const;

    /// Variants are the same when brand, model, key and label are.
    bool operator==(const VehicleVariant& other) const;
};

/// The supported brands and models with their battery variants by model year, as read from the
/// catalogue file. Empty until the first successful `load`, and unchanged afterwards.
class VehicleCatalogue {
public:
    /// The local calendar date that "the current year" is taken from.
    using LocalDate = std::function<std::chrono::year_month_day()>;
    /// Where a skipped entry is reported: a warning's message and its data.
    using Warn = std::function<void(std::string_view message, const Json& data)>;

    explicit VehicleCatalogue(std::filesystem::path file, LocalDate today = localToday, Warn warn = {});

    /// Reads and stores the file when nothing is stored yet; otherwise does nothing. A missing or
    /// unreadable file (FileSystemError) or one that is not a JSON object (FormatError) leaves the
    /// catalogue empty, so a later call tries again. A variant object whose "id", "label",
    /// "attributes" or "model_years" has the wrong type is left out, each with a warning naming
    /// brand, model and year key; the model's other entries stay.
    [[nodiscard]] QCoro::Task<> load();

    /// Brand to model object to year key to variant list, in file order, without the entries
    /// `load` left out.
    const Json& data() const { return m_data; }

    /// The offered variants of a model (for `year`, when given): those with battery details,
    /// verified entries shadowing unverified ones of the same stem, sorted by label. FormatError,
    /// naming brand, model and year key, for a year value that is not a list or an entry that is
    /// not an object.
    std::vector<VehicleVariant> variants(const std::string& brand, const std::string& model,
                                         std::optional<int> year = {}) const;
    /// The model years from 1990 to next year that offer variants, newest first.
    std::vector<int> years(const std::string& brand, const std::string& model) const;

    /// The model year of a registration lookup: its "model_year" when plausible (1990 to next
    /// year), else the year of a valid "manufacture_date"; none otherwise.
    static std::optional<int> modelYear(const Json& lookup, std::chrono::year_month_day today = localToday());

    /// The one variant of `brand` and `model` (catalogue keys) that fits a lookup, or none when
    /// none or several different ones do.
    std::optional<VehicleVariant> match(const Json& lookup, const std::string& brand, const std::string& model) const;

    /// The lookup with the matched variant's details filled in and the catalogue's verdict added;
    /// the lookup as it is when its brand or model is not in the catalogue.
    Json enrichLookup(const Json& lookup) const;

    /// A label's comparison form: the part before its first comma, without model-year notes such
    /// as "(MY2022)", in `normal` form.
    static std::string stem(std::string_view label);
    /// Lower case with "+" as "plus" and "é" as "e", only a-z and 0-9 kept, then "amg" dropped
    /// and "extendedrange" shortened to "er".
    static std::string normal(std::string_view text);

private:
    /// `match` on one reading of the date, so that a lookup's model year cannot change midway.
    std::optional<VehicleVariant> matchOn(const Json& lookup, const std::string& brand, const std::string& model,
                                          std::chrono::year_month_day today) const;
    int currentYear() const;
    std::vector<std::string> modelNames(const std::string& brand) const;

    /// `decoded` without the variant objects of the wrong shape, each reported through `m_warn`.
    Json withoutMalformedEntries(Json decoded) const;

    std::filesystem::path m_file;
    LocalDate m_today;
    Warn m_warn;
    Json m_data = Json::object();
};

} // namespace kelvara

template <>
struct std::hash<kelvara::VehicleVariant> {
    std::size_t operator()(const kelvara::VehicleVariant& variant) const;
};
