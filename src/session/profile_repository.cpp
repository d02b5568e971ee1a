/*
 * Builds the list of diagnostic profiles from the shipped JSON assets, then lays the override
 * preference over it. load walks the asset manifest and keeps only JSON files under
 * assets/profiles/ whose top level is an object with a requests array. It files them in a
 * ProfileList keyed by id, where a repeated id replaces the earlier entry in place. It then
 * applies each override entry by id, first merging an entry of the brand tested in load with its
 * shipped profile when that profile carries a readout-plan object. An unreadable override list and
 * each bad entry are reported through warn and skipped instead of raised.
 */
#include "session/profile_repository.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/preference_store.h"
#include "platform/app_data.h"

#include <algorithm>

namespace kelvara {
namespace {

// Keeps profiles in first-insertion order with a linear search by id, so a replaced profile keeps
// its position and only new ids go to the end.
class ProfileList {
public:
    // Putting a, b, then a again leaves the order a, b, with the second a's profile in the first
    // slot.
    void put(const std::string& id, DiagnosticProfile profile) {
        const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& e) { return e.first == id; });
        if (it != m_entries.end()) {
            it->second = profile;
        } else {
            m_entries.emplace_back(id, std::move(profile));
        }
    }

    // The pointer points into m_entries, so a later put that grows the vector can leave it
    // dangling.
    const DiagnosticProfile* find(const std::string& id) const {
        const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& e) { return e.first == id; });
        return it == m_entries.end() ? nullptr : &it->second;
    }

    // Rvalue-qualified because it moves every profile out and leaves the list's entries hollow;
    // load calls it only as its last step.
    std::vector<DiagnosticProfile> take() && {
        std::vector<DiagnosticProfile> profiles;
        for (auto& entry : m_entries) {
            profiles.push_back(std::move(entry.second));
        }
        return profiles;
    }

private:
    std::vector<std::pair<std::string, DiagnosticProfile>> m_entries;
};

// Plain prefix and suffix checks on the manifest path, so a nested path such as
// assets/profiles/x/y.json also matches.
bool isProfileFile(const std::string& path) {
    return path.starts_with("assets/profiles/") && path.ends_with(".json");
}

// mergeMercedesOverride reads this object with at, so the merge is attempted only when this
// returns true.
bool hasReadoutPlan(const DiagnosticProfile& profile) {
    const auto readouts = profile.profile().find("mercedesReadouts");
    return readouts != profile.profile().end() && readouts->is_object();
}

// A Mercedes-Benz override keeps what the shipped profile guarantees: its models stay listed
// after the override's, its certificate policy applies unless overridden, and its plan hash
// always wins.
Json mergeMercedesOverride(const Json& override, const Json& shipped) {
    // Starts from the whole override, so every key other than the three rebuilt below keeps the
    // override's value.
    Json merged = override;

    // Models are deduplicated by their text form, override first: override [A, B] and shipped [B,
    // C] give [A, B, C].
    Json models = Json::array();
    std::vector<std::string> listed;
    for (const Json* source : {&override, &shipped}) {
        const auto it = source->find("models");
        if (it == source->end() || !it->is_array()) {
            continue;
        }
        for (const Json& model : *it) {
            const std::string text = jsonText(model);
            if (std::find(listed.begin(), listed.end(), text) == listed.end()) {
                listed.push_back(text);
                models.push_back(model);
            }
        }
    }
    merged["models"] = models;

    // Only the shipped certificate policy is carried over, as a default; the override's doip keys
    // are copied over it, so an override naming the policy wins and other shipped doip keys are
    // dropped.
    Json doip = Json::object();
    if (const auto shippedDoip = shipped.find("doip"); shippedDoip != shipped.end() && shippedDoip->is_object()) {
        if (const auto policy = shippedDoip->find("vehicleCertificatePolicy");
            policy != shippedDoip->end() && !policy->is_null()) {
            doip["vehicleCertificatePolicy"] = *policy;
        }
    }
    if (const auto overrideDoip = override.find("doip"); overrideDoip != override.end() && overrideDoip->is_object()) {
        for (const auto& [key, value] : overrideDoip->items()) {
            doip[key] = value;
        }
    }
    merged["doip"] = doip;

    // Override readout keys are laid over the shipped ones, then planSha256 is put back from the
    // shipped profile (null if it had none), so no override can change the plan hash.
    Json readouts = shipped.at("mercedesReadouts");
    if (const auto overrideReadouts = override.find("mercedesReadouts");
        overrideReadouts != override.end() && overrideReadouts->is_object()) {
        for (const auto& [key, value] : overrideReadouts->items()) {
            readouts[key] = value;
        }
    }
    readouts["planSha256"] = shipped.at("mercedesReadouts").value("planSha256", Json());
    merged["mercedesReadouts"] = readouts;
    return merged;
}

/// Built outside the coroutines, which write no braced initialisers.
Json ignoredOverride(std::size_t entry, const std::string& reason) {
    return Json{{"entry", entry}, {"reason", reason}};
}

} // namespace

ProfileRepository::ProfileRepository(std::filesystem::path dataFolder, OverrideReader overrides, Warn warn)
    : m_dataFolder(std::move(dataFolder)), m_overrides(std::move(overrides)), m_warn(std::move(warn)) {}

// Errors from the manifest, from reading files or from parsing shipped JSON are not caught here,
// so they end the whole load.
QCoro::Task<std::vector<DiagnosticProfile>> ProfileRepository::load() const {
    ProfileList profiles;
    for (const std::string& path : assetManifest(m_dataFolder)) {
        if (!isProfileFile(path)) {
            continue;
        }
        Json json = parseJson(readFile(m_dataFolder / path), path);
        // A file that is not an object, or lacks a requests array, is skipped without a warning.
        const auto requests = json.is_object() ? json.find("requests") : json.end();
        if (!json.is_object() || requests == json.end() || !requests->is_array()) {
            continue;
        }
        // Files without an id all get the text of a null value as their key and so replace one
        // another.
        const std::string id = jsonText(json.value("id", Json()));
        profiles.put(id, DiagnosticProfile(std::move(json)));
    }

    const std::optional<Json> overrides = readOverrides();
    // With no overrides the loop does not run; entry is the list index reported when an element is
    // ignored.
    for (std::size_t entry = 0; overrides && entry < overrides->size(); ++entry) {
        const Json& element = (*overrides)[entry];
        // Only Error failures become warnings; the offending entry is skipped and the entries
        // after it still apply.
        try {
            DiagnosticProfile profile(element);
            const std::string id = profile.id();
            // Looked up before put, because put may grow the entries and invalidate this pointer.
            const DiagnosticProfile* shipped = profiles.find(id);
            // The merge happens only for an override whose brand equals the string tested here and
            // whose shipped profile has a readout-plan object; any other override replaces the
            // shipped profile whole.
            if (jsonText(element.value("brand", Json())) == "Mercedes-Benz" && shipped && hasReadoutPlan(*shipped)) {
                profile = DiagnosticProfile(mergeMercedesOverride(element, shipped->profile()));
            }
            profiles.put(id, profile);
        } catch (const Error& failure) {
            warn("A profile override was ignored", ignoredOverride(entry, failure.what()));
        }
    }
    co_return std::move(profiles).take();
}

// Overrides only stand in for shipped profiles, so a preference that cannot be read leaves the
// shipped ones in use; the value stays in the settings for service staff to mend.
std::optional<Json> ProfileRepository::readOverrides() const {
    // An empty reader or an unset preference means no overrides, and no warning is given.
    try {
        const std::optional<std::string> text = m_overrides ? m_overrides() : std::nullopt;
        if (!text) {
            return std::nullopt;
        }
        Json overrides = parseJson(*text, std::string("preference ") + kProfileOverridesPreference);
        // A valid JSON value that is not a list is treated like unreadable text: one warning, and
        // the whole preference is ignored.
        if (!overrides.is_array()) {
            throw FormatError("The preference must hold a JSON list of profile objects.");
        }
        return overrides;
    } catch (const Error& failure) {
        warn("The profile overrides were ignored", Json{{"reason", failure.what()}});
        return std::nullopt;
    }
}

// Adds the preference name to every warning's data; without a Warn callback the message is
// dropped.
void ProfileRepository::warn(std::string_view message, Json data) const {
    if (m_warn) {
        data["preference"] = kProfileOverridesPreference;
        m_warn(message, data);
    }
}

std::optional<std::string> ProfileRepository::readOverridePreference() {
    return PreferenceStore::program().text(kProfileOverridesPreference);
}

} // namespace kelvara
